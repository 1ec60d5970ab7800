// A staged install tree in a fresh temporary folder, for tests:
//
//   <root>/bin/                          the executable folder ovrasupport reports
//   <root>/lib/                          the shared libraries of installed programs
//   <root>/etc/kestrova/stream.d/
//   <root>/usr/share/kestrova/config/
//   <root>/usr/share/kestrova/runtime_data/
//   <root>/var/lib/kestrova/
//   <root>/var/log/
//
// While the tree lives, ovrasupport::getExeDir() answers <root>/bin, so every folder
// the system derives from it lands inside the tree. The destructor restores the previous
// override and removes the tree. One tree at a time per process (the override is global).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kestrova_testing {

class InstallTree {
public:
  InstallTree();
  ~InstallTree();
  InstallTree(const InstallTree&) = delete;
  InstallTree& operator=(const InstallTree&) = delete;

  const std::string& root() const { return root_; }
  std::string bin_dir() const;            // <root>/bin
  std::string config_dir() const;         // <root>/etc/kestrova
  std::string stream_dir() const;         // <root>/etc/kestrova/stream.d
  std::string share_dir() const;          // <root>/usr/share/kestrova
  std::string defaults_dir() const;       // <root>/usr/share/kestrova/config
  std::string runtime_dir() const;        // <root>/usr/share/kestrova/runtime_data
  std::string data_dir() const;           // <root>/var/lib/kestrova
  std::string log_dir() const;            // <root>/var/log

  // <root>/<relative>. Throws std::invalid_argument for an absolute path or one that
  // climbs out of the tree with "..".
  std::string path(const std::string& relative) const;

  // Writes `content` to <root>/<relative> (parents created) with `mode`; returns the
  // full path. Throws std::runtime_error when the file cannot be written.
  std::string write_file(const std::string& relative, const std::string& content,
                         mode_t mode = 0644) const;
  // The whole content of <root>/<relative>; "" when missing.
  std::string read_file(const std::string& relative) const;
  bool exists(const std::string& relative) const;

  // Copies a built program into bin/ (mode 0755) and returns the copy's path, and puts
  // the build's shared libraries into lib/, where the program looks for them
  // ($ORIGIN/../lib). A plain name is looked up beside the running test executable (the
  // build's bin folder). A copy, not a link: /proc/self/exe resolves links, so only a
  // copy runs "from" bin/.
  std::string install_program(const std::string& program) const;

  // Opens the tree's folders from its root down to usr/share/kestrova/config and var/log
  // (0755) so that other accounts reach the install as they would a real one; the tree
  // itself is made private. Throws std::runtime_error when a folder cannot be changed.
  void open_to_accounts() const;

  // Keeps the tree on disk after destruction (for looking at a failed test).
  void keep(bool on) { keep_ = on; }

private:
  void install_libraries(const std::string& program_dir) const;

  std::string root_;
  std::string previous_override_;
  bool keep_ = false;
};

// The folder of the running executable itself, ignoring any override.
std::string real_exe_dir();

// Holds ovrasupport's test clock at a chosen time for its lifetime:
//   ScopedTestClock clock(1700000000000);  clock.advance(2500);
class ScopedTestClock {
public:
  explicit ScopedTestClock(int64_t epoch_ms);
  ~ScopedTestClock();
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;

  void set(int64_t epoch_ms);
  void advance(int64_t delta_ms);
  int64_t now() const;
};

}  // namespace kestrova_testing
