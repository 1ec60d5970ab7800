#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "agent/config/atomic_file.h"
#include "agent/config/config_document.h"
#include "agent/config/ovrad_conf.h"
#include "agent/config/safe_names.h"
#include "agent/config/stream_config.h"
#include "ini_text.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

bool scalar(const Json::Value& v) { return !v.isArray() && !v.isObject(); }

// Turns entries, an array of name/value objects, into the lines of one section: one
// line per distinct name (letter case ignored) at its first place and spelling with its
// last value. False, with `why` set, when the entries are not such an array or an entry
// cannot be written without changing the file's structure. A value of null or a missing
// value is written as the empty text; a name must be there and not blank.
bool collectLines(const Json::Value& entries, Lines& lines, std::string& why) {
  if (!entries.isArray()) {
    why = "the entries are not an array";
    return false;
  }
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const Json::Value& element = entries[i];
    if (!element.isObject()) {
      why = "an entry is not an object";
      return false;
    }
    const Json::Value& nameValue = element["name"];
    const Json::Value& valueValue = element["value"];
    if (!scalar(nameValue) || !scalar(valueValue)) {
      why = "a name or value is not a single text";
      return false;
    }
    const std::string name = nameValue.asString();
    const std::string value = valueValue.asString();
    if (name.find_first_not_of(" \t") == std::string::npos) {
      why = "an entry has no name";
      return false;
    }
    if (!isSafeIniKey(name)) {
      why = "the name \"" + name + "\" would change the file's layout";
      return false;
    }
    if (!isSafeIniValue(value)) {
      why = "the value of \"" + name + "\" holds a line break or control character";
      return false;
    }
    bool merged = false;
    for (auto& line : lines) {
      if (agentini::equalNoCase(line.first, name)) {
        line.second = value;
        merged = true;
        break;
      }
    }
    if (!merged) lines.emplace_back(name, value);
  }
  return true;
}

std::string folded(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = agentini::lower(c);
  return out;
}

// What makes section "daemon" of the file hold the document's entries: keys the document
// does not name go, and a name whose values are already the file's, in order, is left as
// it is (a repeated key reads its first value, so rewriting it with the last one would
// change what the agent reads); any other name gets its last value.
IniChanges sectionChanges(const std::string& fileText, const Json::Value& entries,
                          const Lines& lines) {
  std::map<std::string, std::vector<std::string>> wanted;
  for (const Json::Value& entry : entries) {
    wanted[folded(entry["name"].asString())].push_back(entry["value"].asString());
  }
  AgentIni ini;
  ini.loadText(fileText);
  IniChanges changes;
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys("daemon", keys);
  std::map<std::string, std::vector<std::string>> current;
  for (const auto& key : keys) {
    auto& values = current[folded(key.pItem)];
    if (!values.empty()) continue;
    CSimpleIniA::TNamesDepend all;
    ini.GetAllValues("daemon", key.pItem, all);
    all.sort(CSimpleIniA::Entry::LoadOrder());
    for (const auto& v : all) values.push_back(v.pItem);
    if (wanted.count(folded(key.pItem)) == 0) changes.remove.push_back(key.pItem);
  }
  for (const auto& line : lines) {
    const auto it = current.find(folded(line.first));
    if (it != current.end() && it->second == wanted[folded(line.first)]) continue;
    changes.set.push_back(line);
  }
  return changes;
}

std::string render(const std::string& section, const Lines& lines) {
  std::string text;
  if (lines.empty()) return text;   // no keys: an empty file, without a section line
  if (!section.empty()) text += "[" + section + "]\r\n";
  for (const auto& line : lines) text += line.first + " = " + line.second + "\r\n";
  return text;
}

bool writeText(const std::string& path, const std::string& text, const struct stat* readFrom = nullptr) {
  const AtomicWriteResult r = writeFileAtomically(path, text, 0660, readFrom);
  if (!r.ok) {
    ovra::OvraLogEntry().error() << "Unable to write configuration file " << path << " ("
                                 << r.step << ": " << std::strerror(r.error) << ")";
  }
  return r.ok;
}

}  // namespace

bool ConfigWriter::writeSection(const std::string& path, const std::string& section,
                                const Json::Value& entries) {
  Lines lines;
  std::string why;
  if (!isSafeIniKey(section) || !collectLines(entries, lines, why)) {
    ovra::OvraLogEntry().error() << "Refusing to write " << path << ": "
                                 << (why.empty() ? "bad section name" : why);
    return false;
  }
  return writeText(path, render(section, lines));
}

