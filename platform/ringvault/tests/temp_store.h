// A per-test temporary folder, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

class TempFolder {
public:
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ringvault-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Every path below `root`, relative to it.
inline std::set<std::string> tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.insert(std::filesystem::relative(it->path(), root).string());
  return out;
}

// Names of the files in the store's blob folder.
inline std::vector<std::string> blob_files(const std::string& store) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(store + "/blobs", ec))
    out.push_back(e.path().filename().string());
  return out;
}

// Deterministic content for item `n`: its size and bytes both depend on n.
inline std::vector<unsigned char> payload(int n, size_t base = 100) {
  std::vector<unsigned char> v(base + static_cast<size_t>(n % 97));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((n * 31 + i) & 0xff);
  return v;
}
