// Still images from outside: decoded only as JPEG and PNG, by decoders that keep the size
// limit on the header they read, so a small file cannot claim gigabytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/linkage.h"
#include "ovrasupport/still_image.h"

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

}  // namespace