bool ConfigWriter::writeConfig(ConfigDocument document, const std::string& configDir) {
  std::cout << "ConfigWriter::writeConfig = " << configDir << std::endl;

  // Everything is checked and rendered before the first file changes.
  struct PendingFile {
    std::string path;
    std::string text;
    bool edited = false;     // a rewrite of what was read, with that file's status
    struct stat readFrom {};
  };
  std::vector<PendingFile> files;
  std::vector<std::string> cameraNames;
  std::string why;
  if (!document.isObject() && !document.isNull()) {
    ovra::OvraLogEntry().error() << "Configuration refused, nothing written: not an object";
    return false;
  }
  const bool hasMain = document.isObject() && document.isMember("ovrad.conf");
  const bool hasCameras = document.isObject() && document.isMember("stream.d");
  const std::string streamDir = configDir + "/" + "stream.d";

  if (hasMain) {
    // The document carries section "daemon" only: that section becomes its list, and the
    // rest of the file (keys before the first section, other sections, comments) stays.
    Lines lines;
    if (!collectLines(document["ovrad.conf"], lines, why)) {
      ovra::OvraLogEntry().error() << "Configuration refused, nothing written: ovrad.conf: " << why;
      return false;
    }
    const std::string path = configDir + "/" + "ovrad.conf";
    std::string before;
    std::string after;
    struct stat readFrom {};
    if (!readIniFileText(path, before, why, &readFrom)) {
      ovra::OvraLogEntry().error() << "Configuration refused, nothing written: ovrad.conf: " << why;
      return false;
    }
    const IniChanges changes = sectionChanges(before, document["ovrad.conf"], lines);
    if (!editIniText(before, changes, after, why)) {
      ovra::OvraLogEntry().error() << "Configuration refused, nothing written: ovrad.conf: " << why;
      return false;
    }
    files.push_back({path, after, true, readFrom});
  }
  if (hasCameras) {
    const Json::Value& cameras = document["stream.d"];
    // A null camera member would otherwise read as "no cameras" and delete them all.
    if (!cameras.isObject()) {
      ovra::OvraLogEntry().error() << "Configuration refused, nothing written: "
                                      "stream.d is not an object";
      return false;
    }
    if (cameras.isObject()) cameraNames = cameras.getMemberNames();
    // No more than the agent would read: such a folder would stop its every load.
    if (cameraNames.size() > kMaxCameraFiles) {
      ovra::OvraLogEntry().error() << "Configuration refused, nothing written: " << cameraNames.size()
                                   << " camera files, more than the " << kMaxCameraFiles << " the agent reads";
      return false;
    }
    // The agent runs "<camera>.conf" in any letter case: two such names for one camera
    // would run it twice.
    std::map<std::string, std::string> cameraOf;
    for (const std::string& name : cameraNames) {
      if (!ovrasupport::hasEndingInsensitive(name, ".conf")) continue;
      const auto [at, added] = cameraOf.emplace(name.substr(0, name.size() - 5), name);
      if (!added) {
        ovra::OvraLogEntry().error() << "Configuration refused, nothing written: \"" << at->second
                                     << "\" and \"" << name << "\" are files of one camera";
        return false;
      }
    }
    for (const std::string& name : cameraNames) {
      if (!isPlainFileName(name)) {
        ovra::OvraLogEntry().error() << "Configuration refused, nothing written: the camera "
                                        "file name \"" << name << "\" is not a plain file name";
        return false;
      }
      Lines lines;
      if (!collectLines(cameras[name], lines, why)) {
        ovra::OvraLogEntry().error() << "Configuration refused, nothing written: " << name << ": "
                                     << why;
        return false;
      }
      files.push_back({streamDir + "/" + name, render("", lines), false, {}});
    }
  }

  bool ok = true;
  for (const PendingFile& file : files) ok = writeText(file.path, file.text, file.edited ? &file.readFrom : nullptr) && ok;

  // Camera files the document no longer names go last, and only when every new file is
  // in place, so a failed push never loses a camera.
  if (hasCameras && ok) {
    // Every camera file as the agent finds them, so one written under another letter case
    // replaces the old file instead of running beside it. Listed and removed in the one
    // folder opened as the writer opens it, never through a link put in place of stream.d.
    const int folder = ovrasupport::openSharedFolder(streamDir);
    if (folder >= 0) {
      // Beyond the camera files the agent reads, those listed are removed when not named:
      // that mends the folder. Beyond the entries looked at, some were not seen.
      const CameraFiles listed = listCameraFiles(folder);
      if (!listed.whole() && (listed.problem != CameraFiles::Problem::TooManyFiles || !listed.listedAll)) {
        // The new files are in place; the old ones could not all be seen to be removed.
        ovra::OvraLogEntry().error() << "Camera files the configuration no longer names were not removed: "
                                     << listed.said(streamDir);
        ok = false;
      }
      const std::set<std::string> named(cameraNames.begin(), cameraNames.end());
      for (const std::string& file : listed.names) {
        if (named.count(file) == 0) ::unlinkat(folder, file.c_str(), 0);
      }
      ::close(folder);
    }
  }
  return ok;
}
