#include "shapes.h"

#include <QBrush>
#include <QBuffer>
#include <QColor>
#include <QDataStream>
#include <QDebug>
#include <QFile>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <climits>
#include <cmath>

#include "agent/config/atomic_file.h"
#include "ovrasupport/shared_file.h"
#include "shapesview.h"

void Shape::draw(QPainter* painter, bool editStyle) const {
  if (editStyle) {
    const int alpha = selected ? 200 : 128;
    const QColor colour = type == InclusionShape ? QColor(0, 255, 0, alpha) : QColor(255, 0, 0, alpha);
    painter->setBrush(QBrush(colour, Qt::SolidPattern));
  } else {
    const QColor colour = type == InclusionShape ? Qt::white : Qt::black;
    painter->setBrush(colour);
    painter->setPen(colour);
  }
  painter->drawConvexPolygon(points);
}

// ---- model -------------------------------------------------------------------------

void ShapeModel::updateViews() {
  for (ShapesView* view : views) view->update();
  if (changed) changed();
}

void ShapeModel::deselect() {
  if (selectedShape) {
    selectedShape->selected = false;
    selectedShape = nullptr;
  }
  updateViews();
}

void ShapeModel::discardCurrent(const int* type) {
  current = Shape();
  current.type = *type;
  updateViews();
}

void ShapeModel::moveSelected(QPoint delta) {
  if (selectedShape) selectedShape->points.translate(delta);
  updateViews();
}

void ShapeModel::selectAt(const std::function<bool(const Shape&)>& predicate) {
  if (selectedShape) {
    selectedShape->selected = false;
    selectedShape = nullptr;
    updateViews();
  }
  // From the last to the first: the shape drawn on top wins.
  for (int i = shapes.size() - 1; i >= 0; --i) {
    if (predicate(shapes[i])) {
      shapes[i].selected = true;
      selectedShape = &shapes[i];
      updateViews();
      return;
    }
  }
}

void ShapeModel::removeShapes(const int* type) {
  discardCurrent(type);
  if (shapes.isEmpty()) return;
  if (selectedShape) {
    if (selectedShape->type == InclusionShape)
      --inclusionCount;
    else
      --exclusionCount;
    // The first shape with the same points goes, which is the selected one unless an
    // earlier shape has the very same points.
    const int index = shapes.indexOf(*selectedShape);
    if (index >= 0) shapes.removeAt(index);
    selectedShape = nullptr;
  } else {
    inclusionCount = 0;
    exclusionCount = 0;
    shapes.clear();
  }
  updateViews();
}

// ---- geometry ----------------------------------------------------------------------

ShapeGeometry* ShapeGeometry::instance() {
  static ShapeGeometry* geometry = new ShapeGeometry();
  return geometry;
}

bool ShapeGeometry::isNear(QPoint p, QPoint q, int radius) const {
  const double dx = double(p.x()) - q.x();
  const double dy = double(p.y()) - q.y();
  return dx * dx + dy * dy < double(radius) * radius;
}

bool ShapeGeometry::contains(QPoint p, const QPolygon& polygon) const {
  if (polygon.isEmpty()) return false;
  bool inside = false;
  const int n = polygon.size();
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const QPoint& a = polygon[i];
    const QPoint& b = polygon[j];
    if ((a.y() > p.y()) != (b.y() > p.y())) {
      // Wide arithmetic: a shapes file may hold any coordinates, and int would overflow
      // (or trap on INT_MIN / -1). The quotient is at most |b.x - a.x| and fits 64 bits.
      const __int128 dx = int64_t(b.x()) - a.x();
      const __int128 dy = int64_t(p.y()) - a.y();
      const int64_t crossing = int64_t(a.x()) + int64_t(dx * dy / (int64_t(b.y()) - a.y()));
      if (p.x() < crossing) inside = !inside;
    }
  }
  return inside;
}

float ShapeGeometry::scaled(int value, float factor) const {
  return factor == -1 ? value * 0.25f : value * factor;
}

bool ShapeGeometry::enclosesArea(const QPolygon& polygon) {
  if (polygon.size() < 3) return false;
  const QPoint a = polygon.first();
  // The first point elsewhere than the first one, then any point off the line through both.
  int i = 1;
  while (i < polygon.size() && polygon[i] == a) ++i;
  if (i == polygon.size()) return false;
  const int64_t dx = int64_t(polygon[i].x()) - a.x();
  const int64_t dy = int64_t(polygon[i].y()) - a.y();
  for (int j = i + 1; j < polygon.size(); ++j) {
    // Wide arithmetic: coordinates from a file may be anything.
    const __int128 cross = __int128(dx) * (int64_t(polygon[j].y()) - a.y()) -
                           __int128(dy) * (int64_t(polygon[j].x()) - a.x());
    if (cross != 0) return true;
  }
  return false;
}

