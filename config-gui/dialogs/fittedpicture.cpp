#include "fittedpicture.h"

#include "accessibleroles.h"

#include <QPainter>

FittedPicture::FittedPicture(QWidget* parent) : QLabel(parent) {
  setAccessibleRole(this, QStringLiteral("graphic"));
}

void FittedPicture::setPicture(const QImage& image) {
  picture.setPicture(image);
  update();
}

void FittedPicture::paintEvent(QPaintEvent* event) {
  if (picture.isNull()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  picture.draw(&painter, contentsRect(), devicePixelRatioF());
}
