// The drawing machinery of the detection-mask editor: one polygon (`Shape`), the list
// of shapes with the one being drawn and the selected one (`ShapeModel`), the geometry
// helpers, and the controller that turns pointer and key input into edits. The shapes
// file stores a camera's shapes so that the editor can reload them.
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QPolygon>
#include <QSize>
#include <QString>

#include <functional>

class QPainter;
class ShapesView;

enum ShapeType : qint32 { InclusionShape = 0, ExclusionShape = 1 };

struct Shape {
  QPolygon points;
  qint32 type = InclusionShape;
  bool selected = false;
  bool closed = false;

  // Shapes are the same shape when their points are the same.
  bool operator==(const Shape& other) const { return points == other.points; }
  // Edit style: translucent green or red over the frame. Mask style: white inclusions
  // and black exclusions, as the mask image needs them.
  void draw(QPainter* painter, bool editStyle) const;
};

class ShapeModel {
public:
  QList<ShapesView*> views;
  // The coordinate space the points are in (the picture's size as the editor showed it
  // first); invalid until known.
  QSize space;
  // Completed shapes in drawing order. QList keeps every Shape in its own allocation,
  // so `selectedShape` stays valid while others are appended or removed.
  QList<Shape> shapes;
  Shape current;
  Shape* selectedShape = nullptr;
  int inclusionCount = 0;
  int exclusionCount = 0;

  // Called with every change after the views are told (the window's notes follow it).
  std::function<void()> changed;

  void updateViews();
  void deselect();
  void discardCurrent(const int* type);
  void moveSelected(QPoint delta);
  void selectAt(const std::function<bool(const Shape&)>& predicate);
  // Drops the shape being drawn; then removes the selected shape or, with none
  // selected, every shape.
  void removeShapes(const int* type);
};

class ShapeGeometry {
public:
  static ShapeGeometry* instance();
  // Squared distance below radius squared (strictly).
  bool isNear(QPoint p, QPoint q, int radius) const;
  // Even-odd rule: left and top edges count as inside, right and bottom as outside.
  bool contains(QPoint p, const QPolygon& polygon) const;
  // value × factor; a quarter when no factor is given.
  float scaled(int value, float factor = -1) const;
  // At least three points, not all on one line: a shape that covers something.
  static bool enclosesArea(const QPolygon& polygon);

private:
  ShapeGeometry() = default;
};

class ShapesController : public QObject {
  Q_OBJECT

public:
  enum Mode { DrawMode = 0, MoveMode = 1 };

  explicit ShapesController(ShapeModel* model);

  // `p` in shape coordinates.
  void processMousePress(const QPoint& p);
  // `p` in shape coordinates.
  void processMouseMove(const QPoint& p);
  void processMouseRelease();
  // True when the key was for the shapes (the window takes any other, Escape say). Return
  // completes the shape being drawn only where it encloses an area; else the shape stays
  // as it is and completionRefused follows.
  bool processKeyPress(int key);
  // The keyboard's way to draw, at the point `at` (shape coordinates) where its pointer is:
  // in Draw mode a point is added there (closing the shape next to its first point, as a
  // click does); in Move mode the shape there is selected (none when there is none).
  void pressAt(const QPoint& at);
  // The last point of the shape being drawn goes; false when none is drawn.
  bool removeLastPoint();
  // The last point of the shape being drawn (Draw mode) or the selected shape (Move mode)
  // moves by `delta`; false when there is nothing to move.
  bool moveBy(const QPoint& delta);

  bool save(const QString& path);
  // Replaces the shapes with those of the file (none when it is missing or refused: the
  // masks folder is the group's, so it is read as a shared file of at most 16 MiB). True
  // when a file was read.
  bool load(const QString& path);
  // The two halves of load: the read (0 or an errno; may wait on the folder's mount, so a
  // window calls it from a worker) and the shapes replaced by a file's content.
  static int readShapesFile(const QString& path, QByteArray* content);
  // Every shape of the file is kept as it is written, one without area too, so that what
  // the editor shows is what the mask saved with them excludes. A file that names its
  // coordinate space has its points brought into the model's. False when not all of the
  // content was read (a damaged file: the whole shapes before the damage are kept).
  bool setShapes(QByteArray content);
  // The shapes file's content for the finished shapes: with the model's coordinate space
  // first where it is known.
  QByteArray serialize() const;
  // Fixes the coordinate space; shapes in another one are brought into it.
  void setSpace(const QSize& space);

  int getMode() const { return mode; }
  void setMode(int value) { mode = value; }
  int getShapeType() const { return shapeType; }
  void setShapeType(int value) { shapeType = value; }

signals:
  void unclosedShapeModelChanged(bool unclosed);
  void modelSizeChanged(bool hasShapes);
  // A shape was to be completed (by Return, or by a press on its first point) while it
  // encloses no area: it stays being drawn.
  void completionRefused(bool byKey);

private:
  void press(const QPoint& p, bool byKey);
  // False (and completionRefused) where the shape being drawn encloses no area.
  bool completeCurrent(bool byKey);

  ShapeModel* model;
  int mode = DrawMode;
  int shapeType = InclusionShape;
  QPoint lastMovePos;
  QElapsedTimer pressTimer;
};
