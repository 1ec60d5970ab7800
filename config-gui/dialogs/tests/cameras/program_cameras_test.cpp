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
#include "kestrova_testing/tcp.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::run_program;

constexpr int kWaitMs = 30000;
constexpr int kTestMs = 60000;

using kestrova_testing::click_window;
using kestrova_testing::find_windows;
using kestrova_testing::poll_until;
using kestrova_testing::type_into;
using kestrova_testing::wait_painted;
using kestrova_testing::window_size;


bool key(const std::string& id, const std::string& name) { return kestrova_testing::send_key(id, name); }

// Fills the box once it is shown and painted, then presses Return until it is gone.
bool fillAndClose(const std::string& regex, pid_t pid, const std::vector<std::string>& fields) {
  const std::string box = kestrova_testing::wait_window(regex, kWaitMs, pid);
  return !box.empty() && kestrova_testing::fill_box(box, pid, regex, fields, kWaitMs);
}

// The window shows more than one colour: a window mapped on a loaded machine stays black
// until its first paint (a page waiting on the configuration's load shows after it), and a
// click on it meanwhile goes nowhere.
bool showsSomething(const std::string& id) {
  std::string colours;
  return run_program({"import", "-window", id, "-format", "%k", "info:-"}, &colours, 20000) == 0 &&
         std::atoi(colours.c_str()) > 1;
}

std::string shot(const std::string& id, const std::string& name) {
  kestrova_testing::wait_painted(id, "", kWaitMs);   // the last paint landed
  return kestrova_testing::screenshot_window(id, name);
}

