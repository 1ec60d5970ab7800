// The live video area of the main window. This plain label keeps the last picture it was
// given; the live view replaces it with the full renderer.
#pragma once

#include <QImage>
#include <QLabel>
#include <QString>

class QOvraPictureLabel : public QLabel {
  Q_OBJECT

public:
  explicit QOvraPictureLabel(QWidget* parent = nullptr);

  // The window is ready to draw live video.
  void setReady(bool ready);
  bool isReady() const { return ready; }
  bool hasImage() const { return !image.isNull(); }
  QImage snapshot() const { return image; }
  // "" makes the next frame reload the camera's detection mask.
  void setMaskCamera(const QString& camera) { maskCamera = camera; }
  void setImage(const QImage& picture);

private:
  bool ready = false;
  QImage image;
  QString maskCamera;
};
