// Time from exec to the main window shown, for ovradconfig in a staged install tree with
// three cameras, side by side with a minimal Qt Widgets program that shows one empty
// window. Both print a line once their window is shown (ovradconfig when
// KESTROVA_STARTUP_MARKER is set); the time is taken here, from spawn to that line.
// Without a display the benchmark runs itself again under xvfb-run.
//
//   bench_ovradconfig_startup [runs=10]
//
// Target: below 1000 ms and within 1.5x of the minimal program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

extern char** environ;

namespace {

// Milliseconds from spawn to the first output line, -1 when none came within 30 s.
double timeToWindow(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> raw;
  std::vector<std::string> args = argv;
  for (std::string& arg : args) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  pid_t pid = -1;
  const auto began = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  double ms = -1;
  if (rc == 0) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 30000) == 1) {
      char buffer[256];
      if (read(fds[0], buffer, sizeof buffer) > 0) {
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
      }
    }
    kill(pid, SIGTERM);
    kestrova_testing::wait_bounded(pid, 5000);
  }
  close(fds[0]);
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? -1 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("DISPLAY")) {
    std::vector<std::string> again = {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
    for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
    std::vector<char*> raw;
    for (std::string& arg : again) raw.push_back(&arg[0]);
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    std::perror("xvfb-run");
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  for (const char* camera : {"gate", "acam", "Zcam"}) {
    tree.write_file(std::string("etc/kestrova/stream.d/") + camera + ".conf",
                    std::string("stream = rtsp://10.0.0.9/") + camera + "\r\n");
  }
  const std::string program = tree.install_program("ovradconfig");
  const std::string minimal = kestrova_testing::real_exe_dir() + "/bench_minimal_window";
  const std::vector<std::string> config = {"env", "XDG_CONFIG_HOME=" + home.path(),
                                           "KESTROVA_STARTUP_MARKER=1", program};
  const std::vector<std::string> baseline = {minimal};

  // One unmeasured run of each warms the caches (libraries, fonts).
  timeToWindow(config);
  timeToWindow(baseline);
  std::vector<double> configMs, baselineMs;
  for (int i = 0; i < runs; ++i) {
    configMs.push_back(timeToWindow(config));
    baselineMs.push_back(timeToWindow(baseline));
  }
  const double c = median(configMs), b = median(baselineMs);
  std::printf("runs: %d\n", runs);
  std::printf("ovradconfig main window shown: median %.1f ms\n", c);
  std::printf("minimal Qt window shown:       median %.1f ms\n", b);
  std::printf("ratio ovradconfig / minimal:   %.2f (target <= 1.5; absolute target < 1000 ms)\n",
              b > 0 ? c / b : -1.0);
  return c > 0 && b > 0 ? 0 : 1;
}
