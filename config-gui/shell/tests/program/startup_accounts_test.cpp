// ovradconfig started over what a member of the group made of the shared configuration
// folder: 80,000 camera files in stream.d, a link in place of stream.d, and a link into a
// mount that never answers. Root's program and a member's show their window at once and
// keep answering it (the window's largest gap, asked from outside as a window manager asks
// whether a program still answers), and say what is wrong and what to do, not to join a
// group; screenshots at scales 1, 1.5 and 2. Runs as the accounts of an install in a
// private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"
#include "kestrova_testing/window_ping.h"

namespace {

using kestrova_testing::find_windows;
using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;
using kestrova_testing::poll_until;
using Clock = std::chrono::steady_clock;

constexpr int kWindowMs = 30000;
// The window shows within this of the program's start whatever the folder holds; and it
// answers within this while the start-up check and the first load run: a read of the
// group's folder on its thread would hold it for seconds (19 s for 80,000 files), or for
// good on a mount that never answers. Both leave a loaded machine its pauses.
constexpr int kShownWithinMs = 15000;
constexpr int kLargestGapMs = 5000;   // a loaded machine paused the thread up to 1.4 s

// A FUSE mount whose daemon never answers, not even the kernel's first question: every
// look into it waits, as on a network file system that went away, until the mount ends.
class SilentMount {
public:
  explicit SilentMount(const std::string& at) : at_(at) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    const std::string options =
        "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("silent", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SilentMount() {
    // Every look still waiting fails once the connection ends.
    if (fd_ >= 0) ::close(fd_);
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

private:
  std::string at_;
  int fd_ = -1;
  bool mounted_ = false;
  std::string why_;
};

struct Started {
  std::string output;
  int shownAfterMs = -1;   // from the start to the main window
  int largestGapMs = -1;   // of the main window's thread while the check and the load ran
  std::string warning;     // the start-up warning's window, when it came
};

class GroupsFolder : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 0\r\n", 0660);
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n", 0660);
    tree.write_file("etc/kestrova/stream.d/gate.conf", "stream = rtsp://10.0.0.9/gate\r\ncamera_id = 1\r\n", 0660);
    ASSERT_NO_THROW(program = kestrova_testing::stageConfigurationProgram(
        tree, {"etc/kestrova/ovrad.conf", "etc/kestrova/ovradconfig.conf", "etc/kestrova/stream.d/gate.conf"}));
    // The member's own folders for its program.
    for (const std::string& dir : {memberHome.path(), memberRuntime.path()}) {
      ASSERT_EQ(chown(dir.c_str(), kDesktop.uid, kDesktop.gid), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    }
  }

