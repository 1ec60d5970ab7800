// ovradconfig run by root on an X display, from a staged install whose configuration the
// group shares (root:kestrova 2770) and whose data folder is the service account's: a
// desktop user of the group plants a custom pipeline in a camera file, root edits that
// camera and presses Test. The camera page shows the pipeline whole, the camera test says
// it is one, and it runs as the service account: it copies nothing only root may read
// and writes nothing where only root may write. Runs as the accounts of an install in a
// private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kestrova_testing/accounts.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::click_window;
using kestrova_testing::find_windows;
using kestrova_testing::kDaemon;
using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;
using kestrova_testing::poll_until;

constexpr int kWaitMs = 30000;
constexpr int kTestMs = 90000;
constexpr char kSecret[] = "root's secret bytes";

std::string contentOf(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

class PlantedPipeline : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    tree.write_file("etc/kestrova/ovrad.conf",
                    "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 0\r\nweb_server_enabled = 1\r\n"
                    "websockets_enabled = 0\r\n", 0660);
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n", 0660);
    ASSERT_NO_THROW(program = kestrova_testing::stageConfigurationProgram(
        tree, {"etc/kestrova/ovrad.conf", "etc/kestrova/ovradconfig.conf"}));
    out = tree.path("out");
    ASSERT_EQ(mkdir(out.c_str(), 01777), 0);
    ASSERT_EQ(chmod(out.c_str(), 01777), 0);
    rootsOnly = tree.path("roots");
    ASSERT_EQ(mkdir(rootsOnly.c_str(), 0700), 0);
    secret = tree.write_file("secret", kSecret, 0600);
    open = tree.write_file("open", "bytes anyone may read", 0644);
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    return {"XDG_CONFIG_HOME=" + home.path(), "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=xcb",
            "PATH=" + tree.path("fakebin") + ":" + (path ? path : "")};
  }

  // The member's camera file naming `pipeline`; root edits the camera and tests it. The
  // program's output once the test is over.
  std::string testAsRoot(const std::string& pipeline, const std::string& shots) {
    const std::string camera = tree.stream_dir() + "/gate.conf";
    const std::string text = "stream = rtsp://viewer:pw@127.0.0.1:9/live\r\ncamera_id = 7\r\ngstreamer_format = " +
                             pipeline + "\r\n";
    EXPECT_TRUE(kestrova_testing::asMember([&] {
      FILE* f = std::fopen(camera.c_str(), "wb");
      if (f == nullptr) return 1;
      std::fwrite(text.data(), 1, text.size(), f);
      return std::fclose(f);
    }));
    kestrova_testing::GuiProgram app(program, env());
    EXPECT_TRUE(app.start());
    if (!poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs)) {
      ADD_FAILURE() << "no main window: " << app.output();
      return app.output();
    }
    const std::string main = find_windows("^Acme$", app.pid()).front();
    EXPECT_TRUE(kestrova_testing::click_and_wait(main, 60, 77, kWaitMs));   // the camera
    EXPECT_TRUE(click_window(main, 228, 274));                             // Edit
    EXPECT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
    std::string wizard;
    int smallest = 0;
    for (const std::string& id : find_windows("^Acme$", app.pid())) {
      const kestrova_testing::WindowSize s = kestrova_testing::window_size(id);
      if (wizard.empty() || s.width * s.height < smallest) {
        wizard = id;
        smallest = s.width * s.height;
      }
    }
    kestrova_testing::wait_painted(wizard, "", kWaitMs);
    if (!shots.empty()) {
      EXPECT_FALSE(kestrova_testing::screenshot_window(wizard, shots + "-camera-page").empty());
    }
    // Return in the Stream URL field tests it.
    EXPECT_TRUE(click_window(wizard, 300, 122));
    EXPECT_TRUE(kestrova_testing::send_key(wizard, "Return"));
    const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, app.pid());
    EXPECT_FALSE(test.empty()) << app.output();
    EXPECT_TRUE(poll_until([&] { return app.output().find("Camera test failed: ") != std::string::npos; }, kTestMs))
        << app.output();
    if (!shots.empty() && !test.empty()) {
      kestrova_testing::wait_painted(test, "", kWaitMs);
      EXPECT_FALSE(kestrova_testing::screenshot_window(test, shots + "-camera-test").empty());
    }
    app.stop();
    return app.output();
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  std::string program, out, rootsOnly, secret, open;
};

}  // namespace

