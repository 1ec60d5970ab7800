// ovradconfig itself on an X display, started on a fresh install tree: the wizard opens
// over the main window, a user picks the on-premises web server, registers against a
// fake web server on 127.0.0.1, adds a camera from a video file and finishes; ovrad.conf
// holds the upload settings and the agent's and link's services are restarted (seen by a
// recording systemctl); the same run again from the keyboard alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::run_program;

constexpr int kWaitMs = 30000;
const char kCamera[] = "stream = rtsp://user:pass@10.1.2.3/live\r\ncamera_id = 7\r\n";

using kestrova_testing::click_and_wait;
using kestrova_testing::click_window;
using kestrova_testing::fill_box;
using kestrova_testing::find_windows;
using kestrova_testing::poll_until;
using kestrova_testing::type_into;
using kestrova_testing::wait_painted;
using kestrova_testing::window_size;

std::string shot(const std::string& id, const std::string& name) {
  wait_painted(id, "", kWaitMs);   // the last paint landed
  return kestrova_testing::screenshot_window(id, name);
}

// Answers Yes (alt+y) to the plain-HTTP question until it closes: a key sent before the
// box has the focus is lost, so it is sent again.
bool answerYes(const std::string& question, pid_t pid) {
  return poll_until(
      [&] {
        kestrova_testing::send_key(question, "alt+y");
        return poll_until([&] { return find_windows("^Acme Registration$", pid).empty(); }, 1000);
      },
      kWaitMs);
}

// A fresh install tree with one camera, a recording systemctl, a fake web server and the
// program started on it, its wizard open over the main window.
class FirstRun : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    chmod(home.path().c_str(), 0777);
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
    tree.write_file("etc/kestrova/stream.d/cam1.conf", kCamera);
    // Every unit reads as running; commands are recorded instead of reaching systemd.
    tree.write_file("fakebin/systemctl",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tree.path("systemctl.record") +
                        "'\n[ \"$1\" = show ] && printf 'LoadState=loaded\\nActiveState=active\\n'\nexit 0\n",
                    0755);
    tree.write_file("fakebin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    const char* path = std::getenv("PATH");
    server.route("/api/accountinfo", 200, R"({"company_id":"c-first"})");
    app = std::make_unique<kestrova_testing::GuiProgram>(
        tree.install_program("ovradconfig"),
        std::vector<std::string>{"XDG_CONFIG_HOME=" + home.path(), "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=xcb",
                                 "QT_SCALE_FACTOR=" + scale(), "PATH=" + tree.path("fakebin") + ":" + (path ? path : "")});
    ASSERT_TRUE(app->start());
    // The main window and the wizard both carry the product name; the wizard is the smaller.
    ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app->pid()).size() == 2; }, kWaitMs))
        << app->output();
    for (const std::string& id : find_windows("^Acme$", app->pid())) {
      const kestrova_testing::WindowSize s = window_size(id);
      if (wizard.empty() || s.width * s.height < size.width * size.height) {
        wizard = id;
        size = s;
      }
    }
  }
  void TearDown() override {
    if (app) app->stop();
  }
  virtual std::string scale() const { return "1"; }
  bool restarted() const {
    const std::string record = tree.read_file("systemctl.record");
    return record.find("restart --no-block kestrova-agent.service") != std::string::npos &&
           record.find("restart --no-block kestrova-link.service") != std::string::npos;
  }
  // A ten-second clip: the test lets a camera settle for up to two seconds before it takes
  // a picture, and a file that ended by then (a loaded machine stretches the settling)
  // leaves none to take.
  std::string writeClip() {
    kestrova_testing::PlateVideo video;
    video.frames = 250;
    const std::string clip = tree.path("yard.mp4");
    return kestrova_testing::writePlateVideo(clip, video) ? clip : "";
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  kestrova_testing::FakeWebServer server;
  std::unique_ptr<kestrova_testing::GuiProgram> app;
  std::string wizard;
  kestrova_testing::WindowSize size;
};

