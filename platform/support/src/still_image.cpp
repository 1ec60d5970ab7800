#include "ovrasupport/still_image.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "ovrasupport/jpeg.h"

namespace ovrasupport {

namespace {

// One PNG decoding on libpng. Each libpng call goes through guarded(): an error jumps back
// there and every later call fails. The steps hold nothing with a destructor, since the
// jump skips their frames.
class PngDecoding {
public:
  PngDecoding(const unsigned char* data, size_t length) : source_{data, length, 0} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
    failed_ = png_ == nullptr || info_ == nullptr;
    if (failed_) return;
    png_set_read_fn(png_, &source_, onRead);
    // The decoder's own limits: sides refused while it reads the header, chunks kept and
    // their size once decompressed.
    png_set_user_limits(png_, 16384, 16384);
    png_set_chunk_cache_max(png_, kMaxPngChunks);
    png_set_chunk_malloc_max(png_, kMaxPngChunkBytes);
  }
  ~PngDecoding() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  PngDecoding(const PngDecoding&) = delete;
  PngDecoding& operator=(const PngDecoding&) = delete;

  bool decode(bool withAlpha, cv::Mat& image) {
    if (!guarded([&] { png_read_info(png_, info_); })) return false;
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int depth = 0;
    int colour = 0;
    if (!guarded([&] { png_get_IHDR(png_, info_, &width, &height, &depth, &colour, nullptr, nullptr, nullptr); }) ||
        !imageSizeWithinLimits(width, height)) {
      return false;
    }
    if (!guarded([&] {
          if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
          if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
          const bool transparent = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
          if (withAlpha && transparent) png_set_tRNS_to_alpha(png_);
          if (depth == 16) png_set_scale_16(png_);
          if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
          png_set_bgr(png_);
          const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || (withAlpha && transparent);
          if (withAlpha && !alpha) png_set_add_alpha(png_, 0xFF, PNG_FILLER_AFTER);
          if (!withAlpha && alpha) png_set_strip_alpha(png_);
          png_set_interlace_handling(png_);
          png_read_update_info(png_, info_);
        })) {
      return false;
    }
    const int channels = withAlpha ? 4 : 3;
    if (png_get_rowbytes(png_, info_) != static_cast<size_t>(width) * channels) return false;
    image.create(static_cast<int>(height), static_cast<int>(width), withAlpha ? CV_8UC4 : CV_8UC3);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.ptr(static_cast<int>(y));
    // Every row and the rest of the file up to its end must read.
    return guarded([&] {
      png_read_image(png_, rows.data());
      png_read_end(png_, nullptr);
    });
  }

private:
  struct Source {
    const unsigned char* data;
    size_t length;
    size_t at;
  };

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

  static void onRead(png_structp png, png_bytep into, png_size_t count) {
    auto* source = static_cast<Source*>(png_get_io_ptr(png));
    if (source->length - source->at < count) png_error(png, "cut short");
    std::memcpy(into, source->data + source->at, count);
    source->at += count;
  }
  [[noreturn]] static void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
  static void onWarning(png_structp, png_const_charp) {}

  Source source_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  bool failed_ = false;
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
      PngDecoding png(p, length);
      if (png.decode(withAlpha, image)) return image;
    }
  } catch (...) {   // no memory for the picture
  }
  return cv::Mat();
}

}  // namespace ovrasupport
