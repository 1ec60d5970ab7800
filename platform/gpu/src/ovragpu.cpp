// GPU support without a GPU, with an optional host-memory emulation for tests.
#include "ovragpu/ovragpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <ovrasupport/jpeg.h>
#include <opencv2/imgproc.hpp>

namespace ovra {

namespace {

// The error text each instance carries while emulation is off; apply_mode sets it, and sets ""
// when emulation is on.
const char kNotInstalled[] = "GPU support not installed";

// The environment is read once, on the first call, so changing KESTROVA_GPU_EMULATION later has no
// effect. Only the exact value "1" turns the emulation on; "true" or "yes" leave it off.
// set_gpu_emulation overrides the value afterwards.
std::atomic<bool>& emulation_flag() {
  static std::atomic<bool> flag{[] {
    const char* value = std::getenv("KESTROVA_GPU_EMULATION");
    return value != nullptr && std::strcmp(value, "1") == 0;
  }()};
  return flag;
}

// Made with new and never deleted, so it stays usable for calls made while other statics are being
// destroyed at exit.
std::mutex& instances_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Never destroyed: callers keep the pointers for the life of the process.
std::map<int, std::unique_ptr<OvraGpuSupport>>& instances() {
  static auto* map = new std::map<int, std::unique_ptr<OvraGpuSupport>>();
  return *map;
}

// Emulated device allocations: pointer -> bytes, so copies can be checked against the
// buffer they write into.
struct Allocations {
  // Guards sizes for allocation, freeing and the size lookups done by copies.
  std::mutex mutex;
  std::map<void*, size_t> sizes;
};

Allocations& allocations() {
  static auto* a = new Allocations();
  return *a;
}

// Gives 0 for a pointer this library did not allocate or has already freed. copy_image_to_gpu then
// refuses it, since no non-empty image has 0 bytes.
size_t allocation_size(void* device) {
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.sizes.find(device);
  return it == a.sizes.end() ? 0 : it->second;
}

// A packed device image as a matrix header (no copy); empty when it cannot be one.
cv::Mat device_view(void* device, int width, int height, int channels) {
  // CV_8UC(channels) can encode at most CV_CN_MAX channels, so larger counts give an empty view
  // rather than a bad type.
  if (device == nullptr || width <= 0 || height <= 0 || channels <= 0 || channels > CV_CN_MAX) {
    return cv::Mat();
  }
  // Uses the default step of width x channels, which matches the packed pitch of
  // memory_allocate_gpu_pitched_buffer. The header does not own the memory, so callers clone or
  // resize before the device buffer is reused or freed.
  return cv::Mat(height, width, CV_8UC(channels), device);
}

bool jpeg_of(const cv::Mat& image, int quality, std::vector<unsigned char>& out) {
  if (image.empty()) return false;
  cv::Mat view = image;   // a header of its own: the encoder takes a non-const picture
  return ovrasupport::FastJpegEncoder().encode(view, quality, out);
}

}  // namespace

// The flag is switched under the instances mutex, so getInstance cannot construct an instance
// between the flag change and the loop. Existing and new instances therefore all end up in the
// same mode.
void set_gpu_emulation(bool on) {
  std::lock_guard<std::mutex> lock(instances_mutex());
  emulation_flag() = on;
  for (auto& entry : instances()) {
    entry.second->apply_mode(on);
  }
}

bool gpu_emulation() { return emulation_flag().load(); }

// operator[] inserts an empty pointer for a new id, which is filled at once. Entries are never
// erased, so the pointer returned stays valid.
OvraGpuSupport* OvraGpuSupport::getInstance(int gpu_id) {
  std::lock_guard<std::mutex> lock(instances_mutex());
  auto& slot = instances()[gpu_id];
  if (!slot) slot.reset(new OvraGpuSupport(gpu_id));
  return slot.get();
}

OvraGpuSupport::OvraGpuSupport(int gpu_id) : gpu_id_(gpu_id) { apply_mode(gpu_emulation()); }

// Switching off also empties the published slots, so slot lookups and encoders find nothing
// afterwards. Switching on keeps whatever slots are already there.
void OvraGpuSupport::apply_mode(bool emulated) {
  initialized = emulated;
  error_text = emulated ? "" : kNotInstalled;
  if (!emulated) {
    publish_slots({});
  }
}

// cv::Mat copies share pixel data, so the slots hold the buffer's frames by reference count
// without copying them.
void OvraGpuSupport::publish_slots(std::vector<cv::Mat> frames) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  slots_ = std::move(frames);
}

int OvraGpuSupport::slot_count() {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  return static_cast<int>(slots_.size());
}

