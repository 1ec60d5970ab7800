// Per-test temporary folders under TMPDIR (or /tmp), so that tests running at the same
// time on one machine never share a path.
//
//   kestrova_testing::TempDir dir;
//   const std::string config = dir.write("a.conf", "x = 1\n");
//   ... dir / "out.mp4" ...
#pragma once

#include <string>

namespace kestrova_testing {

// TMPDIR when it is set and not empty, else "/tmp".
std::string temp_base();

// Run as root, a folder that only root may change on the way from "/" ("/run"), where
// root's programs accept a file named in a file the group may write (a test CA named in
// ovrad.conf); temp_base() otherwise or when there is none.
std::string root_only_temp_base();

// Makes a fresh folder <base>/<stem>-XXXXXX (base: temp_base() when empty) and returns
// its path; "" when it cannot be made.
std::string make_temp_dir(const std::string& stem, const std::string& base = std::string());

// A fresh temporary folder, removed with everything in it on destruction.
class TempDir {
public:
  // Throws std::runtime_error when the folder cannot be made.
  explicit TempDir(const std::string& base = std::string());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // <path>/<name>
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

  // Writes `content` to <path>/<name> and returns that path.
  std::string write(const std::string& name, const std::string& content) const;
  // Makes the folder <path>/<name> (with its parents) and returns its path.
  std::string mkdir(const std::string& name) const;

private:
  std::string path_;
};

}  // namespace kestrova_testing
