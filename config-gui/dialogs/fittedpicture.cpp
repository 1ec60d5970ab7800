#include "fittedpicture.h"

#include <QPainter>
#include <QVariant>

FittedPicture::FittedPicture(QWidget* parent) : QLabel(parent) {
  setProperty("accessibleRole", QStringLiteral("graphic"));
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
