// The mask editor on a real display (Xvfb) over a generated street frame, driven by
// mouse and key events: the view size, edge snapping, drawing, selecting and removing
// shapes with the buttons, Save writing the PNG and the shapes file and pointing the
// camera file at the mask, an empty save, and the two failure boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QPainter>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "agent/config/atomic_file.h"
#include "agent/config/stream_config.h"
#include "appsettings.h"
#include "devicepixels.h"
#include "displaysettings.h"
#include "kestrova_testing/held_gate.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/pictures.h"
#include "kestrova_testing/plate_draw.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/qtgui.h"
#include "liveview/records.h"
#include "maskwindow.h"
#include "qovrapicturelabel.h"
#include "shapes.h"
#include "shapesview.h"

#include "ovraconfiguration.h"

namespace {

using kestrova_testing::HeldGate;
using kestrova_testing::ModalAnswerer;

// One install tree and settings folder for the whole run: the editor is a process-wide
// single window, and its shape coordinate space is fixed at its first showing.
struct Place {
  QTemporaryDir home;
  kestrova_testing::InstallTree tree;
  QString masks;
  QPixmap frame;

  Place() {
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
    masks = QString::fromStdString(tree.data_dir()) + "/masks";
    QDir().mkpath(masks);
    StreamConfig camera(tree.stream_dir(), "cam1");
    camera.stream = "rtsp://127.0.0.1:8554/cam1";
    camera.save();
    const cv::Mat bgr = kestrova_testing::makeFrame(
        cv::Size(1280, 720), {{"ABC123", cv::Point(500, 420), 40, 3, false}});
    frame = QPixmap::fromImage(
        QImage(bgr.data, bgr.cols, bgr.rows, int(bgr.step), QImage::Format_RGB888).rgbSwapped());
  }
};

Place& place() {
  static Place p;   // removed at exit
  return p;
}

MaskWindow* editor() { return MaskWindow::instance(); }
ShapesMainView* view() { return editor()->mainView(); }

// Where the picture should lie in the view: centred, the bands its shape leaves shared.
QPoint pictureOrigin() {
  const QSize v = view()->getViewSize();
  return QPoint((view()->width() - v.width()) / 2, (view()->height() - v.height()) / 2);
}

// Where the picture is drawn in the view, as a grab of it shows: the frame's grey within
// the view's black.
QRect drawnPicture() {
  const QPixmap grab = view()->grab();
  const QImage shot = grab.toImage();
  const qreal ratio = grab.devicePixelRatio();
  QRect box;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (qGray(shot.pixel(x, y)) > 40) box |= QRect(x, y, 1, 1);
    }
  }
  return QRect(qRound(box.x() / ratio), qRound(box.y() / ratio), qRound(box.width() / ratio),
               qRound(box.height() / ratio));
}

// Shape coordinates to the view pixel that maps back onto them.
QPoint toView(QPoint shape) {
  const QSize v = view()->getViewSize();
  const QSize c = view()->getCurrentSize();
  return pictureOrigin() + QPoint(qRound(shape.x() * double(v.width()) / c.width()),
                                  qRound(shape.y() * double(v.height()) / c.height()));
}

void press(QPoint shape) { QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, toView(shape)); }

void click(const char* button) {
  auto* b = editor()->findChild<QPushButton*>(button);
  ASSERT_NE(b, nullptr) << button;
  ASSERT_TRUE(b->isEnabled()) << button;
  QTest::mouseClick(b, Qt::LeftButton);
}

// Save runs on a worker: waits until it ended (its box answered, or the window closed).
void clickSave() {
  click("btnSaveMask");
  ASSERT_TRUE(kestrova_testing::wait_for([] { return !editor()->isSaving(); }, 10000)) << "the save did not end";
}

bool enabled(const char* button) { return editor()->findChild<QPushButton*>(button)->isEnabled(); }

// The shapes file as the format describes it, written independently of the editor: with
// the coordinate space the points are in first, where one is given.
QByteArray encode(const QList<Shape>& shapes, QSize space = QSize()) {
  QByteArray bytes;
  auto put32 = [&bytes](quint32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.append(char((v >> shift) & 0xff));
  };
  if (space.isValid()) {
    put32(0xFFFFFFFFu);
    put32(2);
    put32(quint32(space.width()));
    put32(quint32(space.height()));
  }
  for (const Shape& s : shapes) {
    put32(quint32(s.points.size()));
    for (const QPoint& p : s.points) {
      put32(quint32(p.x()));
      put32(quint32(p.y()));
    }
    put32(quint32(s.type));
    bytes.append(char(s.closed ? 1 : 0));
    bytes.append(char(s.selected ? 1 : 0));
  }
  return bytes;
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::string cameraMask(const char* name) {
  return StreamConfig(place().tree.stream_dir(), name).detection_mask_image;
}

// Sets the editor up for a camera and waits until its shapes are read (on a worker).
void setupLoaded(const QString& masks, const QString& camera, const QPixmap& frame) {
  editor()->setup(masks, camera, frame);
  ASSERT_TRUE(kestrova_testing::wait_for([] { return !editor()->isLoadingShapes(); }, 10000)) << "shapes not read";
}

void open(const char* camera) {
  setupLoaded(place().masks, camera, place().frame);
  editor()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(editor()));
  QTest::qWait(50);
}

TEST(MaskEditor, ViewSizeBeforeAndAfterTheFirstShowing) {
  kestrova_testing::qt_app();
  place();
  QWidget* container = editor()->findChild<QWidget*>("container");
  ASSERT_NE(container, nullptr);
  const struct {
    QSize container, frame, view;
  } first[] = {{{954, 294}, {1920, 1080}, {522, 294}},   // as high as the container
               {{954, 294}, {640, 200}, {640, 200}},     // fits: shown at its own size
               {{300, 500}, {1920, 1080}, {300, 168}},   // as wide as the container
               {{954, 294}, {1080, 1920}, {165, 294}},   // upright stays upright
               {{400, 150}, {400, 300}, {200, 150}}};    // one side fits, the other not
  for (const auto& c : first) {
    container->resize(c.container);
    EXPECT_EQ(editor()->fitViewSize(c.frame), c.view) << c.container.width() << "x" << c.container.height();
  }

  open("cam1");
  EXPECT_EQ(editor()->windowTitle(), "Detection Mask");
  // The coordinate space is the view size of the first showing.
  EXPECT_EQ(view()->getCurrentSize(), view()->getViewSize());
  EXPECT_FALSE(view()->getCurrentSize().isEmpty());
  EXPECT_EQ(editor()->previewView()->maximumSize(),
            QSize(qRound(view()->getCurrentSize().width() * 0.25),
                  qRound(view()->getCurrentSize().height() * 0.25)));
  // After it the same.
  container->resize(954, 294);
  EXPECT_EQ(editor()->fitViewSize(QSize(1920, 1080)), QSize(522, 294));
  editor()->resize(editor()->size() + QSize(1, 1));   // lets the layout put the container back
  QTest::qWait(50);
}

