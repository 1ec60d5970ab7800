// ovradconfig itself on an X display: a camera is added from a generated video file and
// from the local RTSP server through the camera page and the camera test window, edited
// and deleted from the main window; the camera files are read back byte for byte and no
// password reaches the program's output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config/stream_config.h"
#include "cameras_fixture.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/rtsp_server.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::run_program;

constexpr int kWaitMs = 30000;
constexpr int kTestMs = 60000;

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
  return run_program({"xdotool", "windowfocus", "--sync", id, "type", "--delay", "10", text}, nullptr,
                     30000) == 0;
}

bool key(const std::string& id, const std::string& name) { return kestrova_testing::send_key(id, name); }

// A box may take keys only once it is active: types into it after a pause, then presses
// Return until it is gone.
bool fillAndClose(const std::string& regex, pid_t pid, const std::vector<std::string>& fields) {
  const std::string box = kestrova_testing::wait_window(regex, kWaitMs, pid);
  if (box.empty()) return false;
  usleep(500 * 1000);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0 && !key(box, "Tab")) return false;
    if (!typeText(box, fields[i])) return false;
  }
  return waitFor(
      [&] {
        key(box, "Return");
        usleep(300 * 1000);
        return windows(regex, pid).empty();
      },
      kWaitMs);
}

std::string shot(const std::string& id, const std::string& name) {
  usleep(400 * 1000);   // let the last paint land before the picture is taken
  return kestrova_testing::screenshot_window(id, name);
}

// The smallest visible window of the program with this title (the wizard over the main
// window, both carrying the product name).
std::string smallest(const std::string& regex, pid_t pid, Size* size) {
  std::string best;
  for (const std::string& id : windows(regex, pid)) {
    const Size s = windowSize(id);
    if (best.empty() || s.width * s.height < size->width * size->height) {
      best = id;
      *size = s;
    }
  }
  return best;
}

class ProgramCameras : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    // A configured local queue: no first-run wizard.
    tree.write_file("etc/kestrova/ovrad.conf",
                    "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 0\r\nweb_server_enabled = 1\r\n"
                    "websockets_enabled = 0\r\n");
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
    tree.write_file("etc/kestrova/stream.d/gate.conf", "stream = rtsp://10.1.2.3/live\r\ncamera_id = 7\r\n");
    tree.write_file("fakebin/systemctl",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tree.path("systemctl.record") + "'\nexit 0\n", 0755);
    tree.write_file("fakebin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    program = tree.install_program("ovradconfig");
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    return {"XDG_CONFIG_HOME=" + home.path(), "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=xcb",
            "PATH=" + tree.path("fakebin") + ":" + (path ? path : "")};
  }

  // On the wizard's camera page: chooses the camera type by its position in the list.
  void chooseType(const std::string& wizard, int index) {
    ASSERT_TRUE(click(wizard, 320, 55));
    usleep(300 * 1000);
    ASSERT_TRUE(key(wizard, "Home"));
    for (int i = 0; i < index; ++i) ASSERT_TRUE(key(wizard, "Down"));
    ASSERT_TRUE(key(wizard, "Return"));
    usleep(500 * 1000);   // the list closes and the page changes
  }

  // Waits for the camera test window, its verdict and a saved camera (named when asked).
  void testAndSave(pid_t pid, const std::string& shotName, const std::string& name,
                   const std::string& file) {
    const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, pid);
    ASSERT_FALSE(test.empty());
    const Size size = windowSize(test);
    // Save is enabled once the verdict is in; until then a click does nothing.
    const int saveX = size.width - 60, saveY = size.height - 26;
    bool asked = false;
    ASSERT_TRUE(waitFor(
        [&] {
          if (!windows("^Save Camera$", pid).empty()) {
            asked = true;
            return true;
          }
          if (tree.exists(file)) return true;
          click(test, saveX, saveY);
          usleep(500 * 1000);
          return !windows("^Save Camera$", pid).empty() || tree.exists(file);
        },
        kTestMs));
    if (!windows("^Save Camera$", pid).empty()) asked = true;
    if (asked && !shotName.empty()) {
      // The verdict is in once Save asks for a name: cancel the box (which saves nothing),
      // photograph the window and press Save again.
      key(windows("^Save Camera$", pid).front(), "Escape");
      ASSERT_TRUE(waitFor([&] { return windows("^Save Camera$", pid).empty(); }, kWaitMs));
      EXPECT_FALSE(shot(test, shotName).empty());
      click(test, saveX, saveY);
      ASSERT_FALSE(kestrova_testing::wait_window("^Save Camera$", kWaitMs, pid).empty());
    }
    EXPECT_EQ(asked, !name.empty());
    if (asked) {
      ASSERT_TRUE(fillAndClose("^Save Camera$", pid, {name}));
    }
    ASSERT_TRUE(waitFor([&] { return tree.exists(file) && windows("^Camera Test$", pid).empty(); }, kWaitMs));
  }

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  std::string program;
};