// ---- controller --------------------------------------------------------------------

ShapesController::ShapesController(ShapeModel* model) : QObject(nullptr), model(model) {}

void ShapesController::processMousePress(const QPoint& p) { press(p, false); }

void ShapesController::press(const QPoint& p, bool byKey) {
  if (mode == DrawMode) {
    if (model->current.points.isEmpty()) {
      model->current.points.append(p);
      model->updateViews();
      return;
    }
    emit unclosedShapeModelChanged(true);
    // A press on the first point closes the shape; where it would enclose nothing the
    // press adds nothing either.
    if (ShapeGeometry::instance()->isNear(p, model->current.points.first(), 12)) {
      completeCurrent(byKey);
      return;
    }
    model->current.points.append(p);
    model->updateViews();
    pressTimer.restart();
  } else if (mode == MoveMode) {
    model->selectAt([p](const Shape& shape) { return ShapeGeometry::instance()->contains(p, shape.points); });
    pressTimer.restart();
  } else {
    pressTimer.restart();
  }
}

bool ShapesController::completeCurrent(bool byKey) {
  // A shape without area would mask nothing it shows (an inclusion without area leaves the
  // whole picture excluded): it is never completed.
  if (!ShapeGeometry::enclosesArea(model->current.points)) {
    emit completionRefused(byKey);
    return false;
  }
  if (model->current.type == InclusionShape)
    ++model->inclusionCount;
  else
    ++model->exclusionCount;
  model->current.closed = true;
  model->shapes.append(model->current);
  model->current = Shape();
  model->current.type = shapeType;
  model->updateViews();
  emit modelSizeChanged(!model->shapes.isEmpty());
  return true;
}

void ShapesController::processMouseMove(const QPoint& p) {
  if (mode != MoveMode) return;
  if (lastMovePos.isNull()) lastMovePos = p;
  const QPoint delta = p - lastMovePos;
  lastMovePos = p;
  model->moveSelected(delta);
}

void ShapesController::processMouseRelease() {
  if (mode != MoveMode) return;
  lastMovePos = QPoint(0, 0);
  // A quick click keeps the selection; a drag ends with nothing selected.
  if (pressTimer.isValid() && pressTimer.elapsed() > 100) model->deselect();
}

bool ShapesController::processKeyPress(int key) {
  if (key == Qt::Key_Delete) {
    // The selected shape goes (with the one being drawn); with none selected only the one
    // being drawn: Clear is the one way to remove every shape.
    if (model->selectedShape)
      model->removeShapes(&shapeType);
    else
      model->discardCurrent(&shapeType);
    emit modelSizeChanged(!model->shapes.isEmpty());
    return true;
  }
  if (mode != DrawMode) return false;
  // Escape drops the shape being drawn; with none it is the window's (it closes it).
  if (key == Qt::Key_Escape && !model->current.points.isEmpty()) {
    model->discardCurrent(&shapeType);
    return true;
  }
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    completeCurrent(true);
    return true;
  }
  return false;
}

void ShapesController::pressAt(const QPoint& at) {
  press(at, true);
  // No drag follows: the selection stays for the keys that move it.
  pressTimer.invalidate();
}

bool ShapesController::removeLastPoint() {
  if (mode != DrawMode || model->current.points.isEmpty()) return false;
  model->current.points.removeLast();
  model->updateViews();
  return true;
}

bool ShapesController::moveBy(const QPoint& delta) {
  if (mode == DrawMode) {
    if (model->current.points.isEmpty()) return false;
    model->current.points.last() += delta;
    model->updateViews();
    return true;
  }
  if (mode != MoveMode || model->selectedShape == nullptr) return false;
  model->moveSelected(delta);
  return true;
}

// ---- shapes file -------------------------------------------------------------------

namespace {
constexpr size_t kMaxShapesBytes = 16u << 20;
// A file that names its coordinate space starts with this mark (a point count no record
// can have), the format's number and the space's width and height; records follow.
constexpr quint32 kSpaceMark = 0xFFFFFFFFu;
constexpr quint32 kSpaceFormat = 2;

int scaledCoordinate(int value, int from, int to) {
  const double v = std::round(double(value) * to / from);
  return int(std::clamp(v, double(INT_MIN), double(INT_MAX)));
}

void bringInto(QPolygon& points, const QSize& from, const QSize& to) {
  for (QPoint& p : points) {
    p = QPoint(scaledCoordinate(p.x(), from.width(), to.width()), scaledCoordinate(p.y(), from.height(), to.height()));
  }
}
}  // namespace

