// Shared pieces of the link daemon's in-process tests: a staged install tree with a
// loaded configuration whose stores live inside the tree, and access to the log lines.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/daemon_config.h"
#include "kestrova_testing/install_tree.h"

namespace link_fixture {

class LinkTree {
public:
  LinkTree() = default;
  // Writes ovrad.conf ([daemon] with the store folders of the tree plus `keys`), an empty
  // defaults file, and loads the configuration.
  DaemonConfig& load(const std::map<std::string, std::string>& keys = {});

  kestrova_testing::InstallTree tree;
  std::unique_ptr<DaemonConfig> config;
  std::string platesDir() const { return tree.path("var/lib/kestrova/plates"); }
  std::string videoDir() const { return tree.path("var/lib/kestrova/video"); }
};

// The text of every log line kept by the logger's test ring, oldest first.
std::vector<std::string> logLines();
// Index of the first line at or after `from` that contains `text`; -1 when none.
int findLog(const std::string& text, int from = 0);
// Polls the log until a line contains `text`; false on time-out.
bool waitForLog(const std::string& text, int timeoutMs);
void clearLog();

}  // namespace link_fixture
