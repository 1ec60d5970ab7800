// The live video area of the main window. The label holds the picture and its caption
// and hands both to a child canvas (OpenGL or software) that paints them letterboxed;
// the label itself paints nothing. Frames arrive through renderFrame, which decodes the
// JPEG and draws the recognition overlays into the decoded pixels in place.
#pragma once

#include <QBitmap>
#include <QColor>
#include <QImage>
#include <QOpenGLWidget>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <opencv2/core.hpp>

#include "displaysettings.h"
#include "liveview/records.h"

class QPainter;

// Where an image of w x h is drawn in a canvas of W x H (aspect kept, centred).
QRect letterboxRect(int W, int H, int w, int h);
// Text over a box: the text's bounding rectangle grown by 3 pixels, filled with `box`.
void drawTextBox(QPainter* painter, QRect anchor, int flags, const QString& text, QColor box, QColor pen);
// The paint routine both canvases share.
void paintVideoCanvas(QWidget* canvas, const QImage* image, const QString* caption, bool openGl);
// A JPEG whose header declares at most 8192 x 8192 pixels (no side above 16384), so
// decoding it cannot allocate without bound; video frames and plate crops from shared
// memory and images from the plate store are checked with this before they are decoded.
bool jpegWithinLimits(const QByteArray& jpeg);

// Coordinates of recognition results come from another process and may be anything:
// each is bounded to +-65536 (four times the widest frame decoded) before the overlay
// arithmetic, so no difference or QRect corner overflows an int.
QRect boundedRect(int x, int y, int width, int height);
// Where a plate's text goes (the middle of its top edge, 10 pixels up) and at what
// angle (degrees) the edge runs.
QPoint plateTextAnchor(const ovra::OvraPlateResult& plate, double* angle);
// The outline colour for an overall confidence: red up to 65, green from 95, blended
// between; a missing confidence (NaN) counts as the lowest.
QColor confidenceColor(float confidence);

class QOvraCanvasGl : public QOpenGLWidget {
public:
  QOvraCanvasGl(QWidget* parent, const QImage* image, const QString* caption);
  ~QOvraCanvasGl() override = default;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  const QImage* image;
  const QString* caption;
};

class QOvraCanvasLegacy : public QWidget {
public:
  QOvraCanvasLegacy(QWidget* parent, const QImage* image, const QString* caption);
  ~QOvraCanvasLegacy() override = default;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  const QImage* image;
  const QString* caption;
};

class QOvraPictureLabel : public QWidget {
public:
  explicit QOvraPictureLabel(QWidget* parent = nullptr);
  ~QOvraPictureLabel() override;

  // Draws one frame with the overlays the parameters ask for (nothing until ready).
  void renderFrame(const VideoInfo& frame, const DisplayParams& params);
  void setReady(bool on) { ready = on; }
  bool isReady() const { return ready; }
  // "" makes the next frame reload the camera's detection mask.
  void setMaskCamera(QString camera) { maskCamera = camera; }
  // Keeps the picture; only the next frame, buffering or black picture replaces it.
  void clear();
  // No camera to show: no picture and no caption.
  void showNothing();
  bool hasImage() const { return !image.isNull(); }
  // A deep copy of the picture with its overlays.
  QPixmap snapshot() const;
  void onBufferingVideo(QString camera_id, int buffer_size, int buffer_min_delay_ms, qlonglong epoch_oldest);

  // For tests and the mask editor.
  const QImage& picture() const { return image; }
  const QString& captionText() const { return caption; }
  QWidget* canvasWidget() const { return canvas; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  // The source went away: black, saying there is no signal.
  void dropToBlack();
  // A black picture of the label's size with `text` in its middle; the text's bounds.
  QRect blackPictureWithText(const QString& text);
  // Repaints the label (and with it the canvas) at once.
  void showPicture();
  void loadMask();

  QImage image;
  QString caption;
  QBitmap mask;
  QRegion maskRegion;   // the mask's set pixels, traced once when it loads
  QString maskCamera;
  QVBoxLayout layout;
  QWidget* canvas = nullptr;
  cv::Mat decodedFrame;
  bool ready = false;
};
