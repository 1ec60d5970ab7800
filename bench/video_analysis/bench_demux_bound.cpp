// What demuxing every video file in a process of its own (the bound on a file's memory where
// libavformat allocates) costs the file analysis: this program and
// bench_demux_bound_in_process run the same analysis of the same file (4 threads, the
// engine finding nothing), the second with the video file reader built into it to demux in
// the analysing process itself, as before the bound (its reader replaces the library's for
// the analysis: the program exports it). Each side is a process of its own, the two
// alternated run by run (bench_paired); the figure is frames per second of the whole
// analysis (opening included: the first file a process reads starts the demuxing program)
// and CPU time per frame of the analysing process, the bounded side's against the other's.
// Files: 1920x1080 H.264 with a camera sensor's grain (6 Mbit/s asked for) and the flat
// 1920x1080 scene. Each side says how many demuxing programs it started (1 and 0), so a
// side that is not what it says is not counted. Run under taskset -c 0-3 to give both
// sides the same four cores.
//   bench_demux_bound [frames=600] [runs=7]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "analysis_run.h"
#include "bench_scenes.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"
#include "paired.h"

namespace {

// The demuxing programs this process started.
int demuxing_programs() {
  int n = 0;
  for (const kestrova_testing::ProcessInfo& p : kestrova_testing::processes()) {
    n += p.parent == getpid() && p.name == "ovrademux";
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--side") {
    double cpu_ms = 0;
    const double fps = bench_analysis::analysis_fps(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]), &cpu_ms);
    if (fps < 0) return 1;
    bench_paired::printFigure(demuxing_programs(), "programs");
    bench_paired::printFigure(cpu_ms, "cpu_ms");
    bench_paired::printFigure(fps);
    return 0;
  }
#ifndef BENCH_IN_PROCESS
  // The program demuxing in its own process is only ever a side.
  return 2;
#else
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  bench_paired::loadNote();
  const kestrova_testing::TempDir dir;
  struct File {
    std::string name, path;
    kestrova_testing::PlateVideo video;
  };
  const std::vector<File> files = {
      {"1920x1080 H.264 with grain (6 Mbit/s)", dir / "grain1080p.mp4",
       bench_scenes::scene({1920, 1080}, frames, 6000, 6)},
      {"1920x1080 H.264, flat", dir / "flat1080p.mp4", bench_scenes::scene({1920, 1080}, frames, 6000, 0)}};
  for (const File& f : files) {
    std::string error;
    if (!kestrova_testing::writePlateVideo(f.path, f.video, &error)) {
      std::fprintf(stderr, "cannot write %s: %s\n", f.path.c_str(), error.c_str());
      return 1;
    }
  }
  const std::string config = dir.write("kestrova.conf", "mode = nothing\n");
  const std::string runtime = dir.mkdir("runtime_data");
  const std::string self = bench_paired::selfPath();
  const int limit = 600;
  int out = 0;
  std::vector<std::string> lines;
  bool sides_as_said = true;
  for (const File& f : files) {
    std::printf("%s (%d frames), the analysis on 4 threads: demuxing in the analysing process, then in a process "
                "of its own, in turn\n",
                f.name.c_str(), frames);
    bench_paired::Pairs cpu;
    const auto side = [&](const std::string& program, int programs, std::vector<double>& cpu_ms) {
      std::map<std::string, double> named;
      const double fps = bench_paired::figureOf(
          {program, "--side", f.path, config, runtime, dir / ("out-" + std::to_string(++out)), "4"}, limit, false,
          &named);
      cpu_ms.push_back(named.count("cpu_ms") == 1 ? named["cpu_ms"] : 0);
      if (named.count("programs") != 1 || named["programs"] != programs) sides_as_said = false;
      return fps;
    };
    const bench_paired::Pairs pairs = bench_paired::alternate(
        runs, [&] { return side(BENCH_IN_PROCESS, 0, cpu.a); }, [&] { return side(self, 1, cpu.b); }, "frames/s");
    const double ratio = pairs.ratio().median;
    lines.push_back(f.name + ", demuxing process / in the analysing process: frames/s " +
                    bench_paired::describe(pairs, "frames/s") + "; CPU per frame " + bench_paired::describe(cpu, "ms") +
                    "; target frames/s >= 0.95: " + (ratio >= 0.95 ? "met" : "NOT met"));
  }
  std::printf("\n");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  if (!sides_as_said) std::printf("A side did not demux where it says: the figures do not count\n");
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return sides_as_said ? 0 : 1;
#endif
}
