// The picture label and frame renderer offscreen: letterboxing, overlay colours sampled
// from the frame with its overlays and from the canvas drawn at another size, the motion
// and mask rules, the buffering picture, black after the video stops, frames that decode
// after the video was replaced, and hostile JPEGs.
#include <gtest/gtest.h>

#include <QBitmap>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QPainter>
#include <QtMath>

#include <opencv2/imgproc.hpp>
#include <ovrasupport/jpeg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <memory>
#include <utility>

#include "agent/work/jobs.h"
#include "appsettings.h"
#include "devicepixels.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/pictures.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview/backgroundservice.h"
#include "liveview/records.h"
#include "qovrapicturelabel.h"

namespace {

QByteArray greyFrame(int w = 640, int h = 360) {
  QImage image(w, h, QImage::Format_RGB888);
  image.fill(QColor(100, 100, 100));
  return kestrova_testing::jpeg_of(image, 95);
}

ovra::OvraPlateResult plate(float confidence, int x = 100, int y = 100) {
  ovra::OvraPlateResult p;
  p.bestPlate.characters = "AB12CD";
  p.bestPlate.overall_confidence = confidence;
  p.plate_points[0] = {x, y};
  p.plate_points[1] = {x + 200, y};
  p.plate_points[2] = {x + 200, y + 60};
  p.plate_points[3] = {x, y + 60};
  p.region = "us-la";
  p.regionConfidence = 100;
  return p;
}

VideoInfo frame(const QString& camera, const ovra::OvraResults& results, const QByteArray& jpeg = greyFrame()) {
  VideoInfo v;
  v.valid = true;
  v.cameraId = camera;
  v.jpeg = jpeg;
  v.results = results;
  return v;
}

DisplayParams nothingButPlates() {
  DisplayParams p;
  p.show_motion = false;
  p.show_platenumber = false;
  return p;
}

bool near(QColor a, QColor b, int tolerance = 6) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The frame alone: no motion, no plate frames, no plate numbers drawn over it.
DisplayParams plainParams() {
  DisplayParams plain;
  plain.show_motion = false;
  plain.highlight_plates = false;
  plain.show_platenumber = false;
  return plain;
}

class Renderer : public ::testing::Test {
protected:
  void SetUp() override {
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home().path()));
    label = std::make_unique<QOvraPictureLabel>();
    label->resize(800, 450);
    label->setReady(true);
  }
  void TearDown() override {
    label.reset();
    delete BackgroundService::instance();
  }

  // One for the whole run: the settings hub keeps the first one it was given.
  static kestrova_testing::TempDir& home() {
    static kestrova_testing::TempDir dir;
    return dir;
  }
  // Gives the label a frame and waits until it is shown (frames decode on a worker).
  void show(const VideoInfo& f, const DisplayParams& p) {
    const quint64 before = label->framesShown();
    label->renderFrame(f, p);
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return label->framesShown() > before; }, 10000));
  }

  kestrova_testing::InstallTree tree;
  std::unique_ptr<QOvraPictureLabel> label;
};

