// The file analysis alone, in a program that loads nothing but the analysis library: what
// a program analysing a file pays as a whole process, its libraries' loading included (the
// benchmark's own program also loads OpenCV's readers and writers for its other sides).
// Prints the CPU time per frame (ms) and the frames per second as the benchmark's figures.
//   bench_analysis_run <file> <config file> <runtime dir> <output dir> <threads>
#include <cstdio>
#include <cstdlib>

#include "analysis_run.h"
#include "paired.h"

int main(int argc, char** argv) {
  if (argc != 6 || std::atoi(argv[5]) < 1) {
    std::fprintf(stderr, "usage: %s <file> <config file> <runtime dir> <output dir> <threads>\n", argv[0]);
    return 2;
  }
  double cpu_ms = 0;
  const double fps = bench_analysis::analysis_fps(argv[1], argv[2], argv[3], argv[4], std::atoi(argv[5]), &cpu_ms);
  if (fps < 0) return 1;
  bench_paired::printFigure(cpu_ms, "cpu_ms");
  bench_paired::printFigure(fps);
  return 0;
}
