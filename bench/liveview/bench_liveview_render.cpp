// The frame renderer on 1920x1080 frames with every overlay on (plates, numbers with
// regions, vehicle boxes, motion regions, detection mask), on one core, against JPEG
// decoding of the same frames alone. Prints frames per second and the ratio.
//   bench_liveview_render [frames=200]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QPainter>

#include <ovrasupport/jpeg.h>
#include <ovrasupport/ovrasupport.h>

#include "appsettings.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview_frames.h"
#include "qovrapicturelabel.h"

using liveview_bench::Clock;
using liveview_bench::seconds;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
  qputenv("QT_QPA_PLATFORM", "offscreen");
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
  tree.write("etc/kestrova/stream.d/cam_1.conf", "detection_mask_image = " + masks + "/cam_1.png\r\n");

  const std::vector<liveview_bench::Frame> frames = liveview_bench::frames(30);
  std::vector<VideoInfo> infos;
  for (const auto& f : frames) infos.push_back(liveview_bench::videoInfo(f));
  DisplayParams all;
  all.show_province = true;
  all.show_detection_mask = true;
  all.show_vehicles = true;

  QOvraPictureLabel label;
  label.resize(1280, 720);
  label.setReady(true);
  label.renderFrame(infos[0], all);   // warm-up: fonts, mask

  auto start = Clock::now();
  size_t pixels = 0;
  for (int i = 0; i < count; ++i) {
    const auto& f = frames[i % frames.size()];
    pixels += ovrasupport::FastJpegDecoder::decode(f.jpeg.data(), f.jpeg.size(), false).total();
  }
  const double decode = count / seconds(start);

  start = Clock::now();
  for (int i = 0; i < count; ++i) label.renderFrame(infos[i % infos.size()], all);
  const double render = count / seconds(start);
  if (!label.hasImage() || pixels == 0) {
    std::fprintf(stderr, "frames did not decode\n");
    return 1;
  }
  std::printf("JPEG decoding alone (1920x1080):            %.1f frames/s\n", decode);
  std::printf("renderer with every overlay (decode + draw): %.1f frames/s\n", render);
  std::printf("renderer / decoding: %.3f (target >= 0.7)\n", render / decode);
  return 0;
}
