// Decoding on libjpeg's own interface, which can skip rows (jpeg_skip_scanlines) and decode
// only some columns (jpeg_crop_scanline) of a picture, and read it from a file in pieces.
#include "ovrasupport/jpeg_region.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libjpeg_guard.h"
// After jpeglib.h (libjpeg_guard.h).
#include <jerror.h>
#include "ovrasupport/jpeg.h"
#include "ovrasupport/work_stop.h"

namespace ovrasupport {

namespace {

// A file read through a buffer of its own; its end reads as the end of the picture (libjpeg
// then warns and decodes what came).
struct FileSource {
  static constexpr size_t kBuffer = 64 * 1024;
  jpeg_source_mgr manager{};
  int fd = -1;
  JOCTET buffer[kBuffer];

  static FileSource& of(j_decompress_ptr info) { return *reinterpret_cast<FileSource*>(info->src); }

  static void init(j_decompress_ptr) {}
  static boolean fill(j_decompress_ptr info) {
    FileSource& s = of(info);
    // A file of junk the size of a store's largest item is read through no further than
    // the work is wanted.
    if (stopRequested()) ERREXIT(info, JERR_FILE_READ);
    ssize_t got;
    do {
      got = read(s.fd, s.buffer, kBuffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      WARNMS(info, JWRN_JPEG_EOF);
      s.buffer[0] = 0xFF;
      s.buffer[1] = JPEG_EOI;
      got = 2;
    }
    s.manager.next_input_byte = s.buffer;
    s.manager.bytes_in_buffer = static_cast<size_t>(got);
    return TRUE;
  }
  static void skip(j_decompress_ptr info, long count) {
    FileSource& s = of(info);
    if (count <= 0) return;
    if (static_cast<size_t>(count) <= s.manager.bytes_in_buffer) {
      s.manager.next_input_byte += count;
      s.manager.bytes_in_buffer -= static_cast<size_t>(count);
      return;
    }
    const off_t beyond = static_cast<off_t>(count) - static_cast<off_t>(s.manager.bytes_in_buffer);
    s.manager.bytes_in_buffer = 0;
    if (lseek(s.fd, beyond, SEEK_CUR) < 0) ERREXIT(info, JERR_FILE_READ);
  }
  static void term(j_decompress_ptr) {}

  void attach(jpeg_decompress_struct& info, int file) {
    fd = file;
    manager.init_source = init;
    manager.fill_input_buffer = fill;
    manager.skip_input_data = skip;
    manager.resync_to_restart = jpeg_resync_to_restart;
    manager.term_source = term;
    info.src = &manager;
  }
};

}  // namespace

struct JpegRegionDecoder::State {
  jpeg_decompress_struct info{};
  detail::LibjpegGuard guard;
  std::unique_ptr<FileSource> file;
  bool created = false;
  bool headerRead = false;
  bool opened = false;
  bool decoded = false;
  bool multiScan = false;