  // The program started by root or by the member, at `scale`: how soon its window showed,
  // its largest gap over the first seconds, and what it said.
  Started start(bool asMember, const std::string& scale, const std::string& shots) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=" + scale, "KESTROVA_STARTUP_MARKER=1",
                                    "PATH=" + tree.path("fakebin") + ":" + (path ? path : "")};
    std::string command = program;
    std::vector<std::string> args;
    if (asMember) {
      env.insert(env.end(), {"HOME=" + memberHome.path(), "XDG_CONFIG_HOME=" + memberHome.path(),
                             "XDG_RUNTIME_DIR=" + memberRuntime.path()});
      command = "/usr/bin/setpriv";
      args = {"--reuid=" + std::to_string(kDesktop.uid), "--regid=" + std::to_string(kDesktop.gid),
              "--groups=" + std::to_string(kSharedGroup), "--", program};
    } else {
      env.insert(env.end(), {"XDG_CONFIG_HOME=" + rootHome.path(), "XDG_RUNTIME_DIR="});
    }
    Started run;
    kestrova_testing::GuiProgram app(command, env, args);
    const auto started = Clock::now();
    if (!app.start()) {
      ADD_FAILURE() << "not started";
      return run;
    }
    const std::string main = kestrova_testing::wait_window("^Acme$", kWindowMs, app.pid());
    if (main.empty()) {
      ADD_FAILURE() << "no main window: " << app.output();
      app.stop();
      run.output = app.output();
      return run;
    }
    run.shownAfterMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    // The check and the first load run while the window is on show; the warning comes over
    // it (its own loop answers the window too).
    kestrova_testing::WindowPinger pinger(main);
    EXPECT_TRUE(pinger.ok());
    run.largestGapMs = pinger.largest_gap_ms(6000);
    const std::vector<std::string> boxes = find_windows("^Acme Agent Configuration$", app.pid());
    if (!boxes.empty()) {
      run.warning = boxes.front();
      kestrova_testing::wait_painted(run.warning, "", kWindowMs);
      EXPECT_FALSE(kestrova_testing::screenshot_window(run.warning, shots + "-warning").empty());
      // OK: read-only, and the window says what keeps the agent from loading.
      EXPECT_TRUE(kestrova_testing::fill_box(run.warning, app.pid(), "^Acme Agent Configuration$", {}, kWindowMs));
      EXPECT_TRUE(poll_until([&] { return app.output().find("disabled controls:") != std::string::npos; }, kWindowMs));
    }
    kestrova_testing::wait_painted(main, "", kWindowMs);
    EXPECT_FALSE(kestrova_testing::screenshot_window(main, shots + "-main-window").empty());
    std::printf("%s: window shown after %d ms, largest gap %d ms\n", shots.c_str(), run.shownAfterMs,
                run.largestGapMs);
    std::fflush(stdout);
    EXPECT_TRUE(app.running()) << app.output();
    app.stop();
    run.output = app.output();
    return run;
  }

  // What the program said of the folder (the warning's text, which it also prints).
  static void expectSaid(const Started& run, const std::string& said) {
    EXPECT_FALSE(run.warning.empty()) << "no warning: " << run.output;
    EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("add your account to the group"), std::string::npos)
        << "a fault of the folder is no matter of joining the group: " << run.output;
    EXPECT_GE(run.shownAfterMs, 0);
    EXPECT_LT(run.shownAfterMs, kShownWithinMs);
    EXPECT_GE(run.largestGapMs, 0) << "the window stopped answering";
    EXPECT_LT(run.largestGapMs, kLargestGapMs);
  }

  // The member puts a link to `target` in place of stream.d (the configuration folder is
  // the group's, without the sticky bit).
  void linkCameraFolder(const std::string& target) {
    const std::string folder = tree.config_dir();
    ASSERT_TRUE(kestrova_testing::asMember([&] {
      return ::rename((folder + "/stream.d").c_str(), (folder + "/stream.d.aside").c_str()) == 0 &&
                     ::symlink(target.c_str(), (folder + "/stream.d").c_str()) == 0
                 ? 0
                 : 1;
    }));
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir rootHome, memberHome, memberRuntime;
  std::string program;
};

}  // namespace

TEST(StartupAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("GroupsFolder.DISABLED_*", 3, 900000);
}

TEST_F(GroupsFolder, DISABLED_EightyThousandCameraFilesHoldNoWindow) {
  const std::string folder = tree.stream_dir();
  ASSERT_TRUE(kestrova_testing::asMember([&] {
    for (int i = 0; i < 80000; ++i) {
      const std::string text = "stream = rtsp://10.0.0.9/" + std::to_string(i) + "\r\ncamera_id = " +
                               std::to_string(i + 2) + "\r\n";
      const int fd = ::open((folder + "/c" + std::to_string(i) + ".conf").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
      ::close(fd);
    }
    return 0;
  }));
  const std::string said = folder + " holds more than 1000 camera files, the most the agent reads";
  expectSaid(start(false, "1", "startup-80000-cameras-root"), said);
  expectSaid(start(true, "1.5", "startup-80000-cameras-member-scale-1.5"), said);
}

TEST_F(GroupsFolder, DISABLED_ALinkInPlaceOfTheCameraFolderIsSaidToEveryAccount) {
  linkCameraFolder(tree.path("etc/kestrova/stream.d.aside"));
  const std::string said = tree.stream_dir() + " is a link, not a folder: the agent reads no camera file through a link";
  for (const std::string scale : {"1", "1.5", "2"}) {
    SCOPED_TRACE(scale);
    expectSaid(start(false, scale, "startup-linked-root-scale-" + scale), said);
    expectSaid(start(true, scale, "startup-linked-member-scale-" + scale), said);
  }
}

TEST_F(GroupsFolder, DISABLED_ALinkIntoAMountThatNeverAnswersHoldsNothing) {
  const std::string mountPoint = tree.path("silent");
  ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
  SilentMount silent(mountPoint);
  if (!silent.ok()) GTEST_SKIP() << "no FUSE mount here: " << silent.why();
  // The stand-in holds whatever looks into it (a look from another process is ended).
  EXPECT_EQ(kestrova_testing::runAs(
                kDesktop, 007,
                [&] {
                  struct stat st {};
                  return ::stat((mountPoint + "/cams").c_str(), &st) == 0 ? 0 : 1;
                },
                1500),
            128 + SIGKILL)
      << "the mount answered";
  linkCameraFolder(mountPoint + "/cams");
  const std::string said = tree.stream_dir() + " is a link, not a folder";
  expectSaid(start(false, "1", "startup-silent-mount-root"), said);
  expectSaid(start(true, "2", "startup-silent-mount-member-scale-2"), said);
}
