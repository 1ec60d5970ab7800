#include "plane_scale.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVRA_PLANE_SCALE_SSSE3 1
#endif

namespace ovrasupport::detail {

namespace {
#ifdef OVRA_PLANE_SCALE_SSSE3
__attribute__((target("ssse3"))) void blocksByVector(const uint8_t* src, uint8_t* dst, const int* start,
                                                     const uint8_t* shuffle, int blocks) {
  for (int b = 0; b < blocks; ++b) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + start[b]));
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle + 16 * b));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 8 * b), _mm_shuffle_epi8(bytes, order));
  }
}

bool haveVector() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif
}  // namespace

RowScaler::RowScaler(int sourceWidth, int outputs, int from, int to_) : to(outputs), index(static_cast<size_t>(outputs)) {
  for (int x = 0; x < to; ++x) {
    index[static_cast<size_t>(x)] = std::min(nearestSource(x, from, to_), sourceWidth - 1);
  }
#ifdef OVRA_PLANE_SCALE_SSSE3
  if (!haveVector()) return;
  // A block goes by vector while its 8 sources lie within 16 bytes that end inside the row
  // (a reduction below 2x: the rest after the coder's own halving); the others one by one.
  for (int b = 0; (b + 1) * 8 <= to; ++b) {
    const size_t first = static_cast<size_t>(b) * 8;
    const int s = index[first];
    if (index[first + 7] - s > 15 || s + 16 > sourceWidth) break;
    blockStart.push_back(s);
    for (size_t i = 0; i < 16; ++i) blockShuffle.push_back(i < 8 ? static_cast<uint8_t>(index[first + i] - s) : 0x80);
    ++blocks;
  }
#endif
}

void RowScaler::scale(const uint8_t* src, uint8_t* dst) const {
  int x = 0;
#ifdef OVRA_PLANE_SCALE_SSSE3
  if (blocks > 0) {
    blocksByVector(src, dst, blockStart.data(), blockShuffle.data(), blocks);
    x = blocks * 8;
  }
#endif
  for (; x < to; ++x) dst[x] = src[index[static_cast<size_t>(x)]];
}

}  // namespace ovrasupport::detail