TEST(Letterbox, Rectangles) {
  struct Case {
    int W, H, w, h;
    QRect expected;
  };
  const Case cases[] = {
      {1280, 720, 640, 360, QRect(0, 0, 1280, 720)},     // a tie fits the height
      {1000, 720, 960, 720, QRect(20, 0, 960, 720)},
      {800, 600, 800, 600, QRect(0, 0, 800, 600)},
      {800, 600, 1920, 1080, QRect(0, 75, 800, 450)},    // wider: fitted to the width
      {800, 600, 300, 600, QRect(250, 0, 300, 600)},
      {800, 600, 0, 600, QRect()},
  };
  for (const Case& c : cases) EXPECT_EQ(letterboxRect(c.W, c.H, c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST_F(Renderer, PlateOutlineColourFollowsConfidence) {
  struct Case {
    float confidence;
    QColor outline;
  };
  const Case cases[] = {
      {65, QColor(255, 0, 0)}, {40, QColor(255, 0, 0)}, {80, QColor(127, 127, 0)},
      {95, QColor(0, 255, 0)}, {99, QColor(0, 255, 0)},
      // A JSON null read back as NaN, and infinities: the lowest and the highest.
      {std::numeric_limits<float>::quiet_NaN(), QColor(255, 0, 0)},
      {-std::numeric_limits<float>::infinity(), QColor(255, 0, 0)},
      {std::numeric_limits<float>::infinity(), QColor(0, 255, 0)},
  };
  for (const Case& c : cases) {
    ovra::OvraResults r;
    r.plates.push_back(plate(c.confidence));
    show(frame("1", r), nothingButPlates());
    const QImage picture = label->composed();
    ASSERT_EQ(picture.size(), QSize(640, 360));
    EXPECT_TRUE(near(picture.pixelColor(200, 100), c.outline, 2)) << c.confidence << " got "
                                                                   << picture.pixelColor(200, 100).name().toStdString();
    EXPECT_TRUE(near(picture.pixelColor(200, 130), QColor(100, 100, 100))) << "inside stays unfilled";
  }
  // Outlines off: the plate leaves the frame untouched.
  DisplayParams off = nothingButPlates();
  off.highlight_plates = false;
  ovra::OvraResults r;
  r.plates.push_back(plate(99));
  show(frame("1", r), off);
  EXPECT_TRUE(near(label->composed().pixelColor(200, 100), QColor(100, 100, 100)));
}

TEST_F(Renderer, TextVehiclesMotionAndCaption) {
  ovra::OvraResults r;
  r.plates.push_back(plate(80, 100, 200));
  r.vehicle_regions.push_back({20, 20, 100, 50});
  r.regions_of_interest = {{400, 20, 100, 100}, {400, 200, 0, 50}};
  DisplayParams all;
  all.show_vehicles = true;
  all.show_province = true;
  show(frame("7", r), all);
  const QImage p = label->composed();
  EXPECT_EQ(label->captionText(), "7");
  EXPECT_TRUE(near(p.pixelColor(20, 40), QColor(255, 0, 0), 2)) << "vehicle box edge";
  // Motion: green at alpha 51 over grey.
  EXPECT_TRUE(near(p.pixelColor(450, 70), QColor(80, 106, 80), 4)) << p.pixelColor(450, 70).name().toStdString();
  // The text box sits above the plate's top edge: (42, 42, 30) at alpha 200 over grey.
  int boxPixels = 0;
  for (int x = 100; x < 300; ++x) {
    if (near(p.pixelColor(x, 182), QColor(53, 53, 43), 8)) ++boxPixels;
  }
  EXPECT_GT(boxPixels, 20);

  // An empty first region means no motion tint at all.
  r.regions_of_interest = {{0, 0, 0, 0}, {400, 20, 100, 100}};
  show(frame("7", r), all);
  EXPECT_TRUE(near(label->composed().pixelColor(450, 70), QColor(100, 100, 100)));

  // Video off: the caption follows the frames, the picture stays.
  const QImage before = label->composed();
  DisplayParams noVideo;
  noVideo.show_video = false;
  const quint64 shown = label->framesShown();
  label->renderFrame(frame("8", ovra::OvraResults(), greyFrame(320, 180)), noVideo);
  EXPECT_EQ(label->captionText(), "8");
  EXPECT_TRUE(label->decoderIdle()) << "nothing was given to decode";
  QCoreApplication::processEvents();
  EXPECT_EQ(label->framesShown(), shown);
  EXPECT_EQ(label->composed(), before);

  // Not ready: nothing at all changes.
  label->setReady(false);
  label->renderFrame(frame("9", r), all);
  EXPECT_EQ(label->captionText(), "8");
  kestrova_testing::save_screenshot(label.get(), "liveview-label-overlays");
}

TEST(Overlay, ExtremeCoordinatesStayWithinInt) {
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  struct AnchorCase {
    ovra::OvraCoordinate p0, p1;
    QPoint anchor;
    double angle;
  };
  const AnchorCase anchors[] = {
      {{100, 200}, {300, 200}, QPoint(200, 190), 0},
      {{kMin, 0}, {kMax, 0}, QPoint(0, -10), 0},
      {{kMax, 0}, {kMin, 0}, QPoint(0, -10), 180},
      {{0, kMin}, {0, kMax}, QPoint(0, -10), 90},
      {{kMax, kMax}, {kMax, kMax}, QPoint(65536, 65526), 0},
  };
  for (const AnchorCase& c : anchors) {
    ovra::OvraPlateResult p;
    p.plate_points[0] = c.p0;
    p.plate_points[1] = c.p1;
    double angle = -1;
    EXPECT_EQ(plateTextAnchor(p, &angle), c.anchor) << c.p0.x << "," << c.p0.y << " " << c.p1.x << "," << c.p1.y;
    EXPECT_NEAR(angle, c.angle, 1e-4);
  }
  struct RectCase {
    int x, y, w, h;
    QRect expected;
  };
  const RectCase rects[] = {
      {20, 20, 100, 50, QRect(20, 20, 100, 50)},
      {kMax, kMax, kMax, kMax, QRect(QPoint(65536, 65536), QPoint(65536, 65536))},
      {kMin, kMin, kMax, kMax, QRect(QPoint(-65536, -65536), QPoint(-2, -2))},
      {-10, 0, kMax, 1, QRect(QPoint(-10, 0), QPoint(65536, 0))},
  };
  for (const RectCase& c : rects) EXPECT_EQ(boundedRect(c.x, c.y, c.w, c.h), c.expected) << c.x << "," << c.w;
}

TEST_F(Renderer, HostileResultsDrawWithoutWarnings) {
  constexpr int kMin = std::numeric_limits<int>::min();
  constexpr int kMax = std::numeric_limits<int>::max();
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) warnings << text;
  });
  ovra::OvraResults r;
  ovra::OvraPlateResult wide = plate(std::numeric_limits<float>::quiet_NaN());
  wide.plate_points[0] = {kMin, 100};
  wide.plate_points[1] = {kMax, 100};
  wide.plate_points[2] = {kMax, kMax};
  wide.plate_points[3] = {kMin, kMax};
  r.plates.push_back(wide);
  r.vehicle_regions.push_back({kMax, kMax, kMax, kMax});
  r.regions_of_interest = {{kMin, kMin, kMax, kMax}, {kMax, 0, kMax, 10}};
  DisplayParams all;
  all.show_vehicles = true;
  show(frame("1", r), all);
  const QImage p = label->composed();
  // Drawn again at the size shown.
  const QImage shown = label->canvasWidget()->grab().toImage();
  qInstallMessageHandler(previous);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
  ASSERT_TRUE(label->hasImage());
  ASSERT_FALSE(shown.isNull());
  // The outline's top edge crosses the whole frame in the colour of the lowest confidence.
  EXPECT_TRUE(near(p.pixelColor(600, 100), QColor(255, 0, 0), 2)) << p.pixelColor(600, 100).name().toStdString();
}

TEST_F(Renderer, HostileJpegsGiveABlackPicture) {
  // A real JPEG whose frame header claims w x h.
  auto claiming = [](int w, int h) {
    QByteArray bytes = greyFrame(64, 64);
    const int sof = bytes.indexOf(QByteArray("\xff\xc0", 2));
    EXPECT_GT(sof, 0);
    // Height, then width, after the marker, the length and the precision.
    for (const auto& field : {std::make_pair(5, h), std::make_pair(7, w)}) {
      bytes[sof + field.first] = static_cast<char>(field.second >> 8);
      bytes[sof + field.first + 1] = static_cast<char>(field.second & 0xff);
    }
    return bytes;
  };
  struct Size {
    int w, h;
    bool decoded;
  };
  const Size sizes[] = {
      {64, 64, true},       {7680, 4320, true},    // 8K
      {8192, 8192, true},   {8193, 8192, false},   // the pixel bound
      {16384, 16384, false}, {20000, 20000, false},
      {16384, 16, true},    {16385, 16, false},    // a side beyond any frame
  };
  for (const Size& c : sizes) EXPECT_EQ(jpegWithinLimits(claiming(c.w, c.h)), c.decoded) << c.w << "x" << c.h;
  const QByteArray huge = claiming(16384, 16384);
  for (const QByteArray& bad : {huge, QByteArray("not a jpeg at all"), greyFrame().left(20)}) {
    show(frame("1", ovra::OvraResults(), bad), DisplayParams());
    EXPECT_FALSE(label->hasImage());
  }
  show(frame("1", ovra::OvraResults()), DisplayParams());
  EXPECT_TRUE(label->hasImage());
  EXPECT_EQ(label->snapshot().size(), QSize(640, 360));
}