QByteArray ShapesController::serialize() const {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  // Where the space is not known the file is written as before spaces were recorded.
  if (model->space.isValid() && !model->space.isEmpty()) {
    out << kSpaceMark << kSpaceFormat << qint32(model->space.width()) << qint32(model->space.height());
  }
  for (const Shape& shape : model->shapes) out << shape.points << shape.type << shape.closed << shape.selected;
  return bytes;
}

void ShapesController::setSpace(const QSize& space) {
  if (space.isEmpty()) return;
  const QSize from = model->space;
  if (from.isValid() && !from.isEmpty() && from != space) {
    for (Shape& shape : model->shapes) bringInto(shape.points, from, space);
    bringInto(model->current.points, from, space);
  }
  model->space = space;
  model->updateViews();
}

bool ShapesController::save(const QString& path) {
  const QByteArray bytes = serialize();
  // A failed write (a full disk) leaves the previous shapes as they were.
  const AtomicWriteResult written =
      writeFileAtomically(QFile::encodeName(path).toStdString(), bytes.toStdString(), 0660);
  if (!written.ok) qDebug() << "Shapes not saved to" << path << ":" << written.step.c_str();
  return written.ok;
}

int ShapesController::readShapesFile(const QString& path, QByteArray* content) {
  std::string bytes;
  const int error = ovrasupport::readSharedFile(QFile::encodeName(path).toStdString(), bytes, kMaxShapesBytes);
  *content = error == 0 ? QByteArray::fromStdString(bytes) : QByteArray();
  return error;
}

bool ShapesController::load(const QString& path) {
  QByteArray content;
  const bool read = readShapesFile(path, &content) == 0;
  setShapes(content);
  return read;
}

bool ShapesController::setShapes(QByteArray content) {
  QList<Shape> loaded;
  QSize space;
  bool whole = true;
  QBuffer file(&content);
  if (file.open(QIODevice::ReadOnly)) {
    QDataStream in(&file);
    if (content.size() >= 4) {
      quint32 mark = 0;
      in >> mark;
      if (mark == kSpaceMark) {
        quint32 format = 0;
        qint32 width = 0, height = 0;
        in >> format >> width >> height;
        // A format of a later editor, or a space that is none, is not guessed at.
        if (in.status() != QDataStream::Ok || format != kSpaceFormat || width <= 0 || height <= 0) {
          whole = false;
          in.setStatus(QDataStream::ReadCorruptData);
          file.seek(file.size());
        } else {
          space = QSize(width, height);
        }
      } else {
        file.seek(0);
        in.resetStatus();
      }
    }
    while (!in.atEnd() && in.status() == QDataStream::Ok) {
      // The point count is checked against what the file still holds before anything
      // is allocated, so a corrupt count cannot ask for gigabytes.
      quint32 count = 0;
      in >> count;
      whole = false;
      if (in.status() != QDataStream::Ok) break;
      const qint64 left = file.bytesAvailable();
      if (left < 6 || quint64(count) > quint64(left - 6) / 8) break;
      Shape shape;
      shape.points.reserve(int(count));
      for (quint32 i = 0; i < count; ++i) {
        qint32 x = 0, y = 0;
        in >> x >> y;
        shape.points.append(QPoint(x, y));
      }
      in >> shape.type >> shape.closed >> shape.selected;
      if (in.status() != QDataStream::Ok) break;
      // Kept whatever its points: the mask saved with it drew it (a shape without points
      // or area leaves an inclusion's picture excluded), and the editor shows that mask.
      loaded.append(shape);
      whole = true;
    }
  }
  // The points are brought into the editor's space; where that is not fixed yet the
  // file's becomes it (setSpace brings them over once it is).
  if (space.isValid()) {
    if (model->space.isValid() && !model->space.isEmpty() && model->space != space) {
      for (Shape& shape : loaded) bringInto(shape.points, space, model->space);
    } else if (!model->space.isValid() || model->space.isEmpty()) {
      model->space = space;
    }
  }
  // The old shapes go; a selection pointing into them would dangle.
  model->selectedShape = nullptr;
  model->shapes = loaded;
  model->inclusionCount = 0;
  model->exclusionCount = 0;
  for (const Shape& shape : model->shapes) {
    if (shape.type == InclusionShape)
      ++model->inclusionCount;
    else
      ++model->exclusionCount;
  }
  model->updateViews();
  emit modelSizeChanged(!model->shapes.isEmpty());
  return whole;
}
