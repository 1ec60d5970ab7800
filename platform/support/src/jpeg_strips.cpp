#include "jpeg_strips.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>   // jpeglib.h needs FILE
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>
// After jpeglib.h.
#include <jerror.h>

#include "ovrasupport/jpeg.h"
#include "ovrasupport/jpeg_region.h"
#include "ovrasupport/work_stop.h"

namespace ovrasupport::detail {

// Gives up the decoding of `info` (a fatal error, marked as stopped) when the calling
// thread's work is to stop.
void stopIfWanted(j_decompress_ptr info);

// A file read through a buffer of its own; its end reads as the end of the picture (the
// decoder then warns and fills in what is missing). A file of junk as large as a store's
// largest item is read no further than the work is wanted.
struct FileSource {
  static constexpr size_t kBuffer = 64 * 1024;
  jpeg_source_mgr manager{};
  int fd = -1;
  JOCTET buffer[kBuffer];

  static FileSource& of(j_decompress_ptr info) { return *reinterpret_cast<FileSource*>(info->src); }

  static void init(j_decompress_ptr) {}
  static boolean fill(j_decompress_ptr info) {
    FileSource& s = of(info);
    stopIfWanted(info);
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

  explicit FileSource(int file) : fd(file) {
    manager.init_source = init;
    manager.fill_input_buffer = fill;
    manager.skip_input_data = skip;
    manager.resync_to_restart = jpeg_resync_to_restart;
    manager.term_source = term;
  }
};

// One decoding with the bounds every decoding keeps. Each libjpeg call goes through
// guarded(): a fatal error (libjpeg's, a scan beyond the limit, memory beyond the limit)
// jumps back there and every later call fails. The steps run in guarded() hold nothing
// with a destructor, since the jump skips their frames. It also gives up when the calling
// thread's work is to stop (ovrasupport::stopRequested).
class Decompression {
public:
  Decompression(const unsigned char* data, size_t length) {
    if (data == nullptr || length == 0) {
      failed_ = true;
      return;
    }
    create([&] { jpeg_mem_src(&info_, data, static_cast<unsigned long>(length)); });
  }
  // From the open file `fd`, read from where it stands.
  explicit Decompression(int fd) {
    if (fd < 0) {
      failed_ = true;
      return;
    }
    file_ = std::make_unique<FileSource>(fd);
    create([&] { info_.src = &file_->manager; });
  }
  ~Decompression() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  bool stopped() const { return progress_.stopped; }
  Decompression(const Decompression&) = delete;
  Decompression& operator=(const Decompression&) = delete;

  jpeg_decompress_struct& info() { return info_; }

  // The header, of a picture within the size limits (unless told otherwise).
  bool readHeader(bool withinLimits = true) {
    int result = JPEG_SUSPENDED;
    if (!guarded([&] { result = jpeg_read_header(&info_, TRUE); })) return false;
    return result == JPEG_HEADER_OK &&
           (!withinLimits || imageSizeWithinLimits(info_.image_width, info_.image_height));
  }
  // After the output is chosen: a progressive picture is read whole here.
  bool start() {
    return guarded([&] { jpeg_start_decompress(&info_); });
  }
  bool readRows(JSAMPARRAY rows, JDIMENSION count) {
    JDIMENSION read = 0;
    return guarded([&] { read = jpeg_read_scanlines(&info_, rows, count); }) && read > 0;
  }
  // Only the columns from `left` for `width` are decoded from here on (both widened by the
  // decoder to its block boundaries).
  bool cropColumns(JDIMENSION& left, JDIMENSION& width) {
    return guarded([&] { jpeg_crop_scanline(&info_, &left, &width); });
  }
  bool skipRows(JDIMENSION count) {
    JDIMENSION skipped = 0;
    return guarded([&] { skipped = jpeg_skip_scanlines(&info_, count); }) && skipped == count;
  }
  bool readRaw(JSAMPIMAGE planes, JDIMENSION count) {
    JDIMENSION read = 0;
    return guarded([&] { read = jpeg_read_raw_data(&info_, planes, count); }) && read > 0;
  }
  JSAMPARRAY rows(JDIMENSION width, JDIMENSION count) {
    JSAMPARRAY made = nullptr;
    if (!guarded([&] {
          made = (*info_.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info_), JPOOL_IMAGE, width, count);
        })) {
      return nullptr;
    }
    return made;
  }
  // Every row read, and the rest of the bytes up to the end of the picture too.
  bool finish() {
    if (info_.output_scanline < info_.output_height) return false;
    return guarded([&] { jpeg_finish_decompress(&info_); });
  }

private:
  struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
  };
  struct Progress {
    jpeg_progress_mgr manager;
    bool stopped = false;
  };

