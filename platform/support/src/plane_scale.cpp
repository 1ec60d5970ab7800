/*
 * Builds area weights for each axis, then scales a plane one output row at a time. Each incoming
 * source row is added, weighted out of 256, into a 16-bit sum for every output row it covers. Once
 * an output row's last source row arrives, that sum is weighted across with 14-bit weights: by
 * SSSE3 shuffles for the leading groups of four where they fit, and by fixed-tap loops for the
 * rest. Rows must arrive from the top, and outputs go into memory the caller owns.
 */
#include "plane_scale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OVRA_PLANE_SCALE_SSSE3 1
#endif

namespace ovrasupport::detail {

// Output j covers lo to hi in picture pixels, and each source it overlaps is weighted by its share
// of that span. For example, with source span 1, targetSpan 1.5 and unit 256, output 0 takes
// sources 0 and 1. Source 0 covers 1 of 1.5, so its running total is lround(170.67) = 171, and
// source 1 gets the remaining 85.
AreaAxis areaAxis(int sources, double sourceSpan, int targets, double targetSpan, double extent, int unit) {
  AreaAxis axis;
  axis.first.resize(static_cast<size_t>(targets));
  axis.count.resize(static_cast<size_t>(targets));
  axis.offset.resize(static_cast<size_t>(targets));
  // Bounds that fall on a sample's edge but for rounding take no share of its neighbour.
  constexpr double kSlack = 1e-9;
  for (int j = 0; j < targets; ++j) {
    const double lo = j * targetSpan;
    // Clipped to the extent. A target lying wholly past it has length zero, so its first source
    // takes the whole unit.
    const double hi = std::max(lo, std::min((j + 1) * targetSpan, extent));
    const int k0 = std::clamp(static_cast<int>(std::floor(lo / sourceSpan + kSlack)), 0, sources - 1);
    const int k1 = std::clamp(static_cast<int>(std::ceil(hi / sourceSpan - kSlack)) - 1, k0, sources - 1);
    const auto at = static_cast<size_t>(j);
    axis.first[at] = k0;
    axis.count[at] = k1 - k0 + 1;
    axis.offset[at] = static_cast<int>(axis.weight.size());
    // Rounded as running totals, so the weights add up to exactly `unit`: a flat picture
    // stays exactly its level.
    const double length = hi - lo;
    double covered = 0;
    int given = 0;
    for (int k = k0; k <= k1; ++k) {
      const double from = std::max(lo, k * sourceSpan);
      const double to = k == k1 ? hi : std::min(hi, (k + 1) * sourceSpan);
      covered += std::max(0.0, to - from);
      const int total = k == k1 || length <= 0 ? unit : static_cast<int>(std::lround(covered / length * unit));
      // Clamped between what is already given and unit, so no weight goes negative and the sum
      // never passes unit.
      const int w = std::clamp(total, given, unit) - given;
      axis.weight.push_back(static_cast<uint16_t>(w));
      given += w;
    }
  }
  return axis;
}

namespace {
// Sums of source rows, 16 bits a sample: weights of a row add up to 256, so a sum stays
// within 255 * 256. Plain loops the compiler turns into vector code.
void weighRow(uint16_t* __restrict sum, const uint8_t* __restrict src, int n, uint16_t w) {
  for (int x = 0; x < n; ++x) sum[x] = static_cast<uint16_t>(w * src[x]);
}
void addRow(uint16_t* __restrict sum, const uint8_t* __restrict src, int n, uint16_t w) {
  for (int x = 0; x < n; ++x) sum[x] = static_cast<uint16_t>(sum[x] + w * src[x]);
}

// Across a row of sums, halved to fit the vector code's signed 16 bits: 7 + 14 bits of
// weight. The vector code computes exactly this.
constexpr int kAcrossUnit = 1 << 14;
constexpr int kAcrossShift = 21;
template <int Taps>
void acrossRow(const uint16_t* sum, uint8_t* dst, int from, int to, const int* first, const int16_t* weight,
               int taps) {
  // A nonzero Taps fixes the inner loop's length at compile time; 0 uses the runtime count.
  const int t = Taps > 0 ? Taps : taps;
  for (int x = from; x < to; ++x) {
    const uint16_t* s = sum + first[x];
    const int16_t* w = weight + static_cast<size_t>(x) * static_cast<size_t>(t);
    // Half-sums carry a scale of 128 and weights a scale of 16384, so the product is scaled by
    // 2^21, and adding half of that rounds. For a flat 200: the sum is 51200, halved to 25600,
    // times 16384, plus 2^20, which shifts down to 200.
    int32_t total = 1 << (kAcrossShift - 1);
    for (int i = 0; i < t; ++i) total += w[i] * (s[i] >> 1);
    dst[x] = static_cast<uint8_t>(total >> kAcrossShift);
  }
}

#ifdef OVRA_PLANE_SCALE_SSSE3
// `Far`: whether outputs take more than 2 taps.
template <bool Far>
__attribute__((target("ssse3"))) void acrossBlocks(const uint16_t* sum, uint8_t* dst, int blocks, const int* first,
                                                   const uint8_t* mask, const int16_t* weight) {
  const __m128i round = _mm_set1_epi32(1 << (kAcrossShift - 1));
  for (int b = 0; b < blocks; ++b) {
    const uint16_t* s = sum + first[b];
    // Sixteen sums from the block's first sample go into lo (samples 0-7) and hi (8-15). Halving
    // brings the largest, 65280, down to 32640, which fits the signed lanes madd reads.
    const __m128i lo = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 1);
    const __m128i hi = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8)), 1);
    const auto* m = reinterpret_cast<const __m128i*>(mask + 64 * static_cast<size_t>(b));
    const auto* w = reinterpret_cast<const __m128i*>(weight + 16 * static_cast<size_t>(b));
    // Taps 0 and 1 of the four outputs, then taps 2 and 3, as pairs of 16-bit lanes.
    const __m128i near = _mm_or_si128(_mm_shuffle_epi8(lo, _mm_loadu_si128(m)), _mm_shuffle_epi8(hi, _mm_loadu_si128(m + 1)));
    // Mask bytes of 0x80 yield zero, so each lane is filled from exactly one of lo or hi and the
    // OR merges them. madd then multiplies and adds lane pairs, giving one 32-bit total per
    // output.
    __m128i total = _mm_add_epi32(_mm_madd_epi16(near, _mm_loadu_si128(w)), round);
    if (Far) {
      const __m128i far =
          _mm_or_si128(_mm_shuffle_epi8(lo, _mm_loadu_si128(m + 2)), _mm_shuffle_epi8(hi, _mm_loadu_si128(m + 3)));
      total = _mm_add_epi32(total, _mm_madd_epi16(far, _mm_loadu_si128(w + 1)));
    }
    total = _mm_srai_epi32(total, kAcrossShift);
    // Totals are already 0 to 255, so the saturating packs only narrow them; the low four bytes
    // are the four outputs.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(total, total), total);
    const int32_t four = _mm_cvtsi128_si32(bytes);
    std::memcpy(dst + 4 * static_cast<size_t>(b), &four, 4);
  }
}

