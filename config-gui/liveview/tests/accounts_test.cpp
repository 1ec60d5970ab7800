// The live-view folder as an install shares it: the daemon's service account
// "kestrova", a desktop user in the group "kestrova" and a user outside it, each a real
// uid. The test runs itself again in a private mount namespace whose /etc/passwd and
// /etc/group name those accounts, so nothing on the machine changes. Needs root;
// skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview/records.h"

namespace fs = std::filesystem;

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kOutsider;
using kestrova_testing::runAs;
constexpr gid_t kGroup = kestrova_testing::kSharedGroup;

const char* const kSegments[] = {"kestrova-ovraconfig-video", "kestrova-ovraconfig-plate", "kestrova-ovraconfig-token"};
const char* const kMutexes[] = {"kestrova-ovraconfig-mutexvideo", "kestrova-ovraconfig-mutexplate",
                                "kestrova-ovraconfig-mutextoken"};

struct Attributes {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  off_t size = 0;
};

Attributes attributesOf(const std::string& path) {
  struct stat st {};
  Attributes a;
  if (lstat(path.c_str(), &st) != 0) return a;
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.mode = st.st_mode & 07777;
  a.size = st.st_size;
  return a;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An install-like tree inside the namespace: the data folder belongs to the service
// account and its group (0770), the folders above it can be entered by everyone.
class SharedTree : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    for (const std::string& rel : {std::string(), std::string("/var"), std::string("/var/lib")}) {
      ASSERT_EQ(chmod((tree.root() + rel).c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(tree.data_dir().c_str(), kDaemon.uid, kGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 0770), 0);
  }

  std::string folder() const { return tree.data_dir() + "/interprocess"; }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
};

// The configuration program's side: makes the segments and says which camera it watches.
int desktopCreates() {
  TokenStream token(true);
  VideoStream video(true);
  PlateStream plates(true);
  if (!token.opened() || !video.opened() || !plates.opened()) return 1;
  token.write(TokenInfo(true, "cam_1"));
  return 0;
}

// The daemon's side: reads the token, publishes a frame and a plate list.
int daemonPublishes() {
  TokenStream token(false);
  VideoStream video(false);
  PlateStream plates(false);
  if (!token.opened() || !video.opened() || !plates.opened()) return 1;
  if (token.read().cameraId != "cam_1") return 2;
  VideoInfo v;
  v.valid = true;
  v.cameraId = "cam_1";
  v.jpeg = "frame";
  video.write(v);
  PlateList list(180);
  PlateInfo p;
  p.valid = true;
  p.cameraId = "cam_1";
  p.plateText = "AB12CD";
  list.add(p);
  plates.write(list);
  return 0;
}

int desktopReads() {
  VideoStream video(true);
  PlateStream plates(true);
  const VideoInfo v = video.read();
  if (!v.valid || v.jpeg != "frame") return 1;
  const PlateList list = plates.read();
  if (list.plates.size() != 1 || list.plates.first().plateText != "AB12CD") return 2;
  return 0;
}

// The daemon's side before any segment exists: it only finds (and makes) the folder.
int daemonStartsFirst() {
  VideoStream video(false);
  return video.opened() ? 1 : 0;
}

int outsiderIsKeptOut(const std::string& folder) {
  for (const char* name : kSegments) {
    const std::string path = folder + "/" + name;
    for (int mode : {O_RDONLY, O_WRONLY}) {
      const int fd = ::open(path.c_str(), mode);
      if (fd >= 0 || errno != EACCES) return 1;
    }
  }
  TokenStream opening(false);
  TokenStream creating(true);
  return opening.opened() || creating.opened() ? 2 : 0;
}

// Root's program with both sides open (the configuration program's and a daemon's) while
// `damage` has a group member shrink or replace one of the files: every access then
// finds no record or is skipped, never ends in a bus error (exit 135), and a daemon
// started afterwards reaches the same program again.
int rootOutlivesDamage(const std::function<bool()>& damage) {
  TokenStream guiToken(true);
  VideoStream guiVideo(true);
  PlateStream guiPlates(true);
  TokenStream token(false);
  VideoStream video(false);
  PlateStream plates(false);
  if (!guiToken.opened() || !guiVideo.opened() || !guiPlates.opened() || !token.opened() || !video.opened() ||
      !plates.opened()) {
    return 1;
  }
  guiToken.write(TokenInfo(true, "cam_1"));
  VideoInfo before;
  before.valid = true;
  before.cameraId = "cam_1";
  before.jpeg = "before";
  video.write(before);
  if (token.read().cameraId != "cam_1" || guiVideo.read().jpeg != "before") return 2;
  if (!damage()) return 3;
  if (guiVideo.read().valid) return 4;
  guiPlates.read();
  guiToken.read();
  token.read();
  video.write(before);
  video.read();
  plates.write(PlateList(180));
  plates.read();
  guiToken.write(TokenInfo(true, "cam_1"));
  if (runAs(kDaemon, 022, daemonPublishes) != 0) return 5;
  const VideoInfo shown = guiVideo.read();
  if (!shown.valid || shown.jpeg != "frame") return 6;
  const PlateList list = guiPlates.read();
  if (list.plates.size() != 1 || list.plates.first().plateText != "AB12CD") return 7;
  return 0;
}

int shrink(const std::string& path) { return ::truncate(path.c_str(), 0) == 0 ? 0 : 1; }

// A new empty file of the group member's renamed over the old one.
int replace(const std::string& path) {
  const std::string fresh = path + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
  if (fd < 0) return 1;
  const bool ok = fchmod(fd, 0660) == 0;
  ::close(fd);
  return ok && ::rename(fresh.c_str(), path.c_str()) == 0 ? 0 : 2;
}

// A second link kept to the file, then a new file renamed over its name: the old file
// keeps a link, so only its name tells that it was replaced.
int keepAndReplace(const std::string& path) {
  if (::link(path.c_str(), (path + ".kept").c_str()) != 0) return 3;
  return replace(path);
}

}  // namespace

