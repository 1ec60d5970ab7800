// 1920x1080 JPEG frames of a street with plates, with the engine's results for each,
// shared by the live-view benchmarks.
#pragma once

#include <chrono>
#include <vector>

#include <kestrova/ovra.h>

#include "liveview/records.h"

namespace liveview_bench {

struct Frame {
  std::vector<unsigned char> jpeg;
  ovra::OvraResults results;   // plates, vehicle boxes and motion regions: every overlay has work
};

// With `fineDetail`, the street is kestrova_testing::fineDetailScene (a fence, chain-link,
// thin rails and small print) instead of a plain grey.
std::vector<Frame> frames(int count, bool fineDetail = false);

// The frame as the live view's record of camera "cam_1".
VideoInfo videoInfo(const Frame& frame);

using Clock = std::chrono::steady_clock;
// Seconds from `start` until now.
inline double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace liveview_bench
