// 8-bit 4:2:0 pictures (limited range, libswscale's default coefficients) converted to BGR
// with AVX2, pixel for pixel as libswscale's own x86 conversion makes them (the file
// reader's pictures, and so what the engine and the motion detector see, stay the same):
// the same 16-bit fixed-point steps, 32 pixels at a time where libswscale does 16.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra {
namespace yuv {

// True when this machine has AVX2 and, checked once per process on a picture holding every
// pair of luma and chroma values, libswscale converts 4:2:0 to BGR exactly as
// to_bgr() does (its x86 conversion; on other machines or builds libswscale converts).
bool exact_conversion_available();

// Converts a width x height picture into `out` (3 bytes a pixel, rows `out_step` bytes
// apart): every pixel is written, none beyond the width. Precondition:
// exact_conversion_available(). (libswscale converts pictures of an odd height otherwise:
// the reader uses this for even heights only.)
void to_bgr(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v, int v_stride, int width,
            int height, uint8_t* out, size_t out_step);

// The same, one pixel at a time (the reference of the one above, and its rows' tails).
void to_bgr_scalar(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v, int v_stride,
                   int width, int height, uint8_t* out, size_t out_step);

}  // namespace yuv
}  // namespace ovra
