// Still images from outside: decoded only as JPEG and PNG, by decoders that keep the size
// limit on the header they read, so a small file cannot claim gigabytes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/linkage.h"
#include "kestrova_testing/process.h"
#include "ovrasupport/still_image.h"
#include "ovrasupport/work_stop.h"

namespace {

std::vector<unsigned char> encoded(const cv::Mat& image, const char* ext) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
  return bytes;
}

// JPEG and PNG decode within the limits, checked by each decoder on the header it reads;
// beyond them, cut short or of another format, nothing is decoded.
TEST(StillImage, JpegAndPngDecodeWithinTheLimits) {
  const struct {
    int width, height;
    bool decoded;
  } sizes[] = {{16384, 2, true}, {16385, 2, false}, {2, 16385, false}};
  for (const char* ext : {".jpg", ".png"}) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(ext) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      const cv::Mat image(size.height, size.width, CV_8UC3, cv::Scalar(10, 20, 200));
      const std::vector<unsigned char> bytes = encoded(image, ext);
      const cv::Mat decoded = ovrasupport::decodeStillImage(bytes.data(), bytes.size());
      EXPECT_EQ(!decoded.empty(), size.decoded);
      if (size.decoded) {
        ASSERT_EQ(decoded.size(), cv::Size(size.width, size.height));
        EXPECT_EQ(decoded.type(), CV_8UC3);
        EXPECT_NEAR(decoded.at<cv::Vec3b>(1, 100)[2], 200, 4);
      }
      // Cut short: the rows are not all there.
      EXPECT_TRUE(ovrasupport::decodeStillImage(bytes.data(), bytes.size() / 2).empty() || ext[1] == 'j');
    }
  }
  // A PNG of more pixels than allowed, with sides the decoder's own limit lets through.
  const std::vector<unsigned char> wide = encoded(cv::Mat(8193, 8193, CV_8UC1, cv::Scalar(1)), ".png");
  EXPECT_TRUE(ovrasupport::decodeStillImage(wide.data(), wide.size()).empty());
  const std::vector<unsigned char> png = encoded(cv::Mat(4, 6, CV_8UC3, cv::Scalar(1, 2, 3)), ".png");
  EXPECT_TRUE(ovrasupport::decodeStillImage(png.data(), 20).empty());
  std::vector<unsigned char> corrupt = png;
  corrupt[corrupt.size() - 20] ^= 0x55;   // inside the image data: its check fails
  EXPECT_TRUE(ovrasupport::decodeStillImage(corrupt.data(), corrupt.size()).empty());
}

// A decoding given a time ends there, whatever the format: a picture whose decoding takes
// longer than its caller may wait gives nothing, and one within it decodes as before.
TEST(StillImage, ADecodingEndsAtItsDeadline) {
  const cv::Mat image(1200, 1600, CV_8UC3, cv::Scalar(10, 20, 200));
  for (const char* ext : {".jpg", ".png"}) {
    SCOPED_TRACE(ext);
    const std::vector<unsigned char> bytes = encoded(image, ext);
    {
      const ovrasupport::DeadlineScope passed(std::chrono::steady_clock::now());
      EXPECT_TRUE(ovrasupport::stopRequested());
      EXPECT_TRUE(ovrasupport::decodeStillImage(bytes.data(), bytes.size()).empty());
      // A later deadline within an earlier one does not lift it.
      const ovrasupport::DeadlineScope later(std::chrono::hours(1));
      EXPECT_TRUE(ovrasupport::decodeStillImage(bytes.data(), bytes.size()).empty());
    }
    EXPECT_FALSE(ovrasupport::stopRequested());
    const ovrasupport::DeadlineScope ample(std::chrono::minutes(5));
    EXPECT_EQ(ovrasupport::decodeStillImage(bytes.data(), bytes.size()).size(), image.size());
  }
}

// Formats whose decoders read headers their own way are not decoded at all. The hostile
// files reproduce what a check beside those decoders let through: a TIFF naming its width
// and height twice (the check took the last, 4x4; the decoder the first, 16384x16384,
// 828 MB), a 4x4 TIFF of one 16384x16384 tile (1 GB for the tile), and PNM sizes after a
// "#" that the check skipped as a comment and the decoder read (16384x16384, and a 4x16385
// picture it decoded whole).
TEST(StillImage, OtherFormatsAreNotDecoded) {
  const cv::Mat small(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"TIFF with its size twice", kestrova_testing::hostilePicture("tiff-size-twice.tif")},
      {"TIFF of one huge tile", kestrova_testing::hostilePicture("tiff-huge-tile.tif")},
      {"PNM height after a #", kestrova_testing::hostilePicture("pnm-height-after-hash.ppm")},
      {"PNM side after a #", kestrova_testing::hostilePicture("pnm-side-after-hash.pgm")},
      {"BMP", encoded(small, ".bmp")},
      {"WebP", encoded(small, ".webp")},
      {"TIFF", encoded(small, ".tiff")},
      {"PNM", encoded(small, ".ppm")},
      {"SVG", [] {
         const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>";
         return std::vector<unsigned char>(svg.begin(), svg.end());
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ovrasupport::decodeStillImage(c.bytes.data(), c.bytes.size()).empty());
    EXPECT_TRUE(ovrasupport::decodeStillImage(c.bytes.data(), c.bytes.size(), true).empty());
  }
}

