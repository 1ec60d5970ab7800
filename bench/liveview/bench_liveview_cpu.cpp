// CPU use of ovradconfig while it shows a 30 fps 1280x720 stream from the live-view
// publisher, both run from a staged install tree. Needs an X display:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/bench_liveview_cpu [seconds=20]
// Prints the share of one core that ovradconfig and the publisher used over the window.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"

namespace {

// utime + stime of a process, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;   // state .. cmajflt
  long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  const int window = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;
  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  tree.write_file("etc/kestrova/kestrova.conf", "mode = read\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  kestrova_testing::GuiProgram publisher(tree.install_program("kestrova-liveview-publisher"), {},
                                         {"--configure", "--size", "1280x720", "--fps", "30"});
  if (!publisher.start()) return 1;
  for (int i = 0; i < 600 && !tree.exists("etc/kestrova/stream.d/cam_1.conf"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kestrova_testing::GuiProgram viewer(tree.install_program("ovradconfig"), {"XDG_CONFIG_HOME=" + home.path()});
  if (!viewer.start() || kestrova_testing::wait_window("^Kestrova$", 60000, viewer.pid()).empty()) {
    std::fprintf(stderr, "ovradconfig did not open its window\n%s", viewer.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));   // past buffering
  const long long v0 = cpuTicks(viewer.pid());
  const long long p0 = cpuTicks(publisher.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const long long v1 = cpuTicks(viewer.pid());
  const long long p1 = cpuTicks(publisher.pid());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("window: %.1f s, 1280x720 at 30 frames/s\n", elapsed);
  std::printf("ovradconfig CPU: %.1f%% of one core (target below 30%%)\n", 100.0 * (v1 - v0) / hz / elapsed);
  std::printf("publisher CPU:   %.1f%% of one core (decoding, recognition, JPEG coding)\n",
              100.0 * (p1 - p0) / hz / elapsed);
  viewer.stop();
  publisher.stop();
  return 0;
}
