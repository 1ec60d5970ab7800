// Vehicle appearance: the colour-histogram signature and the colour names.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace ovra {
namespace engine {

// Wraps caller pixels (1 = grey, 3 = BGR, 4 = BGRA bytes per pixel, rows packed) as a
// BGR image; empty for anything else. Copies only when a conversion is needed.
cv::Mat asBgr(const unsigned char* pixels, int bytes_per_pixel, int width, int height);

// Hue x saturation x value histogram (8 x 3 x 3 = 72 bins) of a BGR image, computed
// on a copy of at most 96 px on its longer side. Normalised to sum 1 when asked.
std::vector<float> colourHistogram(const cv::Mat& bgr, bool normalise);

// Histogram correlation of two descriptors, clipped to 0..1; 0 when either is empty
// or their sizes differ.
double histogramSimilarity(const std::vector<float>& a, const std::vector<float>& b);

// Colour names by share of the image's pixels, largest first: (name, percent).
std::vector<std::pair<std::string, float>> colourShares(const cv::Mat& bgr);

}  // namespace engine
}  // namespace ovra
