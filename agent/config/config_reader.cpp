#include <algorithm>
#include <fstream>

#include <SimpleIni.h>

#include "agent/config/config_document.h"
#include "agent/config/stream_config.h"
#include "agent/config/ovrad_conf.h"
#include "ini_text.h"
#include "ovrasupport/config_base.h"
#include "ovrasupport/ovrasupport.h"

namespace {

std::string shareFolder() {
  return ovrasupport::install_folder(ovrasupport::InstallFolder::Share);
}

// The entries of one section: keys in ascending order without letter case, every value
// of a repeated key in file order, named as the key was first written.
Json::Value readSection(const std::string& path, const std::string& section, size_t maxBytes = 0) {
  Json::Value entries(Json::arrayValue);
  AgentIni ini;
  if (!ini.loadFile(path, nullptr, maxBytes)) return entries;

  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys(section.c_str(), keys);
  std::vector<const char*> names;
  for (const auto& key : keys) names.push_back(key.pItem);
  std::stable_sort(names.begin(), names.end(), [](const char* a, const char* b) {
    return agentini::lessNoCase(a, b);
  });
  for (const char* key : names) {
    CSimpleIniA::TNamesDepend values;
    ini.GetAllValues(section.c_str(), key, values);
    values.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& value : values) {
      Json::Value entry(Json::objectValue);
      entry["name"] = key;
      entry["value"] = value.pItem;
      entries.append(entry);
    }
  }
  return entries;
}

}  // namespace

ConfigDocument ConfigReader::readConfig(const std::string& configDir, std::string* problem) {
  ConfigDocument document(Json::objectValue);
  if (problem != nullptr) problem->clear();
  document["ovrad.conf"] = readSection(configDir + "/" + "ovrad.conf", "daemon");
  // The defaults always come from the installation, whatever folder is read.
  document["defaults"]["ovrad.defaults.conf"] =
      readSection(shareFolder() + "/config/" + "ovrad.defaults.conf", "daemon");

  const std::string streamDir = configDir + "/" + "stream.d";
  // Every file the agent runs as a camera, whatever the letter case of its ".conf". A
  // folder not read whole gives no "stream.d" at all: a partial list written back would
  // remove the cameras it left out.
  const CameraFiles files = listCameraFiles(streamDir);
  if (!files.whole()) {
    if (problem != nullptr) *problem = files.said(streamDir);
  } else {
    for (const std::string& file : files.names) {
      document["stream.d"][file] = readSection(streamDir + "/" + file, "", kMaxCameraFileBytes);
    }
  }

  document["patterns"] = listPatterns();

  Json::Value countries(Json::objectValue);
  const ovrasupport::ConfigBase engineConfig("", configDir + "/" + "kestrova.conf",
                                             shareFolder() + "/runtime_data");
  for (const ovrasupport::CountryInfo& c : engineConfig.get_country_list()) {
    countries[c.code] = c.name;
  }
  document["countries"] = countries;
  return document;
}

Json::Value ConfigReader::listPatterns() {
  Json::Value patterns(Json::objectValue);
  const std::string folder = shareFolder() + "/runtime_data/postprocess/";
  if (!ovrasupport::DirectoryExists(folder.c_str())) return patterns;

  const std::string ending = ".patterns";
  for (const std::string& file : ovrasupport::getFilesInDir(folder)) {
    if (!ovrasupport::hasEndingInsensitive(file, ending)) continue;
    Json::Value& words = patterns[file.substr(0, file.size() - ending.size())];
    words = Json::Value(Json::arrayValue);
    std::ifstream in(folder + file);
    std::vector<std::string> seen;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t space = line.find(' ');
      const size_t tab = line.find('\t');
      if (space == std::string::npos && tab == std::string::npos) continue;
      size_t end;
      if (tab != std::string::npos && tab > 0 && (space == std::string::npos || tab < space)) {
        end = tab;
      } else if (space != std::string::npos) {
        end = space;
      } else {
        end = tab;
      }
      const std::string word = line.substr(0, end);
      if (word.empty() || std::find(seen.begin(), seen.end(), word) != seen.end()) continue;
      seen.push_back(word);
      words.append(word);
    }
  }
  return patterns;
}