// The window made smaller, taller or larger than at its first showing: the picture keeps
// the frame's shape within its area, and a shape drawn and dragged there lands in the mask
// where it was drawn and dropped over the picture.
TEST(MaskEditor, ThePictureKeepsItsShapeAtEverySizeAndADraggedShapeLandsWhereItWasDropped) {
  StreamConfig camera(place().tree.stream_dir(), "cam2");
  camera.stream = "rtsp://127.0.0.1:8554/cam2";
  ASSERT_TRUE(camera.save());
  open("cam2");
  ShapeModel* model = editor()->shapeModel();
  int type = InclusionShape;
  model->removeShapes(&type);
  QWidget* container = editor()->findChild<QWidget*>("container");
  const QSize frame = place().frame.size();
  const QSize first = editor()->size();
  for (const QSize size : {QSize(480, 420), QSize(900, 260), QSize(1300, 820), QSize(420, 300)}) {
    editor()->resize(size);
    QTest::qWait(20);
    const QSize v = view()->getViewSize();
    SCOPED_TRACE(std::to_string(editor()->width()) + "x" + std::to_string(editor()->height()));
    EXPECT_NEAR(double(v.width()) * frame.height() / frame.width(), v.height(), 1.0)
        << v.width() << "x" << v.height();
    EXPECT_LE(v.width(), container->width());
    EXPECT_LE(v.height(), container->height());
    // Drawn centred in its area.
    const QRect centred(pictureOrigin(), v);
    const QRect drawn = drawnPicture();
    EXPECT_LE((drawn.topLeft() - centred.topLeft()).manhattanLength(), 2) << drawn.x() << "," << drawn.y();
    EXPECT_LE((drawn.bottomRight() - centred.bottomRight()).manhattanLength(), 2)
        << drawn.right() << "," << drawn.bottom() << " in " << view()->width() << "x" << view()->height();
  }
  EXPECT_FALSE(kestrova_testing::save_screenshot(editor(), "mask-editor-small").empty());
  // A wide area: bands beside the picture.
  editor()->resize(1400, editor()->minimumSizeHint().height());
  QTest::qWait(20);
  const QSize v = view()->getViewSize();
  ASSERT_NE(v, view()->getCurrentSize()) << "the view was not resized";
  ASSERT_GT(view()->width() - v.width(), 100) << "no band to tell where the picture lies";
  EXPECT_FALSE(kestrova_testing::save_screenshot(editor(), "mask-editor-wide").empty());
  // Frame pixels to the view's pixels.
  const auto at = [&](int x, int y) {
    return pictureOrigin() +
           QPoint(qRound(x * double(v.width()) / frame.width()), qRound(y * double(v.height()) / frame.height()));
  };
  // Green drawn over the picture's grey at a frame pixel.
  const auto green = [&](int x, int y) {
    const QPixmap grab = view()->grab();
    const QColor c = grab.toImage().pixelColor(at(x, y) * grab.devicePixelRatio());
    return c.green() > c.red() + 40;
  };
  click("btnDrawInclusions");
  for (const QPoint& p : {at(300, 300), at(500, 300), at(500, 500), at(300, 500)}) {
    QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, p);
  }
  QTest::keyClick(view(), Qt::Key_Return);
  ASSERT_EQ(model->shapes.size(), 1);
  // Dragged 400 frame pixels to the right.
  click("btnMoveShapes");
  const auto mouse = [](QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
    QMouseEvent event(type, p, view()->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(view(), &event);
  };
  mouse(QEvent::MouseButtonPress, at(400, 400), Qt::LeftButton);
  ASSERT_NE(model->selectedShape, nullptr);
  for (int x = 400; x <= 800; x += 100) mouse(QEvent::MouseMove, at(x, 400), Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, at(800, 400), Qt::NoButton);
  // Drawn where it was dropped.
  EXPECT_TRUE(green(800, 400));
  EXPECT_FALSE(green(660, 400));
  EXPECT_FALSE(green(940, 400));
  EXPECT_FALSE(kestrova_testing::save_screenshot(editor(), "mask-editor-wide-shape").empty());
  clickSave();
  const QImage mask(place().masks + "/cam2.png");
  ASSERT_EQ(mask.size(), frame);
  const struct {
    int x, y;
    QColor colour;
  } samples[] = {{800, 400, Qt::white}, {710, 310, Qt::white}, {890, 490, Qt::white},   // where it was dropped
                 {400, 400, Qt::black}, {670, 400, Qt::black}, {930, 400, Qt::black}};
  for (const auto& p : samples) EXPECT_EQ(QColor(mask.pixel(p.x, p.y)), p.colour) << p.x << "," << p.y;
  // The next tests start drawing, at the first size, with only cam1's files.
  editor()->resize(first);
  QMetaObject::invokeMethod(editor(), "onBtnDrawInclusionsClicked");
  QFile::remove(place().masks + "/cam2.png");
  QFile::remove(place().masks + "/cam2.shapes");
}

TEST(MaskEditor, PressesNearTheEdgeSnapToIt) {
  open("cam1");
  const QSize v = view()->getViewSize();
  const QSize c = view()->getCurrentSize();
  const QPoint o = pictureOrigin();
  ASSERT_GT(v.width(), 200);
  QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, o + QPoint(2, 3));
  QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, o + QPoint(v.width() - 2, v.height() - 3));
  QTest::mouseClick(view(), Qt::LeftButton, Qt::NoModifier, o + QPoint(v.width() / 2, v.height() / 2));
  const QPolygon& points = editor()->shapeModel()->current.points;
  ASSERT_EQ(points.size(), 3);
  EXPECT_EQ(points[0], QPoint(0, 0));
  EXPECT_EQ(points[1], QPoint(c.width(), c.height()));
  EXPECT_NEAR(points[2].x(), c.width() / 2, 2);
  EXPECT_NEAR(points[2].y(), c.height() / 2, 2);
  QTest::keyClick(view(), Qt::Key_Escape);
  EXPECT_TRUE(editor()->shapeModel()->current.points.isEmpty());
  EXPECT_TRUE(editor()->shapeModel()->shapes.isEmpty());
}

