// Files, folders and the install-tree layout.
#include "ovrasupport/ovrasupport.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <mutex>

namespace ovrasupport {

namespace {
std::mutex g_exe_dir_mutex;
std::string g_exe_dir_override;

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string strip_trailing_separators(std::string dir) {
  while (dir.size() > 1 && is_separator(dir.back())) dir.pop_back();
  return dir;
}
}  // namespace

void failWritesBeyondFileSizeLimit() { std::signal(SIGXFSZ, SIG_IGN); }

bool fileExists(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool makePath(const char* path, unsigned short mode) {
  if (path == nullptr || *path == '\0') return false;
  const std::string full(path);
  // Create each component in turn; one that already exists (or appears meanwhile
  // from another thread or process) is fine as long as it is a folder.
  for (size_t pos = 1; pos <= full.size(); ++pos) {
    if (pos != full.size() && full[pos] != '/') continue;
    const std::string part = full.substr(0, pos);
    if (part.empty() || part.back() == '/') continue;
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return DirectoryExists(path);
}

std::vector<std::string> getFilesInDir(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st {};
      const std::string full = folder + "/" + name;
      regular = stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string get_directory_from_path(const std::string& path) {
  const size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string get_filename_from_path(const std::string& path) {
  const size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string filenameWithoutExtension(const std::string& filename) {
  const size_t sep = filename.find_last_of("/\\");
  const size_t name_start = sep == std::string::npos ? 0 : sep + 1;
  const size_t dot = filename.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= name_start) return filename;
  return filename.substr(0, dot);
}

std::string getExeDir() {
  {
    std::lock_guard<std::mutex> lock(g_exe_dir_mutex);
    if (!g_exe_dir_override.empty()) return g_exe_dir_override;
  }
  char buffer[PATH_MAX + 1];
  const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return ".";
  const std::string exe(buffer, static_cast<size_t>(n));
  const size_t pos = exe.find_last_of('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? std::string("/") : exe.substr(0, pos);
}

void set_exe_dir_override(const std::string& dir) {
  std::string value;
  if (!dir.empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(dir, ec);
    value = strip_trailing_separators(ec ? dir : absolute.lexically_normal().string());
  }
  std::lock_guard<std::mutex> lock(g_exe_dir_mutex);
  g_exe_dir_override = value;
}

std::string exe_dir_override() {
  std::lock_guard<std::mutex> lock(g_exe_dir_mutex);
  return g_exe_dir_override;
}

InstalledProgram installedProgram(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return InstalledProgram::missing;
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return InstalledProgram::untrusted;
  }
  return InstalledProgram::usable;
}

std::string install_folder(InstallFolder which) {
  // Resolved lexically from the executable's folder: "<exe>/../etc/kestrova" becomes
  // "<parent of exe>/etc/kestrova", so log lines and comparisons see one spelling.
  // getExeDir() has every link resolved, so a program reached through /bin -> usr/bin
  // lands here as <root>/usr/bin: a system layout whose root is the parent of usr/. A
  // program in <root>/bin (the build tree, staged test trees) has <root> as its root.
  const std::filesystem::path exe_dir =
      std::filesystem::path(strip_trailing_separators(getExeDir())).lexically_normal();
  std::filesystem::path root = exe_dir.parent_path();
  const bool under_usr = exe_dir.filename() == "bin" && root.filename() == "usr";
  if (under_usr) root = root.parent_path();
  if (root.empty()) root = exe_dir.is_absolute() ? "/" : ".";
  // The system's shared log folder gets a folder of our own.
  const bool system_layout = under_usr || root == "/";
  switch (which) {
    case InstallFolder::Config: return (root / "etc" / "kestrova").string();
    case InstallFolder::Share: return (root / "usr" / "share" / "kestrova").string();
    case InstallFolder::Data: return (root / "var" / "lib" / "kestrova").string();
    case InstallFolder::Log:
      return system_layout ? (root / "var" / "log" / "kestrova").string() : (root / "var" / "log").string();
  }
  return root.string();
}

}  // namespace ovrasupport