TEST_F(FirstRun, TheWizardRegistersOnPremisesAndTheServicesRestart) {
  kestrova_testing::GuiProgram& app = *this->app;
  EXPECT_EQ(size.width, 550);
  EXPECT_EQ(size.height, 370);
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "");
  // Next sits left of Cancel in the bottom right corner.
  const int nextX = size.width - 138, buttonsY = size.height - 24;

  const std::string first = wait_painted(wizard, "", kWaitMs);
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "alt+n"));   // Vantor O&n-Premises
  const std::string chosen = wait_painted(wizard, first, kWaitMs);
  ASSERT_FALSE(chosen.empty()) << "the choice is not shown";
  EXPECT_FALSE(shot(wizard, "first-run-1-data-destination").empty());
  // Return presses Next, the default button.
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Return"));
  ASSERT_FALSE(wait_painted(wizard, chosen, kWaitMs).empty()) << "Return did not go on";

  // Into the server field (on a busy machine the page may not have set its focus yet);
  // Tab leads through e-mail and password to Register.
  ASSERT_TRUE(click_window(wizard, 345, 153));
  ASSERT_TRUE(type_into(wizard, server.url(""), 20));
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Tab"));
  ASSERT_TRUE(type_into(wizard, "ops@example.com", 20));
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Tab"));
  ASSERT_TRUE(type_into(wizard, "s3cret", 20));
  EXPECT_FALSE(shot(wizard, "first-run-2-on-premises").empty());
  // Return in the password field registers. The address is plain HTTP: the person is
  // asked first (No is the default) and answers Yes.
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Return"));
  const std::string question = kestrova_testing::wait_window("^Acme Registration$", kWaitMs, app.pid());
  ASSERT_FALSE(question.empty()) << app.output();
  ASSERT_FALSE(wait_painted(question, "", kWaitMs).empty());
  EXPECT_EQ(server.count("/api/accountinfo"), 0u) << "the password left before the answer";
  ASSERT_TRUE(answerYes(question, app.pid()));

  const std::string box = kestrova_testing::wait_window("^Acme On-Premises Registration$", kWaitMs, app.pid());
  ASSERT_FALSE(box.empty()) << app.output();
  EXPECT_FALSE(shot(box, "first-run-2-registration-successful").empty());
  ASSERT_TRUE(fill_box(box, app.pid(), "^Acme On-Premises Registration$", {}, kWaitMs)) << app.output();
  EXPECT_EQ(server.count("/api/accountinfo"), 1u);
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"),
            "[daemon]\r\ncompany_id = c-first\r\nwebsockets_enabled = 1\r\nupload_data = 1\r\n"
            "upload_address = " + server.url("/") + "push/\r\n");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/cam1.conf"), kCamera);

  // Next to the camera page, which holds Next until a camera is saved: a video file is
  // tested and saved as "yard".
  ASSERT_TRUE(click_and_wait(wizard, nextX, buttonsY, kWaitMs));
  const std::string clip = writeClip();
  ASSERT_FALSE(clip.empty());
  // Camera type: the last item, Video File; the page shows the file's fields.
  ASSERT_TRUE(kestrova_testing::choose_from_list(wizard, app.pid(), 320, 55, {"End", "Return"}, kWaitMs));
  ASSERT_TRUE(click_window(wizard, 250, 118));   // the file path
  ASSERT_TRUE(type_into(wizard, clip, 20));
  ASSERT_TRUE(click_window(wizard, 473, 160));   // Test
  const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, app.pid());
  ASSERT_FALSE(test.empty()) << app.output();
  // Save Camera answers once the test succeeded, with a box asking for the name.
  ASSERT_TRUE(poll_until(
      [&] {
        click_window(test, 580, 474);
        return poll_until([&] { return !find_windows("^Save Camera$", app.pid()).empty(); }, 1000);
      },
      60000))
      << app.output() << kestrova_testing::screenshot_window(test, "first-run-camera-test-unsaved");
  const std::string name = find_windows("^Save Camera$", app.pid()).front();
  ASSERT_TRUE(fill_box(name, app.pid(), "^Save Camera$", {"yard"}, kWaitMs)) << app.output();
  ASSERT_TRUE(poll_until([&] { return tree.exists("etc/kestrova/stream.d/yard.conf"); }, kWaitMs));
  EXPECT_FALSE(shot(wizard, "first-run-3-camera").empty());
  // Next to the settings page, Finish.
  ASSERT_TRUE(click_and_wait(wizard, nextX, buttonsY, kWaitMs));
  EXPECT_FALSE(shot(wizard, "first-run-4-agent-settings").empty());
  ASSERT_TRUE(click_window(wizard, nextX, buttonsY));
  EXPECT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));

  EXPECT_TRUE(poll_until([&] { return restarted(); }, kWaitMs)) << tree.read_file("systemctl.record");
  // Storage is off on a fresh tree; the sizes the user left alone are not written, so a
  // later switch-on finds the defaults instead of 0 (which reads as storing off).
  const std::string conf = tree.read_file("etc/kestrova/ovrad.conf");
  EXPECT_EQ(conf.find("store_plates_maxsize_gb"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("store_video_maxsize_gb"), std::string::npos) << conf;
  const std::vector<std::string> main = find_windows("^Acme$", app.pid());
  if (!main.empty()) {
    EXPECT_FALSE(shot(main[0], "first-run-main-window-after-wizard").empty());
  }
}

// The same first run from the keyboard alone at scales 1, 1.5 and 2, each key sent to the
// window that has the focus: every step is reached with Tab, Return and the mnemonics, and
// after each step the focus is where the next one is (after the registration's box, on
// Next).
class KeyboardFirstRun : public FirstRun, public ::testing::WithParamInterface<const char*> {
protected:
  std::string scale() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Scales, KeyboardFirstRun, ::testing::Values("1", "1.5", "2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string("scale_") + (std::string(info.param) == "1.5" ? "1_5" : info.param);
                         });