TEST(MaskEditor, DrawSelectRemoveAndSave) {
  open("cam1");
  ShapeModel* model = editor()->shapeModel();
  const QSize c = view()->getCurrentSize();
  const int w = c.width(), h = c.height();
  EXPECT_FALSE(enabled("btnMoveShapes"));
  EXPECT_FALSE(enabled("btnClear"));

  // Inclusion A, closed by a press next to its first point.
  const QPolygon a({{w / 5, h / 5}, {w * 7 / 10, h / 5}, {w * 7 / 10, h * 4 / 5}, {w / 5, h * 4 / 5}});
  for (const QPoint& p : a) press(p);
  EXPECT_TRUE(enabled("btnClear"));   // a shape in progress can be cleared
  press(a[0] + QPoint(3, 2));
  ASSERT_EQ(model->shapes.size(), 1);
  EXPECT_TRUE(enabled("btnMoveShapes"));
  EXPECT_TRUE(enabled("btnSaveMask"));

  // Inclusion B, closed with Return; then selected in move mode and removed by Clear,
  // which takes only the selected shape.
  const QPolygon b({{w * 8 / 10, h / 10}, {w * 9 / 10, h / 10}, {w * 9 / 10, h * 3 / 10}});
  for (const QPoint& p : b) press(p);
  QTest::keyClick(view(), Qt::Key_Return);
  ASSERT_EQ(model->shapes.size(), 2);
  click("btnMoveShapes");
  EXPECT_EQ(editor()->commandTextValue(), "Command: Move Shapes");
  press(QPoint(w * 87 / 100, h * 15 / 100));
  ASSERT_NE(model->selectedShape, nullptr);
  EXPECT_EQ(model->selectedShape->points, b);
  click("btnClear");
  ASSERT_EQ(model->shapes.size(), 1);
  EXPECT_EQ(model->shapes[0].points, a);
  EXPECT_EQ(model->inclusionCount, 1);
  click("btnDrawExclusions");
  EXPECT_EQ(editor()->commandTextValue(), "Command: Draw Exclusions");
  ASSERT_EQ(model->shapes.size(), 1);

  // Exclusion C inside A.
  const QPolygon e({{w * 2 / 5, h * 2 / 5}, {w / 2, h * 2 / 5}, {w / 2, h * 3 / 5}, {w * 2 / 5, h * 3 / 5}});
  for (const QPoint& p : e) press(p);
  QTest::keyClick(view(), Qt::Key_Enter);
  ASSERT_EQ(model->shapes.size(), 2);
  EXPECT_EQ(model->shapes[1].type, ExclusionShape);
  EXPECT_EQ(model->exclusionCount, 1);
  // One more exclusion in progress shows its points in the editor picture.
  press(QPoint(w * 3 / 10, h / 10));
  press(QPoint(w * 45 / 100, h / 10));
  QTest::qWait(50);
  EXPECT_FALSE(kestrova_testing::save_screenshot(editor(), "mask-editor-shapes").empty());
  QTest::keyClick(view(), Qt::Key_Escape);

  QSignalSpy finished(OvraConfiguration::instance(), SIGNAL(configurationFinished()));
  AppSettings::instance()->setConfigurationChanged(false);
  clickSave();
  EXPECT_EQ(finished.count(), 1);
  EXPECT_FALSE(editor()->isVisible());
  EXPECT_TRUE(AppSettings::instance()->isConfigurationChanged());

  const QString png = place().masks + "/cam1.png";
  EXPECT_EQ(editor()->getPngPath(), png);
  EXPECT_EQ(cameraMask("cam1"), png.toStdString());
  EXPECT_EQ(StreamConfig(place().tree.stream_dir(), "cam1").stream, "rtsp://127.0.0.1:8554/cam1");
  EXPECT_EQ(readAll(place().masks + "/cam1.shapes"), encode(model->shapes, view()->getCurrentSize()));

  // The mask at the frame's size: white inside A, black outside it and inside C.
  const QImage mask(png);
  ASSERT_EQ(mask.size(), place().frame.size());
  const double fx = 1280.0 / w, fy = 720.0 / h;
  auto pixel = [&](double sx, double sy) { return QColor(mask.pixel(int(sx * fx), int(sy * fy))); };
  const struct {
    double x, y;
    QColor colour;
  } samples[] = {{w * 0.1, h * 0.5, Qt::black}, {w * 0.9, h * 0.9, Qt::black},   // outside A
                 {w * 0.3, h * 0.3, Qt::white}, {w * 0.65, h * 0.75, Qt::white},  // in A
                 {w * 0.45, h * 0.5, Qt::black},                                  // in C
                 {w * 0.85, h * 0.15, Qt::black}};                                // B is gone
  for (const auto& s : samples) EXPECT_EQ(pixel(s.x, s.y), s.colour) << s.x << "," << s.y;
}

TEST(MaskEditor, ReopeningLoadsTheShapesAndAnEmptySaveGivesAWhiteMask) {
  open("cam1");
  ShapeModel* model = editor()->shapeModel();
  ASSERT_EQ(model->shapes.size(), 2);   // from cam1.shapes
  EXPECT_EQ(model->inclusionCount, 1);
  EXPECT_EQ(model->exclusionCount, 1);
  EXPECT_TRUE(enabled("btnClear"));

  click("btnClear");
  EXPECT_TRUE(model->shapes.isEmpty());
  EXPECT_FALSE(enabled("btnMoveShapes"));
  ASSERT_TRUE(enabled("btnSaveMask"));
  clickSave();
  EXPECT_FALSE(editor()->isVisible());
  EXPECT_FALSE(QFile::exists(place().masks + "/cam1.shapes"));
  const QImage mask(place().masks + "/cam1.png");
  ASSERT_EQ(mask.size(), QSize(1280, 720));
  const QImage white = mask.convertToFormat(QImage::Format_RGB32);
  bool allWhite = true;
  for (int y = 0; y < white.height() && allWhite; y += 7)
    for (int x = 0; x < white.width() && allWhite; x += 7) allWhite = white.pixel(x, y) == qRgb(255, 255, 255);
  EXPECT_TRUE(allWhite);
  EXPECT_EQ(cameraMask("cam1"), (place().masks + "/cam1.png").toStdString());
}

// What forbids a save is told before anything is written: a save writes all its files
// or none of them.
TEST(MaskEditor, FailedSavesSayWhyAndKeepTheWindowOpen) {
  const QSize c = view()->getCurrentSize();
  const QString png = place().masks + "/cam1.png";
  const QByteArray pngBefore = readAll(png);
  ASSERT_FALSE(pngBefore.isEmpty());
  ASSERT_FALSE(QFile::exists(place().masks + "/cam1.shapes"));   // the last save had no shapes
  const QString streams = QString::fromStdString(place().tree.stream_dir());
  const QByteArray cameraBefore = readAll(streams + "/cam1.conf");
  const struct {
    QString name;
    QString masks;                  // the folder the editor is given
    std::function<void()> before;   // and after, to undo it
    std::function<void()> after;
    QString text;
  } cases[] = {
      // A masks folder that does not exist: the editor does not create it.
      {"no masks folder", place().masks + "/missing", [] {}, [] {},
       "Failed to save mask to " + place().masks + "/missing/cam1.png\nCannot write in " + place().masks +
           "/missing: No such file or directory"},
      // The camera file cannot be written while its folder is away.
      {"no camera folder", place().masks, [&] { ASSERT_TRUE(QDir().rename(streams, streams + ".away")); },
       [&] { ASSERT_TRUE(QDir().rename(streams + ".away", streams)); },
       "Failed to save stream configuration cam1\nCannot write in " + streams + ": No such file or directory"},
  };
  for (const auto& k : cases) {
    setupLoaded(k.masks, "cam1", place().frame);
    editor()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor()));
    for (const QPoint& p : {QPoint(10, 10), QPoint(c.width() / 2, 10), QPoint(c.width() / 2, c.height() / 2)}) press(p);
    QTest::keyClick(view(), Qt::Key_Return);
    k.before();
    {
      ModalAnswerer boxes;
      boxes.setScreenshotName("mask-editor-save-refused-" + std::string(k.masks == place().masks ? "camera" : "masks"));
      QSignalSpy finished(OvraConfiguration::instance(), SIGNAL(configurationFinished()));
      clickSave();
      k.after();
      ASSERT_EQ(boxes.count(), 1) << k.name.toStdString();
      EXPECT_EQ(boxes.texts()[0], k.text);
      EXPECT_EQ(boxes.titles()[0], "Detection Mask");
      EXPECT_EQ(boxes.icons()[0], QMessageBox::Warning);
      EXPECT_EQ(finished.count(), 0);
    }
    EXPECT_TRUE(editor()->isVisible()) << k.name.toStdString();
    // Nothing was written.
    EXPECT_EQ(readAll(png), pngBefore) << k.name.toStdString();
    EXPECT_FALSE(QFile::exists(place().masks + "/cam1.shapes")) << k.name.toStdString();
    EXPECT_EQ(readAll(streams + "/cam1.conf"), cameraBefore) << k.name.toStdString();
  }
  editor()->hide();
}

