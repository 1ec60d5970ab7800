// The two ways the HTTP API makes a crop sent at its own size, set against each other on one
// thread: the region decoded whole into a buffer and encoded at once (JpegRegionDecoder::
// decodeInto, FastJpegEncoder), and decoded and encoded 16 rows at a time (encodeRegion,
// which holds one strip of pixels instead of the region). Regions of pictures of 640x480,
// 1280x720, 1920x1080 and 3840x2160 (the one cropped of 1920x1080, 100,100 to 1800,1000,
// in proportion, as bench_link_http crops), quality 90, the buffers reused from crop to crop
// as the server's kept ones are. Each side runs in a process of its own, in turn (A B, B A,
// ...), and gives its CPU time per crop; the replies are checked byte for byte alike first.
//
//   bench_crop_paths [runs=7] [seconds per run=2]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ovrasupport/jpeg.h"
#include "ovrasupport/jpeg_region.h"
#include "paired.h"

namespace {

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::vector<unsigned char> picture(cv::Size size) {
  cv::Mat frame(size, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(frame, frame, cv::Size(9, 9), 0);
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
  return jpeg;
}

cv::Rect regionOf(cv::Size size) {
  return cv::Rect(size.width * 100 / 1920, size.height * 100 / 1080, size.width * 1700 / 1920,
                  size.height * 900 / 1080);
}

// One crop by `strips` or whole; its JPEG handed to `use`.
bool crop(const std::vector<unsigned char>& jpeg, const cv::Rect& region, bool strips, std::vector<unsigned char>& buffer,
          const std::function<void(const unsigned char*, size_t)>& use) {
  ovrasupport::JpegRegionDecoder picture;
  if (!picture.open(jpeg.data(), jpeg.size())) return false;
  const size_t bytes = strips ? picture.stripBytes(region, 1) : picture.decodingBytes(region, 1);
  if (buffer.size() < bytes) buffer.resize(bytes);
  if (strips) return picture.encodeRegion(region, 1, buffer.data(), bytes, 90, use);
  cv::Mat decoded;
  if (!picture.decodeInto(region, 1, buffer.data(), bytes, decoded)) return false;
  return ovrasupport::FastJpegEncoder().encode(decoded, 90, use);
}

// A side: CPU time per crop of `size` for `seconds`.
int side(bool strips, cv::Size size, double seconds) {
  const std::vector<unsigned char> jpeg = picture(size);
  const cv::Rect region = regionOf(size);
  std::vector<unsigned char> buffer;
  size_t sink = 0;
  const auto keep = [&sink](const unsigned char* data, size_t length) { sink += length + data[length / 2]; };
  for (int i = 0; i < 3; ++i) crop(jpeg, region, strips, buffer, keep);   // warm: buffers mapped
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const double start = threadCpuMs();
  int crops = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (!crop(jpeg, region, strips, buffer, keep)) return 1;
    ++crops;
  }
  const double perCrop = (threadCpuMs() - start) / crops;
  // (The replies were looked at, so none of the work is left out.)
  if (sink == 0) std::printf("no reply\n");
  bench_paired::printFigure(perCrop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--side") {
    const std::string size = argv[3];
    const size_t x = size.find('x');
    return side(std::string(argv[2]) == "strips", cv::Size(std::atoi(size.c_str()), std::atoi(size.c_str() + x + 1)),
                std::atof(argv[4]));
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  bench_paired::loadNote();
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
    const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
    const cv::Rect region = regionOf(size);
    // The two give the same reply.
    const std::vector<unsigned char> jpeg = picture(size);
    std::vector<unsigned char> buffer, whole, strips;
    crop(jpeg, region, false, buffer, [&](const unsigned char* d, size_t n) { whole.assign(d, d + n); });
    crop(jpeg, region, true, buffer, [&](const unsigned char* d, size_t n) { strips.assign(d, d + n); });
    std::printf("\n%s, region %dx%d: replies %s (%zu bytes)\n", name.c_str(), region.width, region.height,
                whole == strips && !whole.empty() ? "byte for byte alike" : "DIFFER", whole.size());
    const auto run = [&](const char* how) {
      return bench_paired::figureOf({bench_paired::selfPath(), "--side", how, name, std::to_string(seconds)},
                                    static_cast<int>(seconds) + 60);
    };
    const bench_paired::Pairs pairs =
        bench_paired::alternate(runs, [&] { return run("whole"); }, [&] { return run("strips"); }, "ms");
    std::printf("  strips against the whole region, CPU time per crop: %s\n",
                bench_paired::describe(pairs, "ms").c_str());
  }
  std::printf("\n%s\n", bench_paired::loadNote().c_str());
  return 0;
}
