/*
 * Checks InstallTree and ScopedTestClock: that the tree's folders exist and ovrasupport's folder
 * lookups land in them only while it lives, that path() refuses names leaving the tree, that a
 * program copied into bin/ finds the tree and its own lib/ in a separate process, and that the
 * test clock holds, moves and is released.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "kestrova_testing/install_tree.h"
#include "ovrasupport/ovrasupport.h"

namespace fs = std::filesystem;
using kestrova_testing::InstallTree;
using ovrasupport::InstallFolder;

TEST(InstallTree, StagesFoldersRedirectsExeDirAndCleansUp) {
  // Taken before the tree exists, to check that its destructor restores the override.
  const std::string before = ovrasupport::getExeDir();
  std::string root;
  {
    InstallTree tree;
    // Copied out of the scope so that the tree's removal can be checked after destruction.
    root = tree.root();
    for (const std::string& dir : {tree.bin_dir(), tree.stream_dir(), tree.defaults_dir(),
                                   tree.runtime_dir(), tree.data_dir(), tree.log_dir()}) {
      EXPECT_TRUE(ovrasupport::DirectoryExists(dir.c_str())) << dir;
    }
    EXPECT_EQ(ovrasupport::getExeDir(), tree.bin_dir());
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Config), tree.config_dir());
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Share), tree.share_dir());
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Data), tree.data_dir());
    EXPECT_EQ(ovrasupport::install_folder(InstallFolder::Log), tree.log_dir());

    const std::string file = tree.write_file("etc/kestrova/stream.d/cam1.conf", "a=1\n", 0640);
    EXPECT_EQ(file, tree.stream_dir() + "/cam1.conf");
    EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/cam1.conf"), "a=1\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // 0640 holds exactly because write_file sets the mode with chmod after writing, past the
    // umask.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_THROW(tree.path("/etc/passwd"), std::invalid_argument);
    // The refusal comes from path(), before any parent folder is created.
    EXPECT_THROW(tree.write_file("../escape.txt", "x"), std::invalid_argument);
    // Refused after folding, since "var/../../escape" normalizes to "../escape".
    EXPECT_THROW(tree.path("var/../../escape"), std::invalid_argument);
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(ovrasupport::getExeDir(), before);
}

// A copied program runs "from" the staged bin/ without any override.
TEST(InstallTree, InstalledProgramSeesTheTree) {
  InstallTree tree;
  // The override does not reach child processes, so the probe's answers come only from where its
  // copy lies.
  const std::string program = tree.install_program("install_tree_probe");
  ASSERT_EQ(program, tree.bin_dir() + "/install_tree_probe");
  FILE* pipe = popen(program.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line1[4096] = {};
  char line2[4096] = {};
  ASSERT_NE(fgets(line1, sizeof line1, pipe), nullptr);
  ASSERT_NE(fgets(line2, sizeof line2, pipe), nullptr);
  // pclose gives the wait status, 0 only when the probe exited normally with 0.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(std::string(line1), tree.bin_dir() + "\n");
  EXPECT_EQ(std::string(line2), tree.config_dir() + "\n");
}

// The copy loads the tree's own libraries, never the build's: it runs as a user who may
// not enter the build's folder (a home folder of mode 0700).
TEST(InstallTree, InstalledProgramLoadsTheTreesLibraries) {
  InstallTree tree;
  const std::string program = tree.install_program("install_tree_probe");
  EXPECT_TRUE(fs::is_regular_file(tree.path("lib/libovrasupport.so")));
  std::string dynamic;
  {
    FILE* pipe = popen(("readelf -d '" + program + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) dynamic += buffer;
    pclose(pipe);
  }
  // The RUNPATH readelf prints must search the tree's lib beside bin, and no path of the build may
  // appear.
  EXPECT_NE(dynamic.find("[$ORIGIN/../lib/kestrova:$ORIGIN/../lib]"), std::string::npos) << dynamic;
  const std::string build = fs::path(kestrova_testing::real_exe_dir()).parent_path().string();
  EXPECT_EQ(dynamic.find(build), std::string::npos) << dynamic;

  // Only root can run the copy as uid 65534.
  if (geteuid() != 0) return;
  // As another user with the tree open to everyone (mkdtemp made it 0700).
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
  // 2>&1 brings a loader error into line, where the failure message shows it.
  FILE* pipe = popen(("setpriv --reuid=65534 --regid=65534 --clear-groups '" + program + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  EXPECT_EQ(pclose(pipe), 0) << line;
  EXPECT_EQ(std::string(line), tree.bin_dir() + "\n");
}

TEST(ScopedTestClock, HoldsAndAdvancesThenReleases) {
  {
    kestrova_testing::ScopedTestClock clock(1700000000000LL);
    EXPECT_EQ(ovrasupport::getEpochTimeMs(), 1700000000000LL);
    clock.advance(2500);
    EXPECT_EQ(clock.now(), 1700000002500LL);
    clock.set(5);
    EXPECT_EQ(ovrasupport::getEpochTimeMs(), 5);
  }
  EXPECT_FALSE(ovrasupport::test_clock_active());
  // Once released, getEpochTimeMs reads the real clock, which lies past the held value.
  EXPECT_GT(ovrasupport::getEpochTimeMs(), 1700000000000LL);
}
