// Tests that play the accounts of an install: the daemon's service account "kestrova", a
// desktop user in the group "kestrova" and a user outside it, each a real uid. The test
// runs itself again in a private mount namespace whose /etc/passwd and /etc/group name
// those accounts, so nothing on the machine changes. Needs root.
//
//   TEST(Files, AsTheAccounts) { KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("Planted.DISABLED_*", 3); }
//   TEST_F(Planted, DISABLED_RootRefusesALink) {   // runs only inside the namespace
//     kestrova_testing::runAs(kestrova_testing::kDesktop, 007, [] { return symlink(...); });
//   }
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kestrova_testing {

class InstallTree;

constexpr gid_t kSharedGroup = 64010;   // "kestrova"

struct Account {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

extern const Account kDaemon;     // kestrova, 64010
extern const Account kDesktop;    // kdesktop, 64011, in the group kestrova
extern const Account kOutsider;   // koutsider, 64012

// Runs `body` in a child process as the account, with the umask; its exit code (90 when
// the account could not be taken, 128 + signal when it was killed after `timeout_ms`).
int runAs(const Account& account, mode_t mask, const std::function<int()>& body, int timeout_ms = 30000);

// `body` run as the desktop user, a member of the group, under umask 007 (as a member's
// programs make files the group shares); true when it returned 0.
bool asMember(const std::function<int()>& body);

// /etc/passwd and /etc/group of this mount namespace with the three accounts added
// (copies in `dir`, bound over the originals until destruction).
class AccountFiles {
public:
  explicit AccountFiles(const std::string& dir);
  ~AccountFiles();
  AccountFiles(const AccountFiles&) = delete;
  AccountFiles& operator=(const AccountFiles&) = delete;
  bool ok() const { return mounted_.size() == 2; }

private:
  void bind(const std::string& name, const std::string& copy, const std::string& added);
  std::vector<std::string> mounted_;
};

// A process of the account that keeps exchanging two names of a folder
// (renameat2 RENAME_EXCHANGE) until stop() or destruction, as a member racing a program
// that opens one of them would.
class NameSwapper {
public:
  NameSwapper(const Account& account, const std::string& folder, const std::string& first,
              const std::string& second);
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  // Ends it; true when it ran as the account and ended by itself.
  bool stop();

private:
  pid_t pid_ = -1;
  int stop_pipe_ = -1;
};

// `su root -c <text>` started by the account with CA=<text> in its environment and left
// waiting for a password on a pipe: a set-user-id program runs as root, so its
// /proc/<pid>/cmdline and environ belong to root, one link, no one else may write them,
// and hold bytes the account chose. Killed on destruction.
class WaitingSetUidProgram {
public:
  WaitingSetUidProgram(const Account& account, const std::string& text);
  ~WaitingSetUidProgram();
  WaitingSetUidProgram(const WaitingSetUidProgram&) = delete;
  WaitingSetUidProgram& operator=(const WaitingSetUidProgram&) = delete;
  // True once /proc/<pid>/cmdline belongs to root and holds the text (at most timeout_ms).
  bool ready(int timeout_ms = 20000) const;
  // "/proc/<pid>/<name>".
  std::string file(const std::string& name) const;

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string text_;
};

// The names in a folder (without "." and ".."), to see that nothing appeared there.
std::set<std::string> namesIn(const std::string& folder);

// Why the accounts cannot be played here ("" when they can): not root, or a folder on the
// way to the temporary folder that other users cannot enter.
std::string accountTestObstacle();

struct NamespaceRun {
  bool skipped = false;   // the machine allows no private mount namespace
  int exit_code = -1;
  std::string output;
};
// Runs this test program again under "unshare -m" with the gtest filter (disabled tests
// included).
NamespaceRun runInPrivateMountNamespace(const std::string& filter, int timeout_ms);

// Stages the configuration program in `tree` as the package leaves it for the group: the
// program and its helper installed, a systemctl that answers as a running system's and a
// pkexec that runs what it is given (under fakebin/), the tree opened to the accounts, the
// configuration and camera folders root's and the group's (2770), each of `groupFiles`
// (paths in the tree, written already) the group's, the data folder the service account's
// and the group's (3770). Returns the program's path; throws where a step fails.
std::string stageConfigurationProgram(const InstallTree& tree, const std::vector<std::string>& groupFiles);

}  // namespace kestrova_testing

// The body of the outer test: skips without root or a namespace, else expects the inner
// tests to pass, `count` of them.
#define KESTROVA_RUN_IN_ACCOUNT_NAMESPACE(filter, count, timeout_ms)                                 \
  do {                                                                                              \
    const std::string obstacle = kestrova_testing::accountTestObstacle();                           \
    if (!obstacle.empty()) GTEST_SKIP() << obstacle;                                                \
    const kestrova_testing::NamespaceRun run = kestrova_testing::runInPrivateMountNamespace(filter,  \
                                                                                   timeout_ms);     \
    if (run.skipped) GTEST_SKIP() << "this machine does not allow a private mount namespace: " << run.output; \
    EXPECT_EQ(run.exit_code, 0) << run.output;                                                      \
    EXPECT_NE(run.output.find("[  PASSED  ] " + std::to_string(count) + " test"), std::string::npos) \
        << run.output;                                                                              \
  } while (false)