// The three files are renamed into place only once all are written; when a rename fails
// after others were done, those get their previous content back.
TEST(MaskEditor, ASaveWritesTheMaskItsShapesAndTheCameraFileOrNone) {
  const QString streams = QString::fromStdString(place().tree.stream_dir());
  const QString files[] = {place().masks + "/cam1.png", place().masks + "/cam1.shapes", streams + "/cam1.conf"};
  // Shapes that were saved, so each file has a content to keep.
  open("cam1");
  const QSize c = view()->getCurrentSize();
  click("btnDrawInclusions");
  for (const QPoint& p : {QPoint(c.width() / 10, c.height() / 10), QPoint(c.width() / 2, c.height() / 10),
                          QPoint(c.width() / 2, c.height() / 2)}) {
    press(p);
  }
  QTest::keyClick(view(), Qt::Key_Return);
  {
    ModalAnswerer boxes;
    clickSave();
    ASSERT_EQ(boxes.count(), 0) << boxes.texts().join("|").toStdString();
  }
  QByteArray before[3];
  for (int i = 0; i < 3; ++i) {
    before[i] = readAll(files[i]);
    ASSERT_FALSE(before[i].isEmpty()) << files[i].toStdString();
  }
  const struct {
    const char* name;   // the file whose renaming fails
    QString text;
  } cases[] = {
      {"/cam1.conf", "Failed to save stream configuration cam1\n" + files[2] + ": Input/output error"},
      {"/cam1.png", "Failed to save mask to " + files[0] + "\n" + files[0] + ": Input/output error"},
      {"/cam1.shapes", "Failed to save mask to " + files[0] + "\n" + files[1] + ": Input/output error"},
  };
  for (const auto& k : cases) {
    open("cam1");
    click("btnDrawExclusions");
    for (const QPoint& p : {QPoint(c.width() / 5, c.height() / 5), QPoint(c.width() / 3, c.height() / 5),
                            QPoint(c.width() / 3, c.height() / 3)}) {
      press(p);
    }
    QTest::keyClick(view(), Qt::Key_Return);
    // A camera file without the mask, so that every one of the three files would change.
    StreamConfig bare(place().tree.stream_dir(), "cam1");
    bare.detection_mask_image.clear();
    ASSERT_TRUE(bare.save());
    before[2] = readAll(files[2]);
    const std::string failing = k.name;
    setAtomicRenameHookForTesting([failing](const char* from, const char* to) {
      const std::string target = to;
      if (target.size() >= failing.size() && target.compare(target.size() - failing.size(), failing.size(), failing) == 0) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    });
    {
      ModalAnswerer boxes;
      clickSave();
      setAtomicRenameHookForTesting(nullptr);
      ASSERT_EQ(boxes.count(), 1) << k.name;
      EXPECT_EQ(boxes.texts()[0], k.text) << k.name;
    }
    EXPECT_TRUE(editor()->isVisible()) << k.name;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(readAll(files[i]), before[i]) << k.name << ": " << files[i].toStdString();
    // No temporary file is left behind.
    EXPECT_EQ(QDir(place().masks).entryList(QDir::Files | QDir::Hidden), (QStringList{"cam1.png", "cam1.shapes"}))
        << k.name;
    EXPECT_EQ(QDir(streams).entryList(QDir::Files | QDir::Hidden).filter(".tmp-"), QStringList()) << k.name;
    editor()->hide();
  }
}

// The live picture reads the saved mask back: once its cached camera is cleared, as the
// main window does after a save, the next frame is tinted where the mask excludes.
TEST(MaskEditor, TheLivePictureTintsWhatTheSavedMaskExcludes) {
  open("cam1");
  click("btnDrawInclusions");   // the editor kept drawing exclusions from before
  const QSize c = view()->getCurrentSize();
  const int w = c.width(), h = c.height();
  for (const QPoint& p : {QPoint(w / 10, h / 10), QPoint(w / 2, h / 10), QPoint(w / 2, h * 9 / 10), QPoint(w / 10, h * 9 / 10)})
    press(p);
  QTest::keyClick(view(), Qt::Key_Return);
  clickSave();
  ASSERT_FALSE(editor()->isVisible());

  VideoInfo frame;
  frame.valid = true;
  frame.cameraId = "cam1";
  QBuffer jpeg(&frame.jpeg);
  jpeg.open(QIODevice::WriteOnly);
  ASSERT_TRUE(place().frame.save(&jpeg, "JPG", 95));
  DisplayParams params;
  params.show_motion = false;
  params.highlight_plates = false;
  params.show_platenumber = false;
  params.show_detection_mask = true;

  QOvraPictureLabel label;
  label.setReady(true);
  label.setMaskCamera("");
  label.renderFrame(frame, params);
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return label.framesShown() == 1; }, 10000));
  const QImage picture = label.composed();
  ASSERT_EQ(picture.size(), QSize(1280, 720));
  auto redness = [&picture](double fx, double fy) {
    const QColor p = picture.pixelColor(int(fx * picture.width()), int(fy * picture.height()));
    return p.red() - p.green();
  };
  EXPECT_LT(qAbs(redness(0.3, 0.3)), 15);   // inside the inclusion: the frame as it is
  EXPECT_GT(redness(0.8, 0.3), 40);         // excluded: tinted
  EXPECT_GT(redness(0.3, 0.95), 40);
}

// A save that fails half-way (the disk fills up) leaves the previous mask and shapes whole,
// and no partial or temporary file behind.
TEST(MaskEditor, AFullDiskKeepsThePreviousMaskAndShapes) {
  open("cam1");
  const QByteArray png = readAll(place().masks + "/cam1.png");
  const QByteArray shapes = readAll(place().masks + "/cam1.shapes");
  ASSERT_FALSE(png.isEmpty());
  ASSERT_FALSE(shapes.isEmpty());
  click("btnDrawExclusions");
  const QSize c = view()->getCurrentSize();
  for (const QPoint& p : {QPoint(c.width() / 2, c.height() / 2), QPoint(c.width() - 20, c.height() / 2),
                          QPoint(c.width() - 20, c.height() - 20)}) {
    press(p);
  }
  QTest::keyClick(view(), Qt::Key_Return);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  {
    ModalAnswerer boxes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    clickSave();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(boxes.count(), 1);
    const QString path = place().masks + "/cam1.png";
    EXPECT_EQ(boxes.texts()[0], "Failed to save mask to " + path + "\n" + path + ": File too large");
  }
  EXPECT_EQ(readAll(place().masks + "/cam1.png"), png);
  EXPECT_EQ(readAll(place().masks + "/cam1.shapes"), shapes);
  EXPECT_EQ(QDir(place().masks).entryList(QDir::Files | QDir::Hidden),
            (QStringList{"cam1.png", "cam1.shapes"}));
  editor()->hide();
}

// Switching between drawing inclusions and exclusions drops only the shape still being
// drawn: finished shapes of either kind stay, with Move, Clear and Save, until Clear.
TEST(MaskEditor, SwitchingTheDrawingModeKeepsFinishedShapes) {
  open("cam2");
  ShapeModel* model = editor()->shapeModel();
  ASSERT_TRUE(model->shapes.isEmpty());
  const QSize c = view()->getCurrentSize();
  const int w = c.width(), h = c.height();
  const QPolygon inclusion({{w / 10, h / 10}, {w * 6 / 10, h / 10}, {w * 6 / 10, h * 9 / 10}, {w / 10, h * 9 / 10}});
  const QPolygon exclusion({{w * 2 / 10, h * 2 / 10}, {w * 4 / 10, h * 2 / 10}, {w * 4 / 10, h * 4 / 10}});
  const QPolygon unfinished(QVector<QPoint>{{w * 7 / 10, h / 10}, {w * 9 / 10, h / 10}});
  const struct {
    const char* first;    // the mode a shape is finished in
    QPolygon finished;
    const char* second;   // the mode switched to with a shape half drawn
    QString command;
  } steps[] = {
      {"btnDrawInclusions", inclusion, "btnDrawExclusions", "Command: Draw Exclusions"},
      {"btnDrawExclusions", exclusion, "btnDrawInclusions", "Command: Draw Inclusions"},
  };
  int finished = 0;
  for (const auto& step : steps) {
    click(step.first);
    for (const QPoint& p : step.finished) press(p);
    QTest::keyClick(view(), Qt::Key_Return);
    ++finished;
    for (const QPoint& p : unfinished) press(p);
    ASSERT_EQ(model->current.points.size(), 2);
    click(step.second);
    EXPECT_EQ(editor()->commandTextValue(), step.command);
    EXPECT_TRUE(model->current.points.isEmpty()) << step.second;
    ASSERT_EQ(model->shapes.size(), finished) << step.second;
    EXPECT_EQ(model->shapes.back().points, step.finished);
    for (const char* b : {"btnMoveShapes", "btnClear", "btnSaveMask"}) EXPECT_TRUE(enabled(b)) << b << " after " << step.second;
  }
  EXPECT_EQ(model->inclusionCount, 1);
  EXPECT_EQ(model->exclusionCount, 1);
  EXPECT_EQ(model->shapes[0].type, InclusionShape);
  EXPECT_EQ(model->shapes[1].type, ExclusionShape);
  QTest::qWait(50);
  EXPECT_FALSE(kestrova_testing::save_screenshot(editor(), "mask-editor-after-mode-switch").empty());

  // A shape left selected is not carried over to another camera's frame.
  click("btnMoveShapes");
  press(QPoint(w * 5 / 10, h * 7 / 10));
  ASSERT_NE(model->selectedShape, nullptr);
  setupLoaded(place().masks, "cam3", place().frame);
  EXPECT_TRUE(model->shapes.isEmpty());
  EXPECT_EQ(model->selectedShape, nullptr);
  EXPECT_FALSE(enabled("btnClear"));
  editor()->hide();
}

