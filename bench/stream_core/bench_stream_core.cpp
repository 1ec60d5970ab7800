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
#include "stream_bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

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

  std::vector<cv::Mat> frames = stream_bench::street_frames(60, true);
  const double off = stream_bench::push_fps(false, frames, pushes);
  const double on = stream_bench::push_fps(true, frames, pushes);
  std::printf("push_frame 1280x720 BGR, motion off: %8.0f frames/s (target >= 2000)\n", off);
  std::printf("push_frame 1280x720 BGR, motion on:  %8.0f frames/s (target >= 1000)\n", on);

  std::vector<cv::Mat> jpeg_set = stream_bench::street_frames(jpeg_frames, true);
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
