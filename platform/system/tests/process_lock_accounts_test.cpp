// The link's single-instance lock lies in its data folder, which every member of the group
// may write (kestrova:kestrova 2770): a member can neither make root's lock create or open
// a file elsewhere, nor take the lock first (so that the link would not start), nor open the
// lock root holds. Runs as the accounts of an install in a private mount namespace; needs
// root, skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/temp_dir.h"
#include "ovrasystem/process_lock.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;
using kestrova_testing::namesIn;
using kestrova_testing::asMember;
using kestrova_testing::runAs;

class PlantedLock : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    data = dir.mkdir("data");
    ASSERT_EQ(chown(data.c_str(), kDaemon.uid, kSharedGroup), 0);
    ASSERT_EQ(chmod(data.c_str(), 02770), 0);
    victim = dir.mkdir("victim");
    lock = data + "/ovralink.lock";
  }
  // The lock file as the lock leaves it: the folder owner's, for its owner alone.
  void expectOwnLockFile() {
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_uid, kDaemon.uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::TempDir dir;
  std::string data, victim, lock;
};

}  // namespace

TEST(ProcessLockAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedLock.DISABLED_*", 2, 120000);
}

TEST_F(PlantedLock, DISABLED_RootsLockReplacesWhatAMemberPlanted) {
  const std::string secret = dir.write("secret", "root-only\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::function<bool()> plant;
  } plants[] = {
      {"dangling link", [&] { return asMember([&] { return symlink((victim + "/made").c_str(), lock.c_str()); }); }},
      {"link to a root file", [&] { return asMember([&] { return symlink(secret.c_str(), lock.c_str()); }); }},
      {"named pipe", [&] { return asMember([&] { return mkfifo(lock.c_str(), 0660); }); }},
      {"hard link to a root file", [&] { return link(secret.c_str(), lock.c_str()) == 0; }},
      {"the member's own file",
       [&] { return asMember([&] { return ::close(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)); }); }},
      {"a folder", [&] { return asMember([&] { return mkdir(lock.c_str(), 0770); }); }},
      {"a folder with something in it",
       [&] { return asMember([&] { return mkdir(lock.c_str(), 0770) || mkdir((lock + "/in").c_str(), 0770); }); }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(p.plant());
    const auto started = std::chrono::steady_clock::now();
    {
      ovrasystem::ProcessLock held(lock);
      EXPECT_TRUE(held.held());
      EXPECT_EQ(held.openError(), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    expectOwnLockFile();
    EXPECT_TRUE(namesIn(victim).empty()) << "a file was made through the link";
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(unlink(lock.c_str()), 0);
  }
}

TEST_F(PlantedLock, DISABLED_AMemberCannotTakeTheLinksLock) {
  // A member who locks a file of its own under the name first does not keep root's link
  // from starting.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  std::thread member([&] {
    runAs(kDesktop, 007, [&] {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) != 1) return 2;
      char byte;
      while (::read(release[0], &byte, 1) > 0) {
      }
      return ok == 'y' ? 0 : 1;
    });
  });
  char ok = 'n';
  const bool told = ::read(ready[0], &ok, 1) == 1;
  bool rootHeld = false, memberOpened = true, serviceSawItHeld = false;
  if (told && ok == 'y') {
    ovrasystem::ProcessLock root(lock);
    rootHeld = root.held();
    expectOwnLockFile();
    // While root holds it, the member cannot open the lock at all, and the service
    // account's run finds it held.
    memberOpened = runAs(kDesktop, 007, [&] { return ::open(lock.c_str(), O_RDONLY | O_NONBLOCK) < 0 ? 1 : 0; }) == 0;
    serviceSawItHeld = runAs(kDaemon, 007, [&] {
                         ovrasystem::ProcessLock service(lock);
                         return !service.held() && service.openError() == 0 ? 0 : 1;
                       }) == 0;
  }
  ::close(release[1]);   // the member lets go
  member.join();
  for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);
  ASSERT_TRUE(told && ok == 'y') << "the member could not lock its own file";
  EXPECT_TRUE(rootHeld) << "the member's lock kept root's link from starting";
  EXPECT_FALSE(memberOpened) << "the member may open the lock root holds";
  EXPECT_TRUE(serviceSawItHeld);

  // Released: the service account takes the lock root made, and after it root again.
  EXPECT_EQ(runAs(kDaemon, 007, [&] { return ovrasystem::ProcessLock(lock).held() ? 0 : 1; }), 0);
  EXPECT_TRUE(ovrasystem::ProcessLock(lock).held());
  expectOwnLockFile();
}
