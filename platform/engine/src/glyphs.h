// Glyph set of the engine's plate style: the 36 characters A-Z, 0-9 rendered with
// OpenCV's Hershey simplex font at a measured ink height and stroke thickness.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace ovra {
namespace engine {

constexpr int kFont = 0;                 // cv::FONT_HERSHEY_SIMPLEX
constexpr int kGlyphPad = 3;             // blank margin around a rendered ink box
extern const char kAlphabet[];           // "A..Z0..9"
constexpr int kGlyphCount = 36;
constexpr int kMinInkHeight = 12;        // smaller text is not read
constexpr int kMaxInkHeight = 160;       // larger text is not read

struct Glyph {
  cv::Mat img;       // working-scale template (ink box + pad), white ground, black ink
  cv::Size ink;      // native ink box size
};

struct GlyphSet {
  std::vector<Glyph> glyphs;   // in kAlphabet order
  int max_width = 0;           // widest native ink box
  double font_scale = 0;       // font scale that gives the ink height
};

// Renders `text` at font scale `scale` and thickness `thickness`; returns the ink box
// plus kGlyphPad on each side (white ground, black ink) and the ink box in `ink`.
cv::Mat renderText(const std::string& text, double scale, int thickness, cv::Rect& ink);

// Factor from native to working scale: templates are matched at an ink height of at
// most 28 px, which keeps matching cheap at large text without losing exactness.
double workScale(int ink_height);

// The glyph set for one (ink height, thickness). Built on first use, once per process
// (safe from several threads at once), then shared read-only. Thickness is 2 or 3;
// the ink height is clamped to [kMinInkHeight, kMaxInkHeight].
const GlyphSet& glyphSet(int ink_height, int thickness);

}  // namespace engine
}  // namespace ovra
