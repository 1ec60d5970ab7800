// GPU support (stand-in build): no GPU is present. Every instance reports
// "GPU support not installed"; the operations fail softly (null pointers, false, empty
// images) so callers take their CPU roads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

namespace ovra {

enum VideoStreamFormat { VIDEO_FORMAT_H264 = 0, VIDEO_FORMAT_H265 = 1, VIDEO_FORMAT_JPEG = 2 };

class OvraGpuSupport {
public:
  // One instance per GPU id, created on first use; never null.
  static OvraGpuSupport* getInstance(int gpu_id);

  bool async_mode = false;
  bool initialized = false;
  std::string error_text;

  bool is_jetson() const { return false; }

  // Copies a device image to host memory, converted to BGR at `working` size (when
  // non-empty). False when there is no GPU.
  bool download_image(cv::Mat& out, void* gpu_image, int width, int height, int channels,
                      cv::Size working);
  bool download_image(cv::Mat& out, void* gpu_image, int width, int height, int channels);
  // {device pointer, width, height} of a frame slot of the image buffer; null without a GPU.
  std::tuple<void*, int, int> get_gpu_image_pointer_bgr(int slot);

  // JPEG of a crop of a slot, resized to `target`; null (length 0) without a GPU.
  unsigned char* encode_jpeg_crop(int slot, cv::Rect src, cv::Size target,
                                  unsigned long long& length, int quality);
  void release_jpeg(unsigned char* buffer);
  // `length`: capacity in, size out. False without a GPU.
  bool encode_jpeg(int slot, void* dst, unsigned long long& length, int quality);

  void* memory_allocate_pinned_memory_buffer(size_t bytes);
  void memory_free_pinned_memory_buffer(void* buffer);
  void* memory_allocate_gpu_pitched_buffer(int width, int height, int channels, size_t& pitch);
  void memory_free_gpu_buffer(void* buffer);
  bool copy_image_to_gpu(cv::Mat& image, void* device);

private:
  explicit OvraGpuSupport(int gpu_id);
  int gpu_id_;
};

// Ring of device frames; without a GPU it stays empty.
class GpuImageBuffer {
public:
  GpuImageBuffer(int capacity, int gpu_id);
  virtual ~GpuImageBuffer();
  bool push(void* gpu_image, int width, int height, int channels);
  bool push(const cv::Mat& image);
  uint64_t newest() const;        // handle of the newest frame, 0 when empty
  bool remove_at(int index);      // 0 is the newest
  bool upload();
  void clear();
  int size() const;

private:
  int capacity_;
  int gpu_id_;
};

class VideoReaderAccelerated {
public:
  explicit VideoReaderAccelerated(int gpu_id);
  virtual ~VideoReaderAccelerated();
  bool convert_nv12_to_bgr(const unsigned char* data, int width, int height);
  bool read_stream_frame(const unsigned char* data, size_t bytes, VideoStreamFormat format,
                         int width, int height);
  void* get_data_ptr();

private:
  int gpu_id_;
};

}  // namespace ovra
