// A private configuration file and runtime folder for the recognition engine, in a
// fresh temporary folder of the test's own:
//
//   kestrova_testing::EngineFiles files("mode = nothing\n");
//   ovra::Ovra engine("us", files.config, files.runtime);
#pragma once

#include <string>

#include "kestrova_testing/temp_dir.h"

namespace kestrova_testing {

struct EngineFiles {
  // <dir>/kestrova.conf holding `config_text`, and an empty <dir>/runtime_data.
  explicit EngineFiles(const std::string& config_text = "mode = read\n")
      : config(dir.write("kestrova.conf", config_text)), runtime(dir.mkdir("runtime_data")) {}

  TempDir dir;
  std::string config;
  std::string runtime;
};

}  // namespace kestrova_testing
