#include "qovrapicturelabel.h"

#include <QPixmap>

QOvraPictureLabel::QOvraPictureLabel(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setMinimumSize(320, 180);
  setStyleSheet("background-color: black; color: #c0c0c0;");
  setText("Waiting for video");
}

void QOvraPictureLabel::setReady(bool on) { ready = on; }

void QOvraPictureLabel::setImage(const QImage& picture) {
  image = picture;
  setPixmap(QPixmap::fromImage(picture).scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}
