// JPEG coding: encoding on TurboJPEG, decoding on the one bounded decoder of
// jpeg_strips.h (TurboJPEG reads only the layout of a picture shown reduced and turns its
// planes into pixels). Each thread keeps its own coder handles (a handle must not
// be shared between threads); a handle whose call failed is replaced before the next call,
// since one left in the middle of a picture refuses every picture after it. Encoding
// writes into a scratch mapping of the worst-case size so the coder never reallocates. The
// thread keeps that mapping between encodes, so an encode like the one before touches no
// fresh memory (a fresh buffer costs a page fault per 4 KiB written, and the pages are
// zeroed first); of it only FastJpegEncoder::kKeptScratchLimit bytes stay resident after an
// encode, so that one large frame does not pin megabytes in every thread that ever
// encoded one.
#include "ovrasupport/jpeg.h"

#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "jpeg_strips.h"
#include "plane_scale.h"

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

size_t pageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t roundToPages(size_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }

// Memory the coder writes a JPEG into: a private mapping, in small pages (a huge page
// would make a few written kilobytes two resident megabytes).
class ScratchMapping {
public:
  ScratchMapping() = default;
  ~ScratchMapping() { release(); }
  ScratchMapping(const ScratchMapping&) = delete;
  ScratchMapping& operator=(const ScratchMapping&) = delete;

  // At least `bytes` (its old content gone when it had to grow); null when out of memory.
  unsigned char* reserve(size_t bytes) {
    if (size_ >= bytes) return bytes_;
    release();
    const size_t size = roundToPages(bytes);
    void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return nullptr;
#ifdef MADV_NOHUGEPAGE
    madvise(at, size, MADV_NOHUGEPAGE);
#endif
    bytes_ = static_cast<unsigned char*>(at);
    size_ = size;
    return bytes_;
  }
  // After `written` bytes were written: the pages past the first `kept` bytes go back to
  // the system (read again, they are zero).
  void keepResident(size_t written, size_t kept) {
    const size_t from = roundToPages(kept);
    const size_t to = std::min(roundToPages(written), size_);
    if (to > from) madvise(bytes_ + from, to - from, MADV_DONTNEED);
  }
  // The bytes of it that are resident now.
  size_t resident() const {
    if (bytes_ == nullptr) return 0;
    std::vector<unsigned char> pages(size_ / pageSize());
    if (mincore(bytes_, size_, pages.data()) != 0) return 0;
    size_t count = 0;
    for (unsigned char page : pages) count += page & 1;
    return count * pageSize();
  }
  void release() {
    if (bytes_ != nullptr) munmap(bytes_, size_);
    bytes_ = nullptr;
    size_ = 0;
  }

private:
  unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
};
thread_local ScratchMapping t_scratch;

// Encodes into the thread's scratch (or, past FastJpegEncoder::kScratchMappingLimit, a
// mapping of this encode's own) and hands the JPEG to `use` there.
bool encodeInPlace(cv::Mat& image, int quality, const std::function<void(const unsigned char*, size_t)>& use) {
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
  const unsigned long bound = tjBufSize(image.cols, image.rows, subsampling);
  if (bound == static_cast<unsigned long>(-1)) return false;
  std::unique_ptr<ScratchMapping> once;
  ScratchMapping* scratch = &t_scratch;
  if (bound > FastJpegEncoder::kScratchMappingLimit) {
    once = std::make_unique<ScratchMapping>();
    scratch = once.get();
  }
  unsigned char* dst = scratch->reserve(bound);
  if (dst == nullptr) return false;
  unsigned long size = bound;
  const bool encoded = tjCompress2(handle, image.data, image.cols, static_cast<int>(image.step[0]), image.rows,
                                   format, &dst, &size, subsampling, quality, TJFLAG_NOREALLOC) == 0;
  // What stays resident of the thread's scratch is trimmed whatever happens next (a failed
  // encode may have written anywhere up to the bound).
  struct Trim {
    ScratchMapping* scratch;
    size_t written;
    ~Trim() {
      if (scratch == &t_scratch) scratch->keepResident(written, FastJpegEncoder::kKeptScratchLimit);
    }
  } trim{scratch, encoded ? size : bound};
  if (!encoded) {
    compressor().discard();
    return false;
  }
  g_encode_count.fetch_add(1, std::memory_order_relaxed);
  use(dst, size);
  return true;
}
}  // namespace

