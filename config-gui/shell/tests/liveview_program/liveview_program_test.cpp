// End to end under Xvfb: the publisher reads a generated plate video through the stream
// library and publishes frames, results and recent plates; the real ovradconfig, started
// from the same staged install tree, shows them with overlays. After the publisher is
// killed with SIGKILL the picture goes black and the program stays responsive.
#include <gtest/gtest.h>

#include <signal.h>

#include <QImage>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using namespace kestrova_testing;

// Pixels of the video area (the right part of the main window).
struct Census {
  int grey = 0;       // the video's background, plain or under the motion tint
  int outline = 0;    // plate outlines in their confidence colours
  int black = 0;
};

Census census(const std::string& png) {
  Census c;
  const QImage image(QString::fromStdString(png));
  for (int y = image.height() * 15 / 100; y < image.height() * 85 / 100; ++y) {
    for (int x = image.width() * 35 / 100; x < image.width() * 95 / 100; ++x) {
      const QColor p = image.pixelColor(x, y);
      const int r = p.red(), g = p.green(), b = p.blue();
      const bool plain = std::abs(r - 110) < 14 && std::abs(g - 110) < 14 && std::abs(b - 110) < 14;
      const bool tinted = std::abs(r - 88) < 14 && std::abs(g - 114) < 14 && std::abs(b - 88) < 14;
      if (plain || tinted) ++c.grey;
      if (b < 60 && ((r > 180 && g < 90) || (g > 180 && r < 90) || (r > 90 && g > 90 && std::abs(r - g) < 60 && b < 40))) {
        ++c.outline;
      }
      if (r < 8 && g < 8 && b < 8) ++c.black;
    }
  }
  return c;
}

// The visible window of the program whose title is exactly `title` (a name search also
// lists the program's other windows); "" when there is none.
std::string windowTitled(pid_t pid, const std::string& title) {
  std::string out;
  run_program({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", title}, &out, 10000);
  std::istringstream ids(out);
  for (std::string id; std::getline(ids, id);) {
    if (window_name(id) == title) return id;
  }
  return "";
}

bool waitFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// Run with the software canvas and with the OpenGL canvas (-o).
class LiveViewProgram : public ::testing::TestWithParam<bool> {};

TEST_P(LiveViewProgram, ShowsThePublishedVideoAndGoesBlackWhenThePublisherDies) {
  const bool openGl = GetParam();
  // The program's scale (QT_SCALE_FACTOR, passed on to it): 1, and 2 on a larger screen.
  const double scale = std::max(1.0, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
  const std::string shot = std::string(openGl ? "liveview-program-opengl-" : "liveview-program-") +
                           (scale != 1.0 ? "scale-" + std::to_string(qRound(scale * 100)) + "-" : "");
  InstallTree tree;
  TempDir home;
  tree.write_file("etc/kestrova/kestrova.conf", "mode = read\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");

  GuiProgram publisher(tree.install_program("kestrova-liveview-publisher"), {},
                       {"--configure", "--size", "960x540", "--fps", "25"});
  ASSERT_TRUE(publisher.start());
  // Generating the video comes first: not part of what the viewer is timed on.
  ASSERT_TRUE(waitFor([&] { return tree.exists("etc/kestrova/stream.d/cam_1.conf"); }, 120000))
      << publisher.output();

  // Its debug lines on: the renderer it chose is said there.
  GuiProgram viewer(tree.install_program("ovradconfig"),
                    {"XDG_CONFIG_HOME=" + home.path(), "QT_LOGGING_RULES=default.debug=true"},
                    openGl ? std::vector<std::string>{"-o"} : std::vector<std::string>{});
  ASSERT_TRUE(viewer.start());
  // Polled: a search can fail outright while the program makes and drops helper windows
  // (the OpenGL canvas does).
  std::string window;
  waitFor([&] { return !(window = windowTitled(viewer.pid(), "Kestrova")).empty(); }, 60000);
  ASSERT_FALSE(window.empty()) << viewer.output();

  // Frames arrive after the display delay; plates within the video's first seconds.
  std::string live;
  Census seen;
  const bool showing = waitFor([&] {
    live = screenshot_window(window, shot + "live");
    seen = census(live);
    return seen.grey > 20000 && seen.outline > 40;
  }, 60000);
  EXPECT_TRUE(showing) << "grey " << seen.grey << " outline " << seen.outline << "\n"
                       << publisher.output() << viewer.output();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  screenshot_window(window, shot + "plates");

  if (!openGl) {
    // A click on the first recent plate opens its details from the plate store. The
    // list sits under the camera list on the left of the window (at the program's scale).
    const std::string details = [&] {
      for (int y = 330; y <= 420; y += 15) {
        run_program({"xdotool", "mousemove", "--window", window, std::to_string(qRound(120 * scale)),
                     std::to_string(qRound(y * scale)), "click", "1"},
                    nullptr, 10000);
        std::string found;
        if (waitFor([&] { return !(found = windowTitled(viewer.pid(), "Plate Details")).empty(); }, 1500)) {
          return found;
        }
      }
      return std::string();
    }();
    ASSERT_FALSE(details.empty()) << viewer.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot_window(details, shot + "plate-details");
  }

  ASSERT_EQ(kill(publisher.pid(), SIGKILL), 0);
  publisher.wait_exit(10000);
  // More than four seconds without a frame, after the held frames ran out. (The edges of
  // the "No signal" notice on the black picture hold a few hundred greyish pixels; the
  // video held tens of thousands.)
  std::string black;
  const bool wentBlack = waitFor([&] {
    black = screenshot_window(window, shot + "black");
    return census(black).grey < 500;
  }, 20000);
  EXPECT_TRUE(wentBlack) << "grey " << census(black).grey;
  EXPECT_TRUE(viewer.running());
  EXPECT_FALSE(windowTitled(viewer.pid(), "Kestrova").empty()) << "still answering the X server";
  EXPECT_NE(viewer.output().find(openGl ? "Using OpenGL for video rendering" : "Using software renderer"),
            std::string::npos);
  viewer.stop();
}

INSTANTIATE_TEST_SUITE_P(Canvases, LiveViewProgram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "OpenGl" : "Software"; });

}  // namespace
