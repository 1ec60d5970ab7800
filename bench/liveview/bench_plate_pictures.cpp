// What a recent plate row's picture costs: decoded at the size the row shows it (200 x 80,
// sharedimage.h's decodeShown, the JPEG decoder reducing the picture while decoding it)
// against decoding it whole (the same bounded decoder) and then averaging it to that size
// (what the rows did before, on the window's thread).
// Two pictures: a flat 8192 x 8192 JPEG (about 400 KB, the largest a picture may be) and a
// 1920 x 1080 street of fine detail. Each side runs in a process of its own, the two in turn
// run by run (bench_paired); the figures are the wall time per picture and the process's
// peak memory. Before the runs, both ways' pictures are compared (they are averages of the
// same picture: at least 30 dB PSNR of the one against the other).
//   bench_plate_pictures [pictures=20] [runs=5]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QImage>

#include <opencv2/core.hpp>
#include <ovrasupport/jpeg.h>
#include <ovrasupport/still_image.h>

#include "devicepixels.h"
#include "liveview_frames.h"
#include "paired.h"
#include "sharedimage.h"

namespace {

const QSize kShown(200, 80);

QByteArray pictureOf(const std::string& which) {
  if (which == "flat") {
    cv::Mat flat(8192, 8192, CV_8UC3, cv::Scalar(60, 140, 200));
    std::vector<unsigned char> jpeg;
    ovrasupport::FastJpegEncoder().encode(flat, 90, jpeg);
    return QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<int>(jpeg.size()));
  }
  const std::vector<unsigned char> jpeg = liveview_bench::frames(1, true).front().jpeg;
  return QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<int>(jpeg.size()));
}

QImage rowPicture(const std::string& way, const QByteArray& jpeg) {
  if (way == "whole") {
    // As the rows did: the picture decoded whole by the bounded decoder, then averaged.
    const cv::Mat bgra = ovrasupport::decodeStillImage(jpeg.constData(), static_cast<size_t>(jpeg.size()), true);
    if (bgra.empty()) return QImage();
    return averagedTo(QImage(bgra.data, bgra.cols, bgra.rows, static_cast<int>(bgra.step[0]), QImage::Format_ARGB32),
                      kShown);
  }
  return averagedTo(decodeShown(jpeg, [](QSize) { return kShown; }), kShown);
}

// The process's own peak (VmHWM: ru_maxrss would carry its starter's over the exec).
int runSide(const std::string& way, const std::string& file, int count) {
  // The picture comes as a file, so that making it counts in no side's memory.
  QFile in(QString::fromStdString(file));
  if (!in.open(QIODevice::ReadOnly)) return 1;
  const QByteArray jpeg = in.readAll();
  if (rowPicture(way, jpeg).isNull()) return 1;   // warm
  const auto start = liveview_bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    if (rowPicture(way, jpeg).isNull()) return 1;
  }
  bench_paired::printFigure(bench_paired::ownPeakMiB(), "peak_mib");
  bench_paired::printFigure(liveview_bench::seconds(start) * 1000.0 / count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--side") return runSide(argv[2], argv[3], std::atoi(argv[4]));
  const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  bench_paired::loadNote();
  const std::string self = bench_paired::selfPath();
  bool complete = true;
  for (const std::string which : {"flat", "street"}) {
    const QByteArray jpeg = pictureOf(which);
    const std::string file = "/tmp/bench_plate_pictures_" + std::to_string(::getpid()) + "_" + which + ".jpg";
    {
      QFile out(QString::fromStdString(file));
      if (!out.open(QIODevice::WriteOnly) || out.write(jpeg) != jpeg.size()) return 1;
    }
    const QImage whole = rowPicture("whole", jpeg).convertToFormat(QImage::Format_RGB32);
    const QImage shown = rowPicture("shown", jpeg).convertToFormat(QImage::Format_RGB32);
    // Both are averages of the same picture (the decoder's of its YCbCr planes, Qt's of the
    // RGB pixels): how near, as the PSNR of the one against the other.
    double squared = 0;
    for (int y = 0; y < kShown.height() && !whole.isNull() && !shown.isNull(); ++y) {
      for (int x = 0; x < kShown.width(); ++x) {
        const QRgb a = whole.pixel(x, y), b = shown.pixel(x, y);
        for (const int d : {qRed(a) - qRed(b), qGreen(a) - qGreen(b), qBlue(a) - qBlue(b)}) squared += d * d;
      }
    }
    const double mse = squared / (3.0 * kShown.width() * kShown.height());
    const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    std::printf("%s picture (%d bytes), %d per run, a row's 200x80 picture decoded at that size against decoded whole "
                "and averaged; PSNR of the one against the other: %.1f dB\n",
                which == "flat" ? "flat 8192x8192" : "1920x1080 street", jpeg.size(), count, psnr);
    std::map<std::string, double> namedWhole, namedShown;
    const bench_paired::Pairs pairs = bench_paired::alternate(
        runs, [&] { return bench_paired::figureOf({self, "--side", "whole", file, std::to_string(count)}, 600, false, &namedWhole); },
        [&] { return bench_paired::figureOf({self, "--side", "shown", file, std::to_string(count)}, 600, false, &namedShown); },
        "ms/picture");
    std::printf("  time per picture, at the size shown / whole: %s\n", bench_paired::describe(pairs, "ms/picture").c_str());
    std::printf("  peak memory of the last runs' processes: whole %.0f MiB, at the size shown %.0f MiB\n",
                namedWhole["peak_mib"], namedShown["peak_mib"]);
    std::remove(file.c_str());
    complete = complete && pairs.ratio().count == runs && psnr >= 30.0;
  }
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return complete ? 0 : 1;
}
