// The service account of an install is the owner of its data folder; a helper started
// from root runs as that account and cannot take root back, and a process that gives root
// up does so on every thread. Runs as the accounts of an install in a private mount
// namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"
#include "ovrasystem/helper_process.h"
#include "ovrasystem/service_account.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kSharedGroup;

class ServiceAccount : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    ASSERT_EQ(chmod(data.path().c_str(), 0755), 0);
  }
  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::TempDir data;
};

}  // namespace

TEST(ServiceAccountAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("ServiceAccount.DISABLED_*", 3, 120000);
}

TEST_F(ServiceAccount, DISABLED_IsTheDataFoldersOwnerAndNeverRoot) {
  ovrasystem::ServiceAccount account;
  std::string why;
  EXPECT_FALSE(ovrasystem::serviceAccountOf(data.path(), account, why));
  EXPECT_NE(why.find("belongs to root"), std::string::npos) << why;
  ASSERT_EQ(chown(data.path().c_str(), 64999, kSharedGroup), 0);
  EXPECT_FALSE(ovrasystem::serviceAccountOf(data.path(), account, why));
  EXPECT_NE(why.find("no entry in the user database"), std::string::npos) << why;
  ASSERT_EQ(chown(data.path().c_str(), kDaemon.uid, kSharedGroup), 0);
  ASSERT_TRUE(ovrasystem::serviceAccountOf(data.path(), account, why)) << why;
  EXPECT_EQ(account.name, "kestrova");
  EXPECT_EQ(account.uid, kDaemon.uid);
  EXPECT_EQ(account.gid, kDaemon.gid);
  EXPECT_EQ(account.groups, std::vector<gid_t>{kSharedGroup});
  EXPECT_EQ(account.home, "/nonexistent");
}

TEST_F(ServiceAccount, DISABLED_AHelperRunsAsTheAccountAndCannotTakeRootBack) {
  ASSERT_EQ(chown(data.path().c_str(), kDaemon.uid, kSharedGroup), 0);
  ovrasystem::ServiceAccount account;
  std::string why;
  ASSERT_TRUE(ovrasystem::serviceAccountOf(data.path(), account, why)) << why;
  // The probe is run by the account: a copy where it may read it.
  kestrova_testing::InstallTree tree;
  const std::string probe = tree.install_program(kestrova_testing::real_exe_dir() + "/ovrasystem_helper_probe");
  ASSERT_NO_THROW(tree.open_to_accounts());
  auto helper = ovrasystem::HelperProcess::start(probe, &account, why);
  ASSERT_TRUE(helper) << why;
  ovrasystem::Message reply;
  ASSERT_TRUE(helper->exchange({"ids"}, reply, 4096, 10000, why)) << why;
  const std::string ids = std::to_string(kDaemon.uid);
  EXPECT_EQ(reply, (ovrasystem::Message{ids + " " + ids + " " + ids, ids + " " + ids + " " + ids,
                                        std::to_string(kSharedGroup) + " ", "1"}));
  ASSERT_TRUE(helper->exchange({"root"}, reply, 4096, 10000, why)) << why;
  EXPECT_EQ(reply, (ovrasystem::Message{"", "", ""})) << "root taken back";
  EXPECT_TRUE(ovrasystem::processRunsAs(helper->pid(), account, why)) << why;
  ASSERT_TRUE(helper->exchange({"env"}, reply, 4096, 10000, why)) << why;
  EXPECT_EQ(reply, (ovrasystem::Message{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8"}));
}

TEST_F(ServiceAccount, DISABLED_AProcessGivesRootUpOnEveryThread) {
  ASSERT_EQ(chown(data.path().c_str(), kDaemon.uid, kSharedGroup), 0);
  ovrasystem::ServiceAccount account;
  std::string why;
  ASSERT_TRUE(ovrasystem::serviceAccountOf(data.path(), account, why)) << why;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    // Threads that exist before the change, as a daemon's do.
    // (a signal ends a sleep early: this one keeps waiting whatever interrupts it)
    std::thread idle([] {
      for (;;) pause();
    });
    idle.detach();
    const std::string failed = ovrasystem::becomeServiceAccount(account);
    const std::string answer = failed.empty() ? "y" : "n" + failed;
    if (write(pipeFds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) _exit(2);
    close(pipeFds[1]);
    sleep(30);
    _exit(0);
  }
  close(pipeFds[1]);
  char buffer[512];
  const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
  close(pipeFds[0]);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, got), "y");
  EXPECT_TRUE(ovrasystem::processRunsAs(child, account, why)) << why;
  // no_new_privs is each thread's own: the thread that was there before has it too.
  const std::string tasks = "/proc/" + std::to_string(child) + "/task";
  size_t threads = 0;
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + entry->d_name + "/status");
      const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (status.empty()) continue;
      ++threads;
      EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << "thread " << entry->d_name;
    }
    closedir(dir);
  }
  EXPECT_EQ(threads, 2u);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
