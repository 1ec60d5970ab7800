#include "settings.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ovrasupport/shared_file.h"

namespace ovra {
namespace engine {

namespace {

constexpr size_t kMaxIniBytes = 1u << 20;

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool isReadableDirectory(const std::string& path) {
  if (path.empty()) return false;
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

bool readIni(const std::string& path, std::map<std::string, std::string>& values) {
  // The configuration folder is the group's: the file is read as a shared file (no link,
  // no pipe to wait on, bounded), never by name after a check.
  std::string text;
  if (path.empty() || ovrasupport::readSharedFile(path, text, kMaxIniBytes) != 0) return false;
  std::istringstream in(text);
  std::string line;
  bool in_scope = true;   // before any section, or in [engine]
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      const size_t end = line.find(']');
      in_scope = end != std::string::npos && lower(trim(line.substr(1, end - 1))) == "engine";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_scope || eq == std::string::npos) continue;
    values[lower(trim(line.substr(0, eq)))] = trim(line.substr(eq + 1));
  }
  return true;
}

EngineSettings loadSettings(const std::string& config_file, const std::string& runtime_dir) {
  EngineSettings s;
  std::map<std::string, std::string> values;
  if (!readIni(config_file, values)) {
    s.error = "cannot read the engine configuration file \"" + config_file + "\"";
    return s;
  }
  if (!isReadableDirectory(runtime_dir)) {
    s.error = "cannot read the engine runtime folder \"" + runtime_dir + "\"";
    return s;
  }
  auto it = values.find("mode");
  const std::string mode = it == values.end() ? "read" : lower(it->second);
  if (mode != "read" && mode != "nothing") {
    s.error = "unknown engine mode \"" + mode + "\" (read or nothing)";
    return s;
  }
  s.find_nothing = mode == "nothing";
  it = values.find("max_plates");
  if (it != values.end()) {
    char* end = nullptr;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || v < 1 || v > 1000) {
      s.error = "max_plates must be a whole number from 1 to 1000, not \"" + it->second + "\"";
      return s;
    }
    s.max_plates = static_cast<int>(v);
  }
  for (const char* key : {"gpu_batch_size", "gpu_id"}) {
    it = values.find(key);
    if (it == values.end()) continue;
    char* end = nullptr;
    const long v = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end != '\0' || v < 0 || v > 64) {
      s.error = std::string(key) + " must be a whole number from 0 to 64, not \"" + it->second + "\"";
      return s;
    }
    (std::string(key) == "gpu_id" ? s.gpu_id : s.gpu_batch_size) = static_cast<int>(v);
  }
  s.loaded = true;
  return s;
}

std::vector<PlateTemplate> loadTemplates(const std::string& runtime_dir, const std::string& country) {
  std::vector<PlateTemplate> out;
  const std::string c = lower(country);
  // The country becomes part of a path: plain names only.
  if (c.empty() || c.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos)
    return out;
  std::ifstream in(runtime_dir + "/postprocess/" + c + ".patterns");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string region, pattern;
    if (!(words >> region) || region[0] == ';') continue;
    while (words >> pattern) out.push_back({lower(region), pattern});
  }
  return out;
}

bool matchesPattern(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char t = static_cast<unsigned char>(text[i]);
    const char p = pattern[i];
    if (p == '?') continue;
    if (p == '@' && std::isalpha(t)) continue;
    if (p == '#' && std::isdigit(t)) continue;
    if (p != '@' && p != '#' && std::toupper(static_cast<unsigned char>(p)) == std::toupper(t)) continue;
    return false;
  }
  return true;
}

}  // namespace engine
}  // namespace ovra
