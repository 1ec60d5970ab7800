// The recognition engine's configuration file and country list.
#include "ovrasupport/config_base.h"
#include "ovrasupport/shared_file.h"

#include <SimpleIni.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ovrasupport {

namespace {
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips only spaces, tabs, CR and LF; text made entirely of these becomes empty.
std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Used when the runtime folder carries no countries.txt.
const std::vector<CountryInfo>& builtin_countries() {
  // Built once, on the first call.
  static const std::vector<CountryInfo> list = {
      {"United States", "us", {}}, {"Europe", "eu", {}},      {"Australia", "au", {}},
      {"Brazil", "br", {}},        {"Canada", "ca", {}},      {"India", "in", {}},
      {"Mexico", "mx", {}},        {"New Zealand", "nz", {}}, {"United Kingdom", "gb", {}},
  };
  return list;
}
}  // namespace

ConfigBase::ConfigBase(const std::string& country, const std::string& config_file,
                       const std::string& runtime_dir)
    : country_(country), runtime_dir_(runtime_dir) {
  CSimpleIniA ini;
  // The file lives in a folder the whole group may write: read as a shared file.
  std::string text;
  // An empty path, a nonzero result from readSharedFile or a parse error returns early, leaving
  // values_ empty and loaded_ unset. Every getter then returns its default.
  if (config_file.empty() || readSharedFile(config_file, text, 8u << 20) != 0 || ini.LoadData(text) < 0) return;
  // Keys outside any section first, then [engine], which wins on a clash.
  for (const char* section : {"", "engine"}) {
    CSimpleIniA::TNamesDepend keys;
    ini.GetAllKeys(section, keys);
    for (const auto& key : keys) {
      const char* value = ini.GetValue(section, key.pItem, nullptr);
      // Keys are stored lowercased, so lookups ignore case. The later [engine] pass overwrites
      // same-named keys from outside any section.
      if (value != nullptr) values_[lower(key.pItem)] = value;
    }
  }
  loaded_ = true;
}

int ConfigBase::get_int(const std::string& key, int default_value) const {
  // The lookup key is lowercased to match how keys were stored.
  auto it = values_.find(lower(key));
  if (it == values_.end()) return default_value;
  const std::string text = trim(it->second);
  if (text.empty()) return default_value;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Falls back to the default for trailing text ("12abc", "1.5"), overflow, or values beyond int
  // range ("3000000000"). A leading sign such as "+7" is accepted.
  if (errno != 0 || end == nullptr || *end != '\0' || value < INT_MIN || value > INT_MAX) {
    return default_value;
  }
  return static_cast<int>(value);
}

std::string ConfigBase::get_string(const std::string& key,
                                   const std::string& default_value) const {
  auto it = values_.find(lower(key));
  // Unlike get_int, the value comes back untrimmed.
  return it == values_.end() ? default_value : it->second;
}

std::vector<CountryInfo> ConfigBase::get_country_list() const {
  std::ifstream in(runtime_dir_ + "/countries.txt");
  // Only a missing or unopenable file falls back to the built-in list. A file holding only
  // comments yields an empty list.
  if (!in) return builtin_countries();
  std::vector<CountryInfo> list;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ',')) fields.push_back(trim(field));
    // Lines with fewer than two fields, or an empty code or name, are skipped silently.
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) continue;
    CountryInfo info;
    info.code = fields[0];
    info.name = fields[1];
    info.extras.assign(fields.begin() + 2, fields.end());
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace ovrasupport