  ~State() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

JpegRegionDecoder::JpegRegionDecoder() : state_(std::make_unique<State>()) {}

JpegRegionDecoder::~JpegRegionDecoder() = default;

namespace {

// Reads the header; the caller has set the source. False (the decoder unusable) when it
// does not read or declares a size beyond the limits.
bool readHeader(jpeg_decompress_struct& info, bool& headerRead, bool& multiScan) {
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  headerRead = true;
  if (!imageSizeWithinLimits(info.image_width, info.image_height)) return false;
  // Known from the first scan: a picture whose first scan leaves components out, or a
  // progressive one, is decoded from all of its coefficients at once.
  multiScan = info.progressive_mode || info.comps_in_scan < info.num_components;
  return true;
}

}  // namespace

bool JpegRegionDecoder::open(const unsigned char* data, size_t length) {
  State& s = *state_;
  if (s.created || data == nullptr || length == 0) return false;
  s.guard.attach(s.info);
  if (setjmp(s.guard.jump) != 0) return false;
  s.guard.create(s.info);
  s.created = true;
  jpeg_mem_src(&s.info, data, static_cast<unsigned long>(length));
  s.opened = readHeader(s.info, s.headerRead, s.multiScan);
  return s.opened;
}

bool JpegRegionDecoder::openFile(int fd) {
  State& s = *state_;
  if (s.created || fd < 0) return false;
  s.file = std::make_unique<FileSource>();
  s.guard.attach(s.info);
  if (setjmp(s.guard.jump) != 0) return false;
  s.guard.create(s.info);
  s.created = true;
  s.file->attach(s.info, fd);
  s.opened = readHeader(s.info, s.headerRead, s.multiScan);
  return s.opened;
}

cv::Size JpegRegionDecoder::size() const {
  if (!state_->headerRead) return cv::Size();
  return cv::Size(static_cast<int>(state_->info.image_width), static_cast<int>(state_->info.image_height));
}

namespace {

int scaledUp(long long value, int reduction) { return static_cast<int>((value + reduction - 1) / reduction); }

// `region` at 1/reduction: the first and one past the last column and row.
void scaledRegion(const cv::Rect& region, int reduction, int& x0, int& x1, int& y0, int& y1) {
  x0 = region.x / reduction;
  y0 = region.y / reduction;
  x1 = scaledUp(static_cast<long long>(region.x) + region.width, reduction);
  y1 = scaledUp(static_cast<long long>(region.y) + region.height, reduction);
}

}  // namespace

int JpegRegionDecoder::reductionFor(const cv::Rect& region, cv::Size wanted) const {
  int best = 1;
  for (const int reduction : {2, 4, 8}) {
    const cv::Size size = decodedSize(region, reduction);
    if (size.width < wanted.width || size.height < wanted.height) break;
    best = reduction;
  }
  return best;
}

cv::Size JpegRegionDecoder::decodedSize(const cv::Rect& region, int reduction) const {
  int x0, x1, y0, y1;
  scaledRegion(region, reduction, x0, x1, y0, y1);
  const cv::Size whole(scaledUp(state_->info.image_width, reduction), scaledUp(state_->info.image_height, reduction));
  return cv::Size(std::min(x1, whole.width) - x0, std::min(y1, whole.height) - y0);
}

size_t JpegRegionDecoder::coderBytes(int) const {
  const State& s = *state_;
  if (!s.opened || !s.multiScan) return 0;
  size_t bytes = 0;
  for (int c = 0; c < s.info.num_components; ++c) {
    const jpeg_component_info& component = s.info.comp_info[c];
    const size_t across = (component.width_in_blocks + component.h_samp_factor - 1) / component.h_samp_factor *
                          component.h_samp_factor;
    const size_t down = (component.height_in_blocks + component.v_samp_factor - 1) / component.v_samp_factor *
                        component.v_samp_factor;
    bytes += across * down * sizeof(JBLOCK);
  }
  return bytes;
}

bool JpegRegionDecoder::stopped() const { return state_->guard.stopped; }

bool JpegRegionDecoder::decode(const cv::Rect& region, int reduction, cv::Mat& out) {
  State& s = *state_;
  if (!s.opened || s.decoded || (reduction != 1 && reduction != 2 && reduction != 4 && reduction != 8) || region.x < 0 ||
      region.y < 0 || region.width <= 0 || region.height <= 0 ||
      static_cast<long long>(region.x) + region.width > s.info.image_width ||
      static_cast<long long>(region.y) + region.height > s.info.image_height) {
    return false;
  }
  s.decoded = true;   // one decoding per header
  const cv::Size size = decodedSize(region, reduction);
  if (out.rows != size.height || out.cols != size.width || out.type() != CV_8UC3) out.create(size, CV_8UC3);
  int x0, x1, y0, y1;
  scaledRegion(region, reduction, x0, x1, y0, y1);
  if (setjmp(s.guard.jump) != 0) return false;
  s.info.out_color_space = JCS_EXT_BGR;
  s.info.scale_num = 1;
  s.info.scale_denom = static_cast<unsigned int>(reduction);
  // The coder's own memory beyond the coefficients is a few rows of the picture.
  s.info.mem->max_memory_to_use = static_cast<long>(coderBytes(reduction) + (16u << 20));
  jpeg_start_decompress(&s.info);
  // Columns are decoded from an iMCU boundary; a few more on each side keep the region's
  // edge pixels as the whole picture has them (its chroma is upsampled from both sides).
  constexpr int kContext = 16;
  JDIMENSION left = static_cast<JDIMENSION>(std::max(0, x0 - kContext));
  JDIMENSION width = std::min<JDIMENSION>(s.info.output_width, static_cast<JDIMENSION>(x1) + kContext) - left;
  if (width < s.info.output_width) jpeg_crop_scanline(&s.info, &left, &width);
  const size_t skip = (static_cast<size_t>(x0) - left) * 3;
  const size_t rowBytes = static_cast<size_t>(size.width) * 3;
  const bool direct = skip == 0 && width == static_cast<JDIMENSION>(size.width);
  JSAMPARRAY spare = direct ? nullptr
                            : (*s.info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&s.info), JPOOL_IMAGE,
                                                          width * 3, 1);
  if (y0 > 0 && jpeg_skip_scanlines(&s.info, static_cast<JDIMENSION>(y0)) != static_cast<JDIMENSION>(y0)) {
    jpeg_abort_decompress(&s.info);
    return false;
  }
  for (int row = 0; row < size.height; ++row) {
    JSAMPROW target = direct ? out.ptr<JSAMPLE>(row) : spare[0];
    if (jpeg_read_scanlines(&s.info, &target, 1) != 1) {
      jpeg_abort_decompress(&s.info);
      return false;
    }
    if (!direct) std::memcpy(out.ptr(row), spare[0] + skip, rowBytes);
  }
  jpeg_abort_decompress(&s.info);
  return true;
}

}  // namespace ovrasupport
