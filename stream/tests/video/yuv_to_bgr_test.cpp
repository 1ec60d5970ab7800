// The file reader's own 4:2:0 to BGR conversion against libswscale's, which it stands in for:
// every (Y, U, V) triple, every width's row tail, and nothing written past a row's width.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "yuv_to_bgr.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// Where the reader's own conversion is meant to be used: there it must be the one in use
// (a conversion that differs from libswscale's is switched off, and would be lost unseen).
bool skip_here() {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2")) return true;
  EXPECT_TRUE(ovra::yuv::exact_conversion_available());
  return false;
#else
  return true;
#endif
}

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;
  Picture(int w, int h)
      : width(w), height(h), y(static_cast<size_t>(w) * h), u(static_cast<size_t>((w + 1) / 2) * (h / 2)),
        v(u.size()) {}
  int chroma_width() const { return (width + 1) / 2; }
};

// libswscale's BGR of the picture as the reader asked for it before: rows padded to a
// multiple of 32 pixels (its fast conversion writes whole groups of pixels), cut to the width.
std::vector<uint8_t> libswscale_bgr(const Picture& p) {
  const int wide = (p.width + 31) / 32 * 32;
  // The source rows padded as a decoder pads them: the fast conversion reads whole groups.
  const int y_stride = wide + 32;
  const int c_stride = wide / 2 + 32;
  std::vector<uint8_t> y(static_cast<size_t>(y_stride) * p.height), u(static_cast<size_t>(c_stride) * (p.height / 2)),
      v(u.size());
  for (int r = 0; r < p.height; ++r)
    std::copy_n(p.y.begin() + static_cast<ptrdiff_t>(r) * p.width, p.width, y.begin() + static_cast<ptrdiff_t>(r) * y_stride);
  for (int r = 0; r < p.height / 2; ++r) {
    std::copy_n(p.u.begin() + static_cast<ptrdiff_t>(r) * p.chroma_width(), p.chroma_width(),
                u.begin() + static_cast<ptrdiff_t>(r) * c_stride);
    std::copy_n(p.v.begin() + static_cast<ptrdiff_t>(r) * p.chroma_width(), p.chroma_width(),
                v.begin() + static_cast<ptrdiff_t>(r) * c_stride);
  }
  SwsContext* scaler = sws_getContext(p.width, p.height, AV_PIX_FMT_YUV420P, p.width, p.height, AV_PIX_FMT_BGR24,
                                      SWS_BICUBIC, nullptr, nullptr, nullptr);
  EXPECT_NE(scaler, nullptr);
  std::vector<uint8_t> padded(static_cast<size_t>(wide) * 3 * p.height);
  const uint8_t* planes[4] = {y.data(), u.data(), v.data(), nullptr};
  const int strides[4] = {y_stride, c_stride, c_stride, 0};
  uint8_t* target[4] = {padded.data(), nullptr, nullptr, nullptr};
  const int target_strides[4] = {wide * 3, 0, 0, 0};
  EXPECT_EQ(sws_scale(scaler, planes, strides, 0, p.height, target, target_strides), p.height);
  sws_freeContext(scaler);
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * 3 * p.height);
  for (int r = 0; r < p.height; ++r)
    std::copy_n(padded.begin() + static_cast<ptrdiff_t>(r) * wide * 3, p.width * 3,
                out.begin() + static_cast<ptrdiff_t>(r) * p.width * 3);
  return out;
}

std::vector<uint8_t> own_bgr(const Picture& p, bool scalar) {
  std::vector<uint8_t> out(static_cast<size_t>(p.width) * 3 * p.height);
  (scalar ? ovra::yuv::to_bgr_scalar : ovra::yuv::to_bgr)(p.y.data(), p.width, p.u.data(), p.chroma_width(),
                                                          p.v.data(), p.chroma_width(), p.width, p.height,
                                                          out.data(), static_cast<size_t>(p.width) * 3);
  return out;
}

