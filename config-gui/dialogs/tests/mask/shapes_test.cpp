// The mask editor's shape machinery: closing a shape near its first point, the
// even-odd rule on edges, selection by quick clicks and drags, removal, and the shapes
// file byte for byte, including corrupt files that must load without a crash.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <thread>

#include "kestrova_testing/qtgui.h"
#include "maskwindow.h"
#include "shapes.h"

namespace {

struct Fixture {
  ShapeModel model;
  ShapesController controller{&model};

  void draw(const QPolygon& points, int type = InclusionShape) {
    controller.setMode(ShapesController::DrawMode);
    controller.setShapeType(type);
    model.current.type = type;
    for (const QPoint& p : points) controller.processMousePress(p);
    controller.processKeyPress(Qt::Key_Return);
  }
};

QPolygon square(int x, int y, int side) {
  return QPolygon({QPoint(x, y), QPoint(x + side, y), QPoint(x + side, y + side), QPoint(x, y + side)});
}

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  file.open(QIODevice::ReadOnly);
  return file.readAll();
}

void writeBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST(Shapes, APressNearTheFirstPointClosesTheShape) {
  kestrova_testing::qt_app();
  const struct {
    QPoint fifth;
    bool closes;
  } cases[] = {{QPoint(105, 108), true},    // distance² 89 < 144
               {QPoint(112, 100), false},   // distance exactly 12 is not near
               {QPoint(100, 111), true},    // 121
               {QPoint(91, 92), false}};    // 145
  for (const auto& c : cases) {
    Fixture f;
    QSignalSpy sizes(&f.controller, &ShapesController::modelSizeChanged);
    QSignalSpy unclosed(&f.controller, &ShapesController::unclosedShapeModelChanged);
    for (const QPoint& p : square(100, 100, 100)) f.controller.processMousePress(p);
    f.controller.processMousePress(c.fifth);
    if (c.closes) {
      ASSERT_EQ(f.model.shapes.size(), 1);
      EXPECT_EQ(f.model.shapes[0].points, square(100, 100, 100));   // the closing press is not a point
      EXPECT_TRUE(f.model.shapes[0].closed);
      EXPECT_EQ(f.model.inclusionCount, 1);
      EXPECT_TRUE(f.model.current.points.isEmpty());
      ASSERT_EQ(sizes.count(), 1);
      EXPECT_TRUE(sizes[0][0].toBool());
    } else {
      EXPECT_TRUE(f.model.shapes.isEmpty());
      EXPECT_EQ(f.model.current.points.size(), 5);
      EXPECT_EQ(sizes.count(), 0);
    }
    // From the second press on, once per press.
    EXPECT_EQ(unclosed.count(), 4);
  }
}

TEST(Shapes, ReturnEscapeAndDeleteInDrawMode) {
  kestrova_testing::qt_app();
  Fixture f;
  f.draw(square(100, 100, 50));
  ASSERT_EQ(f.model.shapes.size(), 1);

  // Escape empties the shape being drawn and keeps the completed ones.
  f.controller.setShapeType(ExclusionShape);
  f.controller.processMousePress(QPoint(1, 1));
  f.controller.processMousePress(QPoint(50, 1));
  f.controller.processKeyPress(Qt::Key_Escape);
  EXPECT_TRUE(f.model.current.points.isEmpty());
  EXPECT_EQ(f.model.current.type, ExclusionShape);
  EXPECT_EQ(f.model.shapes.size(), 1);

  // Enter completes with the type of the shape being drawn; the next one gets shapeType.
  for (const QPoint& p : square(10, 10, 30)) f.controller.processMousePress(p);
  f.controller.processKeyPress(Qt::Key_Enter);
  EXPECT_EQ(f.model.exclusionCount, 1);
  EXPECT_EQ(f.model.shapes.last().type, ExclusionShape);

  // Delete with nothing selected drops only the shape being drawn: the finished ones and
  // their counts stay (Clear is the one way to remove them all).
  f.controller.processMousePress(QPoint(20, 20));
  f.controller.processMousePress(QPoint(60, 20));
  QSignalSpy sizes(&f.controller, &ShapesController::modelSizeChanged);
  f.controller.processKeyPress(Qt::Key_Delete);
  EXPECT_TRUE(f.model.current.points.isEmpty());
  EXPECT_EQ(f.model.shapes.size(), 2);
  EXPECT_EQ(f.model.inclusionCount, 1);
  EXPECT_EQ(f.model.exclusionCount, 1);
  ASSERT_EQ(sizes.count(), 1);
  EXPECT_TRUE(sizes[0][0].toBool());
}

