/*
 * Stages a throwaway install tree and points ovrasupport's executable folder at its bin, so code
 * that derives install folders from that folder stays inside the tree. The constructor makes the
 * folders and saves the previous override; the destructor puts it back before removing the tree.
 * path() checks every relative name the file helpers take, and install_program copies a built
 * program and its libraries into bin and lib. ScopedTestClock forwards each call to ovrasupport's
 * test clock.
 */
#include "kestrova_testing/install_tree.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kestrova_testing/temp_dir.h"
#include "ovrasupport/ovrasupport.h"

namespace fs = std::filesystem;

namespace kestrova_testing {

std::string real_exe_dir() {
  char buffer[PATH_MAX + 1];
  // readlink writes no terminating NUL, so only the n bytes it reports are used.
  const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  return fs::path(std::string(buffer, static_cast<size_t>(n))).parent_path().string();
}

InstallTree::InstallTree() {
  const std::string made = make_temp_dir("kestrova-tree");
  if (made.empty()) {
    throw std::runtime_error("cannot create a temporary install tree under " + temp_base());
  }
  // Normalized so that with TMPDIR "/tmp/" the root reads /tmp/kestrova-tree-XXXXXX, not
  // /tmp//kestrova-tree-XXXXXX, and bin_dir() agrees with the paths path() builds.
  root_ = fs::path(made).lexically_normal().string();
  // lib is not among these: install_libraries makes it when a program is installed.
  for (const char* dir : {"bin", "etc/kestrova/stream.d", "usr/share/kestrova/config",
                          "usr/share/kestrova/runtime_data", "var/lib/kestrova", "var/log"}) {
    fs::create_directories(fs::path(root_) / dir);
  }
  // Saved before replacing it; the destructor restores it even when keep(true) leaves the files on
  // disk.
  previous_override_ = ovrasupport::exe_dir_override();
  ovrasupport::set_exe_dir_override(bin_dir());
}

InstallTree::~InstallTree() {
  ovrasupport::set_exe_dir_override(previous_override_);
  if (!keep_) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string InstallTree::bin_dir() const { return root_ + "/bin"; }
std::string InstallTree::config_dir() const { return root_ + "/etc/kestrova"; }
std::string InstallTree::stream_dir() const { return root_ + "/etc/kestrova/stream.d"; }
std::string InstallTree::share_dir() const { return root_ + "/usr/share/kestrova"; }
std::string InstallTree::defaults_dir() const { return root_ + "/usr/share/kestrova/config"; }
std::string InstallTree::runtime_dir() const {
  return root_ + "/usr/share/kestrova/runtime_data";
}
std::string InstallTree::data_dir() const { return root_ + "/var/lib/kestrova"; }
std::string InstallTree::log_dir() const { return root_ + "/var/log"; }

void InstallTree::open_to_accounts() const {
  for (const char* rel : {"", "etc", "bin", "lib", "usr", "usr/share", "usr/share/kestrova",
                          "usr/share/kestrova/config", "var", "var/lib", "var/log"}) {
    // lib exists only once install_program has run, so before that the chmod of lib fails and this
    // throws. chmod sets 0755 exactly, whatever the umask.
    if (chmod(path(rel).c_str(), 0755) != 0) {
      throw std::runtime_error("cannot open " + path(rel) + " to other accounts: " + std::strerror(errno));
    }
  }
}

std::string InstallTree::path(const std::string& relative) const {
  const fs::path rel(relative);
  if (rel.is_absolute()) throw std::invalid_argument("absolute path in install tree: " + relative);
  // lexically_normal folds "var/../../escape" into "../escape", whose first element ".." is
  // refused; "var/../etc" becomes "etc" and is accepted; "" stays empty and names the root.
  const fs::path normal = rel.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") {
    throw std::invalid_argument("path leaves the install tree: " + relative);
  }
  return (fs::path(root_) / normal).string();
}

std::string InstallTree::write_file(const std::string& relative, const std::string& content,
                                    mode_t mode) const {
  const std::string full = path(relative);
  fs::create_directories(fs::path(full).parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + full);
  }
  if (chmod(full.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + full);
  return full;
}

std::string InstallTree::read_file(const std::string& relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  // A missing or unreadable file gives "", the same as an empty one.
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool InstallTree::exists(const std::string& relative) const {
  std::error_code ec;
  // Any error while checking counts as absent.
  return fs::exists(path(relative), ec);
}

std::string InstallTree::install_program(const std::string& program) const {
  fs::path source(program);
  // "install_tree_probe" has no parent and is taken from beside the test binary; "./probe" has
  // parent "." and is used relative to the working folder.
  if (!source.has_parent_path()) source = fs::path(real_exe_dir()) / program;
  const fs::path target = fs::path(bin_dir()) / source.filename();
  // Overwriting lets the same program be installed twice.
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
  install_libraries(source.parent_path().string());
  return target.string();
}

void InstallTree::install_libraries(const std::string& program_dir) const {
  // Programs find the project's libraries at $ORIGIN/../lib, as in the build tree: the
  // tree gets its own (hard links where the file system allows, else copies), so it
  // runs as any user wherever the build lies.
  const fs::path from = fs::path(program_dir).parent_path() / "lib";
  const fs::path to = fs::path(root_) / "lib";
  std::error_code ec;
  fs::create_directories(to, ec);
  fs::permissions(to, fs::perms(0755), fs::perm_options::replace, ec);
  // With ec, a missing lib folder gives an empty loop instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    const std::string name = entry.path().filename().string();
    // The libraries, and the demuxing process the stream library starts from its folder.
    if (name.find(".so") == std::string::npos && name != "ovrademux") continue;
    const fs::path target = to / name;
    // symlink_status sees a link even when its target is missing, so a second install_program
    // leaves everything the first put there.
    if (fs::exists(fs::symlink_status(target))) continue;
    if (entry.is_symlink()) {
      // The link is recreated with the same target text, so a chain such as libx.so pointing at
      // libx.so.1 stays a chain.
      fs::copy_symlink(entry.path(), target);
    } else if (name == "ovrademux") {
      // A copy of its own: a test that gives its tree to another account gives the copy,
      // never the build's program (which is run only when no other account may have
      // written it).
      fs::copy_file(entry.path(), target);
      fs::permissions(target, fs::perms(0755), fs::perm_options::replace);
    } else {
      fs::create_hard_link(entry.path(), target, ec);
      // Hard links fail across file systems; a copy is the fallback.
      if (ec) fs::copy_file(entry.path(), target);
    }
  }
}

ScopedTestClock::ScopedTestClock(int64_t epoch_ms) { ovrasupport::set_test_clock(epoch_ms); }
// Clears the test clock instead of restoring an earlier setting, so nested clocks all end when the
// first one is destroyed.
ScopedTestClock::~ScopedTestClock() { ovrasupport::clear_test_clock(); }
void ScopedTestClock::set(int64_t epoch_ms) { ovrasupport::set_test_clock(epoch_ms); }
void ScopedTestClock::advance(int64_t delta_ms) { ovrasupport::advance_test_clock(delta_ms); }
int64_t ScopedTestClock::now() const { return ovrasupport::getEpochTimeMs(); }

}  // namespace kestrova_testing
