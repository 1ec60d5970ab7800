// From the Test click to the verdict: the camera test window (pool thread, preview, JPEG,
// hand-over to the GUI thread) against OvraVideoCheck::connect() called directly, both on
// one stream of the local RTSP server, alternating, in one run. Prints the medians, the
// window's extra time and its ratio to the direct call (the target: at most 10 % or 100 ms).
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cameratest.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/rtsp_server.h"
#include "kestrova_testing/temp_dir.h"
#include "ovrastream/ovra_video_check.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::InstallTree tree;
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Bench\r\n");
  kestrova_testing::qt_app();

  kestrova_testing::RtspStreamConfig config;
  config.width = 1280;
  config.height = 720;
  kestrova_testing::RtspServer server(config, "/h264");
  if (!server.start()) {
    std::fprintf(stderr, "the RTSP server did not start\n");
    return 1;
  }
  const std::string url = server.url();

  CameraTest window;
  window.show();
  auto* verdict = window.findChild<QLabel*>("labelWarning");
  // One untimed pass of each warms GStreamer's registry and the server's media.
  {
    OvraVideoCheck warm(url, 12.0f, "rtsph264");
    warm.connect();
  }
  std::vector<double> direct, dialog;
  for (int i = 0; i <= runs; ++i) {
    auto start = Clock::now();
    OvraVideoCheck check(url, 12.0f, "rtsph264");
    check.connect();
    const double d = ms(start);
    if (!check.success) {
      std::fprintf(stderr, "the direct camera test failed\n");
      return 1;
    }
    start = Clock::now();
    window.startTest(QString::fromStdString(url), "rtsph264", "", "", "");
    if (!kestrova_testing::wait_for([&] { return !verdict->text().isEmpty(); }, 60000) ||
        !verdict->text().startsWith("Success")) {
      std::fprintf(stderr, "the window's camera test failed: %s\n", verdict->text().toUtf8().constData());
      return 1;
    }
    const double w = ms(start);
    if (i == 0) continue;   // the window's first pass is its warm-up
    direct.push_back(d);
    dialog.push_back(w);
  }
  const double d = median(direct), w = median(dialog);
  std::printf("camera test of %s, %d runs, medians\n", url.c_str(), runs);
  std::printf("  OvraVideoCheck::connect() directly: %8.1f ms\n", d);
  std::printf("  camera test window, Test to verdict: %8.1f ms\n", w);
  std::printf("  window adds %.1f ms, ratio %.3f (target: <= 1.10 or <= 100 ms)\n", w - d, w / d);
  return 0;
}