TEST(Shapes, EvenOddRuleAndNearness) {
  const ShapeGeometry* g = ShapeGeometry::instance();
  const QPolygon sq = square(100, 100, 100);
  const struct {
    QPoint p;
    bool inside;
  } cases[] = {{{150, 150}, true},  {{100, 150}, true},  {{150, 100}, true},   // left, top edges
               {{200, 150}, false}, {{150, 200}, false},                        // right, bottom
               {{99, 150}, false},  {{150, 99}, false},  {{250, 250}, false},
               {{100, 100}, true},  {{199, 199}, true}};
  for (const auto& c : cases) EXPECT_EQ(g->contains(c.p, sq), c.inside) << c.p.x() << "," << c.p.y();
  EXPECT_FALSE(g->contains(QPoint(0, 0), QPolygon()));
  // A concave "U": the notch is outside.
  const QPolygon u({{0, 0}, {30, 0}, {30, 30}, {20, 30}, {20, 10}, {10, 10}, {10, 30}, {0, 30}});
  EXPECT_TRUE(g->contains(QPoint(5, 20), u));
  EXPECT_FALSE(g->contains(QPoint(15, 20), u));
  EXPECT_TRUE(g->contains(QPoint(25, 20), u));

  EXPECT_TRUE(g->isNear(QPoint(0, 0), QPoint(5, 8), 12));     // 89
  EXPECT_FALSE(g->isNear(QPoint(0, 0), QPoint(12, 0), 12));   // 144, not less
  EXPECT_FALSE(g->isNear(QPoint(0, 0), QPoint(0, 0), 0));
  EXPECT_EQ(int(g->scaled(801)), 200);
  EXPECT_EQ(int(g->scaled(7, 2.5f)), 17);
}

TEST(Shapes, QuickClickKeepsTheSelectionADragMovesAndDeselects) {
  kestrova_testing::qt_app();
  Fixture f;
  f.draw(square(100, 100, 100));
  f.draw(square(150, 150, 100), ExclusionShape);   // drawn later, overlaps the first
  f.controller.setMode(ShapesController::MoveMode);

  // The overlap belongs to the shape drawn later.
  f.controller.processMousePress(QPoint(175, 175));
  ASSERT_EQ(f.model.selectedShape, &f.model.shapes[1]);
  EXPECT_TRUE(f.model.shapes[1].selected);
  f.controller.processMouseRelease();   // at once: still selected
  EXPECT_EQ(f.model.selectedShape, &f.model.shapes[1]);

  // Press on the first shape, drag by (+7, -3) in two steps, release after 100 ms.
  f.controller.processMousePress(QPoint(120, 120));
  ASSERT_EQ(f.model.selectedShape, &f.model.shapes[0]);
  EXPECT_FALSE(f.model.shapes[1].selected);
  f.controller.processMouseMove(QPoint(300, 300));   // first move only sets the origin
  f.controller.processMouseMove(QPoint(304, 298));
  f.controller.processMouseMove(QPoint(307, 297));
  QTest::qWait(150);
  f.controller.processMouseRelease();
  EXPECT_EQ(f.model.selectedShape, nullptr);
  EXPECT_FALSE(f.model.shapes[0].selected);
  EXPECT_EQ(f.model.shapes[0].points, square(107, 97, 100));
  EXPECT_EQ(f.model.shapes[1].points, square(150, 150, 100));

  // A press outside every shape leaves nothing selected.
  f.controller.processMousePress(QPoint(5, 5));
  EXPECT_EQ(f.model.selectedShape, nullptr);
}

TEST(Shapes, RemovingTheSelectedShape) {
  kestrova_testing::qt_app();
  Fixture f;
  f.draw(square(0, 0, 50));
  f.draw(square(0, 0, 50), ExclusionShape);   // same points, drawn on top
  f.draw(square(200, 200, 50));
  f.controller.setMode(ShapesController::MoveMode);
  f.controller.processMousePress(QPoint(10, 10));
  ASSERT_EQ(f.model.selectedShape, &f.model.shapes[1]);

  // Delete works in move mode; the first shape with the same points goes.
  f.controller.processKeyPress(Qt::Key_Delete);
  ASSERT_EQ(f.model.shapes.size(), 2);
  EXPECT_EQ(f.model.shapes[0].type, ExclusionShape);
  EXPECT_EQ(f.model.shapes[1].points, square(200, 200, 50));
  EXPECT_EQ(f.model.selectedShape, nullptr);
  EXPECT_EQ(f.model.exclusionCount, 0);   // the selected shape's type is the one counted down
  EXPECT_EQ(f.model.inclusionCount, 2);
}