std::atomic<bool> vectorAllowed{true};

bool haveVector() {
  // The processor is checked once per process; vectorAllowed is consulted only when a scaler is
  // built.
  static const bool have = __builtin_cpu_supports("ssse3");
  return have && vectorAllowed.load(std::memory_order_relaxed);
}
#endif
}  // namespace

void useVectorScaling(bool use) {
#ifdef OVRA_PLANE_SCALE_SSSE3
  vectorAllowed.store(use, std::memory_order_relaxed);
#else
  (void)use;
#endif
}

AreaScaler::AreaScaler(int width_, int height, double spanX, double spanY, int outWidth_, int outHeight_,
                       double outSpanX, double outSpanY, double extentX, double extentY, uint8_t* dst_,
                       int dstStride_)
    : width(width_), outWidth(outWidth_), outHeight(outHeight_), dst(dst_), dstStride(dstStride_),
      down(areaAxis(height, spanY, outHeight_, outSpanY, extentY, 256)) {
  const AreaAxis across = areaAxis(width, spanX, outWidth, outSpanX, extentX, kAcrossUnit);
  for (const int c : across.count) taps = std::max(taps, c);
  tapFirst.resize(static_cast<size_t>(outWidth));
  tapWeight.assign(static_cast<size_t>(outWidth) * static_cast<size_t>(taps), 0);
  for (size_t x = 0; x < static_cast<size_t>(outWidth); ++x) {
    // Windows near the right edge start earlier, so that all their taps lie in the row.
    const int first = std::min(across.first[x], width - taps);
    tapFirst[x] = first;
    for (int i = 0; i < across.count[x]; ++i) {
      tapWeight[x * static_cast<size_t>(taps) + static_cast<size_t>(across.first[x] - first + i)] =
          static_cast<int16_t>(across.weight[static_cast<size_t>(across.offset[x] + i)]);
    }
  }
#ifdef OVRA_PLANE_SCALE_SSSE3
  // Groups of 4 outputs go by vector while their taps lie within 16 samples that end
  // inside the row; the rest one by one.
  if (haveVector() && taps <= 4) {
    for (int b = 0; 4 * b + 3 < outWidth; ++b) {
      const int base = tapFirst[static_cast<size_t>(4 * b)];
      // The first group that spans more than 16 samples, or whose 16-sample load would read past
      // the row, ends the vector part; every later output goes through acrossRow.
      if (tapFirst[static_cast<size_t>(4 * b + 3)] + taps - base > 16 || base + 16 > width) break;
      blockFirst.push_back(base);
      const size_t maskAt = blockMask.size();
      const size_t weightAt = blockWeight.size();
      blockMask.resize(maskAt + 64, 0x80);
      blockWeight.resize(weightAt + 16, 0);
      for (int i = 0; i < 4; ++i) {
        const auto x = static_cast<size_t>(4 * b + i);
        for (int t = 0; t < taps; ++t) {
          const int sample = tapFirst[x] + t - base;
          // Lane 2i + t % 2 of the near (taps 0, 1) or far (taps 2, 3) vector.
          const size_t lane = static_cast<size_t>(2 * i + t % 2);
          const size_t vector = t < 2 ? 0 : 2;
          const size_t half = sample < 8 ? 0 : 1;
          // Mask vectors are laid out near-lo, near-hi, far-lo, far-hi, matching m to m + 3 in
          // acrossBlocks. A 16-bit sample is picked by its two byte indices within lo or hi.
          uint8_t* m = &blockMask[maskAt + 16 * (vector + half) + 2 * lane];
          m[0] = static_cast<uint8_t>(2 * (sample % 8));
          m[1] = static_cast<uint8_t>(2 * (sample % 8) + 1);
          blockWeight[weightAt + 8 * (vector / 2) + lane] = tapWeight[x * static_cast<size_t>(taps) + static_cast<size_t>(t)];
        }
      }
      ++blocks;
    }
  }
#endif
  // The most output rows any source row adds to: that many sums are kept.
  std::vector<int> change(static_cast<size_t>(height) + 1, 0);
  // Each output row is open over source rows first to first + count - 1. Adding at its start and
  // subtracting past its end, then taking running sums, counts the rows open at each source row.
  for (size_t j = 0; j < down.first.size(); ++j) {
    ++change[static_cast<size_t>(down.first[j])];
    --change[static_cast<size_t>(down.first[j] + down.count[j])];
  }
  int running = 0;
  for (const int c : change) slots = std::max(slots, running += c);
  // First and last source rows never decrease with j, so the open rows form a consecutive run of
  // at most slots, and j % slots gives each one its own buffer.
  sums.resize(static_cast<size_t>(slots) * static_cast<size_t>(width));
}

