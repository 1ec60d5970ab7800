// Opening files in folders others may write: only a regular file with one link, never
// through a symbolic link or a folder link a group member could have made, never waiting
// on a named pipe; content and status from the one descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include <algorithm>

#include "kestrova_testing/temp_dir.h"
#include "ovrasupport/shared_file.h"

namespace {

using ovrasupport::kNotRegularFile;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SharedFile, OnlyARegularFileWithOneLinkIsRead) {
  kestrova_testing::TempDir dir;
  const std::string real = dir.write("real.conf", "x = 1\n");
  const std::string other = dir.write("other.conf", "secret\n");
  const struct {
    const char* what;
    std::function<int(const std::string&)> make;
    int error;
  } cases[] = {
      {"regular file", [&](const std::string& at) { return rename(real.c_str(), at.c_str()); }, 0},
      {"missing", [](const std::string&) { return 0; }, ENOENT},
      {"link to a file", [&](const std::string& at) { return symlink(other.c_str(), at.c_str()); }, ELOOP},
      {"dangling link", [&](const std::string& at) { return symlink(dir.file("none").c_str(), at.c_str()); }, ELOOP},
      {"named pipe", [](const std::string& at) { return mkfifo(at.c_str(), 0600); }, kNotRegularFile},
      {"folder", [](const std::string& at) { return mkdir(at.c_str(), 0700); }, kNotRegularFile},
      {"hard link", [&](const std::string& at) { return link(other.c_str(), at.c_str()); }, EMLINK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = dir.file("target.conf");
    ASSERT_EQ(c.make(at), 0);
    const auto started = std::chrono::steady_clock::now();
    std::string text = "stale";
    struct stat st {};
    EXPECT_EQ(ovrasupport::readSharedFile(at, text, 1024, &st), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(text, c.error == 0 ? "x = 1\n" : "");
    if (c.error == 0) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 6);
    }
    rmdir(at.c_str());
    unlink(at.c_str());
  }
  EXPECT_EQ(ovrasupport::sharedFileError(ELOOP), "is a symbolic link");
  EXPECT_EQ(ovrasupport::sharedFileError(kNotRegularFile), "is not a regular file");
  EXPECT_EQ(ovrasupport::sharedFileError(EMLINK), "has more than one link");

  // Larger than asked for: refused whole.
  const std::string big = dir.write("big.conf", std::string(2000, 'x'));
  std::string text;
  EXPECT_EQ(ovrasupport::readSharedFile(big, text, 1024), EFBIG);
  EXPECT_EQ(text, "");
}

TEST(SharedFile, AFolderLinkIsFollowedOnlyWhereOnlyItsOwnerMayWrite) {
  kestrova_testing::TempDir dir;
  const std::string target = dir.mkdir("target");
  dir.write("target/a.conf", "a = 1\n");
  for (const mode_t parentMode : {0755, 0775, 0757, 02770}) {
    SCOPED_TRACE(parentMode);
    const std::string parent = dir.mkdir("parent");
    ASSERT_EQ(chmod(parent.c_str(), parentMode), 0);
    ASSERT_EQ(symlink(target.c_str(), (parent + "/stream.d").c_str()), 0);
    const bool followed = parentMode == 0755;
    std::string text;
    EXPECT_EQ(ovrasupport::readSharedFile(parent + "/stream.d/a.conf", text, 1024), followed ? 0 : ELOOP);
    const int fd = ovrasupport::openSharedFolder(parent + "/stream.d/");
    EXPECT_EQ(fd >= 0, followed);
    if (fd >= 0) close(fd);
    unlink((parent + "/stream.d").c_str());
    rmdir(parent.c_str());
  }
  // A real folder is opened whatever its parent allows.
  const int fd = ovrasupport::openSharedFolder(target);
  EXPECT_GE(fd, 0);
  close(fd);
}

// A file whose content decides whom a program trusts is read only when no one but its
// owner (root or the running user) may write it.
TEST(SharedFile, AnAdministratorsFileIsWritableByItsOwnerAlone) {
  kestrova_testing::TempDir dir;
  const struct {
    mode_t mode;
    int error;
  } cases[] = {{0644, 0}, {0600, 0}, {0444, 0}, {0664, ovrasupport::kWritableByOthers},
               {0646, ovrasupport::kWritableByOthers}, {0620, ovrasupport::kWritableByOthers}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir.write("ca.pem", "PEM\n");
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string text = "stale";
    EXPECT_EQ(ovrasupport::readAdministratorFile(path, text, 1024), c.error);
    EXPECT_EQ(text, c.error == 0 ? "PEM\n" : "");
    unlink(path.c_str());
  }
  // As a shared file besides: no link, no pipe.
  ASSERT_EQ(mkfifo(dir.file("pipe.pem").c_str(), 0600), 0);
  std::string text;
  EXPECT_EQ(ovrasupport::readAdministratorFile(dir.file("pipe.pem"), text, 1024), kNotRegularFile);
  ASSERT_EQ(symlink(dir.write("real.pem", "PEM\n").c_str(), dir.file("link.pem").c_str()), 0);
  EXPECT_EQ(ovrasupport::readAdministratorFile(dir.file("link.pem"), text, 1024), ELOOP);
  EXPECT_EQ(ovrasupport::sharedFileError(ovrasupport::kWritableByOthers), "may be written by another account");
}

// Removing and listing work on the folder as openSharedFolder opens it: through a link a
// member put in place of the folder nothing is removed or listed.
TEST(SharedFile, RemovalAndListingStayInTheFolderOpened) {
  kestrova_testing::TempDir dir;
  const std::string target = dir.mkdir("target");
  dir.write("target/a.conf", "a\n");
  const std::string parent = dir.mkdir("parent");
  ASSERT_EQ(chmod(parent.c_str(), 02770), 0);
  ASSERT_EQ(symlink(target.c_str(), (parent + "/stream.d").c_str()), 0);
  EXPECT_EQ(ovrasupport::removeSharedFile(parent + "/stream.d/a.conf"), ELOOP);
  EXPECT_EQ(contentOf(dir.file("target/a.conf")), "a\n");
  EXPECT_EQ(ovrasupport::openSharedFolder(parent + "/stream.d"), -1);

  // In a real folder the entry itself goes, a link without what it names.
  const std::string real = dir.mkdir("parent/real");
  dir.write("parent/real/b.conf", "b\n");
  ASSERT_EQ(symlink((target + "/a.conf").c_str(), (real + "/link.conf").c_str()), 0);
  const int fd = ovrasupport::openSharedFolder(real);
  ASSERT_GE(fd, 0);
  std::vector<std::string> names = ovrasupport::listSharedFolder(fd);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.conf", "link.conf"}));
  EXPECT_EQ(ovrasupport::listSharedFolder(fd), ovrasupport::listSharedFolder(fd)) << "read from the start each time";
  // A bound on the names read, and whether more were left.
  for (const size_t most : {size_t(0), size_t(1), size_t(2), size_t(3)}) {
    bool more = true;
    EXPECT_EQ(ovrasupport::listSharedFolder(fd, most, &more).size(), std::min<size_t>(most, 2)) << most;
    EXPECT_EQ(more, most < 2) << most;
  }
  close(fd);
  EXPECT_EQ(ovrasupport::removeSharedFile(real + "/link.conf"), 0);
  EXPECT_EQ(contentOf(dir.file("target/a.conf")), "a\n");
  EXPECT_EQ(ovrasupport::removeSharedFile(real + "/b.conf"), 0);
  EXPECT_EQ(ovrasupport::removeSharedFile(real + "/b.conf"), ENOENT);
}

}  // namespace
