// The OpenCV loop alone, in a program that loads nothing but OpenCV's core and video
// reading: the baseline of the whole-process wall time, its libraries' loading included
// as bench_analysis_run's is.
//   bench_opencv_loop_run <file>
#include <cstdio>

#include "opencv_loop.h"
#include "paired.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  int frames = 0;
  const double fps = bench_analysis::opencv_loop_fps(argv[1], nullptr, &frames);
  if (frames == 0) return 1;
  bench_paired::printFigure(fps);
  return 0;
}
