/*
 * Renders the plate alphabet with OpenCV's Hershey simplex font and caches one template set per
 * ink height and stroke thickness. glyphSet maps a request to one of a fixed array of slots. The
 * first call for a slot runs build, which finds a font scale through scaleFor, renders each
 * character through renderText and shrinks it to working scale with workScale. Later calls return
 * the same set without rebuilding it.
 */
#include "glyphs.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace ovra {
namespace engine {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

namespace {

constexpr int kWorkInkHeight = 28;
// Heights 12..160 give 149 values; with two thicknesses that makes 298 slots.
constexpr int kHeights = kMaxInkHeight - kMinInkHeight + 1;

// Font scale whose capital ink height is `ink_height`: ink height is affine in scale.
double scaleFor(int ink_height, int thickness) {
  cv::Rect a, b;
  renderText("E", 1.0, thickness, a);
  renderText("E", 3.0, thickness, b);
  // Linear interpolation between scales 1 and 3. If E is 20 px tall at scale 1 and 62 px at scale
  // 3, a 41 px target gives 1 + 21 * 2 / 42 = 2.0.
  return 1.0 + (ink_height - a.height) * 2.0 / (b.height - a.height);
}

GlyphSet build(int ink_height, int thickness) {
  GlyphSet set;
  set.font_scale = scaleFor(ink_height, thickness);
  const double f = workScale(ink_height);
  for (int i = 0; i < kGlyphCount; ++i) {
    cv::Rect ink;
    cv::Mat native = renderText(std::string(1, kAlphabet[i]), set.font_scale, thickness, ink);
    cv::Mat work;
    // Templates are only ever shrunk, never enlarged. The clone gives each glyph its own memory
    // instead of a view into the render canvas.
    if (f < 1)
      cv::resize(native, work, cv::Size(), f, f, cv::INTER_AREA);
    else
      work = native.clone();
    // img is at working scale, while ink keeps the native size.
    set.glyphs.push_back({work, ink.size()});
    set.max_width = std::max(set.max_width, ink.width);
  }
  return set;
}

struct Slot {
  std::once_flag once;
  std::unique_ptr<GlyphSet> set;
};

// One slot per (height, thickness 2 or 3); each built exactly once.
std::array<Slot, kHeights * 2>& slots() {
  // A function-local static is built on first call and lives until exit, so references returned by
  // glyphSet stay valid.
  static std::array<Slot, kHeights * 2> s;
  return s;
}

}  // namespace

cv::Mat renderText(const std::string& text, double scale, int thickness, cv::Rect& ink) {
  int baseline = 0;
  cv::Size ts = cv::getTextSize(text, kFont, scale, thickness, &baseline);
  // A 20 px margin and twice the text height leave room for anti-aliased edges and anything below
  // the baseline.
  cv::Mat m(ts.height * 2 + 40, ts.width + 40, CV_8U, cv::Scalar(255));
  cv::putText(m, text, cv::Point(20, ts.height + 20), kFont, scale, cv::Scalar(0), thickness,
              cv::LINE_AA);
  // The ink box covers every pixel darker than mid-grey.
  ink = cv::boundingRect(cv::Mat(m < 128));
  cv::Rect padded(ink.x - kGlyphPad, ink.y - kGlyphPad, ink.width + 2 * kGlyphPad,
                  ink.height + 2 * kGlyphPad);
  // The intersection keeps the padded box inside the canvas. The result is a view sharing m's
  // pixels.
  return m(padded & cv::Rect(0, 0, m.cols, m.rows));
}

double workScale(int ink_height) {
  // Example: ink height 56 gives 0.5, and anything up to 28 gives 1.
  return std::min(1.0, static_cast<double>(kWorkInkHeight) / ink_height);
}

const GlyphSet& glyphSet(int ink_height, int thickness) {
  ink_height = std::clamp(ink_height, kMinInkHeight, kMaxInkHeight);
  // Thickness 2 or below becomes 2; anything above becomes 3.
  thickness = thickness <= 2 ? 2 : 3;
  // Example: height 12 at thickness 3 uses slot 1, height 160 at thickness 2 uses slot 296.
  Slot& slot = slots()[(ink_height - kMinInkHeight) * 2 + (thickness - 2)];
  // Concurrent first callers for the same slot wait until one of them has built it.
  std::call_once(slot.once, [&] { slot.set = std::make_unique<GlyphSet>(build(ink_height, thickness)); });
  return *slot.set;
}

}  // namespace engine
}  // namespace ovra
