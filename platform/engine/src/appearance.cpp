/*
 * Turns a vehicle image into two colour descriptions: a 72-bin HSV histogram compared by
 * correlation, and a ranked list of named colour shares. colourHistogram and colourShares both
 * first pass the image through smallHsv, which shrinks it to at most 96 px on its longer side and
 * converts it to OpenCV's HSV, where hue runs 0-179 and saturation and value 0-255. asBgr turns
 * raw caller buffers into the BGR image these functions expect. histogramSimilarity only compares
 * two vectors already made by colourHistogram. No state is kept between calls.
 */
#include "appearance.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace ovra {
namespace engine {

namespace {

// 8 x 3 x 3 = 72 bins, indexed hue first, then saturation, then value.
constexpr int kHueBins = 8, kSatBins = 3, kValBins = 3;
constexpr int kMaxSide = 96;

// When the image is already small enough, `small` shares bgr's pixels and only the HSV image is
// new memory.
cv::Mat smallHsv(const cv::Mat& bgr) {
  cv::Mat small = bgr, hsv;
  const int side = std::max(bgr.cols, bgr.rows);
  if (side > kMaxSide) {
    // Example: 1920x1080 gives f = 0.05 and a 96x54 sample. The max(1, ...) keeps thin images
    // non-empty: 1000x4 would round to 0 rows and is given 1.
    const double f = static_cast<double>(kMaxSide) / side;
    cv::resize(bgr, small, cv::Size(std::max(1, cvRound(bgr.cols * f)), std::max(1, cvRound(bgr.rows * f))),
               0, 0, cv::INTER_LINEAR);   // a sample of the pixels is enough for a histogram
  }
  cv::cvtColor(small, hsv, cv::COLOR_BGR2HSV);
  return hsv;
}

}  // namespace

// At three bytes per pixel the result wraps the caller's buffer without copying, so those pixels
// must outlive the returned Mat. One and four bytes are converted into new memory, and any other
// depth leaves `out` empty.
cv::Mat asBgr(const unsigned char* pixels, int bytes_per_pixel, int width, int height) {
  if (!pixels || width <= 0 || height <= 0) return cv::Mat();
  unsigned char* data = const_cast<unsigned char*>(pixels);   // only read
  if (bytes_per_pixel == 3) return cv::Mat(height, width, CV_8UC3, data);
  cv::Mat out;
  if (bytes_per_pixel == 1) cv::cvtColor(cv::Mat(height, width, CV_8UC1, data), out, cv::COLOR_GRAY2BGR);
  if (bytes_per_pixel == 4) cv::cvtColor(cv::Mat(height, width, CV_8UC4, data), out, cv::COLOR_BGRA2BGR);
  return out;
}

std::vector<float> colourHistogram(const cv::Mat& bgr, bool normalise) {
  std::vector<float> hist;
  // An empty image yields an empty vector, not 72 zeros.
  if (bgr.empty()) return hist;
  const cv::Mat hsv = smallHsv(bgr);
  hist.assign(kHueBins * kSatBins * kValBins, 0.0f);
  for (int y = 0; y < hsv.rows; ++y) {
    const cv::Vec3b* row = hsv.ptr<cv::Vec3b>(y);
    for (int x = 0; x < hsv.cols; ++x) {
      // Hue bins centred on 0 (red), so red does not split across the 179/0 wrap.
      const int h = ((row[x][0] + 180 / kHueBins / 2) % 180) * kHueBins / 180;
      // Maps 0..255 to 0..2: 170 gives 1 and 171 gives 2.
      const int s = std::min(kSatBins - 1, row[x][1] * kSatBins / 256);
      const int v = std::min(kValBins - 1, row[x][2] * kValBins / 256);
      // Example: h 2, s 1, v 0 lands in bin (2 * 3 + 1) * 3 + 0 = 21.
      hist[(h * kSatBins + s) * kValBins + v] += 1.0f;
    }
  }
  if (normalise) {
    // Divides by the pixel count of the shrunk image, so the bins sum to 1.
    const float total = static_cast<float>(hsv.total());
    for (float& b : hist) b /= total;
  }
  return hist;
}

// Pearson correlation of the bin values about their means. Negative correlation is clipped to 0,
// so opposite histograms score the same as unrelated ones.
double histogramSimilarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  // A zero spread means every bin of that vector equals its mean. Correlation is then undefined,
  // so only exactly equal vectors score 1.
  if (aa <= 0 || bb <= 0) return a == b ? 1.0 : 0.0;   // flat histograms
  const double r = ab / std::sqrt(aa * bb);
  return std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.0;
}

// Pixels are labelled by fixed HSV thresholds and counted, then reported as percentages.
std::vector<std::pair<std::string, float>> colourShares(const cv::Mat& bgr) {
  static const char* const kNames[] = {"black", "white", "gray", "red", "orange",
                                       "yellow", "green", "blue", "purple"};
  std::vector<std::pair<std::string, float>> out;
  if (bgr.empty()) return out;
  const cv::Mat hsv = smallHsv(bgr);
  double count[9] = {0};
  for (int y = 0; y < hsv.rows; ++y) {
    const cv::Vec3b* row = hsv.ptr<cv::Vec3b>(y);
    for (int x = 0; x < hsv.cols; ++x) {
      const int h = row[x][0], s = row[x][1], v = row[x][2];
      int k;
      // The test order matters. Dark pixels are black whatever their hue. Low-saturation pixels
      // are white above value 190 and grey otherwise. Only then are hue bands used, in OpenCV's
      // 0-179 units, with red taking both ends of the wheel. Example: h 100, s 200, v 120 is blue.
      if (v < 50) k = 0;
      else if (s < 45) k = v > 190 ? 1 : 2;
      else if (h < 8 || h >= 165) k = 3;
      else if (h < 20) k = 4;
      else if (h < 34) k = 5;
      else if (h < 85) k = 6;
      else if (h < 130) k = 7;
      else k = 8;
      count[k] += 1;
    }
  }
  // Percentages are of the shrunk image's pixels, so the listed shares sum to 100.
  const double total = static_cast<double>(hsv.total());
  for (int k = 0; k < 9; ++k)
    if (count[k] > 0) out.push_back({kNames[k], static_cast<float>(100.0 * count[k] / total)});
  // Colours with no pixels were never added. The sort is stable, so tied shares keep the kNames
  // order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace engine
}  // namespace ovra