bool FastJpegEncoder::encode(cv::Mat& image, int quality, std::vector<unsigned char>& out) {
  out.clear();
  try {
    return encodeInPlace(image, quality, [&out](const unsigned char* data, size_t size) { out.assign(data, data + size); });
  } catch (...) {
    out.clear();
    return false;
  }
}

bool FastJpegEncoder::encode(cv::Mat& image, int quality,
                             const std::function<void(const unsigned char* data, size_t size)>& use) {
  return encodeInPlace(image, quality, use);
}

uint64_t FastJpegEncoder::encode_count() {
  return g_encode_count.load(std::memory_order_relaxed);
}

size_t FastJpegEncoder::kept_scratch_bytes() { return t_scratch.resident(); }

cv::Mat FastJpegDecoder::decode(std::vector<unsigned char>& jpeg, bool bgr) {
  return decode(jpeg.data(), jpeg.size(), bgr);
}

namespace {
// The header of `data` read on the thread's decoder (replaced when the read fails, as after
// any failed call); false also for a picture without pixels.
struct JpegHeader {
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
};
bool readHeader(tjhandle handle, const unsigned char* data, unsigned long long length, JpegHeader& header) {
  if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(length), &header.width, &header.height,
                          &header.subsampling, &header.colorspace) != 0) {
    decompressor().discard();
    return false;
  }
  return header.width > 0 && header.height > 0;
}

// The whole picture into `image` (its buffer kept when it has the picture's size and type).
// `image` is only ever handed on when every row of it was decoded.
bool decodeTo(const unsigned char* data, unsigned long long length, int matType, detail::PixelLayout layout,
              cv::Mat& image) {
  struct IntoMat : detail::RowSink {
    cv::Mat& image;
    int type;
    IntoMat(cv::Mat& image, int type) : image(image), type(type) {}
    unsigned char* start(int width, int height, size_t& rowBytes) override {
      image.create(height, width, type);
      rowBytes = image.step[0];
      return image.data;
    }
  } sink(image, matType);
  try {
    return detail::decodeJpegRows(data, static_cast<size_t>(length), layout, sink);
  } catch (...) {
    return false;
  }
}

cv::Mat decodeTo(const unsigned char* data, unsigned long long length, int matType, detail::PixelLayout layout) {
  cv::Mat image;
  if (!decodeTo(data, length, matType, layout, image)) return cv::Mat();
  return image;
}

detail::PixelLayout threeChannels(bool bgr) { return bgr ? detail::PixelLayout::BGR : detail::PixelLayout::RGB; }
detail::PixelLayout fourChannels(bool bgr) { return bgr ? detail::PixelLayout::BGRA : detail::PixelLayout::RGBA; }
}  // namespace

bool imageSizeWithinLimits(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width * height <= kMaxPicturePixels;
}

std::string pictureSizeRefusal(long long width, long long height) {
  const std::string picture = width > 0 || height > 0 ? "Picture of " + std::to_string(width) + " x " +
                                                           std::to_string(height) + " pixels"
                                                     : std::string("Picture");
  return picture + " refused: beyond the limit of 8192 x 8192 pixels (no side above 16384)";
}

bool jpegWithinLimits(const unsigned char* data, size_t length) {
  int width = 0;
  int height = 0;
  return detail::readJpegSize(data, length, width, height);
}

bool jpegDeclaredSize(const unsigned char* data, size_t length, int& width, int& height) {
  return detail::readJpegSize(data, length, width, height, false);
}

bool FastJpegDecoder::decodeInto(const unsigned char* data, unsigned long long length, bool bgr,
                                 cv::Mat& image) {
  if (decodeTo(data, length, CV_8UC3, threeChannels(bgr), image)) return true;
  image.release();
  return false;
}

bool FastJpegDecoder::decodeWithinLimitsInto(const unsigned char* data, unsigned long long length, bool bgr,
                                             cv::Mat& image) {
  return decodeInto(data, length, bgr, image);
}

cv::Mat FastJpegDecoder::decode(const unsigned char* data, unsigned long long length,
                                bool bgr) {
  return decodeTo(data, length, CV_8UC3, threeChannels(bgr));
}

cv::Mat FastJpegDecoder::decodeWithAlpha(const unsigned char* data, unsigned long long length,
                                         bool bgr) {
  return decodeTo(data, length, CV_8UC4, fourChannels(bgr));
}