TEST(LiveViewAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("SharedTree.DISABLED_*", 3, 100000);
}

// Runs only inside the namespace made above.
TEST_F(SharedTree, DISABLED_BothAccountsShareTheLiveViewInEitherOrder) {
  struct Case {
    bool daemonFirst;
    mode_t umask;
  };
  for (const Case& c : {Case{false, 022}, Case{false, 077}, Case{true, 022}, Case{true, 077}}) {
    SCOPED_TRACE(std::string(c.daemonFirst ? "daemon first" : "desktop user first") + ", umask 0" +
                 std::to_string(c.umask / 8) + std::to_string(c.umask % 8));
    fs::remove_all(folder());
    if (c.daemonFirst) {
      ASSERT_EQ(runAs(kDaemon, c.umask, daemonStartsFirst), 0);
      EXPECT_EQ(attributesOf(folder()).uid, kDaemon.uid);
    }
    ASSERT_EQ(runAs(kDesktop, c.umask, desktopCreates), 0) << "the desktop user makes the segments";
    ASSERT_EQ(runAs(kDaemon, c.umask, daemonPublishes), 0) << "the daemon opens them";
    EXPECT_EQ(runAs(kDesktop, c.umask, desktopReads), 0) << "the desktop user reads what the daemon wrote";

    const Attributes dir = attributesOf(folder());
    EXPECT_EQ(dir.mode, 02770u);
    EXPECT_EQ(dir.gid, kGroup);
    for (const char* const* names : {kSegments, kMutexes}) {
      for (int i = 0; i < 3; ++i) {
        const Attributes f = attributesOf(folder() + "/" + names[i]);
        EXPECT_EQ(f.mode, 0660u) << names[i];
        EXPECT_EQ(f.gid, kGroup) << names[i];
      }
    }
    const std::string dirPath = folder();
    EXPECT_EQ(runAs(kOutsider, c.umask, [&] { return outsiderIsKeptOut(dirPath); }), 0)
        << "a user outside the group can neither read nor write a segment";
  }
}

