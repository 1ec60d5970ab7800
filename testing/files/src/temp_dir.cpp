/*
 * Makes per-test temporary folders: make_temp_dir fills a mkdtemp pattern under TMPDIR or a given
 * base, TempDir owns one such folder for its lifetime, and write and mkdir place files and folders
 * in it by joining names onto its path.
 */
#include "kestrova_testing/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kestrova_testing {

std::string temp_base() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the pattern never starts at the file system's root.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

std::string root_only_temp_base() {
  struct stat st {};
  if (::geteuid() == 0 && ::stat("/run", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return "/run";
  }
  return temp_base();
}

std::string make_temp_dir(const std::string& stem, const std::string& base) {
  std::string pattern = (base.empty() ? temp_base() : base) + "/" + stem + "-XXXXXX";
  // mkdtemp replaces the six X's inside the buffer itself and makes the folder with mode 0700, so
  // the edited pattern is the new path.
  return ::mkdtemp(&pattern[0]) == nullptr ? std::string() : pattern;
}

TempDir::TempDir(const std::string& base) : path_(make_temp_dir("kestrova-test", base)) {
  if (path_.empty()) {
    throw std::runtime_error("cannot make a temporary folder under " +
                             (base.empty() ? temp_base() : base));
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors go to ec, so the destructor never throws, even when removal stops partway.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string TempDir::mkdir(const std::string& name) const {
  const std::string p = file(name);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace kestrova_testing
