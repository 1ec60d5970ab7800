// Helpers of the store tests: a per-test temporary folder, the paths below a folder, and
// deterministic item content.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <kestrova_testing/temp_dir.h>

using TempFolder = kestrova_testing::TempDir;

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