// The smallest visible window of the program with this title (the wizard over the main
// window, both carrying the product name).
std::string smallest(const std::string& regex, pid_t pid, kestrova_testing::WindowSize* size) {
  std::string best;
  for (const std::string& id : find_windows(regex, pid)) {
    const kestrova_testing::WindowSize s = window_size(id);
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
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
    // A configured local queue: no first-run wizard.
    tree.write_file("etc/kestrova/ovrad.conf",
                    "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 0\r\nweb_server_enabled = 1\r\n"
                    "websockets_enabled = 0\r\n");
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
    tree.write_file("etc/kestrova/stream.d/gate.conf", "stream = rtsp://10.1.2.3/live\r\ncamera_id = 7\r\n");
    tree.write_file("fakebin/systemctl",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + tree.path("systemctl.record") +
                        "'\n[ \"$1\" = show ] && printf 'LoadState=loaded\\nActiveState=active\\n'\nexit 0\n", 0755);
    tree.write_file("fakebin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    program = tree.install_program("ovradconfig");
  }

  std::vector<std::string> env() const {
    const char* path = std::getenv("PATH");
    return {"XDG_CONFIG_HOME=" + home.path(), "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=xcb",
            "PATH=" + tree.path("fakebin") + ":" + (path ? path : "")};
  }

  // On the wizard's camera page: chooses the camera type by its position in the list;
  // the page then shows that type's fields.
  void chooseType(const std::string& wizard, pid_t pid, int index) {
    ASSERT_TRUE(poll_until([&] { return showsSomething(wizard); }, kWaitMs));
    wait_painted(wizard, "", kWaitMs);   // the page is laid out where the click goes
    std::vector<std::string> keys = {"Home"};
    keys.insert(keys.end(), index, "Down");
    keys.push_back("Return");
    ASSERT_TRUE(kestrova_testing::choose_from_list(wizard, pid, 320, 55, keys, kWaitMs));
  }

  // Waits for the camera test window, its verdict and a saved camera (named when asked).
  void testAndSave(pid_t pid, const std::string& shotName, const std::string& name,
                   const std::string& file) {
    const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, pid);
    ASSERT_FALSE(test.empty());
    const kestrova_testing::WindowSize size = window_size(test);
    // Save is enabled once the verdict is in; until then a click does nothing.
    const int saveX = size.width - 60, saveY = size.height - 26;
    bool asked = false;
    ASSERT_TRUE(poll_until(
        [&] {
          if (!find_windows("^Save Camera$", pid).empty()) {
            asked = true;
            return true;
          }
          if (tree.exists(file)) return true;
          click_window(test, saveX, saveY);
          return poll_until([&] { return !find_windows("^Save Camera$", pid).empty() || tree.exists(file); },
                            1000);
        },
        kTestMs));
    if (!find_windows("^Save Camera$", pid).empty()) asked = true;
    if (asked && !shotName.empty()) {
      // The verdict is in once Save asks for a name: cancel the box (which saves nothing),
      // photograph the window and press Save again.
      key(find_windows("^Save Camera$", pid).front(), "Escape");
      ASSERT_TRUE(poll_until([&] { return find_windows("^Save Camera$", pid).empty(); }, kWaitMs));
      EXPECT_FALSE(shot(test, shotName).empty());
      click_window(test, saveX, saveY);
      ASSERT_FALSE(kestrova_testing::wait_window("^Save Camera$", kWaitMs, pid).empty());
    }
    EXPECT_EQ(asked, !name.empty());
    if (asked) {
      ASSERT_TRUE(fillAndClose("^Save Camera$", pid, {name}));
    }
    ASSERT_TRUE(poll_until([&] { return tree.exists(file) && find_windows("^Camera Test$", pid).empty(); }, kWaitMs));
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
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs)) << app.output();
  const std::string main = find_windows("^Acme$", app.pid()).front();
  EXPECT_EQ(window_size(main).width, 1043);

  // Add: the camera page alone, a video file.
  ASSERT_TRUE(click_window(main, 140, 274));
  kestrova_testing::WindowSize size;
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
  const std::string wizard = smallest("^Acme$", app.pid(), &size);
  EXPECT_EQ(size.width, 550);
  EXPECT_EQ(size.height, 370);
  chooseType(wizard, app.pid(), 3);
  EXPECT_FALSE(shot(wizard, "program-camera-step-video-file").empty());
  ASSERT_TRUE(click_window(wizard, 250, 118));   // the file path
  ASSERT_TRUE(type_into(wizard, clip, 10));
  ASSERT_TRUE(click_window(wizard, 473, 160));   // Test
  testAndSave(app.pid(), "program-camera-test-video-file", "yard", "etc/kestrova/stream.d/yard.conf");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/yard.conf"),
            "stream = " + clip + "\r\ncamera_id = " + std::to_string(cameraIdFromName("yard")) +
                "\r\ngstreamer_format = file\r\n");
  // Finish is open now; the list shows the new camera.
  ASSERT_TRUE(click_window(wizard, size.width - 138, size.height - 24));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));
  EXPECT_FALSE(shot(main, "program-main-window-two-cameras").empty());

  // Add: a typed RTSP address with credentials asked for.
  ASSERT_TRUE(click_window(main, 140, 274));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
  chooseType(wizard, app.pid(), 1);
  ASSERT_TRUE(click_window(wizard, 300, 118));
  // "h264" in the address chooses the strategy.
  const std::string address = rtsp.url();
  ASSERT_TRUE(type_into(wizard, address, 10));
  ASSERT_TRUE(click_window(wizard, 473, 160));
  ASSERT_TRUE(fillAndClose("^Enter Credentials$", app.pid(), {"viewer", "Se@cret"}));
  testAndSave(app.pid(), "program-camera-test-rtsp", "Door", "etc/kestrova/stream.d/Door.conf");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/Door.conf"),
            "stream = rtsp://viewer:Se%40cret@127.0.0.1:" + std::to_string(rtsp.port()) + "/h264\r\ncamera_id = " +
                std::to_string(cameraIdFromName("Door")) + "\r\ngstreamer_format = rtsph264\r\n");
  ASSERT_TRUE(click_window(wizard, size.width - 138, size.height - 24));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));

  // Edit the first camera ("Door" sorts before "gate" and "yard"), chosen in the list (the
  // camera watched before, "gate", stays selected after each Finish): the address is
  // tested again and saved without a name being asked.
  ASSERT_TRUE(kestrova_testing::click_and_wait(main, 60, 77, kWaitMs));
  ASSERT_TRUE(click_window(main, 228, 274));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
  ASSERT_TRUE(poll_until([&] { return showsSomething(wizard); }, kWaitMs));
  EXPECT_FALSE(shot(wizard, "program-camera-step-edit").empty());
  tree.write_file("etc/kestrova/stream.d/Door.conf.before", tree.read_file("etc/kestrova/stream.d/Door.conf"));
  std::remove(tree.path("etc/kestrova/stream.d/Door.conf").c_str());
  // The address holds "@": no credentials asked. Test is pressed until its window shows
  // (a press while the page still waits on the load does nothing).
  ASSERT_TRUE(poll_until(
      [&] {
        click_window(wizard, 473, 160);
        return poll_until([&] { return !find_windows("^Camera Test$", app.pid()).empty(); }, 3000);
      },
      kWaitMs));
  testAndSave(app.pid(), "", "", "etc/kestrova/stream.d/Door.conf");
  EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/Door.conf"),
            tree.read_file("etc/kestrova/stream.d/Door.conf.before"));
  std::remove(tree.path("etc/kestrova/stream.d/Door.conf.before").c_str());
  ASSERT_TRUE(click_window(wizard, size.width - 138, size.height - 24));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs));

  // Delete the first camera after the question.
  ASSERT_TRUE(click_window(main, 53, 274));
  const std::string question = kestrova_testing::wait_window("^Delete Camera$", kWaitMs, app.pid());
  ASSERT_FALSE(question.empty());
  ASSERT_TRUE(poll_until(
      [&] {
        key(question, "alt+y");
        return poll_until([&] { return find_windows("^Delete Camera$", app.pid()).empty(); }, 1000);
      },
      kWaitMs));
  EXPECT_TRUE(poll_until([&] { return !tree.exists("etc/kestrova/stream.d/Door.conf"); }, kWaitMs));
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d/yard.conf"));
  EXPECT_FALSE(shot(main, "program-main-window-after-delete").empty());

  app.stop();
  const std::string output = app.output();
  EXPECT_EQ(output.find("Se@cret"), std::string::npos);
  EXPECT_EQ(output.find("Se%40cret"), std::string::npos);
  EXPECT_NE(output.find("Testing camera: rtsp://viewer:***@127.0.0.1"), std::string::npos) << output;
}

