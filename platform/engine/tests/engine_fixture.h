// A private engine configuration and runtime folder per test.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace engine_test {

// Owns a unique scratch folder for one test; copying is deleted so only one object ever removes
// the folder.
class TempDir {
public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing six X characters in place, so the pattern must be a writable
    // buffer ending in XXXXXX; an unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrova-engine-XXXXXX";
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

  // Creates or truncates the named file and returns its full path; a file that cannot be opened is
  // not reported.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  std::string mkdir(const std::string& name) const {
    // Creates the folder with mode 0755 and returns the path even when the folder already exists
    // or cannot be made.
    const std::string p = path_ + "/" + name;
    ::mkdir(p.c_str(), 0755);
    return p;
  }

private:
  std::string path_;
};

// config file + runtime folder in a fresh temporary folder.
struct EngineFiles {
  TempDir dir;
  std::string config;
  std::string runtime;
  // The default text gives a minimal read-mode configuration; dir is built first, so both paths
  // sit inside it and are removed with it.
  explicit EngineFiles(const std::string& config_text = "mode = read\n") {
    config = dir.write("kestrova.conf", config_text);
    runtime = dir.mkdir("runtime_data");
  }
};

}  // namespace engine_test
