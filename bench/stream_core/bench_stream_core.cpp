// Frame intake and whole-frame JPEG of the stream engine, on one core (the process is
// pinned to one CPU):
//   1. push_frame of 1280x720 BGR frames with motion detection off and on (frames per
//      second; nothing pops, so the full queue also drops a frame per push);
//   2. the whole-frame JPEG through the best-image holder against cv::imencode on the
//      same frames and quality, in the same run (ratio > 1: the holder is faster).
//   bench_stream_core [frames=3000] [jpeg_frames=120] [quality=80]
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <ovrastream/ovra_stream.h>
#include <ovrastream/stream_config.h>

#include "best_image.h"

namespace {

using Clock = std::chrono::steady_clock;

// Camera-like frames: a textured street with a car-sized block moving across it.
std::vector<cv::Mat> make_frames(int count) {
  std::vector<cv::Mat> frames;
  cv::RNG rng(4242);
  cv::Mat background(720, 1280, CV_8UC3);
  for (int y = 0; y < background.rows; ++y) {
    auto* row = background.ptr<cv::Vec3b>(y);
    for (int x = 0; x < background.cols; ++x) {
      row[x] = cv::Vec3b(static_cast<uchar>(x / 6), static_cast<uchar>(60 + y / 5),
                         static_cast<uchar>((x + y) / 9));
    }
  }
  for (int k = 0; k < 20; ++k) {
    cv::rectangle(background, cv::Rect(rng.uniform(0, 1200), rng.uniform(0, 650), 80, 50),
                  cv::Scalar(rng.uniform(0, 255), rng.uniform(0, 255), rng.uniform(0, 255)),
                  cv::FILLED);
  }
  for (int i = 0; i < count; ++i) {
    cv::Mat frame = background.clone();
    cv::rectangle(frame, cv::Rect((i * 17) % 1100, 380, 180, 120), cv::Scalar(30, 30, 200), cv::FILLED);
    cv::putText(frame, "ABC1234", cv::Point((i * 17) % 1100 + 10, 470), cv::FONT_HERSHEY_SIMPLEX,
                1.0, cv::Scalar(255, 255, 255), 2);
    cv::Mat noise(frame.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 8);
    frame += noise;
    frames.push_back(frame);
  }
  return frames;
}

double push_fps(bool motion, std::vector<cv::Mat>& frames, int pushes) {
  ovra::OvraStream stream(10, motion);
  for (int i = 0; i < 20; ++i) {   // warm-up, past the detector's first frames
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
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return pushes / seconds;
}

template <typename F>
double ms_per_frame(std::vector<cv::Mat>& frames, F encode, size_t& bytes) {
  bytes = 0;
  encode(frames[0], bytes);
  bytes = 0;
  const auto start = Clock::now();
  for (cv::Mat& frame : frames) encode(frame, bytes);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int pushes = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int jpeg_frames = argc > 2 ? std::atoi(argv[2]) : 120;
  const int quality = argc > 3 ? std::atoi(argv[3]) : 80;

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof(one), &one) != 0) {
    std::fprintf(stderr, "warning: could not pin to one CPU\n");
  }

  std::vector<cv::Mat> frames = make_frames(60);
  const double off = push_fps(false, frames, pushes);
  const double on = push_fps(true, frames, pushes);
  std::printf("push_frame 1280x720 BGR, motion off: %8.0f frames/s (target >= 2000)\n", off);
  std::printf("push_frame 1280x720 BGR, motion on:  %8.0f frames/s (target >= 1000)\n", on);

  std::vector<cv::Mat> jpeg_set = make_frames(jpeg_frames);
  ovra::StreamConfig config;
  config.jpeg_quality = quality;
  size_t holder_bytes = 0;
  size_t opencv_bytes = 0;
  const double holder_ms = ms_per_frame(jpeg_set, [&](cv::Mat& frame, size_t& bytes) {
    ovra::BestImage image(frame.cols, frame.rows, &config);
    image.set_cpu_frame(frame);
    std::vector<unsigned char> jpeg;
    image.encode_full_image(jpeg);
    bytes += jpeg.size();
  }, holder_bytes);
  const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY, quality};
  const double opencv_ms = ms_per_frame(jpeg_set, [&](cv::Mat& frame, size_t& bytes) {
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", frame, jpeg, params);
    bytes += jpeg.size();
  }, opencv_bytes);
  std::printf("whole-frame JPEG q%d: best image %.3f ms/frame (%zu B avg), cv::imencode %.3f ms/frame "
              "(%zu B avg)\n",
              quality, holder_ms, holder_bytes / jpeg_set.size(), opencv_ms,
              opencv_bytes / jpeg_set.size());
  std::printf("ratio cv::imencode / best image: %.2f (target >= 1.5)\n", opencv_ms / holder_ms);
  return 0;
}
