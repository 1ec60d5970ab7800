#include "jpeg_strips.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>   // jpeglib.h needs FILE

#include <jpeglib.h>

#include "ovrasupport/jpeg.h"

namespace ovrasupport::detail {

namespace {

// One decoding with the bounds every decoding keeps. Each libjpeg call goes through
// guarded(): a fatal error (libjpeg's, a scan beyond the limit, memory beyond the limit)
// jumps back there and every later call fails. The steps run in guarded() hold nothing
// with a destructor, since the jump skips their frames.
class Decompression {
public:
  Decompression(const unsigned char* data, size_t length) {
    info_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = onError;
    errors_.manager.emit_message = onMessage;
    progress_.manager.progress_monitor = onProgress;
    if (data == nullptr || length == 0) {
      failed_ = true;
      return;
    }
    created_ = guarded([&] {
      jpeg_create_decompress(&info_);
      info_.progress = &progress_.manager;
      info_.mem->max_memory_to_use = kMaxJpegDecodingMemory;
      jpeg_mem_src(&info_, data, static_cast<unsigned long>(length));
    });
  }
  ~Decompression() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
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
  };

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
  static void onProgress(j_common_ptr info) {
    if (info->is_decompressor && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans) {
      onError(info);
    }
  }

  jpeg_decompress_struct info_{};
  Errors errors_{};
  Progress progress_{};
  bool created_ = false;
  bool failed_ = false;
};

}  // namespace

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
