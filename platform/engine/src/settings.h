// The engine's configuration file and runtime folder.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovra {
namespace engine {

// Reads an ini file: keys before any section and in section [engine]; '#' and ';'
// start comment lines. False when the file cannot be read as a shared file (a link, a
// pipe, a file of more links or larger than 1 MiB is not read).
bool readIni(const std::string& path, std::map<std::string, std::string>& values);

bool isReadableDirectory(const std::string& path);

struct EngineSettings {
  bool loaded = false;
  bool find_nothing = false;   // mode = nothing
  int max_plates = 10;
  int gpu_batch_size = 0;      // 0: no GPU
  int gpu_id = 0;
  std::string error;           // why loading failed
};

EngineSettings loadSettings(const std::string& config_file, const std::string& runtime_dir);

// Plate templates of one country: region code and pattern, in file order.
// Pattern characters: '@' any letter, '#' any digit, '?' any character, others literal.
struct PlateTemplate {
  std::string region;
  std::string pattern;
};
std::vector<PlateTemplate> loadTemplates(const std::string& runtime_dir, const std::string& country);
bool matchesPattern(const std::string& text, const std::string& pattern);

}  // namespace engine
}  // namespace ovra