  template <class Source>
  void create(Source&& source) {
    info_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = onError;
    errors_.manager.emit_message = onMessage;
    progress_.manager.progress_monitor = onProgress;
    created_ = guarded([&] {
      jpeg_create_decompress(&info_);
      info_.progress = &progress_.manager;
      info_.mem->max_memory_to_use = kMaxJpegDecodingMemory;
      source();
    });
  }

  template <class Step>
  bool guarded(Step&& step) {
    if (failed_) return false;
    if (setjmp(errors_.jump) != 0) {
      failed_ = true;
      return false;
    }
    step();
    return true;
  }

  [[noreturn]] static void onError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
  }
  // Warnings are neither printed nor fatal.
  static void onMessage(j_common_ptr, int) {}
  friend void stopIfWanted(j_decompress_ptr info);

  static void onProgress(j_common_ptr info) {
    if (info->is_decompressor) stopIfWanted(reinterpret_cast<j_decompress_ptr>(info));
    if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
      onError(info);
    }
  }

  jpeg_decompress_struct info_{};
  Errors errors_{};
  Progress progress_{};
  std::unique_ptr<FileSource> file_;
  bool created_ = false;
  bool failed_ = false;
};

void stopIfWanted(j_decompress_ptr info) {
  if (!stopRequested()) return;
  reinterpret_cast<Decompression::Progress*>(info->progress)->stopped = true;
  Decompression::onError(reinterpret_cast<j_common_ptr>(info));
}

bool readJpegSize(const unsigned char* data, size_t length, int& width, int& height, bool withinLimits) {
  Decompression decoding(data, length);
  if (!decoding.readHeader(withinLimits)) return false;
  width = static_cast<int>(decoding.info().image_width);
  height = static_cast<int>(decoding.info().image_height);
  return true;
}

bool decodeJpegRows(const unsigned char* data, size_t length, PixelLayout layout, RowSink& sink) {
  Decompression decoding(data, length);
  if (!decoding.readHeader()) return false;
  jpeg_decompress_struct& info = decoding.info();
  switch (layout) {
    case PixelLayout::BGR: info.out_color_space = JCS_EXT_BGR; break;
    case PixelLayout::RGB: info.out_color_space = JCS_EXT_RGB; break;
    case PixelLayout::BGRA: info.out_color_space = JCS_EXT_BGRA; break;
    case PixelLayout::RGBA: info.out_color_space = JCS_EXT_RGBA; break;
  }
  if (!decoding.start()) return false;
  size_t rowBytes = 0;
  unsigned char* first = sink.start(static_cast<int>(info.output_width), static_cast<int>(info.output_height), rowBytes);
  if (first == nullptr) return false;
  constexpr JDIMENSION kRowsAtOnce = 16;
  JSAMPROW rows[kRowsAtOnce];
  while (info.output_scanline < info.output_height) {
    const JDIMENSION at = info.output_scanline;
    const JDIMENSION count = std::min(kRowsAtOnce, info.output_height - at);
    for (JDIMENSION i = 0; i < count; ++i) rows[i] = first + static_cast<size_t>(at + i) * rowBytes;
    if (!decoding.readRows(rows, count)) return false;
  }
  return decoding.finish();
}

