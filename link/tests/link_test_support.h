// Shared pieces of the link daemon's tests: the daemon's configuration files in a staged
// install tree (and loading them in process), a test CA shared by a suite, and access to
// the log lines.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/config/daemon_config.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"

namespace link_fixture {

// Writes the tree's ovrad.conf ([daemon] with `keys`) and an empty defaults file.
void writeDaemonConfig(const kestrova_testing::InstallTree& tree,
                       const std::map<std::string, std::string>& keys);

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

// A fixture whose suite shares one test CA and server certificate for 127.0.0.1 (made
// once per suite: openssl takes a while). Tests check certs_->ok() before use.
class CertificatesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { certs_ = new kestrova_testing::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  static inline kestrova_testing::TestCertificates* certs_ = nullptr;
};

// The text of every log line kept by the logger's test ring, oldest first.
std::vector<std::string> logLines();
// Index of the first line at or after `from` that contains `text`; -1 when none.
int findLog(const std::string& text, int from = 0);
// Polls the log until a line contains `text`; false on time-out.
bool waitForLog(const std::string& text, int timeoutMs);
void clearLog();

}  // namespace link_fixture
