// ovradconfig itself on an X display, started on a fresh install tree: the wizard opens
// over the main window, a user picks the on-premises web server, registers against a
// fake web server on 127.0.0.1, adds a camera from a video file and finishes; ovrad.conf
// holds the upload settings and the agent's and link's services are restarted (seen by a
// recording systemctl).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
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

std::vector<std::string> windows(const std::string& name_regex, pid_t pid) {
  std::string out;
  run_program({"xdotool", "search", "--onlyvisible", "--all", "--pid", std::to_string(pid), "--name",
               name_regex},
              &out, 10000);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

struct Size {
  int width = 0, height = 0;
};

Size windowSize(const std::string& id) {
  std::string out;
  run_program({"xdotool", "getwindowgeometry", "--shell", id}, &out, 10000);
  Size size;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("WIDTH=", 0) == 0) size.width = std::atoi(line.c_str() + 6);
    if (line.rfind("HEIGHT=", 0) == 0) size.height = std::atoi(line.c_str() + 7);
  }
  return size;
}

bool waitFor(const std::function<bool()>& done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    if (done()) return true;
    usleep(100 * 1000);
  }
  return done();
}

bool click(const std::string& id, int x, int y) {
  return run_program({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y),
                      "click", "1"},
                     nullptr, 10000) == 0;
}

bool typeText(const std::string& id, const std::string& text) {
  return run_program({"xdotool", "windowfocus", "--sync", id, "type", "--delay", "20", text}, nullptr,
                     20000) == 0;
}

std::string shot(const std::string& id, const std::string& name) {
  usleep(400 * 1000);   // let the last paint land before the picture is taken
  return kestrova_testing::screenshot_window(id, name);
}

TEST(FirstRun, TheWizardRegistersOnPremisesAndTheServicesRestart) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  chmod(home.path().c_str(), 0777);
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  tree.write_file("etc/kestrova/stream.d/cam1.conf", kCamera);
  // Every unit reads as running; commands are recorded instead of reaching systemd.
  tree.write_file("fakebin/systemctl",
                  "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tree.path("systemctl.record") + "'\nexit 0\n", 0755);
  tree.write_file("fakebin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
  const char* path = std::getenv("PATH");
  const std::string program = tree.install_program("ovradconfig");

  kestrova_testing::FakeWebServer server;
  server.route("/api/accountinfo", 200, R"({"company_id":"c-first"})");

  kestrova_testing::GuiProgram app(
      program, {"XDG_CONFIG_HOME=" + home.path(), "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=xcb",
                "PATH=" + tree.path("fakebin") + ":" + (path ? path : "")});
  ASSERT_TRUE(app.start());
  // The main window and the wizard both carry the product name; the wizard is the smaller.
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 2; }, kWaitMs)) << app.output();
  std::string wizard;
  Size size;
  for (const std::string& id : windows("^Acme$", app.pid())) {
    const Size s = windowSize(id);
    if (wizard.empty() || s.width * s.height < size.width * size.height) {
      wizard = id;
      size = s;
    }
  }
  EXPECT_EQ(size.width, 550);
  EXPECT_EQ(size.height, 370);
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "");
  // Next sits left of Cancel in the bottom right corner.
  const int nextX = size.width - 138, buttonsY = size.height - 24;

  ASSERT_TRUE(kestrova_testing::send_key(wizard, "alt+n"));   // Vantor O&n-Premises
  EXPECT_FALSE(shot(wizard, "first-run-1-data-destination").empty());
  ASSERT_TRUE(click(wizard, nextX, buttonsY));

  // The server field has the focus; Tab leads through e-mail and password to Register.
  ASSERT_TRUE(typeText(wizard, server.url("")));
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Tab"));
  ASSERT_TRUE(typeText(wizard, "ops@example.com"));
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Tab"));
  ASSERT_TRUE(typeText(wizard, "s3cret"));
  EXPECT_FALSE(shot(wizard, "first-run-2-on-premises").empty());
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Tab"));
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "space"));

  const std::string box = kestrova_testing::wait_window("^Acme On-Premises Registration$", kWaitMs, app.pid());
  ASSERT_FALSE(box.empty()) << app.output();
  EXPECT_FALSE(shot(box, "first-run-2-registration-successful").empty());
  // The box may take the key only once it is active: press until it is gone.
  ASSERT_TRUE(waitFor(
      [&] {
        kestrova_testing::send_key(box, "Return");
        usleep(300 * 1000);
        return windows("^Acme On-Premises Registration$", app.pid()).empty();
      },
      kWaitMs))
      << app.output();
  EXPECT_EQ(server.count("/api/accountinfo"), 1u);
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"),
            "[daemon]\r\ncompany_id = c-first\r\nwebsockets_enabled = 1\r\nupload_data = 1\r\n"
            "upload_address = " + server.url("/") + "push/\r\n");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/cam1.conf"), kCamera);

  // Next to the camera page, which holds Next until a camera is saved: a video file is
  // tested and saved as "yard".
  ASSERT_TRUE(click(wizard, nextX, buttonsY));
  kestrova_testing::PlateVideo video;
  video.frames = 30;
  const std::string clip = tree.path("yard.mp4");
  ASSERT_TRUE(kestrova_testing::writePlateVideo(clip, video));
  ASSERT_TRUE(click(wizard, 320, 55));   // camera type: the last item, Video File
  usleep(300 * 1000);
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "End"));
  ASSERT_TRUE(kestrova_testing::send_key(wizard, "Return"));
  usleep(500 * 1000);   // the list closes and the page changes
  ASSERT_TRUE(click(wizard, 250, 118));   // the file path
  usleep(300 * 1000);
  ASSERT_TRUE(typeText(wizard, clip));
  ASSERT_TRUE(click(wizard, 473, 160));   // Test
  const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, app.pid());
  ASSERT_FALSE(test.empty()) << app.output();
  // Save Camera answers once the test succeeded, with a box asking for the name.
  ASSERT_TRUE(waitFor(
      [&] {
        click(test, 580, 474);
        usleep(500 * 1000);
        return !windows("^Save Camera$", app.pid()).empty();
      },
      60000))
      << app.output();
  const std::string name = windows("^Save Camera$", app.pid()).front();
  usleep(500 * 1000);   // the box takes keys once it is active
  ASSERT_TRUE(typeText(name, "yard"));
  ASSERT_TRUE(waitFor(
      [&] {
        kestrova_testing::send_key(name, "Return");
        usleep(300 * 1000);
        return windows("^Save Camera$", app.pid()).empty();
      },
      kWaitMs));
  ASSERT_TRUE(waitFor([&] { return tree.exists("etc/kestrova/stream.d/yard.conf"); }, kWaitMs));
  EXPECT_FALSE(shot(wizard, "first-run-3-camera").empty());
  // Next to the settings page, Finish.
  ASSERT_TRUE(click(wizard, nextX, buttonsY));
  EXPECT_FALSE(shot(wizard, "first-run-4-agent-settings").empty());
  ASSERT_TRUE(click(wizard, nextX, buttonsY));
  EXPECT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));

  const auto restarted = [&] {
    const std::string record = tree.read_file("systemctl.record");
    return record.find("restart --no-block kestrova-agent.service") != std::string::npos &&
           record.find("restart --no-block kestrova-link.service") != std::string::npos;
  };
  EXPECT_TRUE(waitFor(restarted, kWaitMs)) << tree.read_file("systemctl.record");
  const std::vector<std::string> main = windows("^Acme$", app.pid());
  if (!main.empty()) {
    EXPECT_FALSE(shot(main[0], "first-run-main-window-after-wizard").empty());
  }
  app.stop();
}

}  // namespace