// The mode buttons show the mode the editor is in, pressed in the colour of what is drawn.
TEST(MaskEditor, TheModeButtonsShowTheActiveMode) {
  open("cam4");
  click("btnDrawInclusions");   // the editor kept the mode of the test before
  const QSize c = view()->getCurrentSize();
  for (const QPoint& p : {QPoint(c.width() / 10, c.height() / 10), QPoint(c.width() / 2, c.height() / 10),
                          QPoint(c.width() / 2, c.height() / 2)}) {
    press(p);
  }
  QTest::keyClick(view(), Qt::Key_Return);
  const char* const buttons[] = {"btnDrawInclusions", "btnDrawExclusions", "btnMoveShapes"};
  auto checked = [&] {
    QString out;
    for (const char* b : buttons) out += editor()->findChild<QPushButton*>(b)->isChecked() ? "1" : "0";
    return out.toStdString();
  };
  const struct {
    const char* clicked;
    std::string checked;
  } steps[] = {{"btnDrawExclusions", "010"}, {"btnMoveShapes", "001"}, {"btnMoveShapes", "001"},
               {"btnDrawInclusions", "100"}, {"btnDrawInclusions", "100"}};
  for (const auto& step : steps) {
    click(step.clicked);
    EXPECT_EQ(checked(), step.checked) << step.clicked;
    QTest::qWait(20);
    kestrova_testing::save_screenshot(editor(), std::string("mask-editor-mode-") + step.clicked + "-" + step.checked);
  }
  // Reopened, the editor keeps its last mode and shows it.
  click("btnDrawExclusions");
  editor()->hide();
  open("cam4");
  EXPECT_EQ(checked(), "010");
  click("btnDrawInclusions");
  editor()->hide();
}

// Delete takes the selected shape (or the one being drawn), never every finished shape;
// closing the editor with shapes not saved asks whether to save them.
TEST(MaskEditor, DeleteTakesOneShapeAndClosingAsksBeforeDroppingShapes) {
  const QString streams = QString::fromStdString(place().tree.stream_dir());
  StreamConfig camera(place().tree.stream_dir(), "cam5");
  camera.stream = "rtsp://127.0.0.1:8554/cam5";
  ASSERT_TRUE(camera.save());
  open("cam5");
  ShapeModel* model = editor()->shapeModel();
  const QSize c = view()->getCurrentSize();
  const int w = c.width(), h = c.height();
  const QPolygon first({{w / 10, h / 10}, {w * 4 / 10, h / 10}, {w * 4 / 10, h * 4 / 10}});
  const QPolygon second({{w * 6 / 10, h * 6 / 10}, {w * 9 / 10, h * 6 / 10}, {w * 9 / 10, h * 9 / 10}});
  for (const QPolygon& shape : {first, second}) {
    for (const QPoint& p : shape) press(p);
    QTest::keyClick(view(), Qt::Key_Return);
  }
  ASSERT_EQ(model->shapes.size(), 2);

  // Nothing selected: Delete drops the shape being drawn only.
  press(QPoint(w / 2, h / 10));
  press(QPoint(w * 6 / 10, h / 10));
  QTest::keyClick(view(), Qt::Key_Delete);
  EXPECT_TRUE(model->current.points.isEmpty());
  ASSERT_EQ(model->shapes.size(), 2);
  EXPECT_TRUE(enabled("btnClear"));
  // The selected shape goes alone.
  click("btnMoveShapes");
  press(QPoint(w * 8 / 10, h * 8 / 10));
  ASSERT_NE(model->selectedShape, nullptr);
  QTest::keyClick(view(), Qt::Key_Delete);
  ASSERT_EQ(model->shapes.size(), 1);
  EXPECT_EQ(model->shapes[0].points, first);
  QTest::keyClick(view(), Qt::Key_Delete);   // nothing selected any more
  EXPECT_EQ(model->shapes.size(), 1);
  click("btnDrawInclusions");

  const QString question = "The detection mask of cam5 has changes that are not saved.\nSave them before closing?";
  const QString shapes = place().masks + "/cam5.shapes";
  const struct {
    QMessageBox::StandardButton answer;
    bool open;     // the editor after the answer
    bool saved;
  } cases[] = {{QMessageBox::Cancel, true, false}, {QMessageBox::Discard, false, false}, {QMessageBox::Save, false, true}};
  for (const auto& k : cases) {
    if (!editor()->isVisible()) {
      open("cam5");
      for (const QPoint& p : first) press(p);
      QTest::keyClick(view(), Qt::Key_Return);
    }
    ModalAnswerer boxes(k.answer);
    if (k.answer == QMessageBox::Cancel) boxes.setScreenshotName("mask-editor-close-question");
    QSignalSpy finished(OvraConfiguration::instance(), SIGNAL(configurationFinished()));
    // A save chosen closes the window once it is written.
    EXPECT_EQ(editor()->close(), !k.open && !k.saved);
    EXPECT_TRUE(kestrova_testing::wait_for([&] { return !editor()->isSaving() && editor()->isVisible() == k.open; }, 10000));
    ASSERT_EQ(boxes.count(), 1) << k.answer;
    EXPECT_EQ(boxes.texts()[0], question);
    EXPECT_EQ(boxes.buttons()[0], QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    EXPECT_EQ(editor()->isVisible(), k.open) << k.answer;
    EXPECT_EQ(QFile::exists(shapes), k.saved) << k.answer;
    EXPECT_TRUE(kestrova_testing::wait_for([&] { return finished.count() == (k.saved ? 1 : 0); }, 5000)) << k.answer;
    if (k.saved) {
      EXPECT_EQ(cameraMask("cam5"), (place().masks + "/cam5.png").toStdString());
      EXPECT_EQ(readAll(shapes), encode(model->shapes, view()->getCurrentSize()));
    }
  }
  // Saved: it closes without a question.
  open("cam5");
  ASSERT_EQ(model->shapes.size(), 1);
  ModalAnswerer boxes;
  EXPECT_TRUE(editor()->close());
  EXPECT_EQ(boxes.count(), 0);
}

// The masks folder lies in the data folder, which every member of the group may write: a
// member's link in place of it leads a save nowhere, not even the removal of an empty
// camera's shapes file.
TEST(MaskEditor, AnEmptySaveRemovesNothingThroughAMasksFolderLink) {
  kestrova_testing::qt_app();
  place();
  QTemporaryDir elsewhere;
  const QString kept = elsewhere.filePath("cam5.shapes");
  {
    QFile file(kept);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not the editor's");
  }
  const std::string data = place().tree.data_dir();
  struct stat before {};
  ASSERT_EQ(::stat(data.c_str(), &before), 0);
  ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
  const QString linked = QString::fromStdString(data) + "/linked-masks";
  ASSERT_TRUE(QFile::link(elsewhere.path(), linked));

  {
    // Not read through the link: said, and the editor starts without shapes.
    ModalAnswerer boxes;
    setupLoaded(linked, "cam5", place().frame);
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() == 1; }, 5000));
    EXPECT_TRUE(boxes.texts()[0].startsWith("The saved shapes of cam5 could not be read from " + linked + ": "))
        << boxes.texts()[0].toStdString();
  }
  editor()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(editor()));
  EXPECT_TRUE(editor()->shapeModel()->shapes.isEmpty()) << "shapes read through the link";
  click("btnDrawExclusions");
  const QSize c = view()->getCurrentSize();
  for (const QPoint& p : {QPoint(c.width() / 4, c.height() / 4), QPoint(c.width() / 2, c.height() / 4),
                          QPoint(c.width() / 2, c.height() / 2)}) {
    press(p);
  }
  QTest::keyClick(view(), Qt::Key_Return);
  click("btnClear");
  {
    ModalAnswerer boxes;
    clickSave();
    EXPECT_EQ(boxes.count(), 1);
  }
  EXPECT_EQ(readAll(kept), "not the editor's");
  EXPECT_EQ(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"cam5.shapes"});
  editor()->hide();
  QFile::remove(linked);
  ::chmod(data.c_str(), before.st_mode & 07777);
}

