// The frame renderer on 1920x1080 frames of fine detail (a fence, chain-link, thin rails,
// small print, moving plates) with every overlay on (plates, numbers with regions, vehicle
// boxes, motion regions, detection mask) and every frame drawn to a shown widget on an X
// display (decoded on the renderer's worker at the size shown, overlays, flush to the
// screen), against JPEG decoding of the same frames at their own size alone on one thread.
// The picture is shown at 1294x727 (the whole picture averaged), 737x414 and 497x279 (the
// coder's half, then averaged), 429x241 and 371x209 (its quarter, then averaged). Frames
// are counted when they reached the screen; the next one is given as soon as the renderer
// can take it without dropping one, so the window draws a frame while the next decodes, as
// it does in the program. Each side runs in a process of its own, the two in turn run by
// run (bench_paired). For each size it prints the CPU time per frame of both processes (all
// their threads; the X server's share is not counted) and its ratio run by run, the figure
// that says what a shown frame costs, the ratio of frames per second beside it (which also
// counts how much of two contended cores each side gets), and the picture's quality: the
// PSNR of its luminance against the frame decoded whole and area-averaged to the size
// shown. Targets, over the sizes: the median CPU ratio at most 1.2, the median ratio of
// frames a second at least 0.9, every PSNR at least 30.5 dB. Without a display the
// benchmark runs itself again under xvfb-run.
//   bench_liveview_render [frames=200] [runs=5]
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <QApplication>
#include <QLayout>
#include <QPainter>
#include <QWindow>

#include <opencv2/imgproc.hpp>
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

// CPU time of this process so far, all threads, in milliseconds.
double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The canvas that shows a 1920x1080 frame at exactly `shown`; empty when none nearby does.
QSize canvasShowing(QSize shown) {
  for (int more = 0; more < 8; ++more) {
    const QSize canvas(shown.width() + more % 4, shown.height() + more / 4 + (more % 4 == 0 ? 1 : 0));
    if (letterboxRect(canvas.width(), canvas.height(), 1920, 1080).size() == shown) return canvas;
  }
  return QSize();
}

