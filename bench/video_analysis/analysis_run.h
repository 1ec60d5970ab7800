// One run of the file analysis (the engine as its configuration file sets it), as the
// benchmark's sides measure it.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <ovravideo/ovra_video.h>

namespace bench_analysis {

inline double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Frames per second of the whole analysis, -1 when it fails; `cpu_ms`: its CPU time per frame.
inline double analysis_fps(const std::string& path, const std::string& config, const std::string& runtime,
                           const std::string& out, int threads, double* cpu_ms = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  ovra::OvraVideo video(path, "us", config, runtime);
  video.setNumThreads(threads);
  video.setOutputDir(out);
  const int64_t frames = video.getFrameCount();
  if (!video.start()) return -1;
  if (cpu_ms != nullptr) *cpu_ms = (cpu_seconds() - cpu0) * 1000.0 / static_cast<double>(frames);
  return static_cast<double>(frames) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench_analysis