// The frame under the shapes is drawn at the device pixels its place covers, each the
// average of the frame under it: a fence of 1-pixel posts, chain-link and small print stay
// as fine as the screen allows instead of turning to bold stripes. At the test's scale (1,
// and 2 again), small and large, the picture is within 30.5 dB luma PSNR of the frame
// area-averaged to its place. Each is saved beside its reference.
TEST(MaskEditor, TheFrameIsAveragedToTheDevicePixelsItCovers) {
  kestrova_testing::qt_app();
  StreamConfig camera(place().tree.stream_dir(), "fence");
  camera.stream = "rtsp://127.0.0.1:8554/fence";
  ASSERT_TRUE(camera.save());
  const cv::Mat scene = kestrova_testing::fineDetailScene({1280, 720});
  cv::Mat bgra;
  cv::cvtColor(scene, bgra, cv::COLOR_BGR2BGRA);
  const QPixmap frame = QPixmap::fromImage(
      QImage(bgra.data, bgra.cols, bgra.rows, static_cast<int>(bgra.step), QImage::Format_RGB32).copy());
  setupLoaded(place().masks, "fence", frame);
  editor()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(editor()));
  for (const QSize size : {QSize(480, 420), QSize(900, 700)}) {
    editor()->resize(size);
    QTest::qWait(20);
    const qreal ratio = view()->devicePixelRatioF();
    const QRect picture = view()->pictureRect();
    const QRect place(QPoint(qRound(picture.x() * ratio), qRound(picture.y() * ratio)),
                      devicePixelSize(picture.size(), ratio));
    SCOPED_TRACE(testing::Message() << "scale " << ratio << ", shown at " << place.width() << "x" << place.height());
    ASSERT_FALSE(place.isEmpty());
    QImage shown = view()->grab().toImage().copy(place).convertToFormat(QImage::Format_RGB32);
    shown.setDevicePixelRatio(1);
    ASSERT_EQ(shown.size(), place.size());
    const cv::Mat reference = kestrova_testing::area_averaged(bgra, place.size());
    EXPECT_GE(kestrova_testing::luma_psnr(shown, reference), 30.5);
    EXPECT_TRUE(kestrova_testing::save_beside_reference(
        shown, reference,
        QString("mask-editor-fence-scale-%1-shown-%2x%3-beside-reference.png")
            .arg(ratio)
            .arg(place.width())
            .arg(place.height())));
  }
  editor()->hide();
}

// The masks folder may be on a mount that does not answer: the shapes are read on a worker,
// the window answers meanwhile with nothing to edit or save, then shows them; a read past
// its bound is said in a box naming the folder, and the editor starts without them.
TEST(MaskEditor, ShapesAreReadOffTheWindowsThreadWithinABound) {
  kestrova_testing::qt_app();
  StreamConfig camera(place().tree.stream_dir(), "cam6");
  camera.stream = "rtsp://127.0.0.1:8554/cam6";
  ASSERT_TRUE(camera.save());
  Shape stored;
  stored.points = QPolygon({QPoint(10, 10), QPoint(60, 10), QPoint(60, 40)});
  stored.type = InclusionShape;
  stored.closed = true;
  const QString shapesPath = place().masks + "/cam6.shapes";
  {
    QFile file(shapesPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(encode({stored})), encode({stored}).size());
  }
  using Gate = HeldGate;
  const auto blockingRead = [](std::shared_ptr<Gate> gate) {
    return [gate](const QString& path, QByteArray* content) {
      gate->pass();
      return ShapesController::readShapesFile(path, content);
    };
  };
  const auto release = [](const std::shared_ptr<Gate>& gate) { gate->release(); };
  const auto asked = [](const std::shared_ptr<Gate>& gate) { return gate->timesAsked(); };

  // Answered late.
  auto slow = std::make_shared<Gate>();
  MaskWindow::setShapesReadForTesting(blockingRead(slow), 20000);
  QElapsedTimer opened;
  opened.start();
  editor()->setup(place().masks, "cam6", place().frame);
  editor()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(editor()));
  EXPECT_LT(opened.elapsed(), 5000) << "the window waited for the shapes";
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return asked(slow) > 0; }, 10000));
  EXPECT_TRUE(editor()->isLoadingShapes());
  for (const char* b : {"btnSaveMask", "btnClear", "btnDrawInclusions", "btnDrawExclusions"}) EXPECT_FALSE(enabled(b)) << b;
  EXPECT_TRUE(editor()->shapeModel()->shapes.isEmpty());
  QTimer::singleShot(1500, [&] { release(slow); });
  bool loaded = false;
  const int stall = kestrova_testing::longest_stall_ms([] { return !editor()->isLoadingShapes(); }, 10000, &loaded);
  ASSERT_TRUE(loaded);
  EXPECT_LT(stall, 1000) << "the window did not answer while the shapes were read";
  EXPECT_FALSE(slow->onWindowsThread);
  ASSERT_EQ(editor()->shapeModel()->shapes.size(), 1);
  EXPECT_EQ(editor()->shapeModel()->shapes[0].points, stored.points);
  EXPECT_FALSE(editor()->hasUnsavedShapes());
  for (const char* b : {"btnSaveMask", "btnClear", "btnDrawInclusions"}) EXPECT_TRUE(enabled(b)) << b;

  // Never answered within the bound: said, and nothing read shows as the saved shapes.
  auto hung = std::make_shared<Gate>();
  MaskWindow::setShapesReadForTesting(blockingRead(hung), 300);
  {
    ModalAnswerer boxes;
    boxes.setScreenshotName("mask-editor-shapes-not-read");
    editor()->setup(place().masks, "cam6", place().frame);
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() == 1; }, 10000));
    EXPECT_TRUE(boxes.texts()[0].startsWith("The saved shapes of cam6 could not be read from " + place().masks + ": "))
        << boxes.texts()[0].toStdString();
    EXPECT_EQ(boxes.icons()[0], QMessageBox::Warning);
  }
  EXPECT_FALSE(editor()->isLoadingShapes());
  EXPECT_TRUE(editor()->shapeModel()->shapes.isEmpty());
  EXPECT_TRUE(enabled("btnDrawInclusions"));
  EXPECT_FALSE(enabled("btnSaveMask"));
  release(hung);
  MaskWindow::setShapesReadForTesting(nullptr, 0);
  editor()->hide();
}

