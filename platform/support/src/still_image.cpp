#include "ovrasupport/still_image.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "ovrasupport/jpeg.h"
#include "ovrasupport/work_stop.h"

namespace ovrasupport {

namespace {

// One PNG decoding on libpng's progressive reader, handed the whole file at once: unlike
// the sequential reader, which inflates whatever image data follows the last row to reach
// the stream's end (a thousandfold for zeros: 1 MB of file, 1 GB inflated), it stops at
// the first byte past the last row. Each libpng call goes through guarded(): an error jumps
// back there, also from the callbacks, and every later call fails. The steps and the
// callbacks hold nothing with a destructor, since the jump skips their frames.
class PngDecoding {
public:
  PngDecoding(const unsigned char* data, size_t length, bool withAlpha, cv::Mat& image)
      : data_(data), length_(length), withAlpha_(withAlpha), image_(image) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    failed_ = png_ == nullptr || info_ == nullptr;
    if (failed_) return;
    guarded([&] {
      png_set_progressive_read_fn(png_, this, onInfo, onRow, onEnd);
      // The decoder's own limits: sides refused while it reads the header, chunks kept and
      // their size once decompressed.
      png_set_user_limits(png_, 16384, 16384);
      png_set_chunk_cache_max(png_, kMaxPngChunks);
      png_set_chunk_malloc_max(png_, kMaxPngChunkBytes);
      // Only the pixels are used, so every ancillary chunk but transparency (text, colour
      // profiles and the rest, known or not) is passed over unread: a compressed text or
      // profile would otherwise be inflated, each up to the limit above, however many there
      // are. What is left to inflate is the image data, up to the picture's last row.
      png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    });
  }
  ~PngDecoding() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  PngDecoding(const PngDecoding&) = delete;
  PngDecoding& operator=(const PngDecoding&) = delete;

  // Every row and the rest of the file up to its end must read.
  bool decode() {
    return guarded([&] { png_process_data(png_, info_, const_cast<png_bytep>(data_), length_); }) && ended_;
  }

private:
  template <class Step>
  bool guarded(Step&& step) {
    if (failed_) return false;
    if (setjmp(png_jmpbuf(png_)) != 0) {
      failed_ = true;
      return false;
    }
    step();
    return true;
  }

  static PngDecoding& of(png_structp png) { return *static_cast<PngDecoding*>(png_get_progressive_ptr(png)); }

  // The header: the size checked, the conversions set, the picture made.
  static void onInfo(png_structp png, png_infop info) {
    PngDecoding& self = of(png);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (!imageSizeWithinLimits(width, height)) png_error(png, "beyond the size limit");
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    const bool transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (self.withAlpha_ && transparent) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || (self.withAlpha_ && transparent);
    if (self.withAlpha_ && !alpha) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    if (!self.withAlpha_ && alpha) png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const int channels = self.withAlpha_ ? 4 : 3;
    if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * channels) png_error(png, "unexpected layout");
    bool made = false;
    try {
      // Zeros: an interlaced picture's passes fill it in.
      self.image_.create(static_cast<int>(height), static_cast<int>(width), self.withAlpha_ ? CV_8UC4 : CV_8UC3);
      self.image_.setTo(cv::Scalar::all(0));
      made = true;
    } catch (...) {   // no memory for the picture
    }
    if (!made) png_error(png, "no memory for the picture");
  }

  static void onRow(png_structp png, png_bytep row, png_uint_32 number, int) {
    PngDecoding& self = of(png);
    // A decoding given a time (work_stop.h) ends there, as a JPEG's does.
    if (stopRequested()) png_error(png, "stopped");
    if (row == nullptr) return;   // nothing new for this row in this pass
    if (self.image_.empty() || number >= static_cast<png_uint_32>(self.image_.rows)) png_error(png, "row out of place");
    png_progressive_combine_row(png, self.image_.ptr(static_cast<int>(number)), row);
  }

  static void onEnd(png_structp png, png_infop) { of(png).ended_ = true; }

  [[noreturn]] static void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
  static void onWarning(png_structp, png_const_charp) {}

  const unsigned char* data_;
  size_t length_;
  bool withAlpha_;
  cv::Mat& image_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  bool failed_ = false;
  bool ended_ = false;
};

bool startsWith(const unsigned char* p, size_t n, const char* sig, size_t sigLength) {
  return n >= sigLength && std::memcmp(p, sig, sigLength) == 0;
}

}  // namespace

cv::Mat decodeStillImage(const void* bytes, size_t length, bool withAlpha) {
  if (bytes == nullptr) return cv::Mat();
  const auto* p = static_cast<const unsigned char*>(bytes);
  cv::Mat image;
  try {
    if (startsWith(p, length, "\xFF\xD8\xFF", 3)) {
      const bool decoded = withAlpha ? FastJpegDecoder::decodeWithAlphaInto(p, length, true, image)
                                     : FastJpegDecoder::decodeInto(p, length, true, image);
      return decoded ? image : cv::Mat();
    }
    if (startsWith(p, length, "\x89PNG\r\n\x1A\n", 8)) {
      PngDecoding png(p, length, withAlpha, image);
      if (png.decode()) return image;
    }
  } catch (...) {   // no memory for the picture
  }
  return cv::Mat();
}

}  // namespace ovrasupport
