#include "yuv_to_bgr.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVRA_YUV_X86 1
#endif

extern "C" {
#include <libswscale/swscale.h>
}

namespace ovra {
namespace yuv {

namespace {

// libswscale's x86 conversion of limited-range 4:2:0 (BT.601): samples scaled by 8, offset,
// multiplied keeping the high 16 bits of the product, summed and saturated to a byte.
constexpr int kLumaOffset = 128;     // 16 << 3
constexpr int kChromaOffset = 1024;  // 128 << 3
constexpr int kLuma = 9539;
constexpr int kBlueFromU = 16525;
constexpr int kRedFromV = 13075;
constexpr int kGreenFromU = -3209;
constexpr int kGreenFromV = -6660;

inline int high16(int a, int b) { return (a * b) >> 16; }   // arithmetic shift, as the instruction's
inline uint8_t to_byte(int x) { return static_cast<uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); }

// Pixels [from, width) of one row.
void row_scalar(const uint8_t* y, const uint8_t* u, const uint8_t* v, int from, int width, uint8_t* out) {
  for (int x = from; x < width; ++x) {
    const int luma = high16((y[x] << 3) - kLumaOffset, kLuma);
    const int cu = (u[x / 2] << 3) - kChromaOffset;
    const int cv = (v[x / 2] << 3) - kChromaOffset;
    out[3 * x] = to_byte(luma + high16(cu, kBlueFromU));
    out[3 * x + 1] = to_byte(luma + (high16(cu, kGreenFromU) + high16(cv, kGreenFromV)));
    out[3 * x + 2] = to_byte(luma + high16(cv, kRedFromV));
  }
}

#ifdef OVRA_YUV_X86
// Where each byte of 16 pixels' BGR comes from: byte j of the k-th 16 bytes of the 48 is
// channel (16k + j) % 3 of pixel (16k + j) / 3 (-128: none, from this channel), for both
// 128-bit lanes.
struct Interleave {
  alignas(32) int8_t at[3][3][32];
  constexpr Interleave() : at() {
    for (int k = 0; k < 3; ++k)
      for (int j = 0; j < 32; ++j)
        for (int c = 0; c < 3; ++c) {
          const int byte = 16 * k + j % 16;
          at[k][c][j] = static_cast<int8_t>(byte % 3 == c ? byte / 3 : -128);
        }
  }
};
constexpr Interleave kInterleave;

// The blue, green and red chroma terms of 32 pixels, each doubled for its two pixels: in
// `low` pixels 0-7 | 16-23, in `high` pixels 8-15 | 24-31 (each 128-bit lane holds 16 of
// the pixels, so that packing and interleaving within lanes keep them in order). Named
// values rather than an array, and every step written out: the compiler keeps them in
// registers then, where loops over an array left them on the stack.
struct Chroma {
  __m256i blue_low, blue_high, green_low, green_high, red_low, red_high;
};

// Bytes 16k to 16k + 15 of each lane's 48 bytes of BGR.
__attribute__((target("avx2"), always_inline)) inline __m256i interleaved(__m256i blue, __m256i green, __m256i red,
                                                                           int k) {
  const auto* at = kInterleave.at[k];
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(blue, _mm256_load_si256(reinterpret_cast<const __m256i*>(at[0]))),
                      _mm256_shuffle_epi8(green, _mm256_load_si256(reinterpret_cast<const __m256i*>(at[1])))),
      _mm256_shuffle_epi8(red, _mm256_load_si256(reinterpret_cast<const __m256i*>(at[2]))));
}

// The BGR of 32 pixels from their luma and chroma terms.
__attribute__((target("avx2"), always_inline)) inline void store_32(const uint8_t* y, const Chroma& c, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i luma_offset = _mm256_set1_epi16(kLumaOffset);
  const __m256i luma = _mm256_set1_epi16(kLuma);
  const __m256i yy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
  const __m256i low =
      _mm256_mulhi_epi16(_mm256_sub_epi16(_mm256_slli_epi16(_mm256_unpacklo_epi8(yy, zero), 3), luma_offset), luma);
  const __m256i high =
      _mm256_mulhi_epi16(_mm256_sub_epi16(_mm256_slli_epi16(_mm256_unpackhi_epi8(yy, zero), 3), luma_offset), luma);
  const __m256i blue = _mm256_packus_epi16(_mm256_adds_epi16(low, c.blue_low), _mm256_adds_epi16(high, c.blue_high));
  const __m256i green =
      _mm256_packus_epi16(_mm256_adds_epi16(low, c.green_low), _mm256_adds_epi16(high, c.green_high));
  const __m256i red = _mm256_packus_epi16(_mm256_adds_epi16(low, c.red_low), _mm256_adds_epi16(high, c.red_high));
  const __m256i first = interleaved(blue, green, red, 0);
  const __m256i second = interleaved(blue, green, red, 1);
  const __m256i third = interleaved(blue, green, red, 2);
  // Lane 0 holds bytes 0-47 of the 96, lane 1 bytes 48-95: three whole 32-byte stores.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(first, second, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_permute2x128_si256(third, first, 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_permute2x128_si256(second, third, 0x31));
}

