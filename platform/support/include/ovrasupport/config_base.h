// Access to the recognition engine's configuration file (ini, keys without a section or
// in section [engine], which wins on a clash; key names ignore letter case) and to the
// country list kept in the engine's runtime folder.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovrasupport {

struct CountryInfo {
  std::string name;                  // display name
  std::string code;                  // the agent's `country` value
  std::vector<std::string> extras;   // further texts, unused by the system
};

class ConfigBase {
public:
  ConfigBase(const std::string& country, const std::string& config_file,
             const std::string& runtime_dir);
  virtual ~ConfigBase() = default;

  bool loaded() const { return loaded_; }
  int get_int(const std::string& key, int default_value) const;
  std::string get_string(const std::string& key, const std::string& default_value) const;
  // Countries from <runtime_dir>/countries.txt, one "code,name[,extra...]" per line;
  // a built-in list when that file is missing.
  std::vector<CountryInfo> get_country_list() const;

private:
  std::string country_;
  std::string runtime_dir_;
  std::map<std::string, std::string> values_;
  bool loaded_ = false;
};

}  // namespace ovrasupport
