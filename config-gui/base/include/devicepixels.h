// Pictures drawn at the pixels of the screen they are on. At a scale above 1 a widget of
// W x H covers W x H times the scale in device pixels: a picture made at the logical size
// and enlarged there comes out soft, one drawn at device pixels as sharp as at scale 1.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QSize>

class QPainter;

// The device pixels an area of `logical` size covers at `ratio` (rounded; at least 1 x 1
// for an area that is not empty).
QSize devicePixelSize(QSize logical, qreal ratio);
// Where a picture of `picture` pixels goes, whole and in its own shape, centred in an area
// of `area` pixels.
QRect fittedRect(QSize area, QSize picture);
// `picture` at `size`: each pixel the average of the picture's area under it (enlarged
// smoothly when larger); the picture itself when it has that size.
QImage averagedTo(const QImage& picture, QSize size);
// `picture` for a place of `logical` size at `ratio`: averaged to the place's device pixels,
// its ratio set so that it is drawn one to one there (a label's pixmap, an icon's).
QPixmap pixmapFor(const QImage& picture, QSize logical, qreal ratio);

// A picture kept whole and drawn at the device pixels of the area it is shown in: its
// average at that size is made once per size shown, not per paint.
class DevicePixelPicture {
public:
  void setPicture(const QImage& picture);
  const QImage& picture() const { return source; }
  bool isNull() const { return source.isNull(); }
  // Draws the picture into `area` (the painter's logical coordinates), whole, in its own
  // shape and centred (`fit`), or filling it; one device pixel per picture pixel.
  void draw(QPainter* painter, QRect area, qreal ratio, bool fit = true) const;

private:
  QImage source;
  mutable QImage made;   // the picture at the size last drawn
};
