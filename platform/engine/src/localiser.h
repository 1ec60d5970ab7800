// Finds plate candidates: bright, nearly rectangular regions of plate-like proportions.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace ovra {
namespace engine {

// Candidate plate interiors inside `area` of the grey frame, in frame coordinates,
// largest first. Regions that touch the edge of `area` are left out: a plate cut by
// the searched area is not read in part. `scratch` is working memory kept between calls.
std::vector<cv::Rect> findPlateCandidates(const cv::Mat& grey_frame, const cv::Rect& area, cv::Mat& scratch);

}  // namespace engine
}  // namespace ovra
