/*
 * Draws licence plates in one fixed style and reports where they land. layout checks the text,
 * height and thickness and works out the font scale, outer size and text origin. plateSize returns
 * only that size, while drawPlate paints border, fill and text at a corner. drawVehicle paints a
 * clipped block around a plate box, and makeFrame paints every block before any plate.
 */
#include "kestrova_testing/plate_draw.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kestrova_testing {

namespace {

constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr int kBorder = 2;
constexpr int kFill = 255;
constexpr int kEdge = 40;

struct Layout {
  double scale;
  cv::Size size;     // outer size
  // The point putText takes, the left end of the text's baseline.
  cv::Point origin;  // text origin relative to the outer top-left corner
};

Layout layout(const std::string& text, int text_height, int thickness) {
  if (text.size() < 5 || text.size() > 8)
    throw std::invalid_argument("plate text must have 5-8 characters: \"" + text + "\"");
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      throw std::invalid_argument("plate text must be A-Z and 0-9: \"" + text + "\"");
  if (text_height < 30 || text_height > 60)
    throw std::invalid_argument("plate text height must be 30-60 px");
  if (thickness < 2 || thickness > 3) throw std::invalid_argument("plate thickness must be 2 or 3");
  Layout l;
  l.scale = cv::getFontScaleFromHeight(kFont, text_height, thickness);
  int baseline = 0;
  const cv::Size ts = cv::getTextSize(text, kFont, l.scale, thickness, &baseline);
  // With text_height 40, the padding is lround(18) = 18 px on each side and lround(16) = 16 px
  // above and below.
  int w = ts.width + 2 * static_cast<int>(std::lround(0.45 * text_height));
  int h = ts.height + 2 * static_cast<int>(std::lround(0.4 * text_height));
  // At most one of these two adjustments applies. For example, w 300 and h 40 give 300 > 232, so h
  // becomes ceil(51.7) = 52.
  if (w > 5.8 * h) h = static_cast<int>(std::ceil(w / 5.8));
  if (w < 2.2 * h) w = static_cast<int>(std::ceil(2.2 * h));
  l.size = cv::Size(w + 2 * kBorder, h + 2 * kBorder);
  // Centres the text in the area inside the border; the baseline sits half the text height below
  // the middle, so the characters' height is centred and `baseline` is not used.
  l.origin = cv::Point(kBorder + (w - ts.width) / 2, kBorder + (h + ts.height) / 2);
  return l;
}

}  // namespace

cv::Size plateSize(const std::string& text, int text_height, int thickness) {
  return layout(text, text_height, thickness).size;
}

cv::Rect drawPlate(cv::Mat& frame, const std::string& text, cv::Point top_left, int text_height,
                   int thickness) {
  if (frame.type() != CV_8UC3 && frame.type() != CV_8UC1)
    throw std::invalid_argument("plates are drawn on 8-bit BGR or grey frames");
  const Layout l = layout(text, text_height, thickness);
  const cv::Rect box(top_left, l.size);
  // The intersection equals the box only when the plate lies wholly inside the frame, so a
  // negative corner is rejected too.
  if ((box & cv::Rect(0, 0, frame.cols, frame.rows)) != box)
    throw std::invalid_argument("the plate \"" + text + "\" does not fit in the frame");
  // Fills the whole box with the edge grey, then fills the inside with white, leaving a border
  // kBorder pixels wide.
  cv::rectangle(frame, box, cv::Scalar::all(kEdge), cv::FILLED);
  cv::rectangle(frame, cv::Rect(box.x + kBorder, box.y + kBorder, box.width - 2 * kBorder, box.height - 2 * kBorder),
                cv::Scalar::all(kFill), cv::FILLED);
  cv::putText(frame, text, top_left + l.origin, kFont, l.scale, cv::Scalar::all(0), thickness, cv::LINE_AA);
  return box;
}

cv::Rect vehicleBlock(const cv::Rect& plate, const cv::Size& frame) {
  // The block ends one plate height below the plate's bottom edge. A plate at (100,200) of 200x50
  // gives a 700x550 block at (-150,-250) before clipping.
  const int bottom = plate.y + 2 * plate.height;
  const int width = (7 * plate.width) / 2, height = (5 * plate.width) / 2 + plate.height;
  const cv::Rect v(plate.x + plate.width / 2 - width / 2, bottom - height, width, height);
  return v & cv::Rect(0, 0, frame.width, frame.height);
}

cv::Rect drawVehicle(cv::Mat& frame, const cv::Rect& plate_box, const cv::Scalar& colour) {
  const cv::Rect v = vehicleBlock(plate_box, frame.size());
  cv::rectangle(frame, v, colour, cv::FILLED);
  return v;
}

cv::Mat makeFrame(const cv::Size& size, const std::vector<PlatePlacement>& plates, std::vector<DrawnPlate>* drawn,
                  const cv::Scalar& background) {
  cv::Mat frame(size, CV_8UC3, background);
  std::vector<DrawnPlate> out;
  // Boxes come from plateSize without drawing, so every vehicle can be painted before any plate.
  // An invalid text throws here, and an out-of-frame plate throws in the second loop; in both
  // cases *drawn is left unchanged.
  for (const PlatePlacement& p : plates) {   // every vehicle first, so none covers a plate
    DrawnPlate d;
    d.text = p.text;
    d.box = cv::Rect(p.top_left, plateSize(p.text, p.text_height, p.thickness));
    if (p.vehicle) d.vehicle = drawVehicle(frame, d.box, p.vehicle_colour);
    out.push_back(d);
  }
  for (const PlatePlacement& p : plates) drawPlate(frame, p.text, p.top_left, p.text_height, p.thickness);
  if (drawn) *drawn = out;
  return frame;
}

}  // namespace kestrova_testing
