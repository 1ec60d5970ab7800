/*
 * Helpers that draw pictures at device pixels: devicePixelSize turns a logical size into device
 * pixels, fittedRect centres a picture in its own shape, and averagedTo resizes it. pixmapFor
 * combines these for a pixmap, while DevicePixelPicture keeps the source and caches its resized
 * copy between paints.
 */
#include "devicepixels.h"

#include <QPainter>

#include <cmath>

QSize devicePixelSize(QSize logical, qreal ratio) {
  if (logical.isEmpty()) return QSize(0, 0);
  // Zero, negative and NaN ratios all fail this test and count as 1.
  if (!(ratio > 0)) ratio = 1;
  // With 3 x 5 at 1.5, the products 4.5 and 7.5 round to 5 x 8.
  return QSize(std::max(1, qRound(logical.width() * ratio)), std::max(1, qRound(logical.height() * ratio)));
}

QRect fittedRect(QSize area, QSize picture) {
  if (area.isEmpty() || picture.isEmpty()) return QRect();
  // An area of 200 x 100 and a picture of 400 x 100 give 200 x 50. expandedTo keeps a very thin
  // picture at least one pixel.
  const QSize size = picture.scaled(area, Qt::KeepAspectRatio).boundedTo(area).expandedTo(QSize(1, 1));
  return QRect(QPoint((area.width() - size.width()) / 2, (area.height() - size.height()) / 2), size);
}

QImage averagedTo(const QImage& picture, QSize size) {
  if (picture.isNull() || size.isEmpty()) return QImage();
  if (picture.size() == size) return picture;
  // Qt's smooth scaling averages the area under each pixel when it makes a picture smaller.
  return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QPixmap pixmapFor(const QImage& picture, QSize logical, qreal ratio) {
  if (!(ratio > 0)) ratio = 1;
  QPixmap pixmap = QPixmap::fromImage(averagedTo(picture, devicePixelSize(logical, ratio)));
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

void DevicePixelPicture::setPicture(const QImage& picture) {
  source = picture;
  // Emptying the cache makes the next draw resize the new picture.
  made = QImage();
}

void DevicePixelPicture::draw(QPainter* painter, QRect area, qreal ratio, bool fit) const {
  if (source.isNull() || area.isEmpty()) return;
  if (!(ratio > 0)) ratio = 1;
  // In device pixels from the area's corner on: the picture lands on whole pixels.
  const QPoint corner(qRound(area.x() * ratio), qRound(area.y() * ratio));
  const QSize device = devicePixelSize(area.size(), ratio);
  const QRect target = fit ? fittedRect(device, source.size()).translated(corner) : QRect(corner, device);
  if (target.isEmpty()) return;
  // The picture is resized only when the target size changes.
  if (made.size() != target.size()) made = averagedTo(source, target.size());
  painter->save();
  // Painter units become device pixels, so one picture pixel covers one screen pixel unsmoothed.
  painter->setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio), true);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(target.topLeft(), made);
  painter->restore();
}