TEST(Shapes, ShapesFileBytesAndRoundTrip) {
  kestrova_testing::qt_app();
  QTemporaryDir dir;
  const QString path = dir.filePath("cam.shapes");
  Fixture f;
  f.draw(QPolygon({QPoint(1, 2), QPoint(300, -4), QPoint(65536, 7)}), ExclusionShape);
  ASSERT_TRUE(f.controller.save(path));
  const QByteArray expected = QByteArray::fromHex(
      "00000003"                    // n
      "00000001" "00000002"         // (1, 2)
      "0000012c" "fffffffc"         // (300, -4)
      "00010000" "00000007"         // (65536, 7)
      "00000001"                    // exclusion
      "01"                          // closed
      "00");                        // selected
  EXPECT_EQ(expected.size(), 34);
  EXPECT_EQ(fileBytes(path), expected);

  // Two more shapes, one of them selected, and a save over a longer file truncates it.
  f.draw(square(10, 10, 20));
  f.draw(square(40, 40, 30));
  f.model.shapes[2].selected = true;
  ASSERT_TRUE(f.controller.save(path));
  EXPECT_EQ(fileBytes(path).size(), 34 + 2 * 42);

  Fixture g;
  QSignalSpy sizes(&g.controller, &ShapesController::modelSizeChanged);
  g.controller.load(path);
  ASSERT_EQ(g.model.shapes.size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g.model.shapes[i].points, f.model.shapes[i].points);
    EXPECT_EQ(g.model.shapes[i].type, f.model.shapes[i].type);
    EXPECT_EQ(g.model.shapes[i].selected, f.model.shapes[i].selected);
    EXPECT_TRUE(g.model.shapes[i].closed);
  }
  EXPECT_EQ(g.model.inclusionCount, 2);
  EXPECT_EQ(g.model.exclusionCount, 1);
  ASSERT_EQ(sizes.count(), 1);
  EXPECT_TRUE(sizes[0][0].toBool());

  // A file that cannot be written is reported.
  EXPECT_FALSE(f.controller.save(dir.filePath("missing/cam.shapes")));
  // A missing file loads as no shapes.
  g.controller.load(dir.filePath("none.shapes"));
  EXPECT_TRUE(g.model.shapes.isEmpty());
  EXPECT_EQ(g.model.inclusionCount + g.model.exclusionCount, 0);
}