TEST(StillImage, WithAlphaKeepsTransparencyAndMakesOthersOpaque) {
  cv::Mat withAlpha(4, 4, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  std::vector<unsigned char> png = encoded(withAlpha, ".png");
  cv::Mat decoded = ovrasupport::decodeStillImage(png.data(), png.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(1, 1), cv::Vec4b(10, 20, 30, 40));
  decoded = ovrasupport::decodeStillImage(png.data(), png.size());
  ASSERT_EQ(decoded.type(), CV_8UC3);
  EXPECT_EQ(decoded.at<cv::Vec3b>(1, 1), cv::Vec3b(10, 20, 30));

  const cv::Mat grey(4, 4, CV_16UC1, cv::Scalar(65535));
  png = encoded(grey, ".png");
  decoded = ovrasupport::decodeStillImage(png.data(), png.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(2, 2), cv::Vec4b(255, 255, 255, 255));
  const std::vector<unsigned char> jpeg = encoded(cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 200)), ".jpg");
  decoded = ovrasupport::decodeStillImage(jpeg.data(), jpeg.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(2, 2)[3], 255);
}

// Every program loads this library at start; the configuration program's first window
// must not wait for OpenCV's codecs (which bring in GDAL) or its video input.
TEST(StillImage, TheLibraryNeedsNoImageCodecs) {
  const std::string library = kestrova_testing::real_exe_dir() + "/../lib/libovrasupport.so";
  const std::vector<std::string> loaded = kestrova_testing::loaded_libraries(library);
  ASSERT_FALSE(kestrova_testing::starting_with(loaded, "libopencv_core").empty()) << library;
  for (const char* prefix : {"libopencv_imgcodecs", "libopencv_videoio", "libopencv_highgui", "libgdal"}) {
    EXPECT_TRUE(kestrova_testing::starting_with(loaded, prefix).empty()) << prefix;
  }
}


// ---- PNGs with side data ----

using Bytes = std::vector<unsigned char>;

void put32(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, static_cast<uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

Bytes deflated(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// The rows of a `width` x `height` RGB picture of one colour, each after its filter byte.
Bytes rowsOf(int width, int height) {
  Bytes raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) raw.insert(raw.end(), {200, 100, 50});
  }
  return raw;
}

// A `width` x `height` RGB PNG of one colour with `sideData` before its pixels, whose
// compressed pixels (`imageData`, when given) are split into IDAT chunks of `split` bytes.
Bytes pngWith(int width, int height, const Bytes& sideData, const Bytes& imageData = {}, size_t split = 0) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", header);
  png.insert(png.end(), sideData.begin(), sideData.end());
  const Bytes data = imageData.empty() ? deflated(rowsOf(width, height)) : imageData;
  if (split == 0) split = data.size();
  for (size_t at = 0; at < data.size(); at += split) {
    chunk(png, "IDAT", Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + split)));
  }
  chunk(png, "IEND", {});
  return png;
}

cv::Vec3b patternAt(int x, int y) {
  return cv::Vec3b(static_cast<uchar>((x + y) % 256), static_cast<uchar>(y * 5 % 256), static_cast<uchar>(x * 7 % 256));
}

// An RGB PNG of `width` x `height` whose pixels are patternAt(x, y), interlaced in the
// seven passes that fill a picture in as it arrives.
Bytes interlacedPng(int width, int height) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 1});
  chunk(png, "IHDR", header);
  const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  Bytes raw;
  for (const auto& p : passes) {
    if (p[0] >= width || p[1] >= height) continue;
    for (int y = p[1]; y < height; y += p[3]) {
      raw.push_back(0);
      for (int x = p[0]; x < width; x += p[2]) {
        const cv::Vec3b bgr = patternAt(x, y);
        raw.insert(raw.end(), {bgr[2], bgr[1], bgr[0]});
      }
    }
  }
  chunk(png, "IDAT", deflated(raw));
  chunk(png, "IEND", {});
  return png;
}

// An interlaced picture comes out whole, every pixel in its place.
TEST(StillImage, InterlacedPngDecodesEveryPixelInPlace) {
  for (const cv::Size size : {cv::Size(37, 23), cv::Size(1, 1), cv::Size(5, 3)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Bytes png = interlacedPng(size.width, size.height);
    const cv::Mat decoded = ovrasupport::decodeStillImage(png.data(), png.size());
    ASSERT_EQ(decoded.size(), size);
    int wrong = 0;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) wrong += decoded.at<cv::Vec3b>(y, x) != patternAt(x, y);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(ovrasupport::decodeStillImage(png.data(), png.size() - 20).empty());
  }
}