// Without emulation, or with an unusable view, out is released and false returned. An example:
// 64x32 with working 16x8 is resized. A zero working size, or one equal to the source, gives a
// deep copy, so out never aliases device memory.
bool OvraGpuSupport::download_image(cv::Mat& out, void* gpu_image, int width, int height, int channels,
                                    cv::Size working) {
  const cv::Mat view = gpu_emulation() ? device_view(gpu_image, width, height, channels) : cv::Mat();
  if (view.empty()) {
    out.release();
    return false;
  }
  if (working.width > 0 && working.height > 0 && working != view.size()) {
    cv::resize(view, out, working, 0, 0, cv::INTER_LINEAR);
  } else {
    out = view.clone();
  }
  return true;
}

bool OvraGpuSupport::download_image(cv::Mat& out, void* gpu_image, int width, int height, int channels) {
  return download_image(out, gpu_image, width, height, channels, cv::Size());
}

// The pointer refers to pixels held by the slot. It stays valid only while some Mat still holds
// them, and replacing the slots can release them.
std::tuple<void*, int, int> OvraGpuSupport::get_gpu_image_pointer_bgr(int slot) {
  std::lock_guard<std::mutex> lock(slots_mutex_);
  if (!gpu_emulation() || slot < 0 || static_cast<size_t>(slot) >= slots_.size()) {
    return {nullptr, 0, 0};
  }
  const cv::Mat& image = slots_[static_cast<size_t>(slot)];
  return {image.data, image.cols, image.rows};
}

// length is zeroed first, so every failure reports 0. The slot header is copied under the lock, so
// encoding runs without holding it.
unsigned char* OvraGpuSupport::encode_jpeg_crop(int slot, cv::Rect src, cv::Size target,
                                                unsigned long long& length, int quality) {
  length = 0;
  cv::Mat image;
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    if (!gpu_emulation() || slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return nullptr;
    image = slots_[static_cast<size_t>(slot)];
  }
  // The crop is clipped to the image: src (50,20,32,16) on a 64x32 slot becomes (50,20,14,12). A
  // rectangle wholly outside has zero width and gives null.
  const cv::Rect inside = src & cv::Rect(0, 0, image.cols, image.rows);
  if (inside.width <= 0 || inside.height <= 0 || target.width <= 0 || target.height <= 0) return nullptr;
  cv::Mat scaled;
  cv::resize(image(inside), scaled, target, 0, 0, cv::INTER_LINEAR);
  std::vector<unsigned char> bytes;
  if (!jpeg_of(scaled, quality, bytes)) return nullptr;
  // Allocated with malloc so that release_jpeg can free it with std::free; the caller must hand it
  // back there.
  auto* buffer = static_cast<unsigned char*>(std::malloc(bytes.size()));
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, bytes.data(), bytes.size());
  length = bytes.size();
  return buffer;
}

void OvraGpuSupport::release_jpeg(unsigned char* buffer) { std::free(buffer); }