StripDecode decodePlaneStrips(const unsigned char* data, size_t length, StripSink& sink) {
  Decompression decoding(data, length);
  if (!decoding.readHeader()) return StripDecode::Failed;
  jpeg_decompress_struct& info = decoding.info();
  const bool known = (info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
                     (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1);
  const int reduction =
      known ? sink.reductionFor(static_cast<int>(info.image_width), static_cast<int>(info.image_height)) : 0;
  if (reduction != 1 && reduction != 2 && reduction != 4 && reduction != 8) return StripDecode::Declined;
  info.raw_data_out = TRUE;
  info.dct_method = JDCT_IFAST;
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned int>(reduction);
  if (!decoding.start()) return StripDecode::Failed;
  const int planes = info.num_components;
  PlaneLayout layout[3];
  JSAMPARRAY rows[3] = {};
  int stripRows[3] = {};
  for (int p = 0; p < planes; ++p) {
    const jpeg_component_info& c = info.comp_info[p];
    layout[p].width = static_cast<int>(c.downsampled_width);
    layout[p].height = static_cast<int>(c.downsampled_height);
    // The decoder may decode a subsampled plane at a larger scale than the rest (it then
    // needs no upsampling): a sample spans what its subsampling and its scale make it.
    layout[p].spanX = static_cast<double>(info.max_h_samp_factor * DCTSIZE) / (c.h_samp_factor * c.DCT_scaled_size);
    layout[p].spanY = static_cast<double>(info.max_v_samp_factor * DCTSIZE) / (c.v_samp_factor * c.DCT_scaled_size);
    stripRows[p] = c.v_samp_factor * c.DCT_scaled_size;
    rows[p] = decoding.rows(c.width_in_blocks * static_cast<JDIMENSION>(c.DCT_scaled_size),
                            static_cast<JDIMENSION>(stripRows[p]));
    if (rows[p] == nullptr) return StripDecode::Failed;
  }
  if (!sink.start(planes, layout)) return StripDecode::Failed;
  const auto imageRows = static_cast<JDIMENSION>(info.max_v_samp_factor * info.min_DCT_scaled_size);
  for (int strip = 0; info.output_scanline < info.output_height; ++strip) {
    if (!decoding.readRaw(rows, imageRows)) return StripDecode::Failed;
    PlaneRows out[3];
    for (int p = 0; p < planes; ++p) {
      out[p].row = rows[p];
      out[p].first = strip * stripRows[p];
      out[p].rows = std::max(0, std::min(stripRows[p], layout[p].height - out[p].first));
    }
    sink.strip(out);
  }
  return decoding.finish() ? StripDecode::Decoded : StripDecode::Failed;
}

}  // namespace ovrasupport::detail

namespace ovrasupport {

struct JpegRegionDecoder::State {
  std::unique_ptr<detail::Decompression> decoding;
  bool headerRead = false;
  bool opened = false;
  bool decoded = false;
  size_t coefficients = 0;   // the coder's own memory for them (multi-scan pictures)
  std::string refusal;       // why the header was refused

  bool readHeader() {
    jpeg_decompress_struct& info = decoding->info();
    const bool read = decoding->readHeader(false);
    headerRead = info.image_width > 0 && info.image_height > 0;
    opened = read && imageSizeWithinLimits(info.image_width, info.image_height);
    if (!opened) {
      refusal = decoding->stopped() ? "its decoding was given up"
                : read              ? pictureSizeRefusal(info.image_width, info.image_height)
                                    : "not a JPEG";
      return false;
    }
    // Known from the first scan: a progressive picture, or one whose first scan leaves
    // components out, is decoded from all of its coefficients at once.
    if (info.progressive_mode || info.comps_in_scan < info.num_components) {
      for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        const size_t across = (component.width_in_blocks + component.h_samp_factor - 1) /
                              component.h_samp_factor * component.h_samp_factor;
        const size_t down = (component.height_in_blocks + component.v_samp_factor - 1) /
                            component.v_samp_factor * component.v_samp_factor;
        coefficients += across * down * sizeof(JBLOCK);
      }
    }
    // A picture whose coefficients alone pass the decoder's memory bound cannot decode.
    opened = coefficients < static_cast<size_t>(detail::kMaxJpegDecodingMemory);
    if (!opened) {
      const auto mb = [](size_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); };
      refusal = "Picture of " + std::to_string(info.image_width) + " x " + std::to_string(info.image_height) +
                " pixels refused: in several scans, its coefficients alone take " + mb(coefficients) +
                " MB of the decoder's memory, which has " + mb(static_cast<size_t>(detail::kMaxJpegDecodingMemory)) +
                " MB in all";
    }
    return opened;
  }
};

JpegRegionDecoder::JpegRegionDecoder() : state_(std::make_unique<State>()) {}

JpegRegionDecoder::~JpegRegionDecoder() = default;

bool JpegRegionDecoder::open(const unsigned char* data, size_t length) {
  if (state_->decoding) return false;
  state_->decoding = std::make_unique<detail::Decompression>(data, length);
  return state_->readHeader();
}

bool JpegRegionDecoder::openFile(int fd) {
  if (state_->decoding) return false;
  state_->decoding = std::make_unique<detail::Decompression>(fd);
  return state_->readHeader();
}

cv::Size JpegRegionDecoder::size() const {
  if (!state_->headerRead) return cv::Size();
  const jpeg_decompress_struct& info = state_->decoding->info();
  return cv::Size(static_cast<int>(info.image_width), static_cast<int>(info.image_height));
}

namespace {

int scaledUp(long long value, int reduction) { return static_cast<int>((value + reduction - 1) / reduction); }

// `region` at 1/reduction: its first and one past its last column and row.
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
  const cv::Size whole = size();
  int x0, x1, y0, y1;
  scaledRegion(region, reduction, x0, x1, y0, y1);
  return cv::Size(std::min(x1, scaledUp(whole.width, reduction)) - x0,
                  std::min(y1, scaledUp(whole.height, reduction)) - y0);
}