// The masks folder is the group's: a shapes file there is read as a regular file of one
// link, never through a link and never waiting on a pipe.
TEST(Shapes, AShapesFileIsReadOnlyAsARegularFile) {
  kestrova_testing::qt_app();
  QTemporaryDir dir;
  Fixture f;
  f.draw(square(10, 10, 40));
  const QString real = dir.filePath("real.shapes");
  ASSERT_TRUE(f.controller.save(real));
  const QString path = dir.filePath("cam.shapes");
  const std::string name = QFile::encodeName(path).toStdString();
  const struct {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"named pipe", [&] { return ::mkfifo(name.c_str(), 0660) == 0; }},
      {"link to a shapes file", [&] { return QFile::link(real, path); }},
      {"hard link to a shapes file", [&] { return ::link(QFile::encodeName(real).constData(), name.c_str()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    // Should the pipe be waited on, a writer comes after 10 s and the wait is reported.
    std::atomic<bool> loaded{false}, waited{false};
    std::thread writer([&] {
      for (int i = 0; i < 100 && !loaded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      while (!loaded) {
        waited = true;
        const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    Fixture g;
    EXPECT_FALSE(g.controller.load(path));
    loaded = true;
    writer.join();
    EXPECT_FALSE(waited) << "the load waited on the pipe";
    EXPECT_TRUE(g.model.shapes.isEmpty());
    QFile::remove(path);
  }
  Fixture g;
  EXPECT_TRUE(g.controller.load(real));
  EXPECT_EQ(g.model.shapes.size(), 1);
}

TEST(Shapes, CorruptOrShortFilesLoadWhatIsWholeWithoutHugeAllocations) {
  kestrova_testing::qt_app();
  QTemporaryDir dir;
  const QString path = dir.filePath("cam.shapes");
  const QByteArray good = QByteArray::fromHex("00000001" "0000000a" "00000014" "00000000" "01" "00");
  const QByteArray empty = QByteArray::fromHex("00000000" "00000000" "01" "00");   // n = 0
  const struct {
    const char* what;
    QByteArray bytes;
    int kept;
  } cases[] = {
      {"n = 0 records are kept", empty + good + empty, 3},
      {"count near 2^31", good + QByteArray::fromHex("7fffffff") + QByteArray(64, '\0'), 1},
      {"count 2^32 - 1", QByteArray::fromHex("ffffffff") + good, 0},
      {"count larger than what is left", good + QByteArray::fromHex("00000002" "00000001" "00000001" "00000001" "00000001" "00000000" "01"), 1},
      {"record cut in its flags", good + good.left(good.size() - 1), 1},
      {"a lone partial count", good + QByteArray::fromHex("0000"), 1},
      {"empty file", QByteArray(), 0},
  };
  for (const auto& c : cases) {
    writeBytes(path, c.bytes);
    Fixture f;
    f.controller.load(path);
    EXPECT_EQ(f.model.shapes.size(), c.kept) << c.what;
    if (c.kept) {
      const QPolygon first = f.model.shapes.size() == 3 ? f.model.shapes[1].points : f.model.shapes[0].points;
      EXPECT_EQ(first, QPolygon({QPoint(10, 20)})) << c.what;
    }
  }
}

// A file may hold any coordinates: the crossing rule must neither trap (INT_MIN / -1)
// nor overflow, and still decide inside and outside.
TEST(Shapes, TheCrossingRuleHoldsForExtremeCoordinates) {
  const ShapeGeometry* g = ShapeGeometry::instance();
  const QPolygon corrupt(QVector<QPoint>{QPoint(0, 101), QPoint(INT_MIN, 100)});
  const QPolygon diamond({QPoint(INT_MIN, 0), QPoint(0, INT_MIN), QPoint(INT_MAX, 0), QPoint(0, INT_MAX)});
  const QPolygon wide({QPoint(INT_MIN, -5), QPoint(INT_MAX, -5), QPoint(INT_MAX, 5), QPoint(INT_MIN, 5)});
  const struct {
    const char* what;
    QPolygon polygon;
    QPoint p;
    bool inside;
  } cases[] = {
      {"a record from a corrupt file", corrupt, QPoint(0, 100), false},
      {"the same, far left", corrupt, QPoint(INT_MIN, 100), false},
      {"diamond centre", diamond, QPoint(0, 0), true},
      {"diamond, near a slanted edge inside", diamond, QPoint(1 << 29, 1 << 29), true},
      {"diamond, beyond a slanted edge", diamond, QPoint(INT_MAX - 1, INT_MAX - 1), false},
      {"diamond, far corner", diamond, QPoint(INT_MIN, INT_MIN), false},
      {"full-width band", wide, QPoint(INT_MAX - 1, 0), true},
      {"full-width band, above", wide, QPoint(0, 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(g->contains(c.p, c.polygon), c.inside) << c.what;

  // Moving the corrupt record's selection by a press does not end the program either.
  kestrova_testing::qt_app();
  Fixture f;
  f.model.shapes.append(Shape());
  f.model.shapes[0].points = corrupt;
  f.controller.setMode(ShapesController::MoveMode);
  f.controller.processMousePress(QPoint(0, 100));
  EXPECT_EQ(f.model.selectedShape, nullptr);
}

// The mask's pixels for a shape point: far-out points clamp instead of overflowing int.
TEST(Shapes, MaskPointsClampToTheIntRange) {
  const struct {
    QPoint p;
    float fx, fy;
    QPoint expected;
  } cases[] = {
      {{100, 50}, 2.5f, 0.5f, {250, 25}},
      {{7, -7}, 1.0f, 1.0f, {7, -7}},
      {{1 << 30, 1 << 30}, 4.0f, 2.0f, {INT_MAX, INT_MAX}},
      {{-(1 << 30), 1 << 30}, 4.0f, -4.0f, {INT_MIN, INT_MIN}},
      {{INT_MAX, INT_MIN}, 1.0f, 1.0f, {INT_MAX, INT_MIN}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskWindow::scaledMaskPoint(c.p, c.fx, c.fy), c.expected) << c.p.x() << "," << c.p.y();
  }
}

// A save that fails half-way (the disk fills up) leaves the previous shapes whole.
TEST(Shapes, AFailedSaveKeepsThePreviousShapes) {
  kestrova_testing::qt_app();
  QTemporaryDir dir;
  const QString path = dir.filePath("cam.shapes");
  Fixture f;
  f.draw(square(10, 10, 20));
  ASSERT_TRUE(f.controller.save(path));
  const QByteArray before = fileBytes(path);
  for (int i = 0; i < 100; ++i) f.draw(square(i, i, 5 + i));

  // Files may grow to 64 bytes only, as on a nearly full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = f.controller.save(path);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(fileBytes(path), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"cam.shapes"});
  Fixture g;
  g.controller.load(path);
  EXPECT_EQ(g.model.shapes.size(), 1);
}

// A shape is completed only where it encloses an area, by Return and by a press on its
// first point alike: otherwise it stays being drawn, nothing is added, and the refusal
// is said (by key or by pointer).
TEST(Shapes, AShapeWithoutAreaIsNeverCompleted) {
  kestrova_testing::qt_app();
  const struct {
    const char* what;
    QVector<QPoint> points;
    bool byKey;
  } cases[] = {
      {"Return with nothing drawn", {}, true},
      {"Return on one point", {{10, 10}}, true},
      {"Return on two points", {{10, 10}, {90, 10}}, true},
      {"Return on three points on a line", {{10, 10}, {50, 50}, {90, 90}}, true},
      {"a press on the first of one point", {{10, 10}}, false},
      {"a press on the first of two points", {{10, 10}, {90, 10}}, false},
      {"a press on the first of a line", {{10, 10}, {50, 10}, {90, 10}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    QSignalSpy sizes(&f.controller, &ShapesController::modelSizeChanged);
    QSignalSpy refused(&f.controller, &ShapesController::completionRefused);
    for (const QPoint& p : c.points) f.controller.processMousePress(p);
    if (c.byKey) {
      EXPECT_TRUE(f.controller.processKeyPress(Qt::Key_Return));   // taken, not passed to the window
    } else {
      f.controller.processMousePress(c.points.first() + QPoint(2, 1));
    }
    EXPECT_TRUE(f.model.shapes.isEmpty());
    EXPECT_EQ(f.model.inclusionCount + f.model.exclusionCount, 0);
    EXPECT_EQ(f.model.current.points, QPolygon(c.points));   // the press on the first point adds none
    ASSERT_EQ(refused.count(), 1);
    EXPECT_EQ(refused[0][0].toBool(), c.byKey);
    EXPECT_EQ(sizes.count(), 0);
  }
  // A point off the line makes it a shape: completed by Return and by a press alike.
  Fixture f;
  for (const QPoint& p : {QPoint(10, 10), QPoint(50, 10), QPoint(90, 10), QPoint(50, 11)}) f.controller.processMousePress(p);
  EXPECT_TRUE(f.controller.processKeyPress(Qt::Key_Return));
  ASSERT_EQ(f.model.shapes.size(), 1);
  for (const QPoint& p : {QPoint(10, 10), QPoint(50, 10), QPoint(50, 50)}) f.controller.processMousePress(p);
  f.controller.processMousePress(QPoint(12, 11));
  EXPECT_EQ(f.model.shapes.size(), 2);
  // Space on the first point is the keyboard's press there: refused as a key.
  for (const QPoint& p : {QPoint(10, 10), QPoint(50, 10)}) f.controller.pressAt(p);
  QSignalSpy refused(&f.controller, &ShapesController::completionRefused);
  f.controller.pressAt(QPoint(10, 10));
  ASSERT_EQ(refused.count(), 1);
  EXPECT_TRUE(refused[0][0].toBool());
  EXPECT_EQ(f.model.current.points.size(), 2);

  EXPECT_FALSE(ShapeGeometry::enclosesArea(QPolygon({QPoint(4, 4), QPoint(4, 4), QPoint(4, 4)})));
  EXPECT_FALSE(ShapeGeometry::enclosesArea(QPolygon({QPoint(4, 4), QPoint(4, 4), QPoint(6, 4), QPoint(9, 4)})));
  EXPECT_TRUE(ShapeGeometry::enclosesArea(QPolygon({QPoint(4, 4), QPoint(4, 4), QPoint(6, 4), QPoint(9, 5)})));
  EXPECT_TRUE(ShapeGeometry::enclosesArea(QPolygon({QPoint(INT_MIN, INT_MIN), QPoint(INT_MAX, INT_MAX), QPoint(INT_MIN, INT_MAX)})));
  EXPECT_FALSE(ShapeGeometry::enclosesArea(QPolygon({QPoint(INT_MIN, INT_MIN), QPoint(0, 0), QPoint(INT_MAX, INT_MAX)})));
}

// The file names the coordinate space its points are in: read into an editor whose space
// differs (another screen, another scale), the shapes land where they were drawn on the
// picture. A file without one (as written before) is read in the editor's space, and a
// mark of a format not known here is not guessed at.
TEST(Shapes, TheShapesFileNamesItsSpaceAndIsReadBackIntoAnother) {
  kestrova_testing::qt_app();
  QTemporaryDir dir;
  const QString path = dir.filePath("cam.shapes");
  Fixture f;
  f.controller.setSpace(QSize(960, 540));
  f.draw(QPolygon(QVector<QPoint>{QPoint(0, 0), QPoint(960, 0), QPoint(480, 540)}), ExclusionShape);
  f.model.shapes.append(Shape{QPolygon(QVector<QPoint>{QPoint(96, 54), QPoint(192, 108)}), InclusionShape, false, true});
  ASSERT_TRUE(f.controller.save(path));
  const QByteArray bytes = fileBytes(path);
  EXPECT_EQ(bytes.left(16), QByteArray::fromHex("ffffffff" "00000002" "000003c0" "0000021c"));
  EXPECT_EQ(bytes.size(), 16 + 34 + 26);

  const struct {
    QSize space;
    QPolygon first;
    QPolygon second;
  } cases[] = {
      {QSize(960, 540), QPolygon(QVector<QPoint>{QPoint(0, 0), QPoint(960, 0), QPoint(480, 540)}), QPolygon(QVector<QPoint>{QPoint(96, 54), QPoint(192, 108)})},
      {QSize(480, 270), QPolygon(QVector<QPoint>{QPoint(0, 0), QPoint(480, 0), QPoint(240, 270)}), QPolygon(QVector<QPoint>{QPoint(48, 27), QPoint(96, 54)})},
      {QSize(1920, 1080), QPolygon(QVector<QPoint>{QPoint(0, 0), QPoint(1920, 0), QPoint(960, 1080)}), QPolygon(QVector<QPoint>{QPoint(192, 108), QPoint(384, 216)})},
  };
  for (const auto& c : cases) {
    Fixture g;
    g.controller.setSpace(c.space);
    EXPECT_TRUE(g.controller.setShapes(bytes));
    ASSERT_EQ(g.model.shapes.size(), 2);
    EXPECT_EQ(g.model.shapes[0].points, c.first) << c.space.width();
    EXPECT_EQ(g.model.shapes[1].points, c.second) << c.space.width();   // kept without area
    EXPECT_EQ(g.model.inclusionCount, 1);
    EXPECT_EQ(g.model.exclusionCount, 1);
    EXPECT_EQ(g.model.space, c.space);
  }
  // Read before the editor's space is fixed: fixing it brings them over.
  Fixture early;
  EXPECT_TRUE(early.controller.setShapes(bytes));
  EXPECT_EQ(early.model.space, QSize(960, 540));
  early.controller.setSpace(QSize(480, 270));
  EXPECT_EQ(early.model.shapes[0].points, cases[1].first);

  // Without a space (the earlier form) the points are taken as they are.
  Fixture legacy;
  legacy.controller.setSpace(QSize(480, 270));
  EXPECT_TRUE(legacy.controller.setShapes(bytes.mid(16)));
  ASSERT_EQ(legacy.model.shapes.size(), 2);
  EXPECT_EQ(legacy.model.shapes[0].points, f.model.shapes[0].points);
  // A later format, or a space that is none: nothing is read, and that is said.
  for (const QByteArray& content : {QByteArray::fromHex("ffffffff" "00000003" "000003c0" "0000021c") + bytes.mid(16),
                                    QByteArray::fromHex("ffffffff" "00000002" "00000000" "0000021c") + bytes.mid(16),
                                    QByteArray::fromHex("ffffffff" "00000002" "000003c0")}) {
    Fixture g;
    EXPECT_FALSE(g.controller.setShapes(content));
    EXPECT_TRUE(g.model.shapes.isEmpty());
  }
  // A record cut short is said too; the whole ones before it are kept.
  Fixture cut;
  EXPECT_FALSE(cut.controller.setShapes(bytes.left(bytes.size() - 3)));
  EXPECT_EQ(cut.model.shapes.size(), 1);
}

}  // namespace