bool OvraGpuSupport::encode_jpeg(int slot, void* dst, unsigned long long& length, int quality) {
  const unsigned long long capacity = length;
  length = 0;
  cv::Mat image;
  {
    std::lock_guard<std::mutex> lock(slots_mutex_);
    if (!gpu_emulation() || slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return false;
    image = slots_[static_cast<size_t>(slot)];
  }
  std::vector<unsigned char> bytes;
  // A JPEG larger than the capacity writes nothing to dst and leaves length 0. For example, the
  // whole 64x32 slot fits 10000 bytes but not 10.
  if (dst == nullptr || !jpeg_of(image, quality, bytes) || bytes.size() > capacity) return false;
  std::memcpy(dst, bytes.data(), bytes.size());
  length = bytes.size();
  return true;
}

// Pinned memory is ordinary host memory to its users; without a GPU plain heap
// memory serves the same purpose.
void* OvraGpuSupport::memory_allocate_pinned_memory_buffer(size_t bytes) {
  // A request for zero bytes gives null instead of whatever malloc(0) returns.
  return bytes > 0 ? std::malloc(bytes) : nullptr;
}

void OvraGpuSupport::memory_free_pinned_memory_buffer(void* buffer) { std::free(buffer); }

void* OvraGpuSupport::memory_allocate_gpu_pitched_buffer(int width, int height, int channels, size_t& pitch) {
  pitch = 0;
  if (!gpu_emulation() || width <= 0 || height <= 0 || channels <= 0 || channels > CV_CN_MAX) {
    return nullptr;
  }
  // For 64x32x3 the row and pitch are 192 and the total is 6144 bytes. The size is recorded so
  // that copy_image_to_gpu can check copies against it.
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(channels);
  const size_t bytes = row * static_cast<size_t>(height);
  void* device = std::malloc(bytes);
  if (device == nullptr) return nullptr;
  {
    Allocations& a = allocations();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.sizes[device] = bytes;
  }
  pitch = row;
  return device;
}

void OvraGpuSupport::memory_free_gpu_buffer(void* buffer) {
  if (buffer == nullptr) return;
  Allocations& a = allocations();
  std::lock_guard<std::mutex> lock(a.mutex);
  // Only what this library allocated is freed.
  if (a.sizes.erase(buffer) > 0) std::free(buffer);
}

bool OvraGpuSupport::copy_image_to_gpu(cv::Mat& image, void* device) {
  if (!gpu_emulation() || image.empty() || device == nullptr) return false;
  const size_t bytes = image.total() * image.elemSize();
  // The byte count must match exactly: a 31x64x3 image is 5952 bytes against 6144, so it is
  // refused.
  if (allocation_size(device) != bytes) return false;   // not a buffer of this image's size
  // The header over device memory has the image's own size and type, so copyTo writes into it in
  // place.
  cv::Mat target(image.rows, image.cols, image.type(), device);
  image.copyTo(target);
  return true;
}

// ---- GpuImageBuffer ---------------------------------------------------------------------

GpuImageBuffer::GpuImageBuffer(int capacity, int gpu_id) : capacity_(capacity), gpu_id_(gpu_id) {}
GpuImageBuffer::~GpuImageBuffer() = default;

bool GpuImageBuffer::push(void* gpu_image, int width, int height, int channels) {
  const cv::Mat view = gpu_emulation() ? device_view(gpu_image, width, height, channels) : cv::Mat();
  if (view.empty()) return false;
  return push(view);
}

bool GpuImageBuffer::push(const cv::Mat& image) {
  // Handles count up from 1 and are never reused, so newest() can use 0 for empty. With capacity
  // 4, a fifth push drops the oldest frame; a capacity of 0 or less keeps every frame.
  if (!gpu_emulation() || image.empty()) return false;
  // The buffer keeps its own copy: callers reuse their device buffers.
  frames_.emplace_back(next_handle_++, image.clone());
  while (capacity_ > 0 && frames_.size() > static_cast<size_t>(capacity_)) frames_.pop_front();
  return true;
}

uint64_t GpuImageBuffer::newest() const { return frames_.empty() ? 0 : frames_.back().first; }

bool GpuImageBuffer::remove_at(int index) {
  if (index < 0 || static_cast<size_t>(index) >= frames_.size()) return false;
  // Counts back from the newest: with four frames, index 2 erases the second oldest.
  frames_.erase(frames_.end() - 1 - index);
  return true;
}

// Replaces the instance's slots with headers of the frames, oldest as slot 0. Because the slots
// share the pixels, the buffer may be cleared afterwards.
bool GpuImageBuffer::upload() {
  if (!gpu_emulation()) return false;
  std::vector<cv::Mat> slots;
  slots.reserve(frames_.size());
  for (const auto& frame : frames_) slots.push_back(frame.second);
  OvraGpuSupport::getInstance(gpu_id_)->publish_slots(std::move(slots));
  return true;
}

void GpuImageBuffer::clear() { frames_.clear(); }

int GpuImageBuffer::size() const { return static_cast<int>(frames_.size()); }

// ---- VideoReaderAccelerated -------------------------------------------------------------

VideoReaderAccelerated::VideoReaderAccelerated(int gpu_id) : gpu_id_(gpu_id) {}
VideoReaderAccelerated::~VideoReaderAccelerated() = default;

bool VideoReaderAccelerated::convert_nv12_to_bgr(const unsigned char* data, int width, int height) {
  // NV12 subsamples chroma 2x2, so odd sizes are refused.
  if (!gpu_emulation() || data == nullptr || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    return false;
  }
  // There are height rows of Y followed by height/2 interleaved UV rows: 64x32 reads 48 rows of 64
  // bytes. The const_cast only satisfies the Mat constructor; the data is read, never written.
  const cv::Mat nv12(height + height / 2, width, CV_8UC1, const_cast<unsigned char*>(data));
  cv::cvtColor(nv12, bgr_, cv::COLOR_YUV2BGR_NV12);
  return true;
}

// No hardware decoder is emulated: encoded samples are refused.
bool VideoReaderAccelerated::read_stream_frame(const unsigned char*, size_t, VideoStreamFormat, int, int) {
  // Refuses whether emulated or not and leaves bgr_ untouched, so get_data_ptr still gives the
  // last converted frame.
  return false;
}

// Packed BGR of width x 3 bytes a row. cvtColor may reallocate bgr_ on a size change, which moves
// this pointer.
void* VideoReaderAccelerated::get_data_ptr() { return bgr_.empty() ? nullptr : bgr_.data; }

}  // namespace ovra
