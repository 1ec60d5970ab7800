// The scenes the video benchmarks analyse: cars passing two at a time all through the file,
// at a size, a bit rate, and a camera sensor's grain (without it a flat scene takes the
// encoder almost no bits, whatever the bit rate asked for).
#pragma once

#include <algorithm>

#include <opencv2/core.hpp>

#include "kestrova_testing/plate_video.h"

namespace bench_scenes {

inline kestrova_testing::PlateVideo scene(cv::Size size, int frames, int kbps, double grain) {
  kestrova_testing::PlateVideo v;
  v.size = size;
  v.fps = 25;
  v.frames = frames;
  v.bitrate_kbps = kbps;
  v.sensor_noise = grain;
  const char* texts[] = {"KST4821", "7OVR450", "B8S5Z2", "MTR2290"};
  for (int k = 0; k * 40 < frames; ++k) {
    const bool down = k % 2 == 0;
    v.plates.push_back({texts[k % 4], k * 40, std::min(k * 40 + 79, frames - 1), {40, down ? 120 : 430},
                        {11, down ? 1 : -1}, 40, 2});
  }
  return v;
}

}  // namespace bench_scenes
