// The configuration over a camera folder a member of the group filled with 80,000 camera
// files (45 bytes each), against one of three, each side a process of its own, alternated
// run by run (bench_paired):
//   load     DaemonConfig built from the folder: how long a build takes (the agent's
//            library, as the link and ovradconfig build it);
//   window   ovradconfig started on the tree: milliseconds to its main window, and the
//            largest gap of its window's thread over its first 6 seconds (asked from
//            outside as a window manager asks whether a program still answers).
// And in this process the camera id check on 20,000 cameras, one pass against the
// comparison of every pair it replaced (the same list, the clash near its end).
//
//   bench_crowded_camera_folder [runs=7]   (without a display it runs itself under xvfb-run)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "agent/config/daemon_config.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"
#include "kestrova_testing/window_ping.h"
#include "paired.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A staged tree whose stream.d holds `cameras` camera files.
void stage(kestrova_testing::InstallTree& tree, int cameras) {
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  for (int i = 0; i < cameras; ++i) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "stream = rtsp://10.0.0.9/%05d\r\ncamera_id = %05d\r\n", i, i + 1);
    const int fd = ::open((tree.stream_dir() + "/c" + std::to_string(i) + ".conf").c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (fd < 0 || ::write(fd, text, static_cast<size_t>(n)) != n) std::exit(2);
    ::close(fd);
  }
}

// --side load <cameras>: one build of DaemonConfig (after one to warm the caches).
int loadSide(int cameras) {
  kestrova_testing::InstallTree tree;
  stage(tree, cameras);
  DaemonConfig::loadStandard();
  const auto start = Clock::now();
  const DaemonConfig config = DaemonConfig::loadStandard();
  bench_paired::printFigure(msSince(start));
  return cameras <= 1000 && !config.loaded ? 1 : 0;
}

// --side window <cameras>: ovradconfig on the tree, its window's figures.
int windowSide(int cameras) {
  kestrova_testing::InstallTree tree;
  stage(tree, cameras);
  kestrova_testing::TempDir home;
  kestrova_testing::GuiProgram app(tree.install_program("ovradconfig"),
                                   {"XDG_CONFIG_HOME=" + home.path(), "QT_QPA_PLATFORM=xcb"});
  const auto start = Clock::now();
  if (!app.start()) return 1;
  const std::string main = kestrova_testing::wait_window("^Acme$", 30000, app.pid());
  if (main.empty()) return 1;
  const double shown = msSince(start);
  kestrova_testing::WindowPinger pinger(main);
  const int gap = pinger.largest_gap_ms(6000);
  app.stop();
  bench_paired::printFigure(gap, "gap");
  bench_paired::printFigure(shown);
  return gap < 0 ? 1 : 0;
}

bool pairwiseClash(const std::vector<StreamConfig>& cameras, size_t* first, size_t* second) {
  for (size_t i = 0; i < cameras.size(); ++i) {
    for (size_t j = i + 1; j < cameras.size(); ++j) {
      if (cameras[i].camera_id == cameras[j].camera_id) {
        *first = i;
        *second = j;
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--side") {
    const int cameras = std::atoi(argv[3]);
    return std::string(argv[2]) == "load" ? loadSide(cameras) : windowSide(cameras);
  }
  bench_paired::needDisplay(argc, argv, "1280x1024x24");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  bench_paired::loadNote();
  const std::string self = bench_paired::selfPath();

  std::printf("DaemonConfig built from stream.d, 3 camera files (baseline) against 80,000:\n");
  const bench_paired::Pairs load = bench_paired::alternate(
      runs, [&] { return bench_paired::figureOf({self, "--side", "load", "3"}, 120); },
      [&] { return bench_paired::figureOf({self, "--side", "load", "80000"}, 120); }, "ms");
  std::printf("  80,000 against 3 files: %s\n", bench_paired::describe(load, "ms").c_str());

  std::printf("ovradconfig's main window, 3 camera files (baseline) against 80,000:\n");
  std::vector<double> gapsFew, gapsMany;
  const bench_paired::Pairs window = bench_paired::alternate(
      runs,
      [&] {
        std::map<std::string, double> named;
        const double ms = bench_paired::figureOf({self, "--side", "window", "3"}, 120, false, &named);
        gapsFew.push_back(named["gap"]);
        return ms;
      },
      [&] {
        std::map<std::string, double> named;
        const double ms = bench_paired::figureOf({self, "--side", "window", "80000"}, 120, false, &named);
        gapsMany.push_back(named["gap"]);
        return ms;
      },
      "ms");
  std::printf("  to the main window, 80,000 against 3 files: %s\n", bench_paired::describe(window, "ms").c_str());
  const bench_paired::Spread few = bench_paired::spreadOf(gapsFew);
  const bench_paired::Spread many = bench_paired::spreadOf(gapsMany);
  std::printf("  largest gap of the window's thread over its first 6 s: 3 files %.0f ms (%.0f-%.0f), 80,000 files "
              "%.0f ms (%.0f-%.0f)\n",
              few.median, few.low, few.high, many.median, many.low, many.high);

  // The camera id check in this process: the same 20,000 cameras, a clash near the end.
  std::vector<StreamConfig> cameras(20000);
  for (size_t i = 0; i < cameras.size(); ++i) cameras[i].camera_id = static_cast<int>(i);
  cameras[19998].camera_id = 19999;
  std::printf("the first camera id used twice among 20,000 cameras, every pair compared (baseline) against one pass:\n");
  size_t a = 0, b = 0;
  const bench_paired::Pairs clash = bench_paired::alternate(
      runs,
      [&] {
        const auto start = Clock::now();
        pairwiseClash(cameras, &a, &b);
        return msSince(start);
      },
      [&] {
        const auto start = Clock::now();
        DaemonConfig::findCameraIdClash(cameras, &a, &b);
        return msSince(start);
      },
      "ms");
  std::printf("  one pass against every pair: %s (found %zu and %zu)\n", bench_paired::describe(clash, "ms").c_str(), a,
              b);
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return load.ratio().count == runs && window.ratio().count == runs ? 0 : 1;
}
