// The process lock: one holder at a time, released with its holder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "kestrova_testing/install_tree.h"
#include "ovrasystem/process_lock.h"

namespace {

TEST(ProcessLock, OneHolderAtATime) {
  kestrova_testing::InstallTree tree;
  const std::string path = tree.data_dir() + "/x.lock";
  {
    ovrasystem::ProcessLock first(path);
    EXPECT_TRUE(first.held());
    ovrasystem::ProcessLock second(path);   // another descriptor, even in this process
    EXPECT_FALSE(second.held());
    EXPECT_EQ(second.openError(), 0);

    // A forked child holds a descriptor of its own and is refused too.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ovrasystem::ProcessLock child(path);
      ::_exit(child.held() ? 1 : 0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ovrasystem::ProcessLock after(path);   // released with its holder
  EXPECT_TRUE(after.held());

  ovrasystem::ProcessLock nowhere(tree.root() + "/missing/x.lock");
  EXPECT_FALSE(nowhere.held());
  EXPECT_NE(nowhere.openError(), 0);
}

TEST(ProcessLock, HeldForTheProcess) {
  kestrova_testing::InstallTree tree;
  const std::string path = tree.data_dir() + "/y.lock";
  EXPECT_EQ(ovrasystem::holdProcessLock(tree.root() + "/missing/y.lock"),
            ovrasystem::LockState::Unavailable);
  {
    ovrasystem::ProcessLock other(path);
    EXPECT_EQ(ovrasystem::holdProcessLock(path), ovrasystem::LockState::HeldByOther);
  }
  // The refused call kept nothing, so a later one takes the lock and then keeps it.
  EXPECT_EQ(ovrasystem::holdProcessLock(path), ovrasystem::LockState::Held);
  EXPECT_EQ(ovrasystem::holdProcessLock(path), ovrasystem::LockState::Held);
  EXPECT_FALSE(ovrasystem::ProcessLock(path).held());
}

}  // namespace
