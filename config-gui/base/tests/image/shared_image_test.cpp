// Pictures the group's files name (the branding logo and icon, a camera's detection mask):
// JPEG and PNG decoded as 32-bit ARGB by the bounded decoders, and anything else refused
// with the reason, however well Qt would have decoded it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "sharedimage.h"

namespace {

const QColor kColour(200, 40, 90);

// The image as Qt writes it in `format`.
std::string written(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format)) << format << ": its plugin is not installed";
  return bytes.toStdString();
}

QImage filled(int width, int height, QImage::Format format, const QColor& colour) {
  QImage image(width, height, format);
  image.fill(colour);
  return image;
}

bool near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance && qAlpha(a) == qAlpha(b);
}

class SharedImage : public ::testing::Test {
protected:
  void SetUp() override { kestrova_testing::qt_app(); }
  kestrova_testing::TempDir dir;
};

TEST_F(SharedImage, JpegAndPngDecodeAsArgb) {
  const QImage colour = filled(6, 4, QImage::Format_RGB32, kColour);
  const QImage grey = filled(6, 4, QImage::Format_Grayscale8, QColor(128, 128, 128));
  const struct {
    const char* what;
    std::string bytes;
    QRgb pixel;
    int tolerance;   // the lossy formats
  } cases[] = {
      {"JPEG", written(colour, "jpeg"), kColour.rgb(), 12},
      {"PNG", written(colour, "png"), kColour.rgb(), 0},
      {"grey PNG", written(grey, "png"), qRgb(128, 128, 128), 0},
      {"16-bit grey PNG", written(filled(6, 4, QImage::Format_Grayscale16, Qt::white), "png"), qRgb(255, 255, 255), 0},
      {"PNG with alpha", written(filled(6, 4, QImage::Format_ARGB32, QColor(10, 20, 30, 40)), "png"),
       qRgba(10, 20, 30, 40), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    std::string why = "unchanged";
    const QImage image = readSharedImage(dir.write("picture", c.bytes), &why);
    ASSERT_FALSE(image.isNull()) << why;
    EXPECT_EQ(why, "unchanged");
    EXPECT_EQ(image.format(), QImage::Format_ARGB32);
    EXPECT_EQ(image.size(), QSize(6, 4));
    EXPECT_TRUE(near(image.pixel(3, 2), c.pixel, c.tolerance)) << std::hex << image.pixel(3, 2);
    ::unlink(dir.file("picture").c_str());
  }
}

TEST_F(SharedImage, WhatIsNoStillImageWithinTheLimitsIsRefusedWithTheReason) {
  const std::string png = written(filled(6, 4, QImage::Format_RGB32, kColour), "png");
  const std::string unknown = "it is not a JPEG or PNG picture within 8192 x 8192 pixels";
  const QImage colour = filled(6, 4, QImage::Format_RGB32, kColour);
  auto hostile = [](const char* name) {
    const std::vector<unsigned char> bytes = kestrova_testing::hostilePicture(name);
    return std::string(bytes.begin(), bytes.end());
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"side beyond the limit", written(filled(16385, 2, QImage::Format_RGB32, kColour), "png")},
      {"PNG cut short", png.substr(0, 20)},
      {"PNG signature over other bytes", png.substr(0, 33) + std::string(64, 'x')},
      // Formats Qt decodes, that are not taken: its readers take a header their own way.
      {"BMP", written(colour, "bmp")},
      {"PNM", written(colour, "ppm")},
      {"TIFF", written(colour, "tiff")},
      {"WebP", written(colour, "webp")},
      {"TIFF naming its size twice", hostile("tiff-size-twice.tif")},
      {"TIFF of one huge tile", hostile("tiff-huge-tile.tif")},
      {"PNM with its height after a #", hostile("pnm-height-after-hash.ppm")},
      {"PNM with its side after a #", hostile("pnm-side-after-hash.pgm")},
      {"GIF", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
                          ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                          43)},
      {"XPM", "/* XPM */\nstatic const char* p[] = {\"1 1 1 1\", \"a c #ff0000\", \"a\"};\n"},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.bytes.empty());
    std::string why;
    EXPECT_TRUE(readSharedImage(dir.write("picture", c.bytes), &why).isNull());
    EXPECT_EQ(why, unknown);
    ::unlink(dir.file("picture").c_str());
  }
  // The file itself unusable: the shared-file reason.
  const std::string real = dir.write("real.png", png);
  ASSERT_EQ(::symlink(real.c_str(), dir.file("link.png").c_str()), 0);
  std::string why;
  EXPECT_TRUE(readSharedImage(dir.file("link.png"), &why).isNull());
  EXPECT_EQ(why, "it is a symbolic link");
}

}  // namespace

// Run as root, a picture that a file other accounts may write names (the branding file, a
// camera file) is used only where those accounts could read it themselves: a member must
// not have root's program show a picture of root's it could not see.
TEST_F(SharedImage, RootShowsAPictureTheGroupNamesOnlyWhereTheGroupCouldReadIt) {
  if (geteuid() != 0) GTEST_SKIP() << "decides only for a run as root";
  const std::string png = written(filled(6, 4, QImage::Format_RGB32, kColour), "png");
  const kestrova_testing::TempDir roots(kestrova_testing::root_only_temp_base());
  ASSERT_EQ(::chmod(roots.path().c_str(), 0755), 0);
  const std::string closed = roots.mkdir("closed");
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  const std::string open = roots.mkdir("open");
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  struct stat groupsFile {};   // root's file that its group may write
  groupsFile.st_mode = S_IFREG | 0664;
  struct stat rootsFile {};    // root's file no one else may write
  rootsFile.st_mode = S_IFREG | 0644;
  const struct {
    const char* what;
    std::string folder;
    mode_t mode;
    const struct stat* namedIn;
    bool shown;
  } cases[] = {
      {"readable by the group", open, 0644, &groupsFile, true},
      {"in a folder the group cannot enter", closed, 0644, &groupsFile, false},
      {"root's alone", open, 0600, &groupsFile, false},
      {"root's alone, named by root alone", open, 0600, &rootsFile, true},
      {"in a folder the group cannot enter, named by root alone", closed, 0644, &rootsFile, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.folder + "/picture.png";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(png.data(), 1, png.size(), f);
      std::fclose(f);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    std::string why;
    EXPECT_EQ(!readSharedImage(path, &why, c.namedIn).isNull(), c.shown) << why;
    if (!c.shown) {
      EXPECT_EQ(why, "it is not open to every account that may name it");
    }
    ::unlink(path.c_str());
  }
}
