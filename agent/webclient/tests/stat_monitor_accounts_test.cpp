// The status file lies in the data folder, which every member of the group may write
// (root:kestrova 2770): when root's monitor makes it, a member who swaps the new name for a
// link to a root file at once does not get that file handed to the service account. Runs as
// the accounts of an install in a private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "agent/config/atomic_file.h"
#include "agent/config/daemon_config.h"
#include "agent/webclient/stat_monitor.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;
using kestrova_testing::runAs;

class PlantedStatusFile : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    for (const char* rel : {"", "var", "var/lib"}) ASSERT_EQ(chmod(tree.path(rel).c_str(), 0755), 0);
    ASSERT_EQ(chown(tree.data_dir().c_str(), 0, kSharedGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 02770), 0);
    secret = tree.write_file("secret/root.conf", "root-only\n", 0600);
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\ncompany_id = acme-1\n");
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\n");
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::InstallTree tree;
  std::string secret;
};

}  // namespace

TEST(StatMonitorAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedStatusFile.DISABLED_*", 1, 120000);
}

TEST_F(PlantedStatusFile, DISABLED_ANewStatusFileSwappedForALinkGivesNothingAway) {
  const DaemonConfig::Paths p = DaemonConfig::standardPaths();
  DaemonConfig config(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
  ASSERT_TRUE(config.loaded);
  const std::string status = config.status_file;
  // Right after the file is renamed into place, the member puts a link to the root file
  // under its name, as a member watching the folder could.
  std::mutex mutex;
  std::condition_variable written;
  int writes = 0;
  setAtomicRenameHookForTesting([&](const char* from, const char* to) {
    int rc = std::rename(from, to);
    if (rc == 0 && std::string(to) == status) {
      runAs(kDesktop, 007, [&] {
        const std::string aside = status + ".aside";
        return ::rename(status.c_str(), aside.c_str()) == 0 && ::symlink(secret.c_str(), status.c_str()) == 0 ? 0 : 1;
      });
      std::lock_guard<std::mutex> guard(mutex);
      ++writes;
      written.notify_all();
    }
    return rc;
  });
  ovra::OvraLog::instance().clearRecent();
  {
    ovra::StatMonitor monitor(&config);
    monitor.setTickSleepForTesting([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                                   [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    monitor.start();
    std::unique_lock<std::mutex> lock(mutex);
    written.wait_for(lock, std::chrono::seconds(20), [&] { return writes >= 1; });
    lock.unlock();
    monitor.stop();
  }
  setAtomicRenameHookForTesting(nullptr);
  ASSERT_GE(writes, 1);
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the root file was given to the service account";
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file written went to the service account as it was made.
  ASSERT_EQ(lstat((status + ".aside").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDaemon.uid);
}
