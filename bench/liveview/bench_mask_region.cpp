// What tracing a camera's detection mask into the region it excludes costs: traced by
// traceMaskRegion (off the window's thread, bounded in rectangles) against the bitmap's own
// region, QRegion(QBitmap::fromImage(mask)) (what the window's thread did before). The mask
// is one the editor saves: four polygons over a 1920 x 1080 frame. Each side runs in a
// process of its own, the two in turn run by run (bench_paired); the figures are the wall
// time per mask and the process's peak memory. Before the runs, both regions are compared
// (the same pixels). Then the bound's own cost: a one-pixel checkerboard of 8192 x 8192,
// which the traced side refuses.
//   bench_mask_region [masks=20] [runs=5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <QApplication>
#include <QBitmap>
#include <QImage>
#include <QPainter>
#include <QPolygon>

#include "liveview_frames.h"
#include "paired.h"
#include "qovrapicturelabel.h"

namespace {

QImage editorMask() {
  QImage image(1920, 1080, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawPolygon(QPolygon({QPoint(0, 0), QPoint(1920, 0), QPoint(1920, 180), QPoint(0, 320)}));
  painter.drawPolygon(QPolygon({QPoint(100, 500), QPoint(420, 460), QPoint(520, 900), QPoint(60, 1000)}));
  painter.drawPolygon(QPolygon({QPoint(1300, 400), QPoint(1900, 520), QPoint(1700, 1070), QPoint(1250, 800)}));
  painter.drawPolygon(QPolygon({QPoint(800, 700), QPoint(1000, 650), QPoint(1100, 1079), QPoint(760, 1000)}));
  painter.end();
  return image.convertToFormat(QImage::Format_MonoLSB);
}

QImage checkerboard() {
  QImage board(8192, 8192, QImage::Format_MonoLSB);
  board.setColorTable({QColor(Qt::white).rgb(), QColor(Qt::black).rgb()});
  for (int y = 0; y < board.height(); ++y) std::memset(board.scanLine(y), y % 2 == 0 ? 0x55 : 0xaa, board.bytesPerLine());
  return board;
}

QRegion regionOf(const std::string& way, const QImage& mask, bool* refused = nullptr) {
  if (way == "bitmap") return QRegion(QBitmap::fromImage(mask));
  QRegion region;
  QString why;
  const bool traced = traceMaskRegion(mask, kMaxMaskRects, &region, &why);
  if (refused != nullptr) *refused = !traced;
  return region;
}

int runSide(const std::string& way, int count) {
  const QImage mask = editorMask();
  if (regionOf(way, mask).isEmpty()) return 1;   // warm
  const auto start = liveview_bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    if (regionOf(way, mask).isEmpty()) return 1;
  }
  bench_paired::printFigure(bench_paired::ownPeakMiB(), "peak_mib");
  bench_paired::printFigure(liveview_bench::seconds(start) * 1000.0 / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The bitmap side needs the application's pixmaps: offscreen, no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc == 4 && std::string(argv[1]) == "--side") return runSide(argv[2], std::atoi(argv[3]));
  const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bench_paired::loadNote();
  const std::string self = bench_paired::selfPath();
  const QImage mask = editorMask();
  const QRegion bitmap = regionOf("bitmap", mask);
  const QRegion traced = regionOf("traced", mask);
  const bool same = bitmap.xored(traced).isEmpty();
  std::printf("editor mask 1920x1080, four polygons, %d per run: bitmap's region %d rectangles, traced %d; "
              "the same pixels: %s\n",
              count, bitmap.rectCount(), traced.rectCount(), same ? "yes" : "NO");
  std::map<std::string, double> namedBitmap, namedTraced;
  const bench_paired::Pairs pairs = bench_paired::alternate(
      runs, [&] { return bench_paired::figureOf({self, "--side", "bitmap", std::to_string(count)}, 600, false, &namedBitmap); },
      [&] { return bench_paired::figureOf({self, "--side", "traced", std::to_string(count)}, 600, false, &namedTraced); },
      "ms/mask");
  std::printf("  time per mask, traced / bitmap's region: %s\n", bench_paired::describe(pairs, "ms/mask").c_str());
  std::printf("  peak memory of the last runs' processes: bitmap %.0f MiB, traced %.0f MiB\n", namedBitmap["peak_mib"],
              namedTraced["peak_mib"]);
  // The bound: refused after the rows that pass it, not after the whole picture.
  const QImage board = checkerboard();
  bool refused = false;
  const auto start = liveview_bench::Clock::now();
  regionOf("traced", board, &refused);
  std::printf("checkerboard 8192x8192 of one-pixel squares: %s in %.1f ms (the bitmap's region would need %lld "
              "rectangles)\n",
              refused ? "refused" : "NOT refused", liveview_bench::seconds(start) * 1000.0, 8192LL * 4096LL);
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return same && refused && pairs.ratio().count == runs ? 0 : 1;
}
