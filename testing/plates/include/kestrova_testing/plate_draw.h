// The one way tests and examples draw licence plates: in the style the recognition
// engine reads exactly (see kestrova/ovra.h).
//
// Style: a filled white (255) rectangle with a 2-pixel dark (40) border; one line of
// black anti-aliased characters in OpenCV's Hershey simplex font, centred; padding
// 0.45 x text height left and right, 0.4 x text height above and below; the plate's
// width/height ratio kept within 2.2..5.8 by widening or heightening the plate.
// Limits (checked; std::invalid_argument otherwise): text of 5-8 characters A-Z/0-9,
// text height 30-60 px (the height cv::getTextSize reports), thickness 2 or 3, the
// plate wholly inside the frame. Keep plates at least 20 px apart and upright.
// Frames are 8-bit BGR (CV_8UC3) or grey (CV_8UC1).
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace kestrova_testing {

constexpr int kDefaultTextHeight = 40;
constexpr int kDefaultThickness = 2;

// Size of the plate (border included) that drawPlate draws for this text.
cv::Size plateSize(const std::string& text, int text_height = kDefaultTextHeight,
                   int thickness = kDefaultThickness);

// Draws the plate with its outer top-left corner at `top_left`; returns the plate's
// outer box (border included). The engine reports the same box as its corner points
// (top-left (x, y), bottom-right (x + width, y + height)).
cv::Rect drawPlate(cv::Mat& frame, const std::string& text, cv::Point top_left,
                   int text_height = kDefaultTextHeight, int thickness = kDefaultThickness);

// A vehicle-coloured block around a plate box: 3.5 plate widths wide, centred, from one
// plate height below the plate up 2.5 plate widths (clipped to the frame). It contains
// the engine's vehicle box, so vehicle signatures differ by this colour. Draw it before
// the plate. Returns the block drawn.
cv::Rect vehicleBlock(const cv::Rect& plate_box, const cv::Size& frame);
cv::Rect drawVehicle(cv::Mat& frame, const cv::Rect& plate_box, const cv::Scalar& colour);

struct PlatePlacement {
  std::string text;
  cv::Point top_left;
  int text_height = kDefaultTextHeight;
  int thickness = kDefaultThickness;
  bool vehicle = false;                 // draw a vehicle block of vehicle_colour first
  cv::Scalar vehicle_colour = cv::Scalar(40, 40, 170);   // BGR
};

struct DrawnPlate {
  std::string text;
  cv::Rect box;           // outer plate box
  cv::Rect vehicle;       // vehicle block; empty without one
};

// A BGR frame of `size` filled with `background`: the vehicle blocks first, then the
// plates, in order.
cv::Mat makeFrame(const cv::Size& size, const std::vector<PlatePlacement>& plates,
                  std::vector<DrawnPlate>* drawn = nullptr,
                  const cv::Scalar& background = cv::Scalar(110, 110, 110));

}  // namespace kestrova_testing
