#include "qovrapicturelabel.h"

#include <QPainter>
#include <QPixmap>

QOvraPictureLabel::QOvraPictureLabel(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setMinimumSize(320, 180);
  setStyleSheet("background-color: black; color: #c0c0c0;");
}

void QOvraPictureLabel::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  if (!image.isNull()) return;
  // No frame yet: say so rather than leave a blank area.
  QPainter painter(this);
  painter.setPen(QColor(0xc0, 0xc0, 0xc0));
  painter.drawText(rect(), Qt::AlignCenter, "Waiting for video");
}

void QOvraPictureLabel::setReady(bool on) { ready = on; }

void QOvraPictureLabel::setImage(const QImage& picture) {
  image = picture;
  setPixmap(QPixmap::fromImage(picture).scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}