// Frames per second of one side: "decode" (JPEG decoding alone) or "render" (the renderer
// drawing to a widget that shows the frames at `shown`).
int runSide(int argc, char** argv, const std::string& side, int count, QSize shown) {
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

  const std::vector<liveview_bench::Frame> frames = liveview_bench::frames(30, true);
  std::vector<VideoInfo> infos;
  for (const auto& f : frames) infos.push_back(liveview_bench::videoInfo(f));
  DisplayParams all;
  all.show_province = true;
  all.show_detection_mask = true;
  all.show_vehicles = true;

  if (side == "decode") {
    size_t pixels = ovrasupport::FastJpegDecoder::decode(frames[0].jpeg.data(), frames[0].jpeg.size(), false).total();
    const double cpu = cpuMs();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      const auto& f = frames[i % frames.size()];
      pixels += ovrasupport::FastJpegDecoder::decode(f.jpeg.data(), f.jpeg.size(), false).total();
    }
    const double rate = count / seconds(start);
    if (pixels == 0) return 1;
    bench_paired::printFigure((cpuMs() - cpu) / count, "cpu_ms");
    bench_paired::printFigure(rate);
    return 0;
  }
  QOvraPictureLabel label;
  const QSize canvas = canvasShowing(shown);
  if (canvas.isEmpty()) {
    std::fprintf(stderr, "no canvas shows a 1920x1080 frame at %dx%d\n", shown.width(), shown.height());
    return 1;
  }
  label.resize(canvas.grownBy(static_cast<QWidget&>(label).layout()->contentsMargins()));
  label.setReady(true);
  label.show();
  const auto opened = Clock::now();
  while (!(label.windowHandle() && label.windowHandle()->isExposed()) && seconds(opened) < 30) app.processEvents();
  if (!label.windowHandle() || !label.windowHandle()->isExposed()) {
    std::fprintf(stderr, "the widget was not shown\n");
    return 1;
  }
  // Warm-up: fonts, mask, the decoder's buffers.
  for (int i = 0; i < 3; ++i) {
    const quint64 before = label.framesShown();
    label.renderFrame(infos[i], all);
    while (label.framesShown() == before && seconds(opened) < 60) app.processEvents(QEventLoop::WaitForMoreEvents);
  }
  const quint64 first = label.framesShown();
  const double cpu = cpuMs();
  const auto start = Clock::now();
  // Two frames to start with, then one for each frame shown (each drawn to the screen by
  // a synchronous repaint when it arrives): the worker always has the next one and never
  // drops one.
  int given = 0;
  for (; given < 2; ++given) label.renderFrame(infos[given % infos.size()], all);
  while (label.framesShown() - first < static_cast<quint64>(count) && seconds(start) < 120) {
    const quint64 before = label.framesShown();
    app.processEvents(QEventLoop::WaitForMoreEvents);
    for (quint64 n = before; n < label.framesShown() && given < count; ++n, ++given) {
      label.renderFrame(infos[given % infos.size()], all);
    }
  }
  const double rate = count / seconds(start);
  const double cpuPerFrame = (cpuMs() - cpu) / count;
  if (label.framesShown() - first != static_cast<quint64>(count) || !label.hasImage()) {
    std::fprintf(stderr, "%llu of %d frames were shown\n", static_cast<unsigned long long>(label.framesShown() - first), count);
    return 1;
  }
  // The picture of the last frame against that frame decoded whole and area-averaged.
  const QImage& picture = label.picture();
  if (QSize(picture.width(), picture.height()) != shown) {
    std::fprintf(stderr, "the picture is %dx%d, not %dx%d\n", picture.width(), picture.height(), shown.width(),
                 shown.height());
    return 1;
  }
  const liveview_bench::Frame& last = frames[static_cast<size_t>(count - 1) % frames.size()];
  const cv::Mat whole = ovrasupport::FastJpegDecoder::decodeWithAlpha(last.jpeg.data(), last.jpeg.size(), true);
  const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
  const cv::Mat onScreen(pixels.height(), pixels.width(), CV_8UC4, const_cast<uchar*>(pixels.constBits()),
                         static_cast<size_t>(pixels.bytesPerLine()));
  cv::Mat reference;
  cv::resize(whole, reference, onScreen.size(), 0, 0, cv::INTER_AREA);
  cv::Mat shownLuma;
  cv::Mat referenceLuma;
  cv::cvtColor(onScreen, shownLuma, cv::COLOR_BGRA2GRAY);
  cv::cvtColor(reference, referenceLuma, cv::COLOR_BGRA2GRAY);
  bench_paired::printFigure(cv::PSNR(shownLuma, referenceLuma), "psnr");
  bench_paired::printFigure(cpuPerFrame, "cpu_ms");
  bench_paired::printFigure(rate);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--side") {
    return runSide(argc, argv, argv[2], std::atoi(argv[3]), QSize(std::atoi(argv[4]), std::atoi(argv[5])));
  }
  bench_paired::needDisplay(argc, argv, "1920x1080x24");
  const int count = argc > 1 ? std::max(20, std::atoi(argv[1])) : 200;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bench_paired::loadNote();
  const std::string self = bench_paired::selfPath();
  std::printf("1920x1080 frames of fine detail, %d per run; renderer with every overlay drawing each frame to a shown "
              "widget on X display %s (decoding on its worker while the window draws the frame before), against "
              "JPEG decoding alone on one thread, each a process of its own:\n",
              count, getenv("DISPLAY"));
  const QSize sizes[] = {{1294, 727}, {737, 414}, {497, 279}, {429, 241}, {371, 209}};
  std::vector<double> cpuMedians, rateMedians, qualities;
  bool complete = true;
  for (const QSize& shown : sizes) {
    std::printf("shown at %dx%d:\n", shown.width(), shown.height());
    std::vector<double> cpuDecode, cpuRender, psnr;
    // One entry per run (0 where a side printed none), so that runs pair up.
    auto side = [&](const char* name, std::vector<double>* cpu) {
      std::map<std::string, double> named;
      const double figure = bench_paired::figureOf(
          {self, "--side", name, std::to_string(count), std::to_string(shown.width()), std::to_string(shown.height())},
          300, false, &named);
      cpu->push_back(named.count("cpu_ms") ? named["cpu_ms"] : 0.0);
      if (named.count("psnr")) psnr.push_back(named["psnr"]);
      return figure;
    };
    const bench_paired::Pairs pairs = bench_paired::alternate(
        runs, [&] { return side("decode", &cpuDecode); }, [&] { return side("render", &cpuRender); }, "frames/s");
    std::vector<double> cpuRatios;
    for (size_t i = 0; i < cpuDecode.size() && i < cpuRender.size(); ++i) {
      cpuRatios.push_back(cpuDecode[i] > 0 && cpuRender[i] > 0 ? cpuRender[i] / cpuDecode[i] : 0.0);
    }
    const bench_paired::Spread decodeCpu = bench_paired::spreadOf(cpuDecode);
    const bench_paired::Spread renderCpu = bench_paired::spreadOf(cpuRender);
    const bench_paired::Spread cpuRatio = bench_paired::spreadOf(cpuRatios);
    const bench_paired::Spread quality = bench_paired::spreadOf(psnr);
    std::printf("  CPU time per shown frame, median (lowest-highest) of the runs: renderer %.2f ms (%.2f-%.2f), "
                "decoding alone %.2f ms (%.2f-%.2f); run by run the renderer's is %.2fx the decoding's (spread "
                "%.2f-%.2f over %d runs); beside it the picture's luminance PSNR against the frame decoded whole and "
                "area-averaged: %.2f dB\n",
                renderCpu.median, renderCpu.low, renderCpu.high, decodeCpu.median, decodeCpu.low, decodeCpu.high,
                cpuRatio.median, cpuRatio.low, cpuRatio.high, cpuRatio.count, quality.median);
    std::printf("  frames per second of the renderer / decoding alone: %s\n",
                bench_paired::describe(pairs, "frames/s").c_str());
    cpuMedians.push_back(cpuRatio.median);
    rateMedians.push_back(pairs.ratio().median);
    qualities.push_back(quality.count == runs ? quality.low : 0.0);
    complete = complete && pairs.ratio().count == runs && pairs.ratio().median > 0 && quality.count == runs;
  }
  const bench_paired::Spread cpu = bench_paired::spreadOf(cpuMedians);
  const bench_paired::Spread rate = bench_paired::spreadOf(rateMedians);
  const bench_paired::Spread quality = bench_paired::spreadOf(qualities);
  std::printf("over the %d sizes: CPU time per shown frame %.2fx the decoding's, median (sizes %.2f-%.2f); target "
              "<= 1.2: %s\n",
              cpu.count, cpu.median, cpu.low, cpu.high, cpu.median > 0 && cpu.median <= 1.2 ? "met" : "NOT met");
  std::printf("beside it, frames per second %.2fx the decoding's, median (sizes %.2f-%.2f); target >= 0.9: %s; "
              "luminance PSNR %.2f-%.2f dB; target >= 30.5: %s\n",
              rate.median, rate.low, rate.high, rate.median >= 0.9 ? "met" : "NOT met", quality.low, quality.high,
              quality.low >= 30.5 ? "met" : "NOT met");
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return complete ? 0 : 1;
}