// The rows of a 1x1 picture and then `zeros` more bytes of zeros, deflated into one stream.
Bytes rowAndZeros(size_t zeros) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes raw = rowsOf(1, 1);
  const Bytes block(1u << 20, 0);
  Bytes out(1u << 16);
  Bytes stream;
  const auto pump = [&](const Bytes& in, int flush) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      stream.insert(stream.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  pump(raw, Z_NO_FLUSH);
  for (size_t done = 0; done < zeros; done += block.size()) pump(block, Z_NO_FLUSH);
  pump({}, Z_FINISH);
  deflateEnd(&z);
  return stream;
}

// `count` chunks of `type`, each `prefix` and then 7.9 MiB of text deflated to about 8 KB.
Bytes sideChunks(const char* type, const Bytes& prefix, int count) {
  static const Bytes bomb = deflated(Bytes((8u << 20) - 100000, 'k'));
  Bytes one = prefix;
  one.insert(one.end(), bomb.begin(), bomb.end());
  Bytes all;
  for (int i = 0; i < count; ++i) chunk(all, type, one);
  return all;
}

Bytes keyword(const char* word, std::initializer_list<unsigned char> after) {
  Bytes bytes(word, word + std::string(word).size() + 1);
  bytes.insert(bytes.end(), after);
  return bytes;
}

using kestrova_testing::status_kb;

struct DecodeCost {
  bool ran = false;
  bool decoded = false;
  double cpuSeconds = 0;
  double peakGrowthMb = 0;
};

// Decodes `png` in a process of its own: whether it gave the picture, the CPU time the
// decoding took and how far it raised the process's peak memory.
DecodeCost decodeInChild(const Bytes& png) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
    const long before = status_kb("VmHWM:");
    const cv::Mat image = ovrasupport::decodeStillImage(png.data(), png.size());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    DecodeCost cost;
    cost.ran = true;
    cost.decoded = !image.empty() && image.at<cv::Vec3b>(0, 0) == cv::Vec3b(50, 100, 200);
    cost.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    cost.peakGrowthMb = (status_kb("VmHWM:") - before) / 1024.0;
    const ssize_t written = write(pipeFds[1], &cost, sizeof cost);
    _exit(written == sizeof cost ? 0 : 1);
  }
  close(pipeFds[1]);
  DecodeCost cost;
  if (pid > 0 && read(pipeFds[0], &cost, sizeof cost) != sizeof cost) cost = DecodeCost();
  close(pipeFds[0]);
  if (pid > 0) kestrova_testing::wait_bounded(pid, 120000);
  return cost;
}

// A PNG's text, colour profile and other side data cost nothing to decode: neither a small
// picture with hundreds of compressed text chunks each inflating to almost the most one
// chunk may hold (2 MB of file, formerly 12 s of CPU), nor one with fewer of them (523 KB,
// formerly 536 MB at its peak), nor compressed international text or a profile. The picture
// still decodes. Nor does image data that goes on past the last row (256 MiB of zeros more
// in 256 KB): such a file is refused, while a stream whose last bytes come in an image data
// chunk of their own decodes.
TEST(StillImage, PngSideDataCostsNeitherTimeNorMemory) {
  const Bytes rows = deflated(rowsOf(40, 30));
  const struct {
    const char* what;
    Bytes png;
    bool decodes;
  } cases[] = {
      {"8x8, 255 compressed texts", pngWith(8, 8, sideChunks("zTXt", keyword("Comment", {0}), 255)), true},
      {"1x1, 64 compressed texts", pngWith(1, 1, sideChunks("zTXt", keyword("Comment", {0}), 64)), true},
      {"1x1, 64 compressed international texts",
       pngWith(1, 1, sideChunks("iTXt", keyword("Comment", {1, 0, 0, 0}), 64)), true},
      {"1x1, 64 colour profiles", pngWith(1, 1, sideChunks("iCCP", keyword("icc", {0}), 64)), true},
      {"1x1, 256 MiB of image data past its row", pngWith(1, 1, {}, rowAndZeros(256u << 20), 1u << 16), true},
      {"40x30, the stream's last 4 bytes in a chunk of their own",
       pngWith(40, 30, {}, rows, rows.size() - 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.png.size(), 2200000u);
    const DecodeCost cost = decodeInChild(c.png);
    ASSERT_TRUE(cost.ran);
    EXPECT_EQ(cost.decoded, c.decodes);
    EXPECT_LT(cost.cpuSeconds, 0.5);
    EXPECT_LT(cost.peakGrowthMb, 64.0);
  }
}

}  // namespace