// A frame that fails to decode, in its header or in its scan, shows black and leaves the
// renderer's worker decoding: the good frame after it shows (a failed header read once
// left the worker's decoder refusing every later frame until the program restarted).
TEST_F(Renderer, AFrameThatFailsLeavesTheNextOneShown) {
  const QByteArray good = greyFrame();
  for (const kestrova_testing::DamagedJpeg& bad :
       kestrova_testing::damagedJpegs(std::vector<unsigned char>(good.begin(), good.end()))) {
    SCOPED_TRACE(bad.what);
    const QByteArray bytes(reinterpret_cast<const char*>(bad.bytes.data()), static_cast<int>(bad.bytes.size()));
    show(frame("1", ovra::OvraResults(), bytes), DisplayParams());
    EXPECT_FALSE(label->hasImage());
    show(frame("1", ovra::OvraResults()), DisplayParams());
    EXPECT_TRUE(label->hasImage());
  }
}

TEST_F(Renderer, DetectionMaskIsCachedPerCamera) {
  // Camera "cam" with a mask whose left half is excluded (black).
  QImage maskImage(640, 360, QImage::Format_RGB32);
  maskImage.fill(Qt::white);
  QPainter(&maskImage).fillRect(0, 0, 320, 360, Qt::black);
  const std::string maskPath = tree.path("var/lib/kestrova/masks/cam.png");
  QDir().mkpath(QString::fromStdString(tree.path("var/lib/kestrova/masks")));
  ASSERT_TRUE(maskImage.save(QString::fromStdString(maskPath)));
  tree.write_file("etc/kestrova/stream.d/cam.conf", "stream = x\r\ndetection_mask_image = " + maskPath + "\r\n");

  DisplayParams withMask;
  withMask.show_detection_mask = true;
  show(frame("cam", ovra::OvraResults()), withMask);
  // Red at alpha 90 over grey on the excluded half only, in the frame at its own size and
  // in the canvas drawn at another (the left half of where the frame is shown).
  EXPECT_TRUE(near(label->composed().pixelColor(100, 100), QColor(155, 65, 65), 4))
      << label->composed().pixelColor(100, 100).name().toStdString();
  EXPECT_TRUE(near(label->composed().pixelColor(500, 100), QColor(100, 100, 100)));
  const QImage shown = label->canvasWidget()->grab().toImage();
  const QRect target = letterboxRect(shown.width(), shown.height(), 640, 360);
  ASSERT_NE(target.width(), 640);
  const int middle = target.x() + target.width() / 2;
  const int y = target.center().y();
  EXPECT_TRUE(near(shown.pixelColor(middle - 8, y), QColor(155, 65, 65), 4)) << shown.pixelColor(middle - 8, y).name().toStdString();
  EXPECT_TRUE(near(shown.pixelColor(middle + 8, y), QColor(100, 100, 100)));

  // A changed mask file is picked up only after the cache is reset.
  maskImage.fill(Qt::white);
  ASSERT_TRUE(maskImage.save(QString::fromStdString(maskPath)));
  show(frame("cam", ovra::OvraResults()), withMask);
  EXPECT_FALSE(near(label->composed().pixelColor(100, 100), QColor(100, 100, 100)));
  label->setMaskCamera("");
  show(frame("cam", ovra::OvraResults()), withMask);
  EXPECT_TRUE(near(label->composed().pixelColor(100, 100), QColor(100, 100, 100)));

  // A camera id that is not a plain name never becomes a path.
  tree.write_file("etc/kestrova/evil.conf", "detection_mask_image = " + maskPath + "\r\n");
  show(frame("../evil", ovra::OvraResults()), withMask);
  EXPECT_TRUE(near(label->composed().pixelColor(100, 100), QColor(100, 100, 100)));
}

// A one-bit mask of `w` x `h` whose pixel (x, y) is black where `black` says so.
QImage monoMask(int w, int h, const std::function<bool(int, int)>& black) {
  QImage mask(w, h, QImage::Format_MonoLSB);
  mask.setColorTable({QColor(Qt::white).rgb(), QColor(Qt::black).rgb()});
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) mask.setPixel(x, y, black(x, y) ? 1 : 0);
  }
  return mask;
}

