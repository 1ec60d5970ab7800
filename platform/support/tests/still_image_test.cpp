// Still images from outside: recognised only as the common still formats, and within the
// limits only when their header declares a picture within them, so a small file cannot
// claim gigabytes. Read from the header alone: this library loads no image codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/linkage.h"
#include "ovrasupport/still_image.h"

namespace {

std::vector<unsigned char> encoded(const cv::Mat& image, const char* ext) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
  return bytes;
}

TEST(StillImage, EveryFormatIsCheckedForItsDeclaredSize) {
  // A side beyond the limit, and the longest side allowed, in each format's own header.
  const struct {
    int width, height;
    bool within;
  } sizes[] = {{16384, 2, true}, {16385, 2, false}, {2, 16385, false}};
  const struct {
    const char* ext;
    const char* format;
  } formats[] = {{".jpg", "JPEG"}, {".png", "PNG"}, {".bmp", "BMP"}, {".ppm", "PNM"}, {".pgm", "PNM"}, {".tiff", "TIFF"}};
  for (const auto& f : formats) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(f.ext) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      const bool grey = std::string(f.ext) == ".pgm";
      const cv::Mat image(size.height, size.width, grey ? CV_8UC1 : CV_8UC3, cv::Scalar::all(90));
      const std::vector<unsigned char> bytes = encoded(image, f.ext);
      EXPECT_STREQ(ovrasupport::stillImageFormat(bytes.data(), bytes.size()), f.format);
      EXPECT_EQ(ovrasupport::stillImageWithinLimits(bytes.data(), bytes.size()), size.within);
    }
  }
  // WebP sides stop at 16383: its three headers are read for the area instead.
  const cv::Mat small(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<unsigned char> webp = encoded(small, ".webp");
  EXPECT_STREQ(ovrasupport::stillImageFormat(webp.data(), webp.size()), "WebP");
  EXPECT_TRUE(ovrasupport::stillImageWithinLimits(webp.data(), webp.size()));
  std::vector<unsigned char> canvas = webp;   // an extended header claiming 16383 x 16383
  canvas.resize(std::max<size_t>(canvas.size(), 30));
  std::memcpy(&canvas[12], "VP8X", 4);
  const unsigned char sides[] = {0xfe, 0x3f, 0x00, 0xfe, 0x3f, 0x00};   // 16382 + 1, twice
  std::memcpy(&canvas[24], sides, sizeof sides);
  EXPECT_FALSE(ovrasupport::stillImageWithinLimits(canvas.data(), canvas.size()));

  // Headers cut short, and formats other than those, are no picture.
  const std::vector<unsigned char> png = encoded(small, ".png");
  EXPECT_FALSE(ovrasupport::stillImageWithinLimits(png.data(), 20));
  const std::string pnm = "P6\n# no size\n";
  EXPECT_FALSE(ovrasupport::stillImageWithinLimits(pnm.data(), pnm.size()));
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>";
  EXPECT_EQ(ovrasupport::stillImageFormat(svg.data(), svg.size()), nullptr);
  EXPECT_FALSE(ovrasupport::stillImageWithinLimits(svg.data(), svg.size()));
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

}  // namespace