// A save runs on a worker too: the window answers meanwhile with Save disabled, a close
// asked for waits for the save, and the window closes once it is written; a save past its
// bound is said in a box naming the folder, and the shapes do not read as saved.
TEST(MaskEditor, SavesAreWrittenOffTheWindowsThreadWithinABound) {
  kestrova_testing::qt_app();
  StreamConfig camera(place().tree.stream_dir(), "cam7");
  camera.stream = "rtsp://127.0.0.1:8554/cam7";
  ASSERT_TRUE(camera.save());
  using Gate = HeldGate;
  const auto blocking = [](std::shared_ptr<Gate> gate) {
    return [gate] {
      gate->pass();
    };
  };
  const auto release = [](const std::shared_ptr<Gate>& gate) { gate->release(); };
  const auto asked = [](const std::shared_ptr<Gate>& gate) { return gate->timesAsked(); };
  const auto drawOne = [] {
    const QSize c = view()->getCurrentSize();
    for (const QPoint& p : {QPoint(10, 10), QPoint(c.width() / 2, 10), QPoint(c.width() / 2, c.height() / 2)}) press(p);
    QTest::keyClick(view(), Qt::Key_Return);
  };
  const QString shapes = place().masks + "/cam7.shapes";

  // Never answered within the bound: said, the window stays with its shapes unsaved.
  auto hung = std::make_shared<Gate>();
  MaskWindow::setSaveGateForTesting(blocking(hung), 300);
  open("cam7");
  drawOne();
  {
    ModalAnswerer boxes;
    boxes.setScreenshotName("mask-editor-save-no-answer");
    QSignalSpy finished(OvraConfiguration::instance(), SIGNAL(configurationFinished()));
    click("btnSaveMask");
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() == 1; }, 10000));
    EXPECT_TRUE(boxes.texts()[0].startsWith("Failed to save mask to " + place().masks + "/cam7.png\n" + place().masks +
                                            ": "))
        << boxes.texts()[0].toStdString();
    EXPECT_TRUE(boxes.texts()[0].endsWith("is not known")) << boxes.texts()[0].toStdString();
    EXPECT_EQ(finished.count(), 0);
  }
  EXPECT_TRUE(editor()->isVisible());
  EXPECT_TRUE(editor()->hasUnsavedShapes());
  EXPECT_TRUE(enabled("btnSaveMask"));
  EXPECT_FALSE(hung->onWindowsThread);
  // What the hung save does once its mount answers is its own: the next one starts afresh.
  release(hung);

  // Answered late: the window answers meanwhile, then closes saved.
  auto slow = std::make_shared<Gate>();
  MaskWindow::setSaveGateForTesting(blocking(slow), 20000);
  QSignalSpy ended(editor(), SIGNAL(saveEnded(bool)));
  ModalAnswerer boxes;
  click("btnSaveMask");
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return asked(slow) > 0; }, 10000));
  EXPECT_TRUE(editor()->isSaving());
  EXPECT_FALSE(enabled("btnSaveMask"));
  EXPECT_FALSE(editor()->close()) << "closed while the save ran";
  EXPECT_TRUE(editor()->isVisible());
  EXPECT_EQ(boxes.count(), 0);
  QTimer::singleShot(1500, [&] { release(slow); });
  bool saved = false;
  const int stall = kestrova_testing::longest_stall_ms([&] { return ended.count() == 1; }, 10000, &saved);
  ASSERT_TRUE(saved);
  EXPECT_LT(stall, 1000) << "the window did not answer while the save ran";
  EXPECT_EQ(ended[0][0].toBool(), true);
  EXPECT_TRUE(kestrova_testing::wait_for([] { return !editor()->isVisible(); }, 10000));
  EXPECT_EQ(boxes.count(), 0) << boxes.texts().join("|").toStdString();
  EXPECT_EQ(readAll(shapes), encode(editor()->shapeModel()->shapes, view()->getCurrentSize()));
  EXPECT_EQ(cameraMask("cam7"), (place().masks + "/cam7.png").toStdString());
  MaskWindow::setSaveGateForTesting(nullptr, 0);
}

// A camera of the test tree, saved so that a mask can name it.
void addCamera(const char* name) {
  StreamConfig camera(place().tree.stream_dir(), name);
  camera.stream = std::string("rtsp://127.0.0.1:8554/") + name;
  ASSERT_TRUE(camera.save());
}

// Pixels through which the agent reads plates (any channel not 0).
int readablePixels(const QImage& mask) {
  const QImage rgb = mask.convertToFormat(QImage::Format_RGB32);
  int count = 0;
  for (int y = 0; y < rgb.height(); ++y) {
    for (int x = 0; x < rgb.width(); ++x) count += (rgb.pixel(x, y) & 0xFFFFFFu) != 0 ? 1 : 0;
  }
  return count;
}

QString notes() { return editor()->findChild<QLabel*>("labelShapeStatus")->text(); }

// Return on an empty picture, on a point or two, or on points in a line completes nothing:
// no shape appears, nothing becomes saveable, and the window says why (in a box for the
// key, under the picture for a press on the first point).
TEST(MaskEditor, NothingIsCompletedWithoutAnArea) {
  addCamera("cam8");
  open("cam8");
  ShapeModel* model = editor()->shapeModel();
  const QSize c = view()->getCurrentSize();
  const int w = c.width(), h = c.height();
  view()->setFocus();
  const struct {
    const char* what;
    QVector<QPoint> points;
    QString said;
  } cases[] = {
      {"nothing drawn", {}, "No shape is being drawn: add its points first"},
      {"one point", {{w / 4, h / 4}}, "This shape has 1 point: a shape needs three points at least"},
      {"two points", {{w / 4, h / 4}, {w / 2, h / 4}}, "This shape has 2 points: a shape needs three points"},
      {"three in a line", {{w / 4, h / 4}, {w / 2, h / 4}, {w * 3 / 4, h / 4}}, "This shape has 3 points on one line"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (const QPoint& p : k.points) press(p);
    ModalAnswerer boxes;
    boxes.setScreenshotName(std::string("mask-editor-refused-") + k.what);
    QTest::keyClick(view(), Qt::Key_Return);
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() == 1; }, 5000));
    EXPECT_TRUE(boxes.texts()[0].startsWith(k.said)) << boxes.texts()[0].toStdString();
    EXPECT_EQ(boxes.titles()[0], "Detection Mask");
    EXPECT_TRUE(notes().startsWith(k.said)) << notes().toStdString();
    EXPECT_TRUE(model->shapes.isEmpty());
    EXPECT_EQ(model->current.points, QPolygon(k.points));
    EXPECT_FALSE(enabled("btnSaveMask"));
    EXPECT_FALSE(enabled("btnMoveShapes"));
    EXPECT_EQ(editor()->focusWidget(), view());
    // A press on the first point of these completes nothing either, and adds no point.
    if (!k.points.isEmpty()) {
      press(k.points.first() + QPoint(2, 1));
      EXPECT_TRUE(model->shapes.isEmpty());
      EXPECT_EQ(model->current.points, QPolygon(k.points));
      EXPECT_EQ(boxes.count(), 1) << "a press is answered under the picture, not in a box";
    }
    QTest::keyClick(view(), Qt::Key_Escape);
  }
  // The preview stays white: nothing is excluded.
  const QImage preview = editor()->previewView()->grab().toImage();
  EXPECT_EQ(readablePixels(preview), preview.width() * preview.height());
  kestrova_testing::save_screenshot(editor(), "mask-editor-nothing-completed");
  ModalAnswerer boxes;
  editor()->close();
  EXPECT_EQ(boxes.count(), 0) << "nothing to save";
  EXPECT_FALSE(QFile::exists(place().masks + "/cam8.png"));
}

