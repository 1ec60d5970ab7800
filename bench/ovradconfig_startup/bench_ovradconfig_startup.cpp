// Time from exec to the main window's first drawn frame, for ovradconfig in a staged
// install tree with three cameras, against a minimal Qt Widgets program that shows one
// empty window of the same size. The measurement ends, for both alike, when the X server
// reports the first drawing into a window of the program on the screen: this benchmark is
// an X client that watches the root window with the Damage extension (damage of a mapped
// window's contents, at least 300x200 pixels, after the spawn). Both programs run in turn,
// run by run, each a process of its own (bench_paired); the median ratio and its spread.
// Without a display the benchmark runs itself again under xvfb-run.
//
//   bench_ovradconfig_startup [runs=11]   (BENCH_DAMAGE_LOG=1 prints every damage event seen)
//
// Target: the first window drawn within 1000 ms and within 1.5x of the minimal program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"
#include "paired.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class DamageWatch {
public:
  bool open() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return false;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_, &xcb_damage_id);
    if (ext == nullptr || !ext->present) return false;
    free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
    firstEvent_ = ext->first_event;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    xcb_damage_create(connection_, xcb_generate_id(connection_), root, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_flush(connection_);
    return true;
  }
  ~DamageWatch() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  // Forgets what was drawn so far (after a round trip, so nothing is still on its way).
  void drain() {
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) free(e);
  }
  int fd() const { return xcb_get_file_descriptor(connection_); }
  // The size of the first damaged area of at least 300x200 among the events that came in,
  // or false.
  bool bigDamage(int* width, int* height) {
    bool found = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
      if (!found && (e->response_type & 0x7f) == firstEvent_ + XCB_DAMAGE_NOTIFY) {
        const auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e);
        if (getenv("BENCH_DAMAGE_LOG")) {
          std::printf("    damage %dx%d+%d+%d at %lld ms\n", d->area.width, d->area.height, d->area.x, d->area.y,
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                          Clock::now().time_since_epoch()).count() % 100000));
        }
        if (d->area.width >= 300 && d->area.height >= 200) {
          *width = d->area.width;
          *height = d->area.height;
          found = true;
        }
      }
      free(e);
    }
    return found;
  }

private:
  xcb_connection_t* connection_ = nullptr;
  uint8_t firstEvent_ = 0;
};

DamageWatch* g_watch = nullptr;
int g_width = 0, g_height = 0;

// Milliseconds from spawn to the first drawing of a window of at least 300x200; -1 when
// none came within 30 s.
double timeToFirstFrame(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> raw;
  std::vector<std::string> args = argv;
  for (std::string& arg : args) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  g_watch->drain();
  pid_t pid = -1;
  const auto began = Clock::now();
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  double ms = -1;
  while (Clock::now() - began < std::chrono::seconds(30)) {
    pollfd p{g_watch->fd(), POLLIN, 0};
    poll(&p, 1, 100);
    if (g_watch->bigDamage(&g_width, &g_height)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      break;
    }
  }
  kill(pid, SIGTERM);
  kestrova_testing::wait_bounded(pid, 5000);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  bench_paired::needDisplay(argc, argv, "1280x1024x24");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
  bench_paired::loadNote();
  DamageWatch watch;
  if (!watch.open()) {
    std::fprintf(stderr, "the X server on %s has no Damage extension\n", getenv("DISPLAY"));
    return 1;
  }
  g_watch = &watch;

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
  const std::vector<std::string> config = {"env", "XDG_CONFIG_HOME=" + home.path(), program};
  const std::vector<std::string> baseline = {minimal};

  // One unmeasured run of each warms the caches (libraries, fonts).
  timeToFirstFrame(config);
  timeToFirstFrame(baseline);
  std::printf("from exec to the first drawing of the window on X display %s (a Damage event of at least 300x200 "
              "pixels), each program a process of its own, in turn:\n", getenv("DISPLAY"));
  int configWidth = 0, configHeight = 0, baseWidth = 0, baseHeight = 0;
  const bench_paired::Pairs pairs = bench_paired::alternate(
      runs,
      [&] {
        const double ms = timeToFirstFrame(baseline);
        baseWidth = g_width;
        baseHeight = g_height;
        return ms;
      },
      [&] {
        const double ms = timeToFirstFrame(config);
        configWidth = g_width;
        configHeight = g_height;
        return ms;
      },
      "ms");
  const bench_paired::Spread ratio = pairs.ratio();
  const bench_paired::Spread drawn = bench_paired::spreadOf(pairs.b);
  std::printf("first drawn areas: ovradconfig %dx%d, minimal window %dx%d\n", configWidth, configHeight, baseWidth,
              baseHeight);
  std::printf("ovradconfig / minimal Qt window, to the first drawn frame: %s\n",
              bench_paired::describe(pairs, "ms").c_str());
  std::printf("target <= 1.5x: %s; ovradconfig's first frame < 1000 ms (median %.0f ms, highest %.0f): %s\n",
              ratio.median > 0 && ratio.median <= 1.5 ? "met" : "NOT met", drawn.median, drawn.high,
              drawn.median > 0 && drawn.median < 1000 ? "met" : "NOT met");
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return ratio.count == runs && ratio.median > 0 ? 0 : 1;
}