TEST(ProgramCamerasAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedPipeline.DISABLED_*", 3, 420000);
}

TEST_F(PlantedPipeline, DISABLED_RootsCameraTestRunsItAsTheServiceAccount) {
  struct stat st {};
  // It runs, shown and said as a custom pipeline, and what it makes is the account's.
  const std::string copied = out + "/copied";
  std::string output =
      testAsRoot("filesrc location=" + open + " ! filesink location=" + copied, "program-camera-custom-pipeline");
  EXPECT_NE(output.find("Testing a custom pipeline: filesrc location=" + open), std::string::npos) << output;
  ASSERT_EQ(stat(copied.c_str(), &st), 0) << output;
  EXPECT_EQ(st.st_uid, kDaemon.uid);
  EXPECT_EQ(contentOf(copied), contentOf(open));

  const struct {
    const char* what;
    std::string pipeline;
    std::string made;
  } planted[] = {
      {"copies a file only root may read", "filesrc location=" + secret + " ! filesink location=" + out + "/stolen",
       out + "/stolen"},
      {"writes where only root may", "filesrc location=" + open + " ! filesink location=" + rootsOnly + "/planted",
       rootsOnly + "/planted"},
  };
  for (const auto& c : planted) {
    SCOPED_TRACE(c.what);
    output = testAsRoot(c.pipeline, "");
    EXPECT_EQ(contentOf(c.made).find(kSecret), std::string::npos) << "root's file was copied";
    // The sink may open its file before the source fails: then as the account, empty.
    if (stat(c.made.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, kDaemon.uid) << c.made << " was made by root";
      EXPECT_EQ(st.st_size, 0);
    }
  }
  EXPECT_TRUE(kestrova_testing::namesIn(rootsOnly).empty()) << "written where only root may";
  EXPECT_EQ(contentOf(secret), kSecret);
}

// A pipeline writing into the descriptors of the process that plays it (where the helper's
// socket once was) makes no reply: root is not told the test succeeded.
TEST_F(PlantedPipeline, DISABLED_APipelineCannotAnswerForTheHelper) {
  // A camera test's reply as the socket frames a message (a count, the lengths, the bytes).
  std::string reply;
  const std::vector<std::string> fields{"ok", "1", "FORGED reason", "FORGED log", "7680", "4320", ""};
  const auto add = [&reply](uint32_t n) { reply.append(reinterpret_cast<const char*>(&n), sizeof n); };
  add(static_cast<uint32_t>(fields.size()));
  for (const std::string& field : fields) add(static_cast<uint32_t>(field.size()));
  for (const std::string& field : fields) reply += field;
  const std::string forged = tree.write_file("forged", reply + reply, 0644);
  const std::string output = testAsRoot("filesrc location=" + forged + " ! fdsink fd=3", "");
  EXPECT_NE(output.find("Camera test failed: "), std::string::npos) << output;
  EXPECT_EQ(output.find("FORGED"), std::string::npos) << output;
}

// Without its helper, root's camera test says that it could not run and what to do, not
// that the camera failed.
TEST_F(PlantedPipeline, DISABLED_ACameraTestWithoutItsHelperSaysWhatToDo) {
  ASSERT_EQ(unlink((tree.bin_dir() + "/ovrawork").c_str()), 0);
  const std::string output = testAsRoot("videotestsrc ! videoconvert ! appsink", "program-camera-no-helper");
  EXPECT_NE(output.find("Camera test failed: The test could not run: The helper program " + tree.root() +
                        "/lib/kestrova/ovrawork is missing: reinstall the package."),
            std::string::npos)
      << output;
}
