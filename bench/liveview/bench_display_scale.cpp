// What a picture shown smaller than it is costs where the plane scaler has no vector code
// of its own (ARM boards): 1920x1080 JPEG frames of fine detail decoded for display at the
// live view's sizes (FastJpegDecoder::decodeForDisplayInto, the renderer's decoding) with
// the scaler's SSSE3 path switched off, so that only its plain loops run (as the compiler
// made them for this processor), against JPEG decoding of the same frames at their own size
// (the live-view benchmark's baseline) and against the same decoding with the SSSE3 path
// on. Each side runs in a process of its own, the two in turn run by run (bench_paired);
// the figure is the CPU time per frame. Before the runs, every frame is decoded at every
// size both ways and the pictures compared: they must be identical.
//   bench_display_scale [frames=200] [runs=5]
// Before any Qt header: Qt's "slots" keyword would rewrite a member of the scaler.
#include "plane_scale.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <ovrasupport/jpeg.h>

#include "liveview_frames.h"
#include "paired.h"

namespace {

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

bool decodeShown(const liveview_bench::Frame& frame, cv::Size shown, cv::Mat& out) {
  return ovrasupport::FastJpegDecoder::decodeForDisplayInto(frame.jpeg.data(), frame.jpeg.size(), true,
                                                            [&](cv::Size) { return shown; }, out);
}

// CPU milliseconds per frame of one side: "decode" (at the frame's own size), "vector" or
// "plain" (for display at `shown`, with or without the scaler's SSSE3 path).
int runSide(const std::string& side, int count, cv::Size shown) {
  const std::vector<liveview_bench::Frame> frames = liveview_bench::frames(20, true);
  ovrasupport::detail::useVectorScaling(side != "plain");
  cv::Mat out;
  const auto one = [&](int i) {
    const liveview_bench::Frame& frame = frames[static_cast<size_t>(i) % frames.size()];
    return side == "decode"
               ? ovrasupport::FastJpegDecoder::decodeWithAlphaInto(frame.jpeg.data(), frame.jpeg.size(), true, out)
               : decodeShown(frame, shown, out);
  };
  for (int i = 0; i < 10; ++i) one(i);   // warm: buffers, tables
  const double start = cpuMs();
  for (int i = 0; i < count; ++i) {
    if (!one(i)) return 1;
  }
  bench_paired::printFigure((cpuMs() - start) / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--side") {
    return runSide(argv[2], std::atoi(argv[3]), cv::Size(std::atoi(argv[4]), std::atoi(argv[5])));
  }
  const int count = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bench_paired::loadNote();
  const std::string self = bench_paired::selfPath();
  const cv::Size sizes[] = {{1294, 727}, {737, 414}, {497, 279}, {429, 241}, {371, 209}};

  // The plain loops give the very pictures the vector path gives.
  const std::vector<liveview_bench::Frame> frames = liveview_bench::frames(20, true);
  bool identical = true;
  for (const cv::Size& shown : sizes) {
    for (const liveview_bench::Frame& frame : frames) {
      cv::Mat vector, plain;
      ovrasupport::detail::useVectorScaling(true);
      const bool a = decodeShown(frame, shown, vector);
      ovrasupport::detail::useVectorScaling(false);
      const bool b = decodeShown(frame, shown, plain);
      identical = identical && a && b && vector.size() == plain.size() && vector.type() == plain.type() &&
                  cv::norm(vector, plain, cv::NORM_INF) == 0;
    }
  }
  std::printf("1920x1080 frames of fine detail, %d per run, decoded for display with the scaler's plain loops "
              "only (its SSSE3 path off) against decoding at the frame's own size and against the SSSE3 path, each "
              "a process of its own; pictures of the plain loops and the SSSE3 path: %s\n",
              count, identical ? "identical" : "DIFFERENT");
  auto side = [&](const char* name, cv::Size shown) {
    return bench_paired::figureOf(
        {self, "--side", name, std::to_string(count), std::to_string(shown.width), std::to_string(shown.height)}, 300);
  };
  std::vector<double> againstDecode, againstVector;
  bool complete = identical;
  for (const cv::Size& shown : sizes) {
    std::printf("shown at %dx%d:\n", shown.width, shown.height);
    const bench_paired::Pairs decode = bench_paired::alternate(
        runs, [&] { return side("decode", shown); }, [&] { return side("plain", shown); }, "ms/frame");
    std::printf("  CPU per frame, plain loops / decoding at own size: %s\n",
                bench_paired::describe(decode, "ms/frame").c_str());
    const bench_paired::Pairs vector = bench_paired::alternate(
        runs, [&] { return side("vector", shown); }, [&] { return side("plain", shown); }, "ms/frame");
    std::printf("  CPU per frame, plain loops / SSSE3 path: %s\n", bench_paired::describe(vector, "ms/frame").c_str());
    againstDecode.push_back(decode.ratio().median);
    againstVector.push_back(vector.ratio().median);
    complete = complete && decode.ratio().count == runs && vector.ratio().count == runs;
  }
  const bench_paired::Spread d = bench_paired::spreadOf(againstDecode);
  const bench_paired::Spread v = bench_paired::spreadOf(againstVector);
  std::printf("over the %d sizes: plain loops %.2fx the CPU of decoding at own size, median (sizes %.2f-%.2f); "
              "%.2fx the CPU of the SSSE3 path (sizes %.2f-%.2f)\n",
              d.count, d.median, d.low, d.high, v.median, v.low, v.high);
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return complete ? 0 : 1;
}
