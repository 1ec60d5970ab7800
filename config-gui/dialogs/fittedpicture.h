// A label that shows a picture whole, in its own shape, centred in whatever room it has,
// at the device pixels it covers (each pixel the average of the picture under it), instead
// of a pixmap at its own size that is cut off where the room is smaller and enlarged at a
// scale above 1. A class of its own to the accessibility factory: a screen reader tells it
// as a picture (accessibleroles.h).
#pragma once

#include <QImage>
#include <QLabel>

#include "devicepixels.h"

class FittedPicture : public QLabel {
  Q_OBJECT

public:
  explicit FittedPicture(QWidget* parent = nullptr);

  // A null image shows nothing.
  void setPicture(const QImage& picture);
  const DevicePixelPicture& shown() const { return picture; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  DevicePixelPicture picture;
};
