// The configuration document: one JSON object with the whole agent configuration as
// text, exchanged with the web server ("config_info" replies, "config_push" requests).
//
//   "ovrad.conf": [ {"name": key, "value": text}, ... ]     section "daemon" of ovrad.conf
//   "defaults":   { "ovrad.defaults.conf": [ ... ] }          the installation's defaults
//   "stream.d":   { "<file>.conf": [ ... ], ... }             camera files (absent if none)
//   "patterns":   { "<pattern file>": ["word", ...], ... }    post-processing patterns
//   "countries":  { "<code>": "<description>", ... }
//
// Entries of one section are grouped by key in ascending order of the key compared
// without letter case (other bytes by unsigned value); repeated keys give consecutive
// entries in file order, named as first written.
#pragma once

#include <string>

#include <json/json.h>

using ConfigDocument = Json::Value;

class ConfigReader {
public:
  ConfigReader() = default;
  virtual ~ConfigReader() = default;

  // Reads ovrad.conf and stream.d of `configDir`, and the defaults file, pattern files
  // and country list of the install tree. Missing files give empty arrays. A camera folder
  // that cannot be read whole (a link in its place, more files than the agent reads: see
  // listCameraFiles) gives no "stream.d", and *problem (when given) says why; it is ""
  // otherwise.
  ConfigDocument readConfig(const std::string& configDir, std::string* problem = nullptr);
  // The "patterns" member: first words of the lines of each pattern file.
  Json::Value listPatterns();
};

class ConfigWriter {
public:
  ConfigWriter() = default;
  virtual ~ConfigWriter() = default;

  // Makes section "daemon" of ovrad.conf hold the entries of "ovrad.conf" (edited in
  // place: keys before the first section, other sections and comments stay) and rewrites
  // the camera files from "stream.d" (members that are absent leave their files alone). The whole document is checked first: an
  // entry that is not an object, a name or value that is not a single line of text, or
  // a camera name that is not a plain file name refuses it with nothing written. Files
  // are replaced one by one (temporary file and rename); camera files the document does
  // not name are deleted only after every new file is in place. False on any failure.
  bool writeConfig(ConfigDocument document, const std::string& configDir);
  // Writes one file from entries: "[section]" (when named) and "name = value" per
  // distinct name (first place and spelling, last value), CR LF line ends.
  bool writeSection(const std::string& path, const std::string& section,
                    const Json::Value& entries);
};
