// What clearing every picture buffer costs the video file reader: the reader clears each
// buffer the decoder takes, so that a damaged picture's unwritten pixels are the same at
// every opening. This program and bench_picture_clearing_uncleared are both built from the
// reader's own source alike, the second without the clearing; each side reads the same
// H.264 file in a process of its own, the two alternated run by run (bench_paired), and the
// figure is the cleared side's against the uncleared one's: frames per second and CPU time
// per frame (every thread of the process), decoding alone (grab) and decoding to BGR
// (read). Files: 1920x1080 with a camera sensor's grain (6 Mbit/s asked for), the flat
// 1920x1080 scene (about 0.1 Mbit/s: the cheapest decoding, where the clearing weighs
// most) and, unless frames4k is 0, 3840x2160 with grain (16 Mbit/s asked for). Run under
// taskset -c 0-3 to give both sides the same four cores.
//   bench_picture_clearing [frames=300] [runs=7] [frames4k=150]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <ovrastream/video_file_reader.h>

#include "bench_scenes.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/temp_dir.h"
#include "paired.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reads the whole file (decoding alone with `grab`, to BGR otherwise); prints the CPU time
// per frame as a named figure and returns frames per second, -1 when the file does not open.
double read_file(const std::string& path, bool grab) {
  const Clock::time_point t0 = Clock::now();
  const double cpu0 = cpu_seconds();
  ovra::VideoFileReader reader;
  if (!reader.open(path)) return -1;
  cv::Mat frame;
  int n = 0;
  while (grab ? reader.grab() : reader.read(frame)) ++n;
  if (!reader.error().empty() || n == 0) return -1;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  bench_paired::printFigure((cpu_seconds() - cpu0) * 1000.0 / n, "cpu_ms");
  return n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--side") {
    const double fps = read_file(argv[3], std::string(argv[2]) == "grab");
    if (fps < 0) return 1;
    bench_paired::printFigure(fps);
    return 0;
  }
#ifndef BENCH_UNCLEARED
  // The uncleared program is only ever a side.
  return 2;
#else
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int frames4k = argc > 3 ? std::max(0, std::atoi(argv[3])) : 150;
  bench_paired::loadNote();
  const kestrova_testing::TempDir dir;
  struct File {
    std::string name, path;
    kestrova_testing::PlateVideo video;
  };
  std::vector<File> files = {
      {"1920x1080 H.264 with grain (6 Mbit/s)", dir / "grain1080p.mp4",
       bench_scenes::scene({1920, 1080}, frames, 6000, 6)},
      {"1920x1080 H.264, flat", dir / "flat1080p.mp4", bench_scenes::scene({1920, 1080}, frames, 6000, 0)}};
  if (frames4k > 0) {
    files.push_back(
        {"3840x2160 H.264 with grain (16 Mbit/s)", dir / "grain2160p.mp4",
         bench_scenes::scene({3840, 2160}, frames4k, 16000, 6)});
  }
  for (const File& f : files) {
    std::string error;
    if (!kestrova_testing::writePlateVideo(f.path, f.video, &error)) {
      std::fprintf(stderr, "cannot write %s: %s\n", f.path.c_str(), error.c_str());
      return 1;
    }
  }
  const std::string self = bench_paired::selfPath();
  const int limit = 600;
  std::vector<std::string> lines;
  for (const File& f : files) {
    for (const char* mode : {"grab", "read"}) {
      std::printf("%s, %s (%d frames): uncleared, then cleared, in turn\n", f.name.c_str(),
                  std::string(mode) == "grab" ? "decoding alone" : "decoding to BGR", f.video.frames);
      std::vector<double> cpu_uncleared, cpu_cleared;
      auto side = [&](const std::string& program, std::vector<double>& cpu) {
        std::map<std::string, double> named;
        const double fps = bench_paired::figureOf({program, "--side", mode, f.path}, limit, false, &named);
        cpu.push_back(named.count("cpu_ms") == 1 ? named["cpu_ms"] : 0);
        return fps;
      };
      const bench_paired::Pairs pairs = bench_paired::alternate(
          runs, [&] { return side(BENCH_UNCLEARED, cpu_uncleared); }, [&] { return side(self, cpu_cleared); },
          "frames/s");
      bench_paired::Pairs cpu;
      cpu.a = cpu_uncleared;
      cpu.b = cpu_cleared;
      lines.push_back(f.name + ", " + mode + ", cleared / uncleared: CPU per frame " +
                      bench_paired::describe(cpu, "ms") + "; frames/s " + bench_paired::describe(pairs, "frames/s"));
    }
  }
  std::printf("\n");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return 0;
#endif
}
