// The per-frame holder of the JPEG products a plate group or vehicle track keeps of its
// best read: whole frame, vehicle crop, plate crop and overview. Each product is made
// lazily, at most once per holder and region, and can be preset from earlier bytes so
// that merging groups never needs the older frame again. Used only on the thread of
// the processing call that made it.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include <kestrova/ovra.h>

namespace ovra {

class StreamConfig;

class BestImage {
public:
  struct Region {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
  };

  BestImage(int width, int height, StreamConfig* config);
  virtual ~BestImage();

  void set_gpu_frame(int slot, int width, int height, int channels);
  // Shares the image's pixels (no copy); they are never written.
  void set_cpu_frame(const cv::Mat& image);
  void set_vehicle_region(const OvraBox& box);
  void set_vehicle_region(int x, int y, int w, int h);
  void set_plate_region(const std::vector<cv::Point2f>& corners);
  void download_frame();

  void set_full_image_jpeg(const std::vector<unsigned char>& bytes);
  void set_vehicle_crop_jpeg(const std::vector<unsigned char>& bytes);
  void set_plate_crop_jpeg(const std::vector<unsigned char>& bytes);
  void set_overview_jpeg(const std::vector<unsigned char>& bytes);

  void encode_full_image(std::vector<unsigned char>& out);
  void encode_vehicle_crop(std::vector<unsigned char>& out);
  void encode_plate_crop(std::vector<unsigned char>& out);
  void encode_overview(std::vector<unsigned char>& out);

  // The plate box: a 2:1 box around the plate centre (cx, cy) of size w x h, 15 %
  // larger, kept inside a frame_width x frame_height frame.
  static Region plate_region_for(float cx, float cy, float w, float h, int frame_width,
                                 int frame_height);
  // Size of the vehicle crop: longer side 224, aspect kept.
  static cv::Size vehicle_crop_size(int w, int h);
  // Size of the overview: the frame fitted into the configured overview size.
  static cv::Size overview_size(int frame_width, int frame_height, int overview_width,
                                int overview_height);

  StreamConfig* config;     // not owned
  Region vehicle_region;
  Region plate_region;
  bool full_image_cached = false;
  std::vector<unsigned char> full_image_jpeg;
  bool vehicle_crop_cached = false;
  std::vector<unsigned char> vehicle_crop_jpeg;
  bool plate_crop_cached = false;
  std::vector<unsigned char> plate_crop_jpeg;
  bool overview_cached = false;
  std::vector<unsigned char> overview_jpeg;
  bool gpu_frame = false;
  int gpu_id = -1;
  int gpu_slot = 0;
  int width = 0;
  int height = 0;
  int channels = 0;
  cv::Mat frame;

private:
  bool cpu_frame_usable() const;
  // Crops `source` (clipped to the frame) scaled to `target` into `out`. False when
  // nothing could be made; `out` is then left as it was.
  bool encode_crop(cv::Rect source, cv::Size target, int quality, const char* scope,
                   std::vector<unsigned char>& out);
};

}  // namespace ovra
