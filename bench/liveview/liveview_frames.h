// 1920x1080 JPEG frames of a street with plates, with the engine's results for each,
// shared by the live-view benchmarks.
#pragma once

#include <vector>

#include <kestrova/ovra.h>

namespace liveview_bench {

struct Frame {
  std::vector<unsigned char> jpeg;
  ovra::OvraResults results;   // plates, vehicle boxes and motion regions: every overlay has work
};

std::vector<Frame> frames(int count);

}  // namespace liveview_bench
