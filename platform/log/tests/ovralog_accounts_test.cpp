// The log folder of an install is the service account's, and the group's members may
// make names in it (kestrova:kestrova 3770): a log file root's program opens there is never
// one a member put under its name, so no line of root's log is written through a member's
// link, hard link or pipe, and no file is made elsewhere; the member's plant is replaced.
// In a folder of the group's that is not the log's own, the same plants are left as they
// are and the log refused. Runs as the accounts of an install in a private mount
// namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/temp_dir.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;
using kestrova_testing::namesIn;
using kestrova_testing::asMember;
using kestrova_testing::runAs;

const char kSecret[] = "root-only\n";

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PlantedLog : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    logs = dir.mkdir("log");
    ASSERT_EQ(chown(logs.c_str(), kDaemon.uid, kSharedGroup), 0);
    ASSERT_EQ(chmod(logs.c_str(), 03770), 0);
    shared = dir.mkdir("shared");
    ASSERT_EQ(chown(shared.c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
    victim = dir.mkdir("victim");
    secret = dir.write("secret", kSecret);
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  }
  void TearDown() override { ovra::OvraLog::instance().setParameters("ovra", false, "", 0, 0); }

  struct Plant {
    const char* what;
    std::function<bool(const std::string&)> plant;
  };
  // What a member (or, for the hard link, which the system's protection keeps from a
  // member, root itself) puts under a name.
  std::vector<Plant> plants() const {
    return {
        {"dangling link",
         [this](const std::string& at) {
           return asMember([&] { return symlink((victim + "/made").c_str(), at.c_str()); });
         }},
        {"link to a root file",
         [this](const std::string& at) { return asMember([&] { return symlink(secret.c_str(), at.c_str()); }); }},
        {"named pipe", [](const std::string& at) { return asMember([&] { return mkfifo(at.c_str(), 0660); }); }},
        {"hard link to a root file", [this](const std::string& at) { return link(secret.c_str(), at.c_str()) == 0; }},
    };
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::TempDir dir;
  std::string logs, shared, victim, secret;
};

}  // namespace

TEST(OvraLogAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedLog.DISABLED_*", 2, 90000);
}

TEST_F(PlantedLog, DISABLED_RootsLogIsNeverWrittenThroughAMembersPlant) {
  const std::string log = logs + "/ovralink.log";
  for (const Plant& p : plants()) {
    SCOPED_TRACE(p.what);
    // Under the log's name, and under the name its first rotation moves it to.
    ASSERT_TRUE(p.plant(log));
    ASSERT_TRUE(p.plant(logs + "/ovralink.1.log"));
    const auto started = std::chrono::steady_clock::now();
    ovra::OvraLog::instance().setParameters("ovralink", true, log, 4096, 2, logs);
    for (int i = 0; i < 100; ++i) ovra::OvraLogEntry().info() << "line " << i << " " << std::string(80, 'x');
    ovra::OvraLog::instance().setParameters("ovra", false, "", 0, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "it waited on the plant";
    EXPECT_EQ(contentOf(secret), kSecret);
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(namesIn(victim).empty()) << "a file was made through the link";
    // The log itself is a file of its own, holding the last lines.
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(contentOf(log).find("line 99 "), std::string::npos);
    for (const std::string& name : namesIn(logs)) ASSERT_EQ(unlink((logs + "/" + name).c_str()), 0) << name;
  }
}

TEST_F(PlantedLog, DISABLED_AMembersPlantOutsideTheLogsOwnFolderIsLeftAndTheLogRefused) {
  const std::string log = shared + "/ovralink.log";
  std::vector<Plant> all = plants();
  all.push_back({"folder", [](const std::string& at) { return asMember([&] { return mkdir(at.c_str(), 0770); }); }});
  for (const Plant& p : all) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(p.plant(log));
    struct stat before {};
    ASSERT_EQ(lstat(log.c_str(), &before), 0);
    ovra::OvraLog::instance().setParameters("ovralink", true, log, 4096, 2, logs);
    ovra::OvraLogEntry().info() << "a line";
    ovra::OvraLog::instance().setParameters("ovra", false, "", 0, 0);
    struct stat after {};
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(contentOf(secret), kSecret);
    EXPECT_EQ(namesIn(shared), std::set<std::string>{"ovralink.log"});
    EXPECT_NE(ovra::OvraLog::instance().recent(2).front().second.find("Unable to open log file " + log), std::string::npos);
    const std::string name = shared + "/ovralink.log";
    ASSERT_EQ(S_ISDIR(after.st_mode) ? rmdir(name.c_str()) : unlink(name.c_str()), 0);
  }
}