// Where the first difference is, for the failure message.
std::string first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const Picture& p) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const size_t pixel = i / 3;
    const int x = static_cast<int>(pixel % p.width), row = static_cast<int>(pixel / p.width);
    const size_t c = static_cast<size_t>(row / 2) * p.chroma_width() + x / 2;
    return "pixel " + std::to_string(x) + "," + std::to_string(row) + " channel " + std::to_string(i % 3) + " (Y " +
           std::to_string(p.y[pixel]) + " U " + std::to_string(p.u[c]) + " V " + std::to_string(p.v[c]) + "): " +
           std::to_string(a[i]) + " against " + std::to_string(b[i]);
  }
  return "none";
}

}  // namespace

TEST(YuvToBgr, EveryTripleConvertsAsLibswscaleConvertsIt) {
  if (skip_here()) GTEST_SKIP() << "no AVX2 here: libswscale converts";
  // 4096 x 4096: chroma sample b holds U = b % 256 and V = b / 256 % 256, and its four
  // pixels luma 4 * (b / 65536) + 0..3: every triple once.
  Picture p(4096, 4096);
  for (int by = 0; by < 2048; ++by) {
    for (int bx = 0; bx < 2048; ++bx) {
      const int b = by * 2048 + bx;
      p.u[b] = static_cast<uint8_t>(b & 255);
      p.v[b] = static_cast<uint8_t>((b >> 8) & 255);
      for (int k = 0; k < 4; ++k) p.y[(2 * by + k / 2) * 4096 + 2 * bx + k % 2] = static_cast<uint8_t>(4 * (b >> 16) + k);
    }
  }
  const std::vector<uint8_t> theirs = libswscale_bgr(p);
  const std::vector<uint8_t> ours = own_bgr(p, false);
  EXPECT_TRUE(ours == theirs) << first_difference(ours, theirs, p);
  const std::vector<uint8_t> scalar = own_bgr(p, true);
  EXPECT_TRUE(scalar == theirs) << first_difference(scalar, theirs, p);
}

TEST(YuvToBgr, EveryWidthsRowTailConvertsAsLibswscaleConvertsIt) {
  if (skip_here()) GTEST_SKIP() << "no AVX2 here: libswscale converts";
  std::mt19937 random(7);
  for (int width = 1; width <= 100; ++width) {
    for (int height : {2, 6}) {
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
      Picture p(width, height);
      for (auto* plane : {&p.y, &p.u, &p.v})
        for (uint8_t& sample : *plane) sample = static_cast<uint8_t>(random());
      const std::vector<uint8_t> theirs = libswscale_bgr(p);
      const std::vector<uint8_t> ours = own_bgr(p, false);
      ASSERT_TRUE(ours == theirs) << first_difference(ours, theirs, p);
    }
  }
}

TEST(YuvToBgr, NothingIsWrittenPastARowsWidth) {
  if (skip_here()) GTEST_SKIP() << "no AVX2 here: libswscale converts";
  Picture p(70, 4);
  for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<uint8_t>(i * 13);
  for (size_t i = 0; i < p.u.size(); ++i) p.u[i] = static_cast<uint8_t>(i * 7), p.v[i] = static_cast<uint8_t>(i * 11);
  const size_t step = 70 * 3 + 64;
  std::vector<uint8_t> out(step * 4, 0xA5);
  ovra::yuv::to_bgr(p.y.data(), 70, p.u.data(), 35, p.v.data(), 35, 70, 4, out.data(), step);
  const std::vector<uint8_t> theirs = libswscale_bgr(p);
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    EXPECT_TRUE(std::equal(theirs.begin() + row * 210, theirs.begin() + (row + 1) * 210, out.begin() + row * step));
    for (size_t i = 210; i < step; ++i) ASSERT_EQ(out[row * step + i], 0xA5) << "byte " << i;
  }
}
