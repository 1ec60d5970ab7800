// Still images from outside: decoded only as the common still formats, and only when their
// header declares a picture within the size limits, so a small file cannot claim gigabytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "ovrasupport/still_image.h"

namespace {

std::vector<unsigned char> encoded(const cv::Mat& image, const char* ext) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes)) << ext;
  return bytes;
}

TEST(StillImage, EveryFormatIsCheckedForItsDeclaredSizeBeforeDecoding) {
  // A side beyond the limit, and the longest side allowed, in each format's own header.
  const struct {
    int width, height;
    bool decoded;
  } sizes[] = {{16384, 2, true}, {16385, 2, false}, {2, 16385, false}};
  for (const char* ext : {".jpg", ".png", ".bmp", ".ppm", ".pgm", ".tiff"}) {
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(ext) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      const bool grey = std::string(ext) == ".pgm";
      const cv::Mat image(size.height, size.width, grey ? CV_8UC1 : CV_8UC3, cv::Scalar::all(90));
      const std::vector<unsigned char> bytes = encoded(image, ext);
      EXPECT_EQ(ovrasupport::stillImageWithinLimits(bytes.data(), bytes.size()), size.decoded);
      const cv::Mat decoded = ovrasupport::decodeStillImage(bytes.data(), bytes.size());
      EXPECT_EQ(!decoded.empty(), size.decoded);
      if (size.decoded) EXPECT_EQ(decoded.size(), cv::Size(size.width, size.height));
    }
  }
  // WebP sides stop at 16383: its three headers are read for the area instead.
  const cv::Mat small(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<unsigned char> webp = encoded(small, ".webp");
  EXPECT_TRUE(ovrasupport::stillImageWithinLimits(webp.data(), webp.size()));
  EXPECT_EQ(ovrasupport::decodeStillImage(webp.data(), webp.size()).size(), cv::Size(64, 48));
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
  EXPECT_TRUE(ovrasupport::decodeStillImage(svg.data(), svg.size()).empty());
}

TEST(StillImage, WithAlphaKeepsTransparencyAndMakesOthersOpaque) {
  cv::Mat withAlpha(4, 4, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  std::vector<unsigned char> png = encoded(withAlpha, ".png");
  cv::Mat decoded = ovrasupport::decodeStillImage(png.data(), png.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(1, 1), cv::Vec4b(10, 20, 30, 40));
  EXPECT_EQ(ovrasupport::decodeStillImage(png.data(), png.size()).type(), CV_8UC3);

  const cv::Mat grey(4, 4, CV_16UC1, cv::Scalar(65535));
  png = encoded(grey, ".png");
  decoded = ovrasupport::decodeStillImage(png.data(), png.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(2, 2), cv::Vec4b(255, 255, 255, 255));
}

}  // namespace
