#include "jpeg_strips.h"

#include "libjpeg_guard.h"

namespace ovrasupport::detail {

bool decodePlaneStrips(const unsigned char* data, size_t length, StripSink& sink) {
  if (data == nullptr || length == 0) return false;
  jpeg_decompress_struct info{};
  LibjpegGuard guard;
  guard.attach(info);
  // Nothing below builds an object with a destructor: an error jumps back here.
  if (setjmp(guard.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  guard.create(info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(length));
  const bool known = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK &&
                     ((info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
                      (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1));
  if (!known) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.raw_data_out = TRUE;
  info.dct_method = JDCT_IFAST;
  jpeg_start_decompress(&info);
  const int planes = info.num_components;
  int widths[3] = {};
  int heights[3] = {};
  JSAMPARRAY rows[3] = {};
  int stripRows[3] = {};
  for (int p = 0; p < planes; ++p) {
    const jpeg_component_info& c = info.comp_info[p];
    widths[p] = static_cast<int>(c.downsampled_width);
    heights[p] = static_cast<int>(c.downsampled_height);
    stripRows[p] = c.v_samp_factor * DCTSIZE;
    rows[p] = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                        static_cast<JDIMENSION>(c.width_in_blocks * DCTSIZE),
                                        static_cast<JDIMENSION>(stripRows[p]));
  }
  if (!sink.start(planes, widths, heights)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  const JDIMENSION imageRows = static_cast<JDIMENSION>(info.max_v_samp_factor * DCTSIZE);
  for (int strip = 0; info.output_scanline < info.output_height; ++strip) {
    if (jpeg_read_raw_data(&info, rows, imageRows) == 0) {   // suspended: cannot happen in memory
      jpeg_destroy_decompress(&info);
      return false;
    }
    PlaneRows out[3];
    for (int p = 0; p < planes; ++p) {
      out[p].row = rows[p];
      out[p].first = strip * stripRows[p];
      out[p].rows = out[p].first + stripRows[p] <= heights[p] ? stripRows[p] : heights[p] - out[p].first;
    }
    sink.strip(out);
  }
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace ovrasupport::detail