TEST_F(ProgramCameras, AddedFromAFileAndFromRtspEditedAndDeleted) {
  kestrova_testing::TempDir media;
  const std::string clip = media / "yard.mp4";
  ASSERT_TRUE(writeClip(clip, 1280, 720));
  kestrova_testing::RtspServer rtsp(kestrova_testing::RtspStreamConfig(), "/h264");
  ASSERT_TRUE(rtsp.start());

  kestrova_testing::GuiProgram app(program, env());
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 1; }, kWaitMs)) << app.output();
  const std::string main = windows("^Acme$", app.pid()).front();
  EXPECT_EQ(windowSize(main).width, 1043);

  // Add: the camera page alone, a video file.
  ASSERT_TRUE(click(main, 140, 274));
  Size size;
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
  const std::string wizard = smallest("^Acme$", app.pid(), &size);
  EXPECT_EQ(size.width, 550);
  EXPECT_EQ(size.height, 370);
  chooseType(wizard, 3);
  EXPECT_FALSE(shot(wizard, "program-camera-step-video-file").empty());
  ASSERT_TRUE(click(wizard, 250, 118));   // the file path
  usleep(300 * 1000);
  ASSERT_TRUE(typeText(wizard, clip));
  ASSERT_TRUE(click(wizard, 473, 160));   // Test
  testAndSave(app.pid(), "program-camera-test-video-file", "yard", "etc/kestrova/stream.d/yard.conf");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/yard.conf"),
            "stream = " + clip + "\r\ncamera_id = " + std::to_string(cameraIdFromName("yard")) +
                "\r\ngstreamer_format = file\r\n");
  // Finish is open now; the list shows the new camera.
  ASSERT_TRUE(click(wizard, size.width - 138, size.height - 24));
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));
  EXPECT_FALSE(shot(main, "program-main-window-two-cameras").empty());

  // Add: a typed RTSP address with credentials asked for.
  ASSERT_TRUE(click(main, 140, 274));
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
  chooseType(wizard, 1);
  ASSERT_TRUE(click(wizard, 300, 118));
  usleep(300 * 1000);
  // "h264" in the address chooses the strategy.
  const std::string address = rtsp.url();
  ASSERT_TRUE(typeText(wizard, address));
  ASSERT_TRUE(click(wizard, 473, 160));
  ASSERT_TRUE(fillAndClose("^Enter Credentials$", app.pid(), {"viewer", "Se@cret"}));
  testAndSave(app.pid(), "program-camera-test-rtsp", "Door", "etc/kestrova/stream.d/Door.conf");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/Door.conf"),
            "stream = rtsp://viewer:Se%40cret@127.0.0.1:" + std::to_string(rtsp.port()) + "/h264\r\ncamera_id = " +
                std::to_string(cameraIdFromName("Door")) + "\r\ngstreamer_format = rtsph264\r\n");
  ASSERT_TRUE(click(wizard, size.width - 138, size.height - 24));
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));

  // Edit the first camera ("Door" sorts before "gate" and "yard"): the address is tested
  // again and saved without a name being asked.
  ASSERT_TRUE(click(main, 228, 274));
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
  EXPECT_FALSE(shot(wizard, "program-camera-step-edit").empty());
  tree.write_file("etc/kestrova/stream.d/Door.conf.before", tree.read_file("etc/kestrova/stream.d/Door.conf"));
  std::remove(tree.path("etc/kestrova/stream.d/Door.conf").c_str());
  ASSERT_TRUE(click(wizard, 473, 160));   // the address holds "@": no credentials asked
  testAndSave(app.pid(), "", "", "etc/kestrova/stream.d/Door.conf");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/Door.conf"),
            tree.read_file("etc/kestrova/stream.d/Door.conf.before"));
  std::remove(tree.path("etc/kestrova/stream.d/Door.conf.before").c_str());
  ASSERT_TRUE(click(wizard, size.width - 138, size.height - 24));
  ASSERT_TRUE(waitFor([&] { return windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));

  // Delete the first camera after the question.
  ASSERT_TRUE(click(main, 53, 274));
  const std::string question = kestrova_testing::wait_window("^Delete Camera$", kWaitMs, app.pid());
  ASSERT_FALSE(question.empty());
  ASSERT_TRUE(waitFor(
      [&] {
        key(question, "alt+y");
        usleep(300 * 1000);
        return windows("^Delete Camera$", app.pid()).empty();
      },
      kWaitMs));
  EXPECT_TRUE(waitFor([&] { return !tree.exists("etc/kestrova/stream.d/Door.conf"); }, kWaitMs));
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d/yard.conf"));
  EXPECT_FALSE(shot(main, "program-main-window-after-delete").empty());

  app.stop();
  const std::string output = app.output();
  EXPECT_EQ(output.find("Se@cret"), std::string::npos);
  EXPECT_EQ(output.find("Se%40cret"), std::string::npos);
  EXPECT_NE(output.find("Testing camera: rtsp://viewer:***@127.0.0.1"), std::string::npos) << output;
}

}  // namespace
