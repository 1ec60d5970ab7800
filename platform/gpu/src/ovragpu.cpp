// GPU support without a GPU.
#include "ovragpu/ovragpu.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace ovra {

namespace {
const char kNotInstalled[] = "GPU support not installed";
}

OvraGpuSupport* OvraGpuSupport::getInstance(int gpu_id) {
  static std::mutex mutex;
  // Never destroyed: callers keep the pointer for the life of the process.
  static auto* instances = new std::map<int, std::unique_ptr<OvraGpuSupport>>();
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = (*instances)[gpu_id];
  if (!slot) slot.reset(new OvraGpuSupport(gpu_id));
  return slot.get();
}

OvraGpuSupport::OvraGpuSupport(int gpu_id) : gpu_id_(gpu_id) {
  initialized = false;
  error_text = kNotInstalled;
}

bool OvraGpuSupport::download_image(cv::Mat& out, void*, int, int, int, cv::Size) {
  out.release();
  return false;
}

bool OvraGpuSupport::download_image(cv::Mat& out, void*, int, int, int) {
  out.release();
  return false;
}

std::tuple<void*, int, int> OvraGpuSupport::get_gpu_image_pointer_bgr(int) {
  return {nullptr, 0, 0};
}

unsigned char* OvraGpuSupport::encode_jpeg_crop(int, cv::Rect, cv::Size,
                                                unsigned long long& length, int) {
  length = 0;
  return nullptr;
}

void OvraGpuSupport::release_jpeg(unsigned char* buffer) { std::free(buffer); }

bool OvraGpuSupport::encode_jpeg(int, void*, unsigned long long& length, int) {
  length = 0;
  return false;
}

// Pinned memory is ordinary host memory to its users; without a GPU plain heap
// memory serves the same purpose.
void* OvraGpuSupport::memory_allocate_pinned_memory_buffer(size_t bytes) {
  return bytes > 0 ? std::malloc(bytes) : nullptr;
}

void OvraGpuSupport::memory_free_pinned_memory_buffer(void* buffer) { std::free(buffer); }

void* OvraGpuSupport::memory_allocate_gpu_pitched_buffer(int, int, int, size_t& pitch) {
  pitch = 0;
  return nullptr;
}

void OvraGpuSupport::memory_free_gpu_buffer(void*) {}

bool OvraGpuSupport::copy_image_to_gpu(cv::Mat&, void*) { return false; }

GpuImageBuffer::GpuImageBuffer(int capacity, int gpu_id) : capacity_(capacity), gpu_id_(gpu_id) {}
GpuImageBuffer::~GpuImageBuffer() = default;
bool GpuImageBuffer::push(void*, int, int, int) { return false; }
bool GpuImageBuffer::push(const cv::Mat&) { return false; }
uint64_t GpuImageBuffer::newest() const { return 0; }
bool GpuImageBuffer::remove_at(int) { return false; }
bool GpuImageBuffer::upload() { return false; }
void GpuImageBuffer::clear() {}
int GpuImageBuffer::size() const { return 0; }

VideoReaderAccelerated::VideoReaderAccelerated(int gpu_id) : gpu_id_(gpu_id) {}
VideoReaderAccelerated::~VideoReaderAccelerated() = default;
bool VideoReaderAccelerated::convert_nv12_to_bgr(const unsigned char*, int, int) { return false; }
bool VideoReaderAccelerated::read_stream_frame(const unsigned char*, size_t, VideoStreamFormat,
                                               int, int) {
  return false;
}
void* VideoReaderAccelerated::get_data_ptr() { return nullptr; }

}  // namespace ovra
