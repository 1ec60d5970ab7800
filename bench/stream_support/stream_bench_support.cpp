/*
 * Builds repeatable synthetic 1280x720 street frames and times how fast a fresh stream accepts
 * them. street_frames draws one gradient background, optionally with blocks, then clones it per
 * frame with a moving block and fresh noise; push_fps cycles through those frames into a new
 * stream.
 */
#include "stream_bench_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include <ovrastream/ovra_stream.h>

namespace stream_bench {

std::vector<cv::Mat> street_frames(int count, bool scenery) {
  std::vector<cv::Mat> frames;
  // Fixed seed: the scenery and noise come out the same every run, so figures compare across runs.
  cv::RNG rng(4242);
  cv::Mat background(720, 1280, CV_8UC3);
  for (int y = 0; y < background.rows; ++y) {
    auto* row = background.ptr<cv::Vec3b>(y);
    for (int x = 0; x < background.cols; ++x) {
      // Channel values stay within a byte: at most 1279/6=213, 60+719/5=203 and 1998/9=222.
      row[x] = cv::Vec3b(static_cast<uchar>(x / 6), static_cast<uchar>(60 + y / 5),
                         static_cast<uchar>((x + y) / 9));
    }
  }
  if (scenery) {
    for (int k = 0; k < 20; ++k) {
      cv::rectangle(background, cv::Rect(rng.uniform(0, 1200), rng.uniform(0, 650), 80, 50),
                    cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                    cv::FILLED);
    }
  }
  for (int i = 0; i < count; ++i) {
    cv::Mat frame = background.clone();
    // x = (i*17)%1100 is at most 1099, so the 180-wide block ends by column 1279, inside the
    // frame.
    cv::rectangle(frame, cv::Rect((i * 17) % 1100, 380, 180, 120), cv::Scalar(30, 30, 200), cv::FILLED);
    if (scenery) {
      cv::putText(frame, "ABC1234", cv::Point((i * 17) % 1100 + 10, 470), cv::FONT_HERSHEY_SIMPLEX,
                  1.0, cv::Scalar(255, 255, 255), 2);
    }
    cv::Mat noise(frame.size(), CV_8UC3);
    // Fresh noise in 0..7 for each frame keeps consecutive frames from being identical.
    rng.fill(noise, cv::RNG::UNIFORM, 0, 8);
    frame += noise;
    frames.push_back(frame);
  }
  return frames;
}

double push_fps(bool motion, std::vector<cv::Mat>& frames, int pushes) {
  using Clock = std::chrono::steady_clock;
  ovra::OvraStream stream(10, motion);
  for (int i = 0; i < 20; ++i) {
    cv::Mat& f = frames[i % frames.size()];
    stream.push_frame(f.data, 3, f.cols, f.rows, -1);
  }
  const auto start = Clock::now();
  for (int i = 0; i < pushes; ++i) {
    cv::Mat& f = frames[i % frames.size()];
    if (stream.push_frame(f.data, 3, f.cols, f.rows, -1) < 0) {
      std::fprintf(stderr, "push failed\n");
      std::exit(1);
    }
  }
  return pushes / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace stream_bench