size_t JpegRegionDecoder::coderBytes() const { return state_->opened ? state_->coefficients : 0; }

const std::string& JpegRegionDecoder::refusal() const { return state_->refusal; }

bool JpegRegionDecoder::stopped() const { return state_->decoding && state_->decoding->stopped(); }

namespace {

// Columns are decoded from a block boundary (at most one block of the largest subsampling,
// 32 pixels, before the first asked for); a few more on each side keep the region's edge
// pixels as the whole picture has them (its chroma is upsampled from both sides).
constexpr int kContext = 16;
constexpr int kMaxBlockColumns = 32;
// Rows asked of the decoder at once: a strip.
constexpr int kRowsAtOnce = 16;

}  // namespace

bool JpegRegionDecoder::accepts(const cv::Rect& region, int reduction) const {
  const State& s = *state_;
  const cv::Size whole = size();
  return s.opened && !s.decoded && (reduction == 1 || reduction == 2 || reduction == 4 || reduction == 8) &&
         region.x >= 0 && region.y >= 0 && region.width > 0 && region.height > 0 &&
         static_cast<long long>(region.x) + region.width <= whole.width &&
         static_cast<long long>(region.y) + region.height <= whole.height;
}

int JpegRegionDecoder::decodingWidth(const cv::Rect& region, int reduction) const {
  const cv::Size wanted = decodedSize(region, reduction);
  return std::min(scaledUp(size().width, reduction), wanted.width + 2 * kContext + kMaxBlockColumns);
}

size_t JpegRegionDecoder::decodingBytes(const cv::Rect& region, int reduction) const {
  if (!accepts(region, reduction)) return 0;
  return static_cast<size_t>(decodingWidth(region, reduction)) * 3 *
         static_cast<size_t>(decodedSize(region, reduction).height);
}

// Where the decoded rows go: told the columns decoded once they are known, then asked for
// each row's place and told of the rows filled.
struct JpegRegionDecoder::RowTarget {
  virtual ~RowTarget() = default;
  // `width` pixels a row are decoded, the region's from column `first` on.
  virtual bool start(int width, int first) = 0;
  virtual unsigned char* row(int index) = 0;
  // False stops the decoding.
  virtual bool filled(int /*from*/, int /*count*/) { return true; }
};

bool JpegRegionDecoder::decodeRows(const cv::Rect& region, int reduction, RowTarget& target) {
  if (!accepts(region, reduction)) return false;
  State& s = *state_;
  s.decoded = true;   // one decoding per header
  const cv::Size wanted = decodedSize(region, reduction);
  int x0, x1, y0, y1;
  scaledRegion(region, reduction, x0, x1, y0, y1);
  detail::Decompression& decoding = *s.decoding;
  jpeg_decompress_struct& info = decoding.info();
  info.out_color_space = JCS_EXT_BGR;
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned int>(reduction);
  if (!decoding.start()) return false;
  JDIMENSION left = static_cast<JDIMENSION>(std::max(0, x0 - kContext));
  JDIMENSION width = std::min<JDIMENSION>(info.output_width, static_cast<JDIMENSION>(x1 + kContext)) - left;
  if (width < info.output_width && !decoding.cropColumns(left, width)) return false;
  if (static_cast<long long>(x0) - left + wanted.width > width ||
      !target.start(static_cast<int>(width), static_cast<int>(x0 - static_cast<int>(left)))) {
    return false;
  }
  if (y0 > 0 && !decoding.skipRows(static_cast<JDIMENSION>(y0))) return false;
  JSAMPROW rows[kRowsAtOnce];
  for (int row = 0; row < wanted.height;) {
    const int count = std::min(kRowsAtOnce, wanted.height - row);
    for (int i = 0; i < count; ++i) rows[i] = target.row(row + i);
    const JDIMENSION before = info.output_scanline;
    if (!decoding.readRows(rows, static_cast<JDIMENSION>(count))) return false;
    const int read = static_cast<int>(info.output_scanline - before);
    if (!target.filled(row, read)) return false;
    row += read;
  }
  // The rows below the region are never decoded: nothing of them is used.
  return true;
}

// Rows of a given pitch in one buffer, the region's view made of them.
struct JpegRegionDecoder::IntoRows : RowTarget {
  unsigned char* base;
  size_t pitch;
  int first = 0;
  IntoRows(unsigned char* base, size_t pitch) : base(base), pitch(pitch) {}
  bool start(int width, int firstColumn) override {
    first = firstColumn;
    return static_cast<size_t>(width) * 3 <= pitch;
  }
  unsigned char* row(int index) override { return base + static_cast<size_t>(index) * pitch; }
};

