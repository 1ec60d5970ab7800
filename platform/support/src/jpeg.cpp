// JPEG coding on TurboJPEG. Each thread keeps its own coder handles (a handle must not
// be shared between threads); a handle whose call failed is replaced before the next call,
// since one left in the middle of a picture refuses every picture after it. Encoding
// writes into a scratch buffer of the worst-case size so the coder never reallocates; a
// thread keeps that buffer for its next encode only up to FastJpegEncoder::kKeptScratchLimit,
// so that one large frame does not pin megabytes in every thread that ever encoded one.
#include "ovrasupport/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace ovrasupport {

namespace {
std::atomic<uint64_t> g_encode_count{0};

// A thread's coder handle, made on first use and again after discard().
class ThreadHandle {
public:
  explicit ThreadHandle(tjhandle (*make)()) : make_(make) {}
  ~ThreadHandle() { discard(); }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Null only when no handle can be made (out of memory).
  tjhandle get() {
    if (handle_ == nullptr) handle_ = make_();
    return handle_;
  }
  // After a failed call: a header read that failed leaves the handle mid-picture, and it
  // then refuses every later picture with the same error.
  void discard() {
    if (handle_ != nullptr) tjDestroy(handle_);
    handle_ = nullptr;
  }

private:
  tjhandle (*make_)();
  tjhandle handle_ = nullptr;
};

ThreadHandle& compressor() {
  thread_local ThreadHandle h(tjInitCompress);
  return h;
}

ThreadHandle& decompressor() {
  thread_local ThreadHandle h(tjInitDecompress);
  return h;
}

struct Scratch {
  std::unique_ptr<unsigned char[]> bytes;
  size_t size = 0;
};
thread_local Scratch t_scratch;
}  // namespace

bool FastJpegEncoder::encode(cv::Mat& image, int quality, std::vector<unsigned char>& out) {
  out.clear();
  if (image.empty() || image.depth() != CV_8U || image.dims != 2) return false;
  int format = 0;
  int subsampling = TJSAMP_420;
  switch (image.channels()) {
    case 1: format = TJPF_GRAY; subsampling = TJSAMP_GRAY; break;
    case 3: format = TJPF_BGR; break;
    case 4: format = TJPF_BGRA; break;
    default: return false;
  }
  tjhandle handle = compressor().get();
  if (handle == nullptr) return false;
  quality = std::clamp(quality, 1, 99);
  try {
    const unsigned long bound = tjBufSize(image.cols, image.rows, subsampling);
    if (bound == static_cast<unsigned long>(-1)) return false;
    // Left uninitialised: only the bytes the coder writes are ever touched.
    std::unique_ptr<unsigned char[]> once;
    unsigned char* dst = nullptr;
    if (bound <= kKeptScratchLimit) {
      if (t_scratch.size < bound) {
        t_scratch.bytes.reset();
        t_scratch.size = 0;
        t_scratch.bytes.reset(new unsigned char[bound]);
        t_scratch.size = bound;
      }
      dst = t_scratch.bytes.get();
    } else {
      once.reset(new unsigned char[bound]);
      dst = once.get();
    }
    unsigned long size = bound;
    if (tjCompress2(handle, image.data, image.cols, static_cast<int>(image.step[0]),
                    image.rows, format, &dst, &size, subsampling, quality,
                    TJFLAG_NOREALLOC) != 0) {
      compressor().discard();
      return false;
    }
    out.assign(dst, dst + size);
  } catch (...) {
    out.clear();
    return false;
  }
  g_encode_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

uint64_t FastJpegEncoder::encode_count() {
  return g_encode_count.load(std::memory_order_relaxed);
}

size_t FastJpegEncoder::kept_scratch_bytes() { return t_scratch.size; }

cv::Mat FastJpegDecoder::decode(std::vector<unsigned char>& jpeg, bool bgr) {
  return decode(jpeg.data(), jpeg.size(), bgr);
}

namespace {
bool decodeTo(const unsigned char* data, unsigned long long length, int matType, int pixelFormat,
              cv::Mat& image) {
  if (data == nullptr || length == 0) return false;
  tjhandle handle = decompressor().get();
  if (handle == nullptr) return false;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  const auto size = static_cast<unsigned long>(length);
  if (tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colorspace) != 0) {
    decompressor().discard();
    return false;
  }
  if (width <= 0 || height <= 0) return false;
  try {
    image.create(height, width, matType);
    if (tjDecompress2(handle, data, size, image.data, width, static_cast<int>(image.step[0]),
                      height, pixelFormat, 0) != 0) {
      // A warning (such as a truncated scan) still leaves a usable picture, as other
      // decoders show it; anything else does not.
      const bool usable = tjGetErrorCode(handle) == TJERR_WARNING;
      decompressor().discard();
      return usable;
    }
    return true;
  } catch (...) {
    return false;
  }
}

cv::Mat decodeTo(const unsigned char* data, unsigned long long length, int matType, int pixelFormat) {
  cv::Mat image;
  if (!decodeTo(data, length, matType, pixelFormat, image)) return cv::Mat();
  return image;
}
}  // namespace

bool imageSizeWithinLimits(long long width, long long height) {
  constexpr long long kMaxPixels = 8192LL * 8192LL;
  constexpr long long kMaxSide = 16384;
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

bool jpegWithinLimits(const unsigned char* data, size_t length) {
  if (data == nullptr || length == 0) return false;
  tjhandle handle = decompressor().get();
  if (handle == nullptr) return false;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(length), &width, &height, &subsampling,
                          &colorspace) != 0) {
    decompressor().discard();
    return false;
  }
  return imageSizeWithinLimits(width, height);
}

bool FastJpegDecoder::decodeInto(const unsigned char* data, unsigned long long length, bool bgr,
                                 cv::Mat& image) {
  if (decodeTo(data, length, CV_8UC3, bgr ? TJPF_BGR : TJPF_RGB, image)) return true;
  image.release();
  return false;
}

cv::Mat FastJpegDecoder::decode(const unsigned char* data, unsigned long long length,
                                bool bgr) {
  return decodeTo(data, length, CV_8UC3, bgr ? TJPF_BGR : TJPF_RGB);
}

cv::Mat FastJpegDecoder::decodeWithAlpha(const unsigned char* data, unsigned long long length,
                                         bool bgr) {
  return decodeTo(data, length, CV_8UC4, bgr ? TJPF_BGRA : TJPF_RGBA);
}

bool FastJpegDecoder::decodeWithAlphaInto(const unsigned char* data, unsigned long long length, bool bgr,
                                          cv::Mat& image) {
  if (decodeTo(data, length, CV_8UC4, bgr ? TJPF_BGRA : TJPF_RGBA, image)) return true;
  image.release();
  return false;
}

}  // namespace ovrasupport
