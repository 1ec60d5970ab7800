// The link's single-instance lock lies in the data folder of an install, which every member
// of the group may write (kestrova:kestrova 3770, sticky): a member who plants a folder with
// something in it under the lock's name must not make root's link (the real program from a
// staged install tree) run without its lock, so that a second link would start beside it.
// Runs as the accounts of an install in a private mount namespace; needs root, skipped
// otherwise.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;

class PlantedInstanceLock : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    program = tree.install_program("ovralink");
    ASSERT_NO_THROW(tree.open_to_accounts());
    ASSERT_EQ(chown(tree.data_dir().c_str(), kDaemon.uid, kSharedGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 03770), 0);
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nweb_server_enabled = 0\r\nwebsockets_enabled = 0\r\n");
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  std::string program;
};

}  // namespace

TEST(InstanceLockAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedInstanceLock.DISABLED_*", 1, 120000);
}

TEST_F(PlantedInstanceLock, DISABLED_RootsLinkRunsOnlyWithItsLock) {
  const std::string lock = tree.data_dir() + "/ovralink.lock";
  ASSERT_EQ(kestrova_testing::runAs(kDesktop, 007,
                                    [&] {
                                      return mkdir(lock.c_str(), 0770) != 0 ||
                                             mkdir((lock + "/inside").c_str(), 0770) != 0;
                                    }),
            0);
  kestrova_testing::BackgroundProgram first({program, "-f", "--config", tree.config_dir()}, tree.path("first.out"));
  ASSERT_TRUE(first.start());
  // The first link is past its lock step once it says it runs without the WebSocket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (first.running() && tree.read_file("first.out").find("Skipping initialization") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 50);
  }
  ASSERT_TRUE(first.running()) << tree.read_file("first.out");
  struct stat st {};
  ASSERT_EQ(lstat(lock.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode)) << "no lock file in place of the planted folder: " << tree.read_file("first.out");
  EXPECT_EQ(st.st_uid, kDaemon.uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const kestrova_testing::ProgramRun second =
      kestrova_testing::run_program_with_input({program, "-f", "--config", tree.config_dir()}, "", 60000);
  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_NE((second.out + second.err).find("Another instance of ovralink is already running"), std::string::npos)
      << second.out << second.err;
  EXPECT_TRUE(first.running());
  first.stop();
  // The member's folder is kept, moved aside.
  bool kept = false;
  for (const std::string& name : kestrova_testing::namesIn(tree.data_dir())) {
    kept = kept || name.rfind("ovralink.lock.planted-", 0) == 0;
  }
  EXPECT_TRUE(kept);
}