bool JpegRegionDecoder::decodeInto(const cv::Rect& region, int reduction, unsigned char* buffer, size_t bytes,
                                   cv::Mat& out) {
  const size_t needed = decodingBytes(region, reduction);
  if (needed == 0 || buffer == nullptr || bytes < needed) return false;
  const cv::Size wanted = decodedSize(region, reduction);
  const int width = decodingWidth(region, reduction);
  IntoRows rows(buffer, static_cast<size_t>(width) * 3);
  if (!decodeRows(region, reduction, rows)) return false;
  out = cv::Mat(wanted.height, width, CV_8UC3, buffer)(cv::Rect(rows.first, 0, wanted.width, wanted.height));
  return true;
}

// A ring of one strip's rows, each handed to the encoder as soon as it is decoded.
struct JpegRegionDecoder::IntoStrips : RowTarget {
  unsigned char* base;
  size_t pitch;
  cv::Size size;
  int quality;
  int first = 0;
  detail::RowEncoder encoder;
  IntoStrips(unsigned char* base, size_t pitch, cv::Size size, int quality)
      : base(base), pitch(pitch), size(size), quality(quality) {}
  bool start(int width, int firstColumn) override {
    first = firstColumn;
    return static_cast<size_t>(width) * 3 <= pitch && encoder.start(size.width, size.height, quality);
  }
  unsigned char* row(int index) override { return base + static_cast<size_t>(index % kRowsAtOnce) * pitch; }
  bool filled(int from, int count) override {
    unsigned char* rows[kRowsAtOnce];
    for (int i = 0; i < count; ++i) rows[i] = row(from + i) + static_cast<size_t>(first) * 3;
    return encoder.write(rows, count);
  }
};

size_t JpegRegionDecoder::stripBytes(const cv::Rect& region, int reduction) const {
  if (!accepts(region, reduction)) return 0;
  return static_cast<size_t>(decodingWidth(region, reduction)) * 3 *
         static_cast<size_t>(std::min(kRowsAtOnce, decodedSize(region, reduction).height));
}

bool JpegRegionDecoder::encodeRegion(const cv::Rect& region, int reduction, unsigned char* buffer, size_t bytes,
                                     int quality, const std::function<void(const unsigned char*, size_t)>& use) {
  const size_t needed = stripBytes(region, reduction);
  if (needed == 0 || buffer == nullptr || bytes < needed) return false;
  IntoStrips strips(buffer, static_cast<size_t>(decodingWidth(region, reduction)) * 3, decodedSize(region, reduction),
                    quality);
  return decodeRows(region, reduction, strips) && strips.encoder.finish(use);
}

bool JpegRegionDecoder::decode(const cv::Rect& region, int reduction, cv::Mat& out) {
  if (!accepts(region, reduction)) return false;
  const cv::Size wanted = decodedSize(region, reduction);
  if (out.rows != wanted.height || out.cols != wanted.width || out.type() != CV_8UC3) {
    // Decoded straight into rows made here, `out` their view of the region.
    cv::Mat made(wanted.height, decodingWidth(region, reduction), CV_8UC3);
    IntoRows rows(made.data, made.step[0]);
    if (!decodeRows(region, reduction, rows)) return false;
    out = made(cv::Rect(rows.first, 0, wanted.width, wanted.height));
    return true;
  }
  // The caller's buffer is filled: rows its width are decoded into it, wider ones a few at a
  // time beside it and copied in.
  struct IntoBuffer : RowTarget {
    cv::Mat& out;
    std::vector<unsigned char> spare;
    size_t pitch = 0, skip = 0;
    explicit IntoBuffer(cv::Mat& out) : out(out) {}
    bool start(int width, int first) override {
      if (first == 0 && width == out.cols) return true;
      pitch = static_cast<size_t>(width) * 3;
      skip = static_cast<size_t>(first) * 3;
      spare.resize(pitch * 16);
      return true;
    }
    unsigned char* row(int index) override {
      return spare.empty() ? out.ptr(index) : spare.data() + static_cast<size_t>(index % 16) * pitch;
    }
    bool filled(int from, int count) override {
      if (spare.empty()) return true;
      for (int i = from; i < from + count; ++i) {
        std::memcpy(out.ptr(i), spare.data() + static_cast<size_t>(i % 16) * pitch + skip, out.cols * 3);
      }
      return true;
    }
  } buffer(out);
  return decodeRows(region, reduction, buffer);
}

}  // namespace ovrasupport
