// The frame renderer on 1920x1080 frames with every overlay on (plates, numbers with
// regions, vehicle boxes, motion regions, detection mask) and the picture drawn to a shown
// 1280x720 widget on an X display (decode, overlays, drawing and flush to the screen),
// against JPEG decoding of the same frames alone; and, to show where the time goes, the
// picture with its overlays without the widget shown. Each side runs in a process of its own,
// the two in turn run by run (bench_paired); prints the median ratio and its spread.
// Without a display the benchmark runs itself again under xvfb-run.
//   bench_liveview_render [frames=200] [runs=9]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QPainter>
#include <QWindow>

#include <ovrasupport/jpeg.h>
#include <ovrasupport/ovrasupport.h>

#include "appsettings.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview_frames.h"
#include "paired.h"
#include "qovrapicturelabel.h"

using liveview_bench::Clock;
using liveview_bench::seconds;

namespace {

// Frames per second of one side: "decode" (JPEG decoding alone) or "render" (the renderer
// drawing to the shown widget).
int runSide(int argc, char** argv, const std::string& side, int count) {
  kestrova_testing::TempDir tree;
  ovrasupport::set_exe_dir_override(tree.mkdir("bin"));
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(tree.mkdir("home")));
  QApplication app(argc, argv);

  // A detection mask for the camera, so the mask overlay has work too.
  const std::string masks = tree.mkdir("var/lib/kestrova/masks");
  QImage mask(1920, 1080, QImage::Format_RGB32);
  mask.fill(Qt::white);
  QPainter(&mask).fillRect(0, 0, 600, 1080, Qt::black);
  mask.save(QString::fromStdString(masks + "/cam_1.png"));
  tree.mkdir("etc/kestrova/stream.d");
  tree.write("etc/kestrova/stream.d/cam_1.conf", "stream = rtsp://127.0.0.1/cam_1\r\ndetection_mask_image = " + masks + "/cam_1.png\r\n");

  const std::vector<liveview_bench::Frame> frames = liveview_bench::frames(30);
  std::vector<VideoInfo> infos;
  for (const auto& f : frames) infos.push_back(liveview_bench::videoInfo(f));
  DisplayParams all;
  all.show_province = true;
  all.show_detection_mask = true;
  all.show_vehicles = true;

  if (side == "decode") {
    size_t pixels = ovrasupport::FastJpegDecoder::decode(frames[0].jpeg.data(), frames[0].jpeg.size(), false).total();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const auto& f = frames[i % frames.size()];
      pixels += ovrasupport::FastJpegDecoder::decode(f.jpeg.data(), f.jpeg.size(), false).total();
    }
    const double rate = count / seconds(start);
    if (pixels == 0) return 1;
    bench_paired::printFigure(rate);
    return 0;
  }
  QOvraPictureLabel label;
  label.resize(1280, 720);
  label.setReady(true);
  if (side == "overlays") {
    // The picture with its overlays only, the widget not shown: where the time goes.
    label.renderFrame(infos[0], all);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) label.renderFrame(infos[i % infos.size()], all);
    bench_paired::printFigure(count / seconds(start));
    return label.hasImage() ? 0 : 1;
  }
  label.show();
  const auto shown = Clock::now();
  while (!(label.windowHandle() && label.windowHandle()->isExposed()) && seconds(shown) < 30) app.processEvents();
  if (!label.windowHandle() || !label.windowHandle()->isExposed()) {
    std::fprintf(stderr, "the widget was not shown\n");
    return 1;
  }
  label.renderFrame(infos[0], all);   // warm-up: fonts, mask
  app.processEvents();
  const auto start = Clock::now();
  // Each frame is drawn to the widget before renderFrame returns (a synchronous repaint).
  for (int i = 0; i < count; ++i) label.renderFrame(infos[i % infos.size()], all);
  app.processEvents();
  const double rate = count / seconds(start);
  if (!label.hasImage()) {
    std::fprintf(stderr, "frames did not decode\n");
    return 1;
  }
  bench_paired::printFigure(rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--side") return runSide(argc, argv, argv[2], std::atoi(argv[3]));
  bench_paired::needDisplay(argc, argv, "1920x1080x24");
  const int count = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  bench_paired::loadNote();
  const std::string self = bench_paired::selfPath();
  std::printf("1920x1080 frames, %d per run; renderer with every overlay drawing to a shown 1280x720 widget on X "
              "display %s, against JPEG decoding alone, each a process of its own:\n",
              count, getenv("DISPLAY"));
  const bench_paired::Pairs pairs = bench_paired::alternate(
      runs, [&] { return bench_paired::figureOf({self, "--side", "decode", std::to_string(count)}, 300); },
      [&] { return bench_paired::figureOf({self, "--side", "render", std::to_string(count)}, 300); }, "frames/s");
  std::printf("the renderer's picture and overlays only (the widget not shown), against decoding alone:\n");
  const bench_paired::Pairs overlays = bench_paired::alternate(
      runs, [&] { return bench_paired::figureOf({self, "--side", "decode", std::to_string(count)}, 300); },
      [&] { return bench_paired::figureOf({self, "--side", "overlays", std::to_string(count)}, 300); }, "frames/s");
  const double ratio = pairs.ratio().median;
  std::printf("renderer drawing to the widget / decoding alone: %s; target >= 0.7: %s\n",
              bench_paired::describe(pairs, "frames/s").c_str(), ratio >= 0.7 ? "met" : "NOT met");
  std::printf("picture and overlays only / decoding alone: %s\n", bench_paired::describe(overlays, "frames/s").c_str());
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return pairs.ratio().count == runs && ratio > 0 ? 0 : 1;
}
