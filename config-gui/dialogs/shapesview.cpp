#include "shapesview.h"

#include <QDebug>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

#include "shapes.h"

void ShapesMainView::setCurrentSize(const QSize& size) {
  qDebug() << "void ShapesMainView::setCurrentSize(const QSize&)" << size;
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
  if (currentSize.width() > 0 && currentSize.height() > 0) {
    painter.scale(float(viewSize.width()) / float(currentSize.width()),
                  float(viewSize.height()) / float(currentSize.height()));
  }
  if (!model) return;
  for (const Shape& shape : model->shapes) shape.draw(&painter, true);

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
  controller->processMousePress(toShape(QPointF(x, y)));
}

QRect ShapesMainView::pictureRect() const {
  // Centred: the bands the frame's shape leaves are shared on both sides.
  const QSize shown = viewSize.isValid() ? viewSize : QSize(0, 0);
  return QRect(QPoint(std::max(0, (width() - shown.width()) / 2), std::max(0, (height() - shown.height()) / 2)),
               shown);
}

QPoint ShapesMainView::toShape(QPointF p) const {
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
  if (!active || !controller || !controller->processKeyPress(event->key())) event->ignore();
}

void ShapesPreviewView::paintEvent(QPaintEvent*) {
  if (!active || !model) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), model->inclusionCount != 0 ? Qt::black : Qt::white);
  QStyleOption option;
  option.initFrom(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
  const ShapeGeometry* geometry = ShapeGeometry::instance();
  for (const Shape& shape : model->shapes) {
    Shape small = shape;
    for (QPoint& p : small.points) p = QPoint(int(geometry->scaled(p.x())), int(geometry->scaled(p.y())));
    small.draw(&painter, false);
  }
}
