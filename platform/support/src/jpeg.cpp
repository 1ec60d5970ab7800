// JPEG coding: encoding on TurboJPEG, decoding on the one bounded decoder of
// jpeg_strips.h (a picture shown reduced is averaged to the size shown as its planes come,
// and libyuv turns them into pixels). Each thread keeps its own encoder handle (a handle
// must not be shared between threads); a handle whose call failed is replaced before the
// next call, since one left in the middle of a picture refuses every picture after it.
// Encoding writes into a scratch mapping of the worst-case size so the coder never
// reallocates. The thread keeps that mapping between encodes, so an encode like the one
// before touches no fresh memory (a fresh buffer costs a page fault per 4 KiB written, and
// the pages are zeroed first); of it only FastJpegEncoder::kKeptScratchLimit bytes stay
// resident after an encode, so that one large frame does not pin megabytes in every thread
// that ever encoded one.
#include "ovrasupport/jpeg.h"

#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>   // jpeglib.h needs FILE
#include <cstdlib>
#include <memory>

#include <jpeglib.h>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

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

namespace detail {

// The compressor with the settings tjCompress2 gives a BGR picture in 4:2:0 at `quality`
// (its fast transform below quality 96), writing into the same scratch memory.
struct RowEncoder::State {
  struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
  };
  jpeg_compress_struct info{};
  Errors errors{};
  bool created = false;
  bool failed = false;
  std::unique_ptr<ScratchMapping> once;
  ScratchMapping* scratch = nullptr;
  unsigned char* base = nullptr;   // where the output was meant to go
  unsigned char* out = nullptr;    // where it went (the coder's own memory had it grown)
  unsigned long size = 0;
  unsigned long bound = 0;

  ~State() {
    if (created) jpeg_destroy_compress(&info);
    if (out != nullptr && out != base) std::free(out);
    if (scratch == &t_scratch) scratch->keepResident(out == base ? size : bound, FastJpegEncoder::kKeptScratchLimit);
  }
  // The steps run here hold nothing with a destructor: an error jumps back over them.
  template <class Step>
  bool guarded(Step&& step) {
    if (failed) return false;
    if (setjmp(errors.jump) != 0) {
      failed = true;
      return false;
    }
    step();
    return true;
  }
  [[noreturn]] static void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1); }
  static void onMessage(j_common_ptr, int) {}
};

RowEncoder::RowEncoder() : state_(std::make_unique<State>()) {}

RowEncoder::~RowEncoder() = default;

bool RowEncoder::start(int width, int height, int quality) {
  State& s = *state_;
  if (s.created || width <= 0 || height <= 0) return false;
  const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return false;
  s.scratch = &t_scratch;
  if (bound > FastJpegEncoder::kScratchMappingLimit) {
    s.once = std::make_unique<ScratchMapping>();
    s.scratch = s.once.get();
  }
  s.base = s.out = s.scratch->reserve(bound);
  if (s.base == nullptr) return false;
  s.bound = s.size = bound;
  s.info.err = jpeg_std_error(&s.errors.manager);
  s.errors.manager.error_exit = State::onError;
  s.errors.manager.emit_message = State::onMessage;
  quality = std::clamp(quality, 1, 99);
  s.created = s.guarded([&] { jpeg_create_compress(&s.info); });
  return s.created && s.guarded([&] {
    jpeg_mem_dest(&s.info, &s.out, &s.size);
    s.info.image_width = static_cast<JDIMENSION>(width);
    s.info.image_height = static_cast<JDIMENSION>(height);
    s.info.input_components = 3;
    s.info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&s.info);
    jpeg_set_quality(&s.info, quality, TRUE);
    s.info.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    jpeg_set_colorspace(&s.info, JCS_YCbCr);
    s.info.comp_info[0].h_samp_factor = 2;
    s.info.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) s.info.comp_info[c].h_samp_factor = s.info.comp_info[c].v_samp_factor = 1;
    jpeg_start_compress(&s.info, TRUE);
  });
}

bool RowEncoder::write(unsigned char* const* rows, int count) {
  State& s = *state_;
  if (!s.created || count <= 0 || s.info.next_scanline + static_cast<JDIMENSION>(count) > s.info.image_height) {
    return false;
  }
  JDIMENSION written = 0;
  return s.guarded([&] {
    written = jpeg_write_scanlines(&s.info, const_cast<JSAMPARRAY>(rows), static_cast<JDIMENSION>(count));
  }) && written == static_cast<JDIMENSION>(count);
}

