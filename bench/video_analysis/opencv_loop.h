// The OpenCV loop the analysis is measured against: OpenCV's FFmpeg reader decoding a file
// to BGR, picture by picture.
#pragma once

#include <chrono>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace bench_analysis {

// Pictures decoded per second, its opening included; with `sum`, the sum of every picture's
// pixels; with `frames`, the pictures read.
inline double opencv_loop_fps(const std::string& path, double* sum = nullptr, int* frames = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  cv::Mat frame;
  int n = 0;
  while (capture.read(frame)) {
    if (sum != nullptr) *sum += cv::sum(frame)[0] + cv::sum(frame)[1] + cv::sum(frame)[2];
    ++n;
  }
  if (frames != nullptr) *frames = n;
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench_analysis