TEST_P(KeyboardFirstRun, AKeyboardAloneFinishesIt) {
  kestrova_testing::GuiProgram& app = *this->app;
  const std::string clip = writeClip();
  ASSERT_FALSE(clip.empty());
  // Keys, then the window shows what they changed.
  const auto keys = [&](const std::string& window, const std::vector<std::string>& pressed) {
    const std::string before = wait_painted(window, "", kWaitMs);
    for (const std::string& key : pressed) {
      if (!kestrova_testing::send_key(window, key)) return false;
    }
    return !wait_painted(window, before, kWaitMs).empty();
  };
  const auto typed = [&](const std::string& window, const std::string& text) {
    return type_into(window, text, 20) && !wait_painted(window, "", kWaitMs).empty();
  };
  // Vantor O&n-Premises, then Return presses Next.
  ASSERT_TRUE(keys(wizard, {"alt+n"}));
  ASSERT_TRUE(keys(wizard, {"Return"}));
  // The server field has the focus; Tab leads through e-mail and password, where Return
  // registers.
  ASSERT_TRUE(typed(wizard, server.url("")));
  ASSERT_TRUE(keys(wizard, {"Tab"}));
  ASSERT_TRUE(typed(wizard, "ops@example.com"));
  ASSERT_TRUE(keys(wizard, {"Tab"}));
  ASSERT_TRUE(typed(wizard, "s3cret"));
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Return"));
  // Plain HTTP: the question comes first, No its default; alt+y answers Yes.
  const std::string question = kestrova_testing::wait_window("^Acme Registration$", kWaitMs, app.pid());
  ASSERT_FALSE(question.empty()) << app.output();
  ASSERT_FALSE(wait_painted(question, "", kWaitMs).empty());
  ASSERT_TRUE(answerYes(question, app.pid()));
  const std::string box = kestrova_testing::wait_window("^Acme On-Premises Registration$", kWaitMs, app.pid());
  ASSERT_FALSE(box.empty()) << app.output();
  ASSERT_TRUE(fill_box(box, app.pid(), "^Acme On-Premises Registration$", {}, kWaitMs)) << app.output();
  EXPECT_FALSE(shot(wizard, "first-run-keys-" + scale() + "-registered").empty());
  // Return goes on to the camera page, whose camera type has the focus: End chooses Video
  // File, Tab leads to the file field, Return there tests the file.
  ASSERT_TRUE(keys(wizard, {"Return"}));
  EXPECT_FALSE(shot(wizard, "first-run-keys-" + scale() + "-camera-page").empty());
  ASSERT_TRUE(keys(wizard, {"End"}));
  ASSERT_TRUE(keys(wizard, {"Tab"}));
  ASSERT_TRUE(typed(wizard, clip));
  EXPECT_FALSE(shot(wizard, "first-run-keys-" + scale() + "-camera-file").empty());
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Return"));
  const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, app.pid());
  ASSERT_FALSE(test.empty()) << app.output() << shot(wizard, "first-run-keys-" + scale() + "-not-tested");
  // While it tests the spinner turns; once the picture has held still for a second the
  // test is done, and after a success Save Camera has the focus: Return asks for the name.
  std::string last;
  int still = 0;
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string now = kestrova_testing::window_picture(test);
        still = !now.empty() && now == last ? still + 1 : 0;
        last = now;
        return still >= 10;
      },
      60000))
      << app.output();
  ASSERT_TRUE(kestrova_testing::send_key(test, "Return"));
  ASSERT_TRUE(poll_until([&] { return !find_windows("^Save Camera$", app.pid()).empty(); }, kWaitMs))
      << app.output() << kestrova_testing::screenshot_window(test, "first-run-keys-" + scale() + "-camera-test-unsaved");
  const std::string name = find_windows("^Save Camera$", app.pid()).front();
  ASSERT_TRUE(fill_box(name, app.pid(), "^Save Camera$", {"yard"}, kWaitMs)) << app.output();
  ASSERT_TRUE(poll_until([&] { return tree.exists("etc/kestrova/stream.d/yard.conf"); }, kWaitMs));
  // Back in the wizard Next has the focus: Return goes to the settings page, and there
  // Return finishes.
  ASSERT_TRUE(keys(wizard, {"Return"})) << shot(wizard, "first-run-keys-" + scale() + "-camera-saved");
  EXPECT_FALSE(shot(wizard, "first-run-keys-" + scale() + "-agent-settings").empty());
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Return"));
  EXPECT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs))
      << shot(wizard, "first-run-keys-" + scale() + "-not-finished");
  EXPECT_TRUE(poll_until([&] { return restarted(); }, kWaitMs)) << tree.read_file("systemctl.record");
  EXPECT_NE(tree.read_file("etc/kestrova/ovrad.conf").find("company_id = c-first"), std::string::npos);
}

}  // namespace
