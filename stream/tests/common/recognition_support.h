// Fixtures for tests that run the recognition engine: a private engine configuration and
// runtime folder, hand-built plate reads, and frames with plates drawn in the engine's
// style.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kestrova/ovra.h>
#include <kestrova_testing/engine_files.h>
#include <kestrova_testing/plate_draw.h>

namespace stream_test {

// The test's own engine configuration and runtime folder, and engines made from them.
struct EngineFiles : kestrova_testing::EngineFiles {
  using kestrova_testing::EngineFiles::EngineFiles;
  std::unique_ptr<ovra::Ovra> engine(const std::string& country = "us") const {
    return std::unique_ptr<ovra::Ovra>(new ovra::Ovra(country, config, runtime));
  }
};

// A hand-built read: the candidates in order ({text, confidence}), the plate box.
inline ovra::OvraPlateResult read(const std::vector<std::pair<std::string, float>>& candidates,
                                  int x = 100, int y = 100, int w = 100, int h = 30) {
  ovra::OvraPlateResult p;
  p.country = "us";
  for (const auto& c : candidates) {
    ovra::OvraPlate plate;
    plate.characters = c.first;
    plate.overall_confidence = c.second;
    p.topNPlates.push_back(plate);
  }
  if (!p.topNPlates.empty()) p.bestPlate = p.topNPlates.front();
  p.plate_points[0] = {x, y};
  p.plate_points[1] = {x + w, y};
  p.plate_points[2] = {x + w, y + h};
  p.plate_points[3] = {x, y + h};
  return p;
}

}  // namespace stream_test