void AreaScaler::row(const uint8_t* src) {
  const int k = next++;
  // Windows start in order, so the loop stops at the first output row that begins after k.
  for (int j = open; j < outHeight && down.first[static_cast<size_t>(j)] <= k; ++j) {
    const auto at = static_cast<size_t>(j);
    const int first = down.first[at];
    if (k >= first + down.count[at]) continue;
    const uint16_t w = down.weight[static_cast<size_t>(down.offset[at] + k - first)];
    uint16_t* sum = sums.data() + static_cast<size_t>(j % slots) * static_cast<size_t>(width);
    // A row's first source overwrites its slot, so a buffer left by an earlier output row needs no
    // clearing.
    if (k == first) {
      weighRow(sum, src, width, w);
    } else {
      addRow(sum, src, width, w);
    }
  }
  // Output rows whose last source row is k are now whole and are written, lowest first.
  while (open < outHeight && down.first[static_cast<size_t>(open)] + down.count[static_cast<size_t>(open)] - 1 <= k) {
    finish(open++);
  }
}

void AreaScaler::finish(int j) {
  const uint16_t* sum = sums.data() + static_cast<size_t>(j % slots) * static_cast<size_t>(width);
  uint8_t* out = dst + static_cast<size_t>(j) * static_cast<size_t>(dstStride);
  int from = 0;
#ifdef OVRA_PLANE_SCALE_SSSE3
  if (blocks > 0) {
    (taps > 2 ? acrossBlocks<true> : acrossBlocks<false>)(sum, out, blocks, blockFirst.data(), blockMask.data(),
                                                          blockWeight.data());
    from = 4 * blocks;
  }
#endif
  const int* first = tapFirst.data();
  const int16_t* weight = tapWeight.data();
  switch (taps) {
    case 1: acrossRow<1>(sum, out, from, outWidth, first, weight, taps); break;
    case 2: acrossRow<2>(sum, out, from, outWidth, first, weight, taps); break;
    case 3: acrossRow<3>(sum, out, from, outWidth, first, weight, taps); break;
    case 4: acrossRow<4>(sum, out, from, outWidth, first, weight, taps); break;
    default: acrossRow<0>(sum, out, from, outWidth, first, weight, taps); break;
  }
  // Counted so that complete() can tell when too few source rows arrived.
  ++done;
}

}  // namespace ovrasupport::detail