bool RowEncoder::finish(const std::function<void(const unsigned char* data, size_t size)>& use) {
  State& s = *state_;
  if (!s.created || s.info.next_scanline < s.info.image_height) return false;
  if (!s.guarded([&] { jpeg_finish_compress(&s.info); })) return false;
  g_encode_count.fetch_add(1, std::memory_order_relaxed);
  use(s.out, s.size);
  return true;
}

}  // namespace detail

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
// Makes the planes shown from the coder's strips, each sample the area average of the
// picture under it. Chroma is kept at the size shown, across and down each on its own,
// wherever the coder holds more than half of it (at half, neighbouring shown pixels would
// share a colour the coder still tells apart, which a small picture shows), else at half
// of it, which holds all the coder has.
class ShownPlanes : public detail::StripSink {
public:
  ShownPlanes(const std::function<cv::Size(cv::Size)>& shownFor, DisplayPlanes& out, cv::Size* full)
      : shownFor(shownFor), out(out), full(full) {}

  int reductionFor(int width, int height) override {
    picture = cv::Size(width, height);
    if (full != nullptr) *full = picture;
    shown = shownFor ? shownFor(picture) : cv::Size();
    if (shown.width <= 0 || shown.height <= 0 || shown.width >= width || shown.height >= height) return 0;
    // The coder's reduction to the smallest size still at least the one shown: the rest is
    // less than halving, which averaging the areas does well.
    int reduction = 1;
    while (reduction < 8 && (width + 2 * reduction - 1) / (2 * reduction) >= shown.width &&
           (height + 2 * reduction - 1) / (2 * reduction) >= shown.height) {
      reduction *= 2;
    }
    return reduction;
  }

  bool start(int planes, const detail::PlaneLayout* layout) override {
    if (planes != 1 && planes != 3) return false;
    bool fineAcross = true;
    bool fineDown = true;
    for (int p = 1; p < planes; ++p) {
      fineAcross = fineAcross && 2 * layout[p].width > shown.width;
      fineDown = fineDown && 2 * layout[p].height > shown.height;
    }
    // Chroma finer across than down has no converter: halved both ways then.
    out.chromaScaleX = fineAcross && fineDown ? 1 : 2;
    out.chromaScaleY = fineDown ? 1 : 2;
    const cv::Size chroma((shown.width + out.chromaScaleX - 1) / out.chromaScaleX,
                          (shown.height + out.chromaScaleY - 1) / out.chromaScaleY);
    size_t bytes = 0;
    for (int p = 0; p < planes; ++p) {
      const cv::Size size = p == 0 ? shown : chroma;
      out.stride[p] = size.width;
      out.offset[p] = bytes;
      bytes += static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    }
    if (out.bytes.size() < bytes) {
      out.bytes.clear();
      out.bytes.shrink_to_fit();
      out.bytes.resize(bytes);
    }
    const double pixelX = static_cast<double>(picture.width) / shown.width;
    const double pixelY = static_cast<double>(picture.height) / shown.height;
    for (int p = 0; p < planes; ++p) {
      const cv::Size size = p == 0 ? shown : chroma;
      const double scaleX = p == 0 ? 1 : out.chromaScaleX;
      const double scaleY = p == 0 ? 1 : out.chromaScaleY;
      scalers[p] = std::make_unique<detail::AreaScaler>(
          layout[p].width, layout[p].height, layout[p].spanX, layout[p].spanY, size.width, size.height,
          scaleX * pixelX, scaleY * pixelY, picture.width, picture.height, out.bytes.data() + out.offset[p],
          out.stride[p]);
    }
    count = planes;
    return true;
  }

  void strip(const detail::PlaneRows* rows) override {
    for (int p = 0; p < count; ++p) {
      for (int i = 0; i < rows[p].rows; ++i) scalers[p]->row(rows[p].row[i]);
    }
  }

  bool complete() const {
    for (int p = 0; p < count; ++p) {
      if (!scalers[p]->complete()) return false;
    }
    return count > 0;
  }
  int planes() const { return count; }
  cv::Size size() const { return shown; }

private:
  const std::function<cv::Size(cv::Size)>& shownFor;
  DisplayPlanes& out;
  cv::Size* full;
  cv::Size picture;
  cv::Size shown;
  int count = 0;
  std::unique_ptr<detail::AreaScaler> scalers[3];
};
}  // namespace

DisplayDecode FastJpegDecoder::decodePlanesForDisplay(const unsigned char* data, unsigned long long length,
                                                      const std::function<cv::Size(cv::Size)>& shownFor,
                                                      DisplayPlanes& out, cv::Size* full) {
  out.planes = 0;
  try {
    ShownPlanes shown(shownFor, out, full);
    switch (detail::decodePlaneStrips(data, static_cast<size_t>(length), shown)) {
      case detail::StripDecode::Declined: return DisplayDecode::Whole;
      case detail::StripDecode::Failed: return DisplayDecode::Failed;
      case detail::StripDecode::Decoded: break;
    }
    if (!shown.complete()) return DisplayDecode::Failed;
    out.size = shown.size();
    out.planes = shown.planes();
    return DisplayDecode::Planes;
  } catch (...) {
    out.planes = 0;
    return DisplayDecode::Failed;
  }
}

