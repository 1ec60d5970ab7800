/*
 * The main view paints the frame into a centred picture rectangle with the model's shapes over it,
 * and turns mouse and key input into shape coordinates for the controller. A view position minus
 * the picture's top-left, scaled by currentSize over viewSize, is a shape point. The same shared
 * pointer serves the mouse and the keyboard cross. The preview paints the mask itself at a quarter
 * of the shape coordinates.
 */
#include "shapesview.h"

#include <QDebug>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <utility>

#include "shapes.h"

void ShapesMainView::setCurrentSize(const QSize& size) {
  qDebug() << "void ShapesMainView::setCurrentSize(const QSize&)" << size;
  // The shape coordinate space: painting scales from it to viewSize, toShape scales back, and
  // drawByKey steps and clamps within it.
  currentSize = size;
}

void ShapesMainView::paintEvent(QPaintEvent*) {
  if (!active) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRect picture = pictureRect();
  // Each pixel shown the average of the frame under it: fine detail (a fence) sampled would
  // show as bold stripes.
  if (background) shownBackground.draw(&painter, picture, devicePixelRatioF(), false);
  painter.translate(picture.topLeft());
  // With currentSize 1280x720 and viewSize 640x360 the scale is 0.5, so the shape point (1280,
  // 720) lands on the picture's bottom-right corner.
  if (currentSize.width() > 0 && currentSize.height() > 0) {
    painter.scale(float(viewSize.width()) / float(currentSize.width()),
                  float(viewSize.height()) / float(currentSize.height()));
  }
  if (!model) return;
  for (const Shape& shape : model->shapes) shape.draw(&painter, true);

  if (hasFocus() && keyboardDrawing && currentSize.width() > 0) {
    // The keyboard's pointer: a cross in black and white, seen on any picture.
    const int arm = std::max(8, currentSize.width() / 60);
    // Pen widths are in shape units, times currentSize over viewSize, so after the scale the lines
    // are 5 and 2 screen pixels wide; the arm is at least 8 units (32 on a picture 1920 wide).
    for (const auto& [colour, width] : {std::pair<QColor, int>(Qt::white, 5), std::pair<QColor, int>(Qt::black, 2)}) {
      painter.setPen(QPen(colour, width * float(currentSize.width()) / float(std::max(1, viewSize.width()))));
      painter.drawLine(pointer - QPoint(arm, 0), pointer + QPoint(arm, 0));
      painter.drawLine(pointer - QPoint(0, arm), pointer + QPoint(0, arm));
    }
    painter.setPen(QPen(Qt::black));
  }
  const Shape& current = model->current;
  if (current.closed) return;
  painter.setBrush(QBrush(current.type == InclusionShape ? Qt::green : Qt::red, Qt::SolidPattern));
  for (int i = 0; i + 1 < current.points.size(); ++i)
    painter.drawLine(current.points[i], current.points[i + 1]);
  for (const QPoint& p : current.points)
    painter.drawEllipse(QRect(QPoint(p.x() - 6, p.y() - 6), QPoint(p.x() + 5, p.y() + 5)));
}

void ShapesMainView::mousePressEvent(QMouseEvent* event) {
  if (!active || !controller) return;
  const QPoint origin = pictureRect().topLeft();
  int x = qRound(event->localPos().x()) - origin.x();
  int y = qRound(event->localPos().y()) - origin.y();
  // Presses close to the frame's edge land on it, so shapes can reach the border; those
  // in the bands beside it too.
  const int width = viewSize.width();
  const int height = viewSize.height();
  // With a view 640 wide mx is 16: x 10 becomes 0, x 630 (over 624) becomes 640, and a press in
  // the left band (negative x) becomes 0 too.
  const int mx = int(float(width) * 0.025f);
  const int my = int(float(height) * 0.025f);
  if (x < mx)
    x = 0;
  else if (x > width - mx)
    x = width;
  if (y < my)
    y = 0;
  else if (y > height - my)
    y = height;
  pointer = toShape(QPointF(x, y));
  keyboardDrawing = false;
  controller->processMousePress(pointer);
}

QRect ShapesMainView::pictureRect() const {
  // Centred: the bands the frame's shape leaves are shared on both sides.
  const QSize shown = viewSize.isValid() ? viewSize : QSize(0, 0);
  // A widget 800x400 showing 640x360 puts the picture at (80, 20); a widget smaller than the
  // picture starts it at 0.
  return QRect(QPoint(std::max(0, (width() - shown.width()) / 2), std::max(0, (height() - shown.height()) / 2)),
               shown);
}

