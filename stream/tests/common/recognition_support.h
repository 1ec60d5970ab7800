// Fixtures for tests that run the recognition engine: a private engine configuration and
// runtime folder, hand-built plate reads, and frames with plates drawn in the engine's
// style.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <kestrova/ovra.h>
#include <kestrova_testing/plate_draw.h>

namespace stream_test {

class TempDir {
public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ovrastream-test-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// An engine configuration ("mode = read" or "mode = nothing") and an empty runtime folder.
struct EngineFiles {
  TempDir dir;
  std::string config;
  std::string runtime;
  explicit EngineFiles(const std::string& mode = "read") {
    config = dir.path() + "/kestrova.conf";
    std::ofstream(config) << "mode = " << mode << "\n";
    runtime = dir.path() + "/runtime_data";
    ::mkdir(runtime.c_str(), 0755);
  }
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
