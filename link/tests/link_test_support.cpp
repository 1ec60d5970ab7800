/*
 * Builds the link daemon's configuration in a staged install tree and searches the lines kept by
 * the logger's recent-lines ring. LinkTree::load lays the caller's keys over defaults that point
 * the plate and video stores into the tree and turn the web server off. It writes both files
 * through writeDaemonConfig, then constructs a DaemonConfig from the tree's config folder and the
 * standard paths. findLog and waitForLog take a fresh copy of the ring on every call, so clearLog
 * decides what later searches can see.
 */
#include "link_test_support.h"

#include <chrono>
#include <thread>

#include "ovralog/ovralog.h"

namespace link_fixture {

void writeDaemonConfig(const kestrova_testing::InstallTree& tree,
                       const std::map<std::string, std::string>& keys) {
  std::string text = "[daemon]\r\n";
  for (const auto& kv : keys) text += kv.first + " = " + kv.second + "\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", text);
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
}

DaemonConfig& LinkTree::load(const std::map<std::string, std::string>& keys) {
  std::map<std::string, std::string> all = {{"store_plates_location", platesDir()},
                                            {"store_video_location", videoDir()},
                                            {"web_server_enabled", "0"}};
  for (const auto& kv : keys) all[kv.first] = kv.second;
  writeDaemonConfig(tree, all);
  const DaemonConfig::Paths paths = DaemonConfig::standardPaths();
  config = std::make_unique<DaemonConfig>(tree.config_dir() + "/", paths.defaultsFile,
                                          paths.runtimeDir, paths.dataDir);
  return *config;
}

std::vector<std::string> logLines() {
  std::vector<std::string> lines;
  for (const auto& entry : ovra::OvraLog::instance().recent(100000)) lines.push_back(entry.second);
  return lines;
}

int findLog(const std::string& text, int from) {
  const std::vector<std::string> lines = logLines();
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

bool waitForLog(const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (findLog(text) >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check after the deadline, so a line logged during the final 20 ms sleep still counts; a
  // timeout of zero checks once.
  return findLog(text) >= 0;
}

void clearLog() { ovra::OvraLog::instance().clearRecent(); }

}  // namespace link_fixture
