// GPU support (stand-in build): no GPU is present. By default every instance reports
// "GPU support not installed" and the operations fail softly (null pointers, false,
// empty images) so callers take their CPU roads.
//
// Tests can switch on an emulation (set_gpu_emulation(true), or KESTROVA_GPU_EMULATION=1
// in the environment before the first instance is made): device memory is host memory
// behind the same calls, device images are packed BGR (pitch = width x channels), the
// image buffer's `upload` publishes its frames, oldest first, as the slots 0, 1, ... of
// its GPU's instance, crops and JPEGs are made with OpenCV, and the decoder converts
// NV12 only. It lets the GPU roads of the callers run without a GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

namespace ovra {

enum VideoStreamFormat { VIDEO_FORMAT_H264 = 0, VIDEO_FORMAT_H265 = 1, VIDEO_FORMAT_JPEG = 2 };

// Switches the host-memory emulation on or off for every instance, made or to be made.
// For tests only; off unless asked for.
void set_gpu_emulation(bool on);
bool gpu_emulation();

class OvraGpuSupport {
public:
  // One instance per GPU id, created on first use; never null.
  static OvraGpuSupport* getInstance(int gpu_id);

  bool async_mode = false;
  bool initialized = false;
  std::string error_text;

  bool is_jetson() const { return false; }

  // Emulation: the frames `GpuImageBuffer::upload` published for this GPU.
  void publish_slots(std::vector<cv::Mat> frames);
  int slot_count();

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
  friend void set_gpu_emulation(bool on);
  explicit OvraGpuSupport(int gpu_id);
  void apply_mode(bool emulated);
  [[maybe_unused]] int gpu_id_;   // the device a GPU build works on
  std::mutex slots_mutex_;
  std::vector<cv::Mat> slots_;
};

// Ring of device frames; without a GPU it stays empty. Not thread-safe: its owner locks.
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
  std::deque<std::pair<uint64_t, cv::Mat>> frames_;   // oldest first
  uint64_t next_handle_ = 1;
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
  [[maybe_unused]] int gpu_id_;   // the device a GPU build works on
  cv::Mat bgr_;
};

}  // namespace ovra