bool FastJpegDecoder::decodeWithAlphaInto(const unsigned char* data, unsigned long long length, bool bgr,
                                          cv::Mat& image) {
  if (decodeTo(data, length, CV_8UC4, fourChannels(bgr), image)) return true;
  image.release();
  return false;
}

namespace {
// Keeps of each strip of the full-size planes only the rows a row of the smaller planes
// takes, scaled along the row as they come: the full-size planes are never stored.
class PlaneSampler : public detail::StripSink {
public:
  // Planes of `dst*` samples, each `dstFactor*` pixels of the picture shown, to be filled
  // for a picture going from `from` (as decoded) to `to` pixels.
  PlaneSampler(int planes, unsigned char* const* dst, const int* dstStride, const int* dstWidth,
               const int* dstHeight, const int* dstFactorX, const int* dstFactorY, cv::Size from, cv::Size to)
      : planes(planes), from(from), to(to) {
    for (int p = 0; p < planes; ++p) {
      plane[p].dst = dst[p];
      plane[p].dstStride = dstStride[p];
      plane[p].dstWidth = dstWidth[p];
      plane[p].dstRows = dstHeight[p];
      plane[p].dstFactorX = dstFactorX[p];
      plane[p].dstFactorY = dstFactorY[p];
    }
  }
  bool start(int count, const int* widths, const int* heights, const int* factorX, const int* factorY) override {
    if (count != planes) return false;
    for (int p = 0; p < planes; ++p) {
      // Each plane must cover the picture as decoded; the decoder may give a chroma plane at
      // another sample size than shown (it enlarges chroma in its reductions).
      Plane& q = plane[p];
      if (widths[p] != (from.width + factorX[p] - 1) / factorX[p] ||
          heights[p] != (from.height + factorY[p] - 1) / factorY[p]) {
        return false;
      }
      // The sample under the centre of each shown sample, in the picture's pixels scaled
      // by both planes' sample sizes.
      q.fromRows = q.dstFactorY * from.height;
      q.toRows = factorY[p] * to.height;
      q.sourceRows = heights[p];
      q.row = std::make_unique<detail::RowScaler>(widths[p], q.dstWidth, q.dstFactorX * from.width,
                                                  factorX[p] * to.width);
    }
    return true;
  }
  void strip(const detail::PlaneRows* rows) override {
    for (int p = 0; p < planes; ++p) {
      Plane& q = plane[p];
      for (; q.next < q.dstRows; ++q.next) {
        const int source = std::min(detail::nearestSource(q.next, q.fromRows, q.toRows), q.sourceRows - 1);
        if (source >= rows[p].first + rows[p].rows) break;
        q.row->scale(rows[p].row[source - rows[p].first],
                     q.dst + static_cast<size_t>(q.next) * static_cast<size_t>(q.dstStride));
      }
    }
  }
  bool complete() const {
    for (int p = 0; p < planes; ++p) {
      if (plane[p].next != plane[p].dstRows) return false;
    }
    return true;
  }

private:
  struct Plane {
    unsigned char* dst = nullptr;
    int dstStride = 0;
    int dstWidth = 0;
    int dstRows = 0;
    int dstFactorX = 1;
    int dstFactorY = 1;
    int fromRows = 0;
    int toRows = 0;
    int sourceRows = 0;
    int next = 0;   // the next row of the smaller plane
    std::unique_ptr<detail::RowScaler> row;
  };
  int planes;
  cv::Size from;
  cv::Size to;
  Plane plane[3];
};
}  // namespace