TEST_F(SharedTree, DISABLED_RootRefusesWhatTheServiceAccountPlanted) {
  // A file only root may read or write, which a followed link would expose.
  const std::string secret = tree.write_file("secret", "secret-data", 0600);
  const Attributes secretBefore = attributesOf(secret);
  const std::string elsewhere = tree.path("elsewhere");
  ASSERT_TRUE(fs::create_directory(elsewhere));
  const std::string token = folder() + "/kestrova-ovraconfig-token";
  const std::string tokenMutex = folder() + "/kestrova-ovraconfig-mutextoken";

  struct Case {
    const char* what;
    std::function<bool()> plant;   // run as root, after the service account made the folder
    const char* says;
  };
  auto asDaemon = [](std::function<int()> f) { return runAs(kDaemon, 022, f) == 0; };
  const Case cases[] = {
      {"segment linked to a root file", [&] { return asDaemon([&] { return symlink(secret.c_str(), token.c_str()); }); },
       "is a symbolic link"},
      {"mutex linked to a root file",
       [&] { return asDaemon([&] { return symlink(secret.c_str(), tokenMutex.c_str()); }); }, "is a symbolic link"},
      {"segment hard-linked to a root file", [&] { return link(secret.c_str(), token.c_str()) == 0; },
       "has more than one link"},
      {"segment is a named pipe", [&] { return asDaemon([&] { return mkfifo(token.c_str(), 0660); }); },
       "is not a regular file"},
      {"segment of a user outside the group",
       [&] {
         std::ofstream(token) << "x";
         return chown(token.c_str(), kOutsider.uid, kGroup) == 0;
       },
       "an account outside the live view"},
      {"folder replaced by a link",
       [&] {
         return asDaemon([&] { return rmdir(folder().c_str()) || symlink(elsewhere.c_str(), folder().c_str()); });
       },
       "is not a folder"},
      {"folder writable by every user",
       [&] { return asDaemon([&] { return chmod(folder().c_str(), 0777); }); }, "is writable by every user"},
      {"folder of a user outside the group", [&] { return chown(folder().c_str(), kOutsider.uid, kOutsider.gid) == 0; },
       "an account outside the live view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    ASSERT_EQ(runAs(kDaemon, 022, daemonStartsFirst), 0);
    ASSERT_TRUE(c.plant());
    testing::internal::CaptureStderr();
    {
      TokenStream gui(true);
      EXPECT_FALSE(gui.opened());
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Live view refused: " + folder()), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    const Attributes now = attributesOf(secret);
    EXPECT_EQ(now.mode, secretBefore.mode);
    EXPECT_EQ(now.uid, 0u);
    EXPECT_EQ(now.gid, 0u);
    EXPECT_EQ(contentOf(secret), "secret-data");
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing made through a link";
  }

  // With the plants gone the same program shares the folder again.
  fs::remove_all(folder());
  ASSERT_EQ(runAs(kDaemon, 022, daemonStartsFirst), 0);
  TokenStream gui(true);
  EXPECT_TRUE(gui.opened());
  EXPECT_EQ(attributesOf(token).gid, kGroup);
}

TEST_F(SharedTree, DISABLED_GroupMemberCannotKillRootWithAShrunkOrReplacedFile) {
  struct Case {
    const char* file;
    int (*damage)(const std::string& path);
    const char* what;
  };
  const Case cases[] = {
      {"kestrova-ovraconfig-video", shrink, "video segment shrunk to nothing"},
      {"kestrova-ovraconfig-plate", shrink, "plate segment shrunk to nothing"},
      {"kestrova-ovraconfig-token", shrink, "token segment shrunk to nothing"},
      {"kestrova-ovraconfig-mutexvideo", shrink, "video mutex shrunk to nothing"},
      {"kestrova-ovraconfig-mutexplate", shrink, "plate mutex shrunk to nothing"},
      {"kestrova-ovraconfig-mutextoken", shrink, "token mutex shrunk to nothing"},
      {"kestrova-ovraconfig-video", replace, "video segment replaced"},
      {"kestrova-ovraconfig-mutextoken", replace, "token mutex replaced"},
      {"kestrova-ovraconfig-video", keepAndReplace, "video segment kept by a hard link and replaced"},
      {"kestrova-ovraconfig-plate", keepAndReplace, "plate segment kept by a hard link and replaced"},
      {"kestrova-ovraconfig-token", keepAndReplace, "token segment kept by a hard link and replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    ASSERT_EQ(runAs(kDaemon, 022, daemonStartsFirst), 0);
    const std::string path = folder() + "/" + c.file;
    std::fflush(nullptr);
    const pid_t root = fork();
    if (root == 0) {
      _exit(rootOutlivesDamage([&] { return runAs(kDesktop, 002, [&] { return c.damage(path); }) == 0; }));
    }
    EXPECT_EQ(kestrova_testing::wait_bounded(root, 60000), 0) << "128 + 7 is a bus error";
  }
}