QPoint ShapesMainView::toShape(QPointF p) const {
  // With no view size yet the factor is 1, so view pixels pass as shape coordinates.
  const float sx = viewSize.width() > 0 ? float(currentSize.width()) / float(viewSize.width()) : 1.0f;
  const float sy = viewSize.height() > 0 ? float(currentSize.height()) / float(viewSize.height()) : 1.0f;
  return QPoint(qRound(float(p.x()) * sx), qRound(float(p.y()) * sy));
}

void ShapesMainView::mouseMoveEvent(QMouseEvent* event) {
  if (!active || !controller) return;
  // A drag moves the shape as far as the pointer went over the picture, at any view size.
  controller->processMouseMove(toShape(event->localPos() - QPointF(pictureRect().topLeft())));
}

void ShapesMainView::mouseReleaseEvent(QMouseEvent*) {
  if (!active || !controller) return;
  controller->processMouseRelease();
}

void ShapesMainView::keyPressEvent(QKeyEvent* event) {
  if (!active || !controller) {
    event->ignore();
    return;
  }
  if (drawByKey(event)) return;
  if (!controller->processKeyPress(event->key())) event->ignore();
}

bool ShapesMainView::drawByKey(QKeyEvent* event) {
  if (currentSize.width() <= 0 || currentSize.height() <= 0) return false;
  // Keypad arrows count as arrows; any modifier other than Shift or Control leaves the key to the
  // controller and the window.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if (modifiers & ~(Qt::ShiftModifier | Qt::ControlModifier)) return false;
  QPoint step;
  switch (event->key()) {
    case Qt::Key_Left: step = QPoint(-1, 0); break;
    case Qt::Key_Right: step = QPoint(1, 0); break;
    case Qt::Key_Up: step = QPoint(0, -1); break;
    case Qt::Key_Down: step = QPoint(0, 1); break;
    case Qt::Key_Space:
      if (modifiers != Qt::NoModifier) return false;
      keyboardDrawing = true;
      controller->pressAt(pointer);
      update();
      return true;
    case Qt::Key_Backspace:
      if (modifiers != Qt::NoModifier) return false;
      controller->removeLastPoint();
      return true;
    default:
      return false;
  }
  // A step of a fiftieth of the picture, five times that with Shift; the pointer stays on it.
  const int far = (modifiers & Qt::ShiftModifier) ? 5 : 1;
  const QPoint delta(step.x() * far * std::max(1, currentSize.width() / 50),
                     step.y() * far * std::max(1, currentSize.height() / 50));
  const QPoint moved(std::clamp(pointer.x() + delta.x(), 0, currentSize.width()),
                     std::clamp(pointer.y() + delta.y(), 0, currentSize.height()));
  if (modifiers & Qt::ControlModifier) controller->moveBy(moved - pointer);
  pointer = moved;
  keyboardDrawing = true;
  update();
  return true;
}

void ShapesMainView::focusInEvent(QFocusEvent* event) {
  ShapesView::focusInEvent(event);
  const Qt::FocusReason reason = event->reason();
  // Only keyboard focus shows the cross; a click gives focus without it.
  if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason) {
    keyboardDrawing = true;
  }
  // First in the middle of the picture.
  if (pointer.x() < 0 || pointer.x() > currentSize.width() || pointer.y() > currentSize.height()) {
    pointer = QPoint(currentSize.width() / 2, currentSize.height() / 2);
  }
  update();
}

void ShapesMainView::focusOutEvent(QFocusEvent* event) {
  ShapesView::focusOutEvent(event);
  update();
}

void ShapesPreviewView::paintEvent(QPaintEvent*) {
  if (!active || !model) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // With any inclusion everything outside the inclusions is excluded, so the ground is black;
  // without one all of it counts, so white.
  painter.fillRect(rect(), model->inclusionCount != 0 ? Qt::black : Qt::white);
  QStyleOption option;
  option.initFrom(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  const ShapeGeometry* geometry = ShapeGeometry::instance();
  for (const Shape& shape : model->shapes) {
    Shape small = shape;
    // With no factor scaled gives a quarter: (1280, 720) draws at (320, 180).
    for (QPoint& p : small.points) p = QPoint(int(geometry->scaled(p.x())), int(geometry->scaled(p.y())));
    small.draw(&painter, false);
  }
}
