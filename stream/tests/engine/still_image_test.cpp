// Still images from outside are decoded only as the common still formats, and only when
// their header declares a picture within the size limits, so a small file cannot claim
// gigabytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "still_image.h"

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
      const cv::Mat decoded = ovra::decodeStillImage(bytes.data(), bytes.size());
      EXPECT_EQ(!decoded.empty(), size.decoded);
      if (size.decoded) {
        EXPECT_EQ(decoded.size(), cv::Size(size.width, size.height));
      }
    }
  }
  const cv::Mat small(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  const std::vector<unsigned char> webp = encoded(small, ".webp");
  EXPECT_EQ(ovra::decodeStillImage(webp.data(), webp.size()).size(), cv::Size(64, 48));

  // Another format never reaches a decoder.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>";
  EXPECT_TRUE(ovra::decodeStillImage(svg.data(), svg.size()).empty());
}

TEST(StillImage, WithAlphaKeepsTransparencyAndMakesOthersOpaque) {
  cv::Mat withAlpha(4, 4, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  std::vector<unsigned char> png = encoded(withAlpha, ".png");
  cv::Mat decoded = ovra::decodeStillImage(png.data(), png.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(1, 1), cv::Vec4b(10, 20, 30, 40));
  EXPECT_EQ(ovra::decodeStillImage(png.data(), png.size()).type(), CV_8UC3);

  const cv::Mat grey(4, 4, CV_16UC1, cv::Scalar(65535));
  png = encoded(grey, ".png");
  decoded = ovra::decodeStillImage(png.data(), png.size(), true);
  ASSERT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(2, 2), cv::Vec4b(255, 255, 255, 255));
}

}  // namespace
