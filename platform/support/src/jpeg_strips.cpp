#include "jpeg_strips.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>   // jpeglib.h needs FILE

#include <jpeglib.h>

namespace ovrasupport::detail {

namespace {
struct Errors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// An error ends the decoding, whatever warnings came before it.
[[noreturn]] void onError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1);
}

void onMessage(j_common_ptr, int) {}

bool startSink(StripSink& sink, int planes, const PlaneLayout* layout) {
  try {
    return sink.start(planes, layout);
  } catch (...) {
    return false;
  }
}
}  // namespace

StripDecode decodePlaneStrips(const unsigned char* data, size_t length, StripSink& sink) {
  if (data == nullptr || length == 0) return StripDecode::Failed;
  jpeg_decompress_struct info{};
  Errors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = onError;
  errors.manager.emit_message = onMessage;
  jpeg_create_decompress(&info);
  // Nothing below builds an object with a destructor: an error jumps back here.
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return StripDecode::Failed;
  }
  jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return StripDecode::Failed;
  }
  const bool known = (info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
                     (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1);
  const int reduction = known ? sink.reductionFor(static_cast<int>(info.image_width), static_cast<int>(info.image_height)) : 0;
  if (reduction != 1 && reduction != 2 && reduction != 4 && reduction != 8) {
    jpeg_destroy_decompress(&info);
    return StripDecode::Declined;
  }
  info.raw_data_out = TRUE;
  info.dct_method = JDCT_IFAST;
  info.scale_num = 1;
  info.scale_denom = static_cast<unsigned int>(reduction);
  jpeg_start_decompress(&info);
  const int planes = info.num_components;
  PlaneLayout layout[3];
  JSAMPARRAY rows[3] = {};
  int stripRows[3] = {};
  for (int p = 0; p < planes; ++p) {
    const jpeg_component_info& c = info.comp_info[p];
    layout[p].width = static_cast<int>(c.downsampled_width);
    layout[p].height = static_cast<int>(c.downsampled_height);
    // The coder may decode a subsampled plane at a larger scale than the rest (it then
    // needs no upsampling): a sample spans what its subsampling and its scale make it.
    layout[p].spanX = static_cast<double>(info.max_h_samp_factor * DCTSIZE) / (c.h_samp_factor * c.DCT_scaled_size);
    layout[p].spanY = static_cast<double>(info.max_v_samp_factor * DCTSIZE) / (c.v_samp_factor * c.DCT_scaled_size);
    stripRows[p] = c.v_samp_factor * c.DCT_scaled_size;
    rows[p] = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                        static_cast<JDIMENSION>(c.width_in_blocks * c.DCT_scaled_size),
                                        static_cast<JDIMENSION>(stripRows[p]));
  }
  if (!startSink(sink, planes, layout)) {
    jpeg_destroy_decompress(&info);
    return StripDecode::Failed;
  }
  const JDIMENSION imageRows = static_cast<JDIMENSION>(info.max_v_samp_factor * info.min_DCT_scaled_size);
  for (int strip = 0; info.output_scanline < info.output_height; ++strip) {
    if (jpeg_read_raw_data(&info, rows, imageRows) == 0) {   // suspended: cannot happen in memory
      jpeg_destroy_decompress(&info);
      return StripDecode::Failed;
    }
    PlaneRows out[3];
    for (int p = 0; p < planes; ++p) {
      out[p].row = rows[p];
      out[p].first = strip * stripRows[p];
      out[p].rows = std::max(0, std::min(stripRows[p], layout[p].height - out[p].first));
    }
    sink.strip(out);
  }
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  return StripDecode::Decoded;
}

}  // namespace ovrasupport::detail