// Two rows that share their chroma row: 32 pixels of each a step, the rest one at a time.
__attribute__((target("avx2"))) void row_pair_avx2(const uint8_t* y0, const uint8_t* y1, const uint8_t* u,
                                                   const uint8_t* v, int width, uint8_t* out0, uint8_t* out1) {
  const __m256i chroma_offset = _mm256_set1_epi16(kChromaOffset);
  const __m256i blue_u = _mm256_set1_epi16(kBlueFromU);
  const __m256i red_v = _mm256_set1_epi16(kRedFromV);
  const __m256i green_u = _mm256_set1_epi16(kGreenFromU);
  const __m256i green_v = _mm256_set1_epi16(kGreenFromV);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i cu = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2)));
    __m256i cv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2)));
    cu = _mm256_sub_epi16(_mm256_slli_epi16(cu, 3), chroma_offset);
    cv = _mm256_sub_epi16(_mm256_slli_epi16(cv, 3), chroma_offset);
    const __m256i blue = _mm256_mulhi_epi16(cu, blue_u);
    const __m256i green = _mm256_add_epi16(_mm256_mulhi_epi16(cu, green_u), _mm256_mulhi_epi16(cv, green_v));
    const __m256i red = _mm256_mulhi_epi16(cv, red_v);
    // Chroma sample i serves pixels 2i and 2i + 1: samples 0-3 | 8-11 for pixels 0-7 | 16-23.
    const Chroma chroma{_mm256_unpacklo_epi16(blue, blue),   _mm256_unpackhi_epi16(blue, blue),
                        _mm256_unpacklo_epi16(green, green), _mm256_unpackhi_epi16(green, green),
                        _mm256_unpacklo_epi16(red, red),     _mm256_unpackhi_epi16(red, red)};
    store_32(y0 + x, chroma, out0 + 3 * x);
    store_32(y1 + x, chroma, out1 + 3 * x);
  }
  row_scalar(y0, u, v, x, width, out0);
  row_scalar(y1, u, v, x, width, out1);
}

// A 512 x 512 picture in which every pair of luma and blue, luma and red, and blue and red
// values occurs, converted by libswscale as the file reader asks it to and here.
bool same_as_libswscale() {
  constexpr int kSide = 512;
  std::vector<uint8_t> luma(kSide * kSide), blue(kSide / 2 * kSide / 2), red(kSide / 2 * kSide / 2);
  for (int by = 0; by < kSide / 2; ++by) {
    for (int bx = 0; bx < kSide / 2; ++bx) {
      blue[by * kSide / 2 + bx] = static_cast<uint8_t>(bx);
      red[by * kSide / 2 + bx] = static_cast<uint8_t>(by);
      for (int k = 0; k < 4; ++k)
        luma[(2 * by + k / 2) * kSide + 2 * bx + k % 2] = static_cast<uint8_t>(4 * by + k + 7 * bx);
    }
  }
  SwsContext* scaler = sws_getContext(kSide, kSide, AV_PIX_FMT_YUV420P, kSide, kSide, AV_PIX_FMT_BGR24, SWS_BICUBIC,
                                      nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  std::vector<uint8_t> theirs(kSide * kSide * 3), ours(kSide * kSide * 3, 1);
  const uint8_t* planes[4] = {luma.data(), blue.data(), red.data(), nullptr};
  const int strides[4] = {kSide, kSide / 2, kSide / 2, 0};
  uint8_t* target[4] = {theirs.data(), nullptr, nullptr, nullptr};
  const int target_strides[4] = {kSide * 3, 0, 0, 0};
  const int rows = sws_scale(scaler, planes, strides, 0, kSide, target, target_strides);
  sws_freeContext(scaler);
  if (rows != kSide) return false;
  for (int row = 0; row < kSide; row += 2) {
    row_pair_avx2(luma.data() + row * kSide, luma.data() + (row + 1) * kSide, blue.data() + row / 2 * kSide / 2,
                  red.data() + row / 2 * kSide / 2, kSide, ours.data() + row * kSide * 3,
                  ours.data() + (row + 1) * kSide * 3);
  }
  return ours == theirs;
}
#endif

}  // namespace

bool exact_conversion_available() {
#ifdef OVRA_YUV_X86
  static const bool available = __builtin_cpu_supports("avx2") && same_as_libswscale();
  return available;
#else
  return false;
#endif
}

void to_bgr(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v, int v_stride, int width,
            int height, uint8_t* out, size_t out_step) {
#ifdef OVRA_YUV_X86
  for (int row = 0; row + 1 < height; row += 2) {
    row_pair_avx2(y + static_cast<ptrdiff_t>(row) * y_stride, y + static_cast<ptrdiff_t>(row + 1) * y_stride,
                  u + static_cast<ptrdiff_t>(row / 2) * u_stride, v + static_cast<ptrdiff_t>(row / 2) * v_stride,
                  width, out + row * out_step, out + (row + 1) * out_step);
  }
  if (height % 2 != 0) {
    const int row = height - 1;
    row_scalar(y + static_cast<ptrdiff_t>(row) * y_stride, u + static_cast<ptrdiff_t>(row / 2) * u_stride,
               v + static_cast<ptrdiff_t>(row / 2) * v_stride, 0, width, out + row * out_step);
  }
#else
  to_bgr_scalar(y, y_stride, u, u_stride, v, v_stride, width, height, out, out_step);
#endif
}

void to_bgr_scalar(const uint8_t* y, int y_stride, const uint8_t* u, int u_stride, const uint8_t* v, int v_stride,
                   int width, int height, uint8_t* out, size_t out_step) {
  for (int row = 0; row < height; ++row) {
    row_scalar(y + static_cast<ptrdiff_t>(row) * y_stride, u + static_cast<ptrdiff_t>(row / 2) * u_stride,
               v + static_cast<ptrdiff_t>(row / 2) * v_stride, 0, width, out + row * out_step);
  }
}

}  // namespace yuv
}  // namespace ovra
