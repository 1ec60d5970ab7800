// What a window shows against the frame it shows, pixel for pixel at the device pixels.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>
#include <opencv2/core.hpp>

namespace kestrova_testing {

// `frame` (BGRA) area-averaged (cv::INTER_AREA) to `size`: what a sound downscale shows.
cv::Mat area_averaged(const cv::Mat& frame, QSize size);

// The luma PSNR of `shown` against `reference` (BGRA, the same size), from row `from` down
// (rows above it, e.g. under a caption, are left out).
double luma_psnr(const QImage& shown, const cv::Mat& reference, int from = 0);

// Saves `shown` (left) beside `reference` (BGRA, right) as <artifacts>/<name>; false if not saved.
bool save_beside_reference(const QImage& shown, const cv::Mat& reference, const QString& name);

}  // namespace kestrova_testing