bool FastJpegDecoder::planesToPixels(const DisplayPlanes& planes, bool bgr, unsigned char* dst, int pitch) {
  if (planes.empty() || dst == nullptr) return false;
  const unsigned char* y = planes.bytes.data() + planes.offset[0];
  const int width = planes.size.width;
  const int height = planes.size.height;
  if (planes.planes == 1) return libyuv::J400ToARGB(y, planes.stride[0], dst, pitch, width, height) == 0;
  const unsigned char* cb = planes.bytes.data() + planes.offset[1];
  const unsigned char* cr = planes.bytes.data() + planes.offset[2];
  // The coder's YCbCr is full-range BT.601; libyuv's "ARGB" is B,G,R,A in memory, "ABGR"
  // R,G,B,A.
  const auto convert = planes.chromaScaleX == 1   ? (bgr ? libyuv::J444ToARGB : libyuv::J444ToABGR)
                       : planes.chromaScaleY == 1 ? (bgr ? libyuv::J422ToARGB : libyuv::J422ToABGR)
                                                  : (bgr ? libyuv::J420ToARGB : libyuv::J420ToABGR);
  return convert(y, planes.stride[0], cb, planes.stride[1], cr, planes.stride[2], dst, pitch, width, height) == 0;
}

bool FastJpegDecoder::decodeForDisplayInto(const unsigned char* data, unsigned long long length, bool bgr,
                                           const std::function<cv::Size(cv::Size)>& shownFor, cv::Mat& image,
                                           cv::Size* full) {
  thread_local DisplayPlanes t_shown;
  cv::Size own;
  switch (decodePlanesForDisplay(data, length, shownFor, t_shown, &own)) {
    case DisplayDecode::Failed:
      image.release();
      return false;
    case DisplayDecode::Planes: {
      if (full != nullptr) *full = own;
      bool made = false;
      try {
        image.create(t_shown.size.height, t_shown.size.width, CV_8UC4);
        made = planesToPixels(t_shown, bgr, image.data, static_cast<int>(image.step[0]));
      } catch (...) {
      }
      if (t_shown.bytes.size() > (32u << 20)) {
        t_shown.bytes.clear();
        t_shown.bytes.shrink_to_fit();
      }
      if (!made) image.release();
      return made;
    }
    case DisplayDecode::Whole:
      break;
  }
  // Not smaller than shown, or not in YCbCr or grey: the whole picture, area-averaged to
  // the size shown when that is smaller (a picture coded in RGB), as the planes are.
  if (!decodeWithAlphaInto(data, length, bgr, image)) return false;
  if (full != nullptr) *full = image.size();
  const cv::Size shown = shownFor ? shownFor(image.size()) : cv::Size();
  if (shown.width <= 0 || shown.height <= 0 || shown.width >= image.cols || shown.height >= image.rows) return true;
  // Each colour on its own, as libyuv box-filters planes (its filter for interleaved
  // pixels samples when reducing more than twice).
  const int width = image.cols;
  const int height = image.rows;
  const size_t whole = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t small = static_cast<size_t>(shown.width) * static_cast<size_t>(shown.height);
  cv::Mat scaled;
  std::vector<uint8_t> planes;
  try {
    scaled.create(shown, CV_8UC4);
    planes.resize(3 * (whole + small));
  } catch (...) {
    image.release();
    return false;
  }
  uint8_t* big[3] = {planes.data(), planes.data() + whole, planes.data() + 2 * whole};
  uint8_t* shrunk[3] = {big[2] + whole, big[2] + whole + small, big[2] + whole + 2 * small};
  libyuv::SplitARGBPlane(image.data, static_cast<int>(image.step[0]), big[0], width, big[1], width, big[2], width,
                         nullptr, 0, width, height);
  for (int c = 0; c < 3; ++c) {
    libyuv::ScalePlane(big[c], width, width, height, shrunk[c], shown.width, shown.width, shown.height,
                       libyuv::kFilterBox);
  }
  libyuv::MergeARGBPlane(shrunk[0], shown.width, shrunk[1], shown.width, shrunk[2], shown.width, nullptr, 0,
                         scaled.data, static_cast<int>(scaled.step[0]), shown.width, shown.height);
  image = scaled;
  return true;
}

}  // namespace ovrasupport