// A camera that refuses: the camera test window says so, and neither it nor the program's
// output shows the password typed into the address.
TEST_F(ProgramCameras, ARefusingCameraIsNamedAsSuchWithItsPasswordMasked) {
  kestrova_testing::GuiProgram app(program, env());
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 1; }, kWaitMs)) << app.output();
  const std::string main = find_windows("^Acme$", app.pid()).front();
  ASSERT_TRUE(click_window(main, 140, 274));
  kestrova_testing::WindowSize size;
  ASSERT_TRUE(poll_until([&] { return find_windows("^Acme$", app.pid()).size() == 2; }, kWaitMs));
  const std::string wizard = smallest("^Acme$", app.pid(), &size);
  chooseType(wizard, app.pid(), 1);
  ASSERT_TRUE(click_window(wizard, 300, 118));
  const int port = kestrova_testing::free_tcp_port();
  ASSERT_TRUE(type_into(wizard, "rtsp://admin:S3cret@127.0.0.1:" + std::to_string(port) + "/h264", 10));
  ASSERT_TRUE(click_window(wizard, 473, 160));
  const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, app.pid());
  ASSERT_FALSE(test.empty());
  ASSERT_TRUE(poll_until([&] { return app.output().find("Camera test failed: The camera refused") != std::string::npos; },
                         kTestMs))
      << app.output();
  EXPECT_FALSE(shot(test, "program-camera-test-refused").empty());
  app.stop();
  const std::string output = app.output();
  EXPECT_EQ(output.find("S3cret"), std::string::npos) << output;
  EXPECT_NE(output.find("Testing camera: rtsp://admin:***@127.0.0.1"), std::string::npos) << output;
}

}  // namespace