// The mask's excluded area is traced off the window's thread into the region the bitmap of
// the mask gives (the same pixels), for masks as the editor saves them and for odd ones:
// widths not a multiple of eight, noise, a colour table the other way round, a picture not
// yet of one bit.
TEST(MaskRegion, TracedAsTheBitmapsRegion) {
  kestrova_testing::qt_app();
  std::mt19937 random(7);
  const auto drawn = [](int w, int h, const std::function<void(QPainter&)>& draw) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    draw(painter);
    return image;
  };
  QImage noise = monoMask(97, 61, [&](int, int) { return random() % 3 == 0; });
  QImage reversed = noise.copy();
  reversed.setColorTable({QColor(Qt::black).rgb(), QColor(Qt::white).rgb()});
  const struct {
    const char* what;
    QImage mask;
  } cases[] = {
      {"white: nothing excluded", drawn(640, 360, [](QPainter&) {})},
      {"black: all excluded", drawn(640, 360, [](QPainter& p) { p.drawRect(0, 0, 640, 360); })},
      {"the left half", drawn(640, 360, [](QPainter& p) { p.drawRect(0, 0, 320, 360); })},
      {"shapes as the editor saves them", drawn(1280, 720, [](QPainter& p) {
         p.drawPolygon(QPolygon({QPoint(100, 50), QPoint(700, 90), QPoint(640, 500), QPoint(60, 420)}));
         p.drawPolygon(QPolygon({QPoint(900, 300), QPoint(1270, 310), QPoint(1100, 715)}));
       })},
      {"an ellipse, antialiased", drawn(333, 211, [](QPainter& p) {
         p.setRenderHint(QPainter::Antialiasing);
         p.drawEllipse(QRect(10, 7, 300, 190));
       })},
      {"noise of odd width", noise},
      {"the colour table the other way round", reversed},
      {"one-pixel checkerboard", monoMask(64, 64, [](int x, int y) { return (x + y) % 2 == 0; })},
      {"runs to the last pixel of a row", monoMask(13, 5, [](int x, int y) { return x >= 3 + y; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QRegion expected(QBitmap::fromImage(c.mask));
    for (const QImage& given : {c.mask, c.mask.convertToFormat(QImage::Format_MonoLSB)}) {
      QRegion traced;
      QString why;
      ASSERT_TRUE(traceMaskRegion(given, kMaxMaskRects, &traced, &why)) << why.toStdString();
      // The same pixels; in no more rectangles (the bitmap's region joins rows alike only
      // where the order it adds runs in allows).
      EXPECT_TRUE(traced.xored(expected).isEmpty());
      EXPECT_EQ(traced.boundingRect(), expected.boundingRect());
      EXPECT_LE(traced.rectCount(), expected.rectCount());
    }
  }
}

// A mask is a file of the group: one whose region needs more rectangles than the bound is
// refused with the reason, however large, as soon as the count is passed; a large mask of
// few rectangles (rows alike make one band) is not.
TEST(MaskRegion, AMaskOfTooManyRectanglesIsRefused) {
  kestrova_testing::qt_app();
  std::mt19937 random(11);
  const QImage noise = monoMask(120, 80, [&](int, int) { return random() % 2 == 0; });
  const int needed = QRegion(QBitmap::fromImage(noise)).rectCount();
  QRegion traced;
  QString why;
  EXPECT_TRUE(traceMaskRegion(noise, needed, &traced, &why));
  EXPECT_EQ(traced.rectCount(), needed);
  EXPECT_FALSE(traceMaskRegion(noise, needed - 1, &traced, &why));
  EXPECT_EQ(why, QString("it is too detailed to draw (more than %1 rectangles)").arg(needed - 1));
  EXPECT_TRUE(traced.isEmpty());

  // The largest picture decoded, 8192 x 8192: a checkerboard of pixels (33 million
  // rectangles) is refused; stripes one pixel wide make one band of 4096.
  QImage board(8192, 8192, QImage::Format_MonoLSB);
  board.setColorTable({QColor(Qt::white).rgb(), QColor(Qt::black).rgb()});
  for (int y = 0; y < board.height(); ++y) memset(board.scanLine(y), y % 2 == 0 ? 0x55 : 0xaa, board.bytesPerLine());
  why.clear();
  EXPECT_FALSE(traceMaskRegion(board, kMaxMaskRects, &traced, &why));
  EXPECT_EQ(why, QString("it is too detailed to draw (more than %1 rectangles)").arg(kMaxMaskRects));
  for (int y = 0; y < board.height(); ++y) memset(board.scanLine(y), 0x55, board.bytesPerLine());
  ASSERT_TRUE(traceMaskRegion(board, kMaxMaskRects, &traced, &why));
  EXPECT_EQ(traced.rectCount(), 4096);
  EXPECT_EQ(traced.boundingRect(), QRect(0, 0, 8191, 8192));
}

// Such a mask named by a camera shows no mask, and the live view says why where the mask
// would be seen; the camera's next mask within the bound is shown again, without the note.
TEST_F(Renderer, AMaskOfTooManyRectanglesIsSaidOnTheVideo) {
  const std::string maskPath = tree.path("var/lib/kestrova/masks/cam.png");
  QDir().mkpath(QString::fromStdString(tree.path("var/lib/kestrova/masks")));
  ASSERT_TRUE(monoMask(1280, 720, [](int x, int y) { return (x + y) % 2 == 0; }).save(QString::fromStdString(maskPath)));
  tree.write_file("etc/kestrova/stream.d/cam.conf", "stream = x\r\ndetection_mask_image = " + maskPath + "\r\n");
  DisplayParams withMask;
  withMask.show_detection_mask = true;
  label->show();
  show(frame("cam", ovra::OvraResults()), withMask);
  const QString note = QString("Detection mask of cam not shown: it is too detailed to draw (more than %1 rectangles)").arg(kMaxMaskRects);
  EXPECT_EQ(label->maskNote(), note);
  EXPECT_TRUE(near(label->composed().pixelColor(100, 100), QColor(100, 100, 100)));
  const QImage shown = label->canvasWidget()->grab().toImage();
  kestrova_testing::save_screenshot(label.get(), "liveview-mask-refused");
  // The note is drawn at the bottom left: white text on the dark box over the bars.
  int white = 0;
  for (int y = shown.height() * 9 / 10; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width() / 2; ++x) white += qGray(shown.pixel(x, y)) > 200 ? 1 : 0;
  }
  EXPECT_GT(white, 50);
  // Not asked for: nothing said.
  show(frame("cam", ovra::OvraResults()), DisplayParams());
  EXPECT_EQ(label->maskNote(), "");

  QImage half(1280, 720, QImage::Format_RGB32);
  half.fill(Qt::white);
  QPainter(&half).fillRect(0, 0, 640, 720, Qt::black);
  ASSERT_TRUE(half.save(QString::fromStdString(maskPath)));
  label->setMaskCamera("");
  show(frame("cam", ovra::OvraResults()), withMask);
  EXPECT_EQ(label->maskNote(), "");
  EXPECT_TRUE(near(label->composed().pixelColor(100, 100), QColor(155, 65, 65), 4));
}

// The mask a camera file names may be any file a member of the group put there: it is read
// off the window's thread as a regular file and decoded only as a still image within the
// size limits; anything else shows no mask, and the window never waits on it.
TEST_F(Renderer, AMaskThatIsNoUsablePictureIsNotShown) {
  QDir().mkpath(QString::fromStdString(tree.path("var/lib/kestrova/masks")));
  const std::string mask = tree.path("var/lib/kestrova/masks/cam.png");
  QImage black(640, 360, QImage::Format_RGB32);
  black.fill(Qt::black);
  const std::string real = tree.path("var/lib/kestrova/masks/real.png");
  ASSERT_TRUE(black.save(QString::fromStdString(real)));
  const struct {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"named pipe", [&] { return ::mkfifo(mask.c_str(), 0660) == 0; }},
      {"link to a mask", [&] { return ::symlink(real.c_str(), mask.c_str()) == 0; }},
      {"side beyond the limit", [&] { return QImage(16385, 2, QImage::Format_RGB32).save(QString::fromStdString(mask), "PNG"); }},
      {"another format", [&] { return !tree.write_file("var/lib/kestrova/masks/cam.png",
                                                       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"640\" height=\"360\"/>")
                                             .empty(); }},
  };
  tree.write_file("etc/kestrova/stream.d/cam.conf", "stream = x\r\ndetection_mask_image = " + mask + "\r\n");
  DisplayParams withMask;
  withMask.show_detection_mask = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    label->setMaskCamera("");
    // Should the pipe be waited on, a writer comes after 10 s and the wait is reported.
    std::atomic<bool> shown{false}, waited{false};
    std::thread writer([&] {
      for (int i = 0; i < 100 && !shown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (!shown) {
        waited = true;
        const int fd = ::open(mask.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    show(frame("cam", ovra::OvraResults()), withMask);
    shown = true;
    writer.join();
    EXPECT_FALSE(waited) << "the window waited on the mask";
    EXPECT_TRUE(near(label->composed().pixelColor(100, 100), QColor(100, 100, 100)))
        << label->composed().pixelColor(100, 100).name().toStdString();
    ::unlink(mask.c_str());
  }
  // The real mask, named as it is, is shown.
  tree.write_file("etc/kestrova/stream.d/cam.conf", "stream = x\r\ndetection_mask_image = " + real + "\r\n");
  label->setMaskCamera("");
  show(frame("cam", ovra::OvraResults()), withMask);
  EXPECT_TRUE(near(label->composed().pixelColor(100, 100), QColor(155, 65, 65), 4));
}

TEST_F(Renderer, BufferingWaitingAndBlackPictures) {
  kestrova_testing::ScopedTestClock clock(1700000000000);
  auto barPixels = [&](const QImage& image) {
    int n = 0;
    // The bar runs 5 pixels under the text, below its descenders.
    for (int y = image.height() / 2 + 12; y < image.height() / 2 + 25; ++y) {
      int row = 0;
      for (int x = 0; x < image.width(); ++x) row += qGray(image.pixel(x, y)) > 60 ? 1 : 0;
      n = std::max(n, row);
    }
    return n;
  };
  label->onBufferingVideo("cam_1", 0, 1500, -1);
  EXPECT_EQ(label->captionText(), "cam_1");
  EXPECT_EQ(label->picture().size(), label->size());
  kestrova_testing::save_screenshot(label.get(), "liveview-label-waiting");
  EXPECT_EQ(barPixels(label->picture()), 0);

  label->onBufferingVideo("cam_1", 3, 1500, clock.now() - 750);
  const int half = barPixels(label->picture());
  label->onBufferingVideo("cam_1", 3, 1500, clock.now() - 1500);
  const int full = barPixels(label->picture());
  kestrova_testing::save_screenshot(label.get(), "liveview-label-buffering");
  EXPECT_GT(full, half);
  EXPECT_NEAR(half * 2.0, full, 4.0) << "the bar grows with the fraction";
  label->onBufferingVideo("cam_1", 3, 1500, clock.now() - 75);   // 0.05: no bar
  EXPECT_EQ(barPixels(label->picture()), 0);
  label->onBufferingVideo("cam_1", 3, 0, clock.now() - 75);      // no delay: no bar
  EXPECT_EQ(barPixels(label->picture()), 0);

  // The service's drop to black replaces whatever was shown.
  show(frame("1", ovra::OvraResults()), DisplayParams());
  emit BackgroundService::instance()->dropVideoToBlack();
  const QImage black = label->picture();
  EXPECT_EQ(black.size(), label->size());
  EXPECT_EQ(black.pixelColor(10, 10), QColor(Qt::black));
  EXPECT_EQ(black.pixelColor(black.width() - 1, black.height() - 1), QColor(Qt::black));
  EXPECT_EQ(label->accessibleDescription(), "");

  // Files of the live view refused (a file where its folder belongs): the black picture
  // says why, also to a screen reader, until the files are made again.
  std::filesystem::remove_all(tree.path("var/lib/kestrova/interprocess"));
  const std::string folder = tree.write_file("var/lib/kestrova/interprocess", "not a folder");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  { TokenStream refused(true); }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  emit BackgroundService::instance()->dropVideoToBlack();
  // With what to do about it.
  EXPECT_EQ(label->accessibleDescription().toStdString(),
            "The live view's files were refused:\n" + folder +
                " is not a folder (a symbolic link or another kind of file).\nAs root, remove " + folder +
                " (it is made anew), then start this program again.");
  kestrova_testing::save_screenshot(label.get(), "liveview-label-files-refused");
  const QImage told = label->picture();
  int bright = 0;
  for (int y = 0; y < told.height(); ++y) {
    for (int x = 0; x < told.width(); ++x) bright += qGray(told.pixel(x, y)) > 128;
  }
  int plain = 0;
  for (int y = 0; y < black.height(); ++y) {
    for (int x = 0; x < black.width(); ++x) plain += qGray(black.pixel(x, y)) > 128;
  }
  EXPECT_GT(bright, plain * 2) << "the reason is drawn under \"No signal\"";
  unlink(folder.c_str());
  { TokenStream made(true); }
  emit BackgroundService::instance()->dropVideoToBlack();
  EXPECT_EQ(label->accessibleDescription(), "");
}

// Frames decode on a worker: one still decoding when another picture replaced the video
// never comes back over it, and of frames given faster than they decode the newest is
// the one left shown.
TEST_F(Renderer, FramesDecodedLateNeverReplaceANewerPicture) {
  const QByteArray big = greyFrame(1920, 1080);
  for (int replace = 0; replace < 2; ++replace) {
    label->renderFrame(frame("cam_1", ovra::OvraResults(), big), DisplayParams());
    if (replace == 0) {
      emit BackgroundService::instance()->dropVideoToBlack();
    } else {
      label->showNothing();
    }
    const QImage replaced = label->picture().copy();
    const quint64 shown = label->framesShown();
    // Frames are taken in order: once this one shows, the one before has been handled.
    show(frame("cam_1", ovra::OvraResults(), greyFrame(320, 180)), DisplayParams());
    EXPECT_EQ(label->framesShown(), shown + 1) << "the late frame was dropped, case " << replace;
    EXPECT_EQ(label->picture().size(), QSize(320, 180));
    EXPECT_NE(replaced.size(), QSize(1920, 1080));
  }

  const quint64 before = label->framesShown();
  for (int i = 1; i <= 12; ++i) label->renderFrame(frame("cam_1", ovra::OvraResults(), greyFrame(16 * i, 9 * i)), DisplayParams());
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return label->picture().size() == QSize(192, 108); }, 10000));
  EXPECT_TRUE(label->decoderIdle());
  EXPECT_LE(label->framesShown() - before, 12u);
  QCoreApplication::processEvents();
  EXPECT_EQ(label->picture().size(), QSize(192, 108)) << "nothing older follows the newest";
}

// A frame larger than the place it is shown in is decoded at the size shown, and the
// picture and its overlays stay where the frame's coordinates put them at every size: a
// black box of the frame and a vehicle outline on the same edges meet on the screen, and
// the snapshot is the frame at its own size with the outline at the frame's coordinates.
TEST_F(Renderer, PictureAndOverlaysStayAlignedAtEverySizeShown) {
  // A frame of even size and one of odd size in both directions.
  for (const QSize frameSize : {QSize(1920, 1080), QSize(1919, 1079)}) {
    SCOPED_TRACE(testing::Message() << "frame " << frameSize.width() << "x" << frameSize.height());
    const int fw = frameSize.width();
    const int fh = frameSize.height();
    QImage picture(frameSize, QImage::Format_RGB888);
    picture.fill(Qt::white);
    QPainter(&picture).fillRect(QRect(600, 300, 600, 400), Qt::black);
    const QByteArray big = kestrova_testing::jpeg_of(picture, 95);
    ovra::OvraResults results;
    results.vehicle_regions.push_back({600, 300, 600, 400});
    DisplayParams vehicles;
    vehicles.show_motion = false;
    vehicles.show_vehicles = true;
    DisplayParams none = vehicles;
    none.show_vehicles = false;
    label->show();
    // Canvas sizes for each way of decoding: the frame's whole size with rows and columns
    // kept, the coder's half exactly and then the rest, and larger than the frame.
    const QSize sizes[] = {{2000, 1200}, {1400, 800}, {1000, 700}, {700, 420}, {333, 250}, {980, 560}};
    for (const QSize& size : sizes) {
      SCOPED_TRACE(testing::Message() << "label " << size.width() << "x" << size.height());
      label->resize(size);
      QCoreApplication::processEvents();
      const QSize canvas = label->canvasWidget()->size();
      const QRect target = letterboxRect(canvas.width(), canvas.height(), fw, fh);
      auto toScreenX = [&](double x) { return target.x() + x * target.width() / static_cast<double>(fw); };
      auto toScreenY = [&](double y) { return target.y() + y * target.height() / static_cast<double>(fh); };
      const int row = qRound(toScreenY(500));
      const int column = qRound(toScreenX(900));

      // What the window shows (the frame's pixels may be made straight into it) and the
      // canvas drawn again on its own, each checked alike.
      auto drawings = [&] {
        const QImage window = QGuiApplication::primaryScreen()->grabWindow(label->winId()).toImage();
        return std::vector<QImage>{window.copy(label->canvasWidget()->geometry()),
                                   label->canvasWidget()->grab().toImage()};
      };
      // The picture alone: its box's edges where the frame's edges map to.
      show(frame("1", results, big), none);
      const bool smaller = target.width() < fw && target.height() < fh;
      EXPECT_EQ(label->frameSize(), frameSize);
      for (const QImage& shown : drawings()) {
        ASSERT_EQ(shown.size(), canvas);
        auto dark = [&](int x, int y) { return qGray(shown.pixel(x, y)) < 128; };
        int left = -1;
        for (int x = target.left(); x <= target.right() && left < 0; ++x) left = dark(x, row) ? x : -1;
        int top = -1;
        for (int y = target.top(); y <= target.bottom() && top < 0; ++y) top = dark(column, y) ? y : -1;
        EXPECT_NEAR(left, toScreenX(600), 1.5);
        EXPECT_NEAR(top, toScreenY(300), 1.5);
        EXPECT_TRUE(near(shown.pixelColor(qRound(toScreenX(300)), row), QColor(255, 255, 255)));
      }
      EXPECT_EQ(label->picture().size(), smaller ? target.size() : frameSize);

      // The outline over it: red centred on the same edges.
      show(frame("1", results, big), vehicles);
      for (const QImage& shown : drawings()) {
        auto red = [&](int x, int y) {
          const QColor c = shown.pixelColor(x, y);
          return c.red() > 150 && c.green() < 100 && c.blue() < 100;
        };
        std::vector<int> across, down;
        for (int x = target.left(); x <= target.left() + target.width() / 2; ++x) {
          if (red(x, row)) across.push_back(x);
        }
        for (int y = target.top(); y <= target.top() + target.height() / 2; ++y) {
          if (red(column, y)) down.push_back(y);
        }
        ASSERT_FALSE(across.empty());
        ASSERT_FALSE(down.empty());
        EXPECT_NEAR((across.front() + across.back()) / 2.0, toScreenX(600), 1.5);
        EXPECT_NEAR((down.front() + down.back()) / 2.0, toScreenY(300), 1.5);
      }

      const QImage snapshot = label->composed();
      ASSERT_EQ(snapshot.size(), frameSize);
      EXPECT_TRUE(near(snapshot.pixelColor(600, 500), QColor(255, 0, 0), 30))
          << "the outline at the frame's coordinates";
      EXPECT_TRUE(near(snapshot.pixelColor(900, 500), QColor(0, 0, 0), 30));
      EXPECT_TRUE(near(snapshot.pixelColor(300, 500), QColor(255, 255, 255), 30));
    }
  }
  kestrova_testing::save_screenshot(label.get(), "liveview-label-frame-shown-smaller");
}

// A frame of fine detail (a fence, chain-link, thin rails, small print) shown smaller is
// what a smoothing scaler makes of it: for a frame of even and one of odd size, at each
// size the decoder reaches by another way, the picture on the screen is within 30.5 dB luma
// PSNR of the frame decoded whole and area-averaged to the size shown, and its colours
// (Cb, Cr) within 1.5 levels of it on the mean. Each is saved beside
// that reference (the live view left, the reference right) to be looked at.
TEST_F(Renderer, AFrameOfFineDetailShownSmallerIsAveragedNotSampled) {
  const DisplayParams plain = plainParams();
  label->show();
  const QMargins margins = static_cast<QWidget*>(label.get())->layout()->contentsMargins();
  for (const QSize frameSize : {QSize(1920, 1080), QSize(1919, 1079)}) {
    const cv::Mat scene = kestrova_testing::fineDetailScene({frameSize.width(), frameSize.height()});
    const QImage drawn(scene.data, scene.cols, scene.rows, static_cast<int>(scene.step), QImage::Format_BGR888);
    const QByteArray jpeg = kestrova_testing::jpeg_of(drawn, 90);
    const cv::Mat whole = ovrasupport::FastJpegDecoder::decodeWithAlpha(
        reinterpret_cast<const unsigned char*>(jpeg.constData()), static_cast<unsigned long long>(jpeg.size()), true);
    ASSERT_EQ(whole.size(), scene.size());
    // The whole picture averaged, the coder's half (twice) and its quarter (twice), then averaged.
    for (const QSize wanted : {QSize(1294, 728), QSize(737, 415), QSize(497, 280), QSize(429, 242), QSize(371, 210)}) {
      label->resize(wanted.grownBy(margins));
      QCoreApplication::processEvents();
      const QSize canvas = label->canvasWidget()->size();
      const QRect target = letterboxRect(canvas.width(), canvas.height(), frameSize.width(), frameSize.height());
      SCOPED_TRACE(testing::Message() << "frame " << frameSize.width() << "x" << frameSize.height() << " shown at "
                                      << target.width() << "x" << target.height());
      show(frame("", {}, jpeg), plain);
      const QImage window = QGuiApplication::primaryScreen()->grabWindow(label->winId()).toImage();
      const QImage shown =
          window.copy(label->canvasWidget()->geometry()).copy(target).convertToFormat(QImage::Format_RGB32);
      ASSERT_EQ(shown.size(), target.size());
      EXPECT_EQ(label->picture().size(), target.size());
      const cv::Mat reference = kestrova_testing::area_averaged(whole, target.size());
      // Below the caption's corner.
      const cv::Rect compared(0, 30, target.width(), target.height() - 30);
      const cv::Mat onScreen(shown.height(), shown.width(), CV_8UC4, const_cast<uchar*>(shown.constBits()),
                             static_cast<size_t>(shown.bytesPerLine()));
      EXPECT_GE(kestrova_testing::luma_psnr(shown, reference, 30), 30.5);
      // The colours too: Cb and Cr within a level or so of the average on the mean.
      cv::Mat shownBgr, referenceBgr, shownYcc, referenceYcc, difference;
      cv::cvtColor(onScreen(compared), shownBgr, cv::COLOR_BGRA2BGR);
      cv::cvtColor(reference(compared), referenceBgr, cv::COLOR_BGRA2BGR);
      cv::cvtColor(shownBgr, shownYcc, cv::COLOR_BGR2YCrCb);
      cv::cvtColor(referenceBgr, referenceYcc, cv::COLOR_BGR2YCrCb);
      cv::absdiff(shownYcc, referenceYcc, difference);
      const cv::Scalar mean = cv::mean(difference);
      EXPECT_LE((mean[1] + mean[2]) / 2, 1.5) << "Cr " << mean[1] << ", Cb " << mean[2];

      EXPECT_TRUE(kestrova_testing::save_beside_reference(
          shown, reference,
          QString("liveview-fine-detail-%1x%2-shown-%3x%4-beside-reference.png")
              .arg(frameSize.width())
              .arg(frameSize.height())
              .arg(target.width())
              .arg(target.height())));
    }
  }
}

// The scale the screen runs at: the test runs at 1 and again at 1.5 and 2 (QT_SCALE_FACTOR).
qreal screenScale() {
  bool ok = false;
  const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
  return ok && scale > 0 ? scale : 1.0;
}

// At a scale above 1 the frame is made at the device pixels its place on the screen covers
// and drawn there one to one, as sharp as at scale 1: what the canvas shows is within 30.5
// dB luma PSNR of the frame area-averaged to those pixels at every scale (made at the
// logical size and enlarged it is some 22 dB at 1.5). The picture a program run as root
// gets from the helper's decoding at that size is the same picture, pixel for pixel. The
// black picture is made at device pixels too. Each is saved beside its reference.
TEST_F(Renderer, TheFrameIsMadeAtTheDevicePixelsItIsShownAt) {
  const DisplayParams plain = plainParams();
  label->show();
  const qreal scale = screenScale();
  const cv::Mat scene = kestrova_testing::fineDetailScene({1920, 1080});
  const QImage drawn(scene.data, scene.cols, scene.rows, static_cast<int>(scene.step), QImage::Format_BGR888);
  const QByteArray jpeg = kestrova_testing::jpeg_of(drawn, 90);
  const cv::Mat whole = ovrasupport::FastJpegDecoder::decodeWithAlpha(
      reinterpret_cast<const unsigned char*>(jpeg.constData()), static_cast<unsigned long long>(jpeg.size()), true);
  ASSERT_EQ(whole.size(), scene.size());
  for (const QSize logical : {QSize(800, 450), QSize(533, 300), QSize(901, 523)}) {
    label->resize(logical);
    QCoreApplication::processEvents();
    QWidget* canvas = label->canvasWidget();
    EXPECT_DOUBLE_EQ(canvas->devicePixelRatioF(), scale);
    const QSize device = devicePixelSize(canvas->size(), canvas->devicePixelRatioF());
    const QRect target = letterboxRect(device.width(), device.height(), whole.cols, whole.rows);
    SCOPED_TRACE(testing::Message() << "scale " << scale << ", canvas " << canvas->width() << "x" << canvas->height()
                                    << ", shown at " << target.width() << "x" << target.height());
    show(frame("", {}, jpeg), plain);
    EXPECT_EQ(label->picture().size(), target.size());
    const QImage grabbed = canvas->grab().toImage();
    ASSERT_EQ(grabbed.size(), device);
    QImage shown = grabbed.copy(target);
    shown.setDevicePixelRatio(1);   // compared and saved pixel for pixel
    const cv::Mat reference = kestrova_testing::area_averaged(whole, target.size());
    EXPECT_GE(kestrova_testing::luma_psnr(shown, reference, qCeil(30 * scale)), 30.5);

    // Root's helper decodes it the same way, at the same size.
    const cv::Mat helpers = agentwork::decodeFrame(jpeg.constData(), static_cast<size_t>(jpeg.size()),
                                                   cv::Size(target.width(), target.height()));
    ASSERT_EQ(helpers.size(), cv::Size(target.width(), target.height()));
    const QImage& picture = label->picture();
    const cv::Mat users(picture.height(), picture.width(), CV_8UC4, const_cast<uchar*>(picture.constBits()),
                        static_cast<size_t>(picture.bytesPerLine()));
    EXPECT_EQ(cv::norm(helpers, users, cv::NORM_INF), 0);

    EXPECT_TRUE(kestrova_testing::save_beside_reference(shown, reference,
                                                        QString("liveview-scale-%1-shown-%2x%3-beside-reference.png")
                                                            .arg(scale)
                                                            .arg(target.width())
                                                            .arg(target.height())));
  }
  label->onBufferingVideo("cam_1", 0, 0, -1);
  EXPECT_EQ(label->picture().size(), devicePixelSize(label->size(), scale));
  EXPECT_DOUBLE_EQ(label->picture().devicePixelRatio(), scale);
  // Drawn over the whole canvas, its text in the middle.
  const QImage waiting = label->canvasWidget()->grab().toImage();
  int left = waiting.width(), right = -1;
  for (int x = 0; x < waiting.width(); ++x) {
    for (int y = waiting.height() / 3; y < waiting.height() * 2 / 3; ++y) {
      if (qGray(waiting.pixel(x, y)) > 128) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  }
  ASSERT_GE(right, left) << "no text";
  EXPECT_NEAR((left + right) / 2.0, waiting.width() / 2.0, 12 * scale);
  kestrova_testing::save_screenshot(label.get(), QString("liveview-label-waiting-scale-%1").arg(scale).toStdString());
}

// Run as root with a service account (the data folder's owner), frames are decoded by the
// helper as that account: the picture shown is the one an ordinary user's program shows,
// pixel for pixel, at the device pixels of its place, not the frame sampled nearest-pixel.
// Needs root; skipped otherwise.
TEST_F(Renderer, RunAsRootTheHelpersPictureIsTheUsersPicture) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const DisplayParams plain = plainParams();
  const cv::Mat scene = kestrova_testing::fineDetailScene({1920, 1080});
  const QImage drawn(scene.data, scene.cols, scene.rows, static_cast<int>(scene.step), QImage::Format_BGR888);
  const QByteArray jpeg = kestrova_testing::jpeg_of(drawn, 90);
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.constData());
  const auto length = static_cast<unsigned long long>(jpeg.size());
  const cv::Mat whole = ovrasupport::FastJpegDecoder::decodeWithAlpha(bytes, length, true);
  tree.install_program("ovrawork");
  ASSERT_NO_THROW(tree.open_to_accounts());
  const std::string data = tree.data_dir();
  struct stat before {};
  ASSERT_EQ(::stat(data.c_str(), &before), 0);
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(agentwork::handedToHelper()) << "the data folder's owner is no service account here";
  label->show();
  for (const QSize logical : {QSize(800, 450), QSize(533, 300)}) {
    label->resize(logical);
    QCoreApplication::processEvents();
    QWidget* canvas = label->canvasWidget();
    const QSize device = devicePixelSize(canvas->size(), canvas->devicePixelRatioF());
    const QRect target = letterboxRect(device.width(), device.height(), whole.cols, whole.rows);
    SCOPED_TRACE(testing::Message() << "shown at " << target.width() << "x" << target.height());
    show(frame("", {}, jpeg), plain);
    EXPECT_EQ(label->frameSize(), QSize(whole.cols, whole.rows));
    const QImage& picture = label->picture();
    ASSERT_EQ(picture.size(), target.size());
    cv::Mat users;
    ASSERT_TRUE(ovrasupport::FastJpegDecoder::decodeForDisplayInto(
        bytes, length, true, [&](cv::Size) { return cv::Size(target.width(), target.height()); }, users));
    const cv::Mat roots(picture.height(), picture.width(), CV_8UC4, const_cast<uchar*>(picture.constBits()),
                        static_cast<size_t>(picture.bytesPerLine()));
    EXPECT_EQ(cv::norm(users, roots, cv::NORM_INF), 0);
    QImage shown = canvas->grab().toImage().copy(target);
    shown.setDevicePixelRatio(1);
    const cv::Mat reference = kestrova_testing::area_averaged(whole, target.size());
    EXPECT_GE(kestrova_testing::luma_psnr(shown, reference, qCeil(30 * canvas->devicePixelRatioF())), 30.5);
  }
  ASSERT_EQ(::chown(data.c_str(), before.st_uid, before.st_gid), 0);
}

TEST_F(Renderer, SoftwareCanvasPaintsTheCaptionBoxTranslucentBlack) {
  show(frame("cam_1", ovra::OvraResults(), greyFrame(320, 180)), DisplayParams());
  const QImage shown = label->canvasWidget()->grab().toImage();
  // Letterbox bars are black, the image grey, the caption box black at alpha 125 over grey.
  EXPECT_TRUE(near(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(100, 100, 100)));
  EXPECT_TRUE(near(shown.pixelColor(3, 20), QColor(0, 0, 0), 60));
}

}  // namespace