// A mask that excludes the whole picture (here as an earlier editor saved one Return on an
// empty picture: an inclusion without points) is shown as it is when reopened, said
// under the picture, and saved again only once the person said so.
TEST(MaskEditor, AMaskThatExcludesEverythingIsShownAndSavedOnlyWhenAskedFor) {
  addCamera("cam9");
  const QString shapes = place().masks + "/cam9.shapes";
  {
    QFile file(shapes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(encode({Shape{QPolygon(), InclusionShape, false, true}}));
  }
  open("cam9");
  ShapeModel* model = editor()->shapeModel();
  ASSERT_EQ(model->shapes.size(), 1);
  EXPECT_EQ(model->inclusionCount, 1);
  EXPECT_TRUE(enabled("btnClear"));
  // The preview is black: what the agent would read is nothing.
  EXPECT_TRUE(kestrova_testing::wait_for([] { return notes().contains("excludes the whole picture"); }, 5000))
      << notes().toStdString();
  EXPECT_TRUE(notes().contains("1 shape covers no area")) << notes().toStdString();
  const QImage preview = editor()->previewView()->grab().toImage();
  EXPECT_EQ(readablePixels(preview), 0);
  kestrova_testing::save_screenshot(editor(), "mask-editor-excludes-everything");

  const QString png = place().masks + "/cam9.png";
  const QString question = "This mask excludes the whole picture of cam9: the agent would read no plate from this "
                           "camera.\nSave it all the same?";
  {
    ModalAnswerer boxes(QMessageBox::Cancel);
    boxes.setScreenshotName("mask-editor-save-everything-excluded");
    clickSave();
    ASSERT_EQ(boxes.count(), 1);
    EXPECT_EQ(boxes.texts()[0], question);
    EXPECT_EQ(boxes.buttons()[0], QMessageBox::Save | QMessageBox::Cancel);
    EXPECT_TRUE(editor()->isVisible());
    EXPECT_FALSE(QFile::exists(png));
    EXPECT_EQ(cameraMask("cam9"), "");
  }
  // Closing asks about the changes first (none here), so Escape just closes; a Save from
  // the close question asks too. Said yes: written as shown.
  {
    ModalAnswerer boxes(QMessageBox::Save);
    clickSave();
    ASSERT_EQ(boxes.count(), 1);
    EXPECT_EQ(boxes.texts()[0], question);
  }
  EXPECT_FALSE(editor()->isVisible());
  const QImage saved(png);
  ASSERT_EQ(saved.size(), QSize(1280, 720));
  EXPECT_EQ(readablePixels(saved), 0);
  EXPECT_EQ(cameraMask("cam9"), png.toStdString());
}

// What the editor shows after reopening is what the saved mask excludes, shapes without
// area included (two points, points on a line, a point), and also when the file was
// written in another coordinate space (another screen or scale): the mask drawn again from
// the shapes read back is the saved one, pixel for pixel.
TEST(MaskEditor, ReopeningShowsWhatTheSavedMaskExcludes) {
  addCamera("cam10");
  const QString shapes = place().masks + "/cam10.shapes";
  const QString png = place().masks + "/cam10.png";
  const QSize c = view()->getCurrentSize().isEmpty() ? QSize(960, 540) : view()->getCurrentSize();
  const int w = c.width(), h = c.height();
  const QPolygon triangle({{w / 10, h / 10}, {w / 2, h / 10}, {w / 3, h / 2}});
  const struct {
    const char* what;
    QList<Shape> shapes;
  } cases[] = {
      {"two points", {Shape{QPolygon(QVector<QPoint>{{w / 4, h / 4}, {w * 3 / 4, h * 3 / 4}}), InclusionShape, false, true}}},
      {"points on a line", {Shape{QPolygon(QVector<QPoint>{{w / 4, h / 2}, {w / 2, h / 2}, {w * 3 / 4, h / 2}}), InclusionShape, false, true}}},
      {"one point", {Shape{QPolygon(QVector<QPoint>{{w / 2, h / 2}}), InclusionShape, false, true}}},
      {"a triangle and an exclusion line", {Shape{triangle, InclusionShape, false, true},
                                            Shape{QPolygon(QVector<QPoint>{{w / 10, h / 5}, {w / 2, h / 5}}), ExclusionShape, false, true}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    QFile::remove(png);
    {
      QFile file(shapes);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(encode(k.shapes, c));
    }
    open("cam10");
    ASSERT_EQ(editor()->shapeModel()->shapes.size(), k.shapes.size());
    {
      ModalAnswerer boxes(QMessageBox::Save);   // a mask that leaves nothing asks first
      clickSave();
    }
    ASSERT_FALSE(editor()->isVisible());
    const QImage saved = QImage(png).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(saved.size(), QSize(1280, 720));

    // Reopened as this editor wrote it, and as one at twice the scale would have.
    for (int factor : {1, 2}) {
      QList<Shape> written = editor()->shapeModel()->shapes;
      for (Shape& s : written) {
        for (QPoint& p : s.points) p *= factor;
      }
      {
        QFile file(shapes);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(encode(written, c * factor));
      }
      open("cam10");
      EXPECT_TRUE(editor()->maskImage().convertToFormat(QImage::Format_RGB32) == saved) << "at scale " << factor;
      // The preview shows it: where the saved mask, brought to the preview's size, lets a
      // plate be read, so does the preview, but for the edges of thin shapes.
      const QImage preview = editor()->previewView()->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const QImage small = saved.scaled(preview.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      int differ = 0;
      for (int y = 0; y < preview.height(); ++y) {
        for (int x = 0; x < preview.width(); ++x) differ += (qGray(preview.pixel(x, y)) > 127) != (qGray(small.pixel(x, y)) > 127);
      }
      EXPECT_LT(differ, preview.width() * preview.height() / 50) << "at scale " << factor;
      EXPECT_FALSE(editor()->hasUnsavedShapes());
      editor()->close();
    }
  }
}

// A shapes file cut short: what reads is shown, and the window says that the saved mask
// may exclude more.
TEST(MaskEditor, ADamagedShapesFileIsSaid) {
  addCamera("cam11");
  const QSize c = view()->getCurrentSize().isEmpty() ? QSize(960, 540) : view()->getCurrentSize();
  const QByteArray whole = encode({Shape{QPolygon(QVector<QPoint>{{10, 10}, {200, 10}, {100, 200}}), InclusionShape, false, true},
                                   Shape{QPolygon(QVector<QPoint>{{300, 300}, {400, 300}, {350, 400}}), ExclusionShape, false, true}},
                                  c);
  {
    QFile file(place().masks + "/cam11.shapes");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(whole.left(whole.size() - 5));
  }
  ModalAnswerer boxes;
  open("cam11");
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() == 1; }, 5000));
  EXPECT_TRUE(boxes.texts()[0].startsWith("The saved shapes of cam11 are damaged")) << boxes.texts()[0].toStdString();
  EXPECT_TRUE(boxes.texts()[0].contains("only the 1 shapes before the damage are shown")) << boxes.texts()[0].toStdString();
  EXPECT_EQ(editor()->shapeModel()->shapes.size(), 1);
  editor()->close();
}

}  // namespace