bool FastJpegDecoder::decodePlanesForDisplay(const unsigned char* data, unsigned long long length,
                                             const std::function<cv::Size(cv::Size)>& shownFor, DisplayPlanes& out,
                                             cv::Size* full) {
  out.planes = 0;
  tjhandle handle = data != nullptr && length != 0 ? decompressor().get() : nullptr;
  if (handle == nullptr) return false;
  JpegHeader header;
  if (!readHeader(handle, data, length, header)) return false;
  const int width = header.width;
  const int height = header.height;
  const int subsampling = header.subsampling;
  const int colorspace = header.colorspace;
  if (full != nullptr) *full = cv::Size(width, height);
  const cv::Size shown = shownFor ? shownFor(cv::Size(width, height)) : cv::Size();
  const bool planar = subsampling >= 0 && subsampling < TJ_NUMSAMP &&
                      (colorspace == TJCS_YCbCr || colorspace == TJCS_GRAY);
  if (shown.width <= 0 || shown.height <= 0 || shown.width >= width || shown.height >= height || !planar) {
    return false;
  }
  int scaledWidth = width;
  int scaledHeight = height;
  int reduction = 1;
  for (const int denom : {2, 4, 8}) {
    const tjscalingfactor factor{1, denom};
    if (TJSCALED(width, factor) < shown.width || TJSCALED(height, factor) < shown.height) break;
    scaledWidth = TJSCALED(width, factor);
    scaledHeight = TJSCALED(height, factor);
    reduction = denom;
  }
  try {
    // The planes at the size shown, and at the coder's reduced size when it reduces to
    // more than that.
    const int planes = subsampling == TJSAMP_GRAY ? 1 : 3;
    size_t bytes = 0;
    for (int p = 0; p < planes; ++p) {
      out.stride[p] = tjPlaneWidth(p, shown.width, subsampling);
      out.offset[p] = bytes;
      bytes += static_cast<size_t>(out.stride[p]) * static_cast<size_t>(tjPlaneHeight(p, shown.height, subsampling));
    }
    if (out.bytes.size() < bytes) {
      out.bytes.clear();
      out.bytes.shrink_to_fit();
      out.bytes.resize(bytes);
    }
    unsigned char* to[3] = {};
    for (int p = 0; p < planes; ++p) to[p] = out.bytes.data() + out.offset[p];
    // The coder's reduced planes are sampled strip by strip as they come; at the picture's
    // own size with the fast transform.
    int dstWidth[3] = {};
    int dstHeight[3] = {};
    int dstFactorX[3] = {1, tjMCUWidth[subsampling] / 8, tjMCUWidth[subsampling] / 8};
    int dstFactorY[3] = {1, tjMCUHeight[subsampling] / 8, tjMCUHeight[subsampling] / 8};
    for (int p = 0; p < planes; ++p) {
      dstWidth[p] = tjPlaneWidth(p, shown.width, subsampling);
      dstHeight[p] = tjPlaneHeight(p, shown.height, subsampling);
    }
    PlaneSampler sampler(planes, to, out.stride, dstWidth, dstHeight, dstFactorX, dstFactorY,
                         cv::Size(scaledWidth, scaledHeight), shown);
    const bool done = detail::decodePlaneStrips(data, static_cast<size_t>(length), reduction, reduction == 1, sampler) &&
                      sampler.complete();
    if (!done) return false;
    out.size = shown;
    out.subsampling = subsampling;
    out.planes = planes;
    return true;
  } catch (...) {
    out.planes = 0;
    return false;
  }
}

bool FastJpegDecoder::planesToPixels(const DisplayPlanes& planes, bool bgr, unsigned char* dst, int pitch) {
  tjhandle handle = planes.empty() || dst == nullptr ? nullptr : decompressor().get();
  if (handle == nullptr) return false;
  const unsigned char* from[3] = {};
  for (int p = 0; p < planes.planes; ++p) from[p] = planes.bytes.data() + planes.offset[p];
  if (tjDecodeYUVPlanes(handle, from, planes.stride, planes.subsampling, dst, planes.size.width, pitch,
                        planes.size.height, bgr ? TJPF_BGRA : TJPF_RGBA, 0) == 0) {
    return true;
  }
  decompressor().discard();
  return false;
}

bool FastJpegDecoder::decodeForDisplayInto(const unsigned char* data, unsigned long long length, bool bgr,
                                           const std::function<cv::Size(cv::Size)>& shownFor, cv::Mat& image,
                                           cv::Size* full) {
  thread_local DisplayPlanes t_shown;
  cv::Size own;
  if (decodePlanesForDisplay(data, length, shownFor, t_shown, &own)) {
    if (full != nullptr) *full = own;
    try {
      image.create(t_shown.size.height, t_shown.size.width, CV_8UC4);
    } catch (...) {
      image.release();
      return false;
    }
    const bool made = planesToPixels(t_shown, bgr, image.data, static_cast<int>(image.step[0]));
    if (t_shown.bytes.size() > (32u << 20)) {
      t_shown.bytes.clear();
      t_shown.bytes.shrink_to_fit();
    }
    if (made) return true;
  }
  // Not smaller, not in YCbCr or grey, or the planes did not decode: the whole picture.
  if (!decodeWithAlphaInto(data, length, bgr, image)) return false;
  if (full != nullptr) *full = image.size();
  return true;
}

}  // namespace ovrasupport
