#include "localiser.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace ovra {
namespace engine {

namespace {
constexpr int kBrightLevel = 180;       // plate fill is 225-255
constexpr int kMinHeight = 24;          // interior height in pixels
constexpr double kMinWidthRatio = 1.9;
constexpr double kMaxWidthRatio = 6.3;
constexpr double kMinHullFill = 0.9;    // convex hull area / bounding box area
}  // namespace

std::vector<cv::Rect> findPlateCandidates(const cv::Mat& grey_frame, const cv::Rect& area, cv::Mat& scratch) {
  std::vector<cv::Rect> out;
  if (area.width < 8 || area.height < 8) return out;
  scratch.create(area.size(), CV_8U);
  cv::Mat bw = scratch;
  cv::blur(grey_frame(area), bw, cv::Size(3, 3));   // no contours from pixel noise
  cv::threshold(bw, bw, kBrightLevel, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bw, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
  for (const auto& c : contours) {
    const cv::Rect r = cv::boundingRect(c);
    if (r.height < kMinHeight || r.width < kMinWidthRatio * r.height || r.width > kMaxWidthRatio * r.height)
      continue;
    if (r.x == 0 || r.y == 0 || r.br().x >= area.width || r.br().y >= area.height) continue;
    // The hull, not the contour: glyphs and encoder ghosts may bite into the edge.
    std::vector<cv::Point> hull;
    cv::convexHull(c, hull);
    if (cv::contourArea(hull) >= kMinHullFill * r.area()) out.push_back(r + area.tl());
  }
  std::sort(out.begin(), out.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return a.area() != b.area() ? a.area() < b.area()
                                : (a.y != b.y ? a.y < b.y : a.x < b.x);
  });
  // A plate is seen through its inner and outer contour: keep the smaller one.
  std::vector<cv::Rect> unique;
  for (const cv::Rect& r : out) {
    bool seen = false;
    for (const cv::Rect& u : out) {
      if (&u == &r) break;
      seen |= (r & u).area() > 0.8 * r.area();
    }
    if (!seen) unique.push_back(r);
  }
  // Largest first: a plate is read before the bright gaps between its glyphs.
  std::reverse(unique.begin(), unique.end());
  return unique;
}

}  // namespace engine
}  // namespace ovra
