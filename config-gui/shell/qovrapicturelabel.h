// The live video area of the main window. The label holds the picture, its caption and
// the recognition results of the frame, and hands them to a child canvas (OpenGL or
// software) that paints them letterboxed, the overlays drawn at the size shown; the label
// itself paints nothing. Frames arrive through renderFrame and are decoded on a worker
// thread while the window draws the frame before: a frame is shown once it has decoded. A
// frame larger than the canvas is decoded at the size shown, in the device pixels the
// canvas covers at the screen's scale (the software canvas makes its pixels straight into
// the window's picture at scale 1); overlays stay in the frame's coordinates.
#pragma once

#include <memory>

#include <QColor>
#include <QImage>
#include <QOpenGLWidget>
#include <QRect>
#include <QRegion>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <opencv2/core.hpp>
#include <ovrasupport/jpeg.h>

#include "displaysettings.h"
#include "liveview/records.h"

class QPainter;

// Where an image of w x h is drawn in a canvas of W x H (aspect kept, centred).
QRect letterboxRect(int W, int H, int w, int h);
// Text over a box: the text's bounding rectangle grown by 3 pixels, filled with `box`.
void drawTextBox(QPainter* painter, QRect anchor, int flags, const QString& text, QColor box, QColor pen);
class QOvraPictureLabel;
// The paint routine both canvases share.
void paintVideoCanvas(QWidget* canvas, const QOvraPictureLabel* label, bool openGl);
// Draws the recognition overlays of a frame of `frame` pixels into `target`, the frame's
// place in the painter's coordinates (scaled to it), clipped to it. `maskClip`, when given, is
// the detection mask's excluded area in device coordinates.
void drawFrameOverlays(QPainter* painter, QRect target, QSize frame, const ovra::OvraResults& results,
                       const DisplayParams& params, const QRegion* maskClip);
// A camera's detection mask as the region it excludes: its black pixels (the set pixels of
// QBitmap::fromImage(mask): the pixels of the region QRegion of that bitmap gives), traced
// row by row into rectangles, rows alike joined into one band. A mask is a file any member of the group may
// write: one that needs more than `maxRects` rectangles (a checkerboard of 8192 x 8192
// would need 33 million, gigabytes and seconds) is refused, false with `why`, as soon as
// the count is passed. Uses no pixmap: runs off the window's thread.
constexpr int kMaxMaskRects = 200000;
bool traceMaskRegion(const QImage& mask, int maxRects, QRegion* region, QString* why);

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
  QOvraCanvasGl(QWidget* parent, const QOvraPictureLabel* label);
  ~QOvraCanvasGl() override = default;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  const QOvraPictureLabel* label;
};

class QOvraCanvasLegacy : public QWidget {
public:
  QOvraCanvasLegacy(QWidget* parent, const QOvraPictureLabel* label);
  ~QOvraCanvasLegacy() override = default;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  const QOvraPictureLabel* label;
};

class FrameDecoder;
struct DecodedFrame;

// What a snapshot of the picture is made from, taken on the window's thread and composed
// off it (QOvraPictureLabel::composeSnapshot): a frame's JPEG with its overlays, or the
// picture itself when it is not a frame.
struct FrameSnapshot {
  bool frame = false;
  QImage still;           // when not a frame
  QByteArray jpeg;
  QSize fullSize;
  ovra::OvraResults results;
  DisplayParams params;
  bool maskShown = false;
  QRegion maskRegion;     // the mask's excluded area at the frame's own size
};

class QOvraPictureLabel : public QWidget {
  // A class of its own to the accessibility factory (accessibleroles.h), which gives
  // widgets of Qt's own classes Qt's interfaces.
  Q_OBJECT

public:
  explicit QOvraPictureLabel(QWidget* parent = nullptr);
  ~QOvraPictureLabel() override;

  // Shows one frame with the overlays the parameters ask for (nothing until ready), once
  // it has decoded. Of frames that arrive faster than they decode the newest are kept:
  // at most two wait, the older one is dropped.
  void renderFrame(const VideoInfo& frame, const DisplayParams& params);
  // Frames shown (or found undecodable) so far.
  quint64 framesShown() const { return shownFrames; }
  // Whether the picture says why no frame can be shown (the helper that decodes them
  // cannot work) rather than a frame; failureShownChanged tells when that changes.
  bool showsFailure() const { return failureShown; }
  // Whether a frame given now would start decoding without one waiting before it.
  bool decoderIdle() const;
  void setReady(bool on) { ready = on; }
  bool isReady() const { return ready; }
  // "" makes the next frame reload the camera's detection mask (read off the window's
  // thread with that frame).
  void setMaskCamera(QString camera);
  // Keeps the picture; only the next frame, buffering or black picture replaces it.
  void clear();
  // No camera to show: no picture and no caption.
  void showNothing();
  bool hasImage() const { return planesPending || !image.isNull(); }
  // Whether the picture is a frame of `camera` (not a black, buffering or empty picture).
  bool showsFrameOf(const QString& camera) const { return frameShown && hasImage() && frameCamera == camera; }
  // A deep copy of the picture at its own size with its overlays (a frame is decoded again
  // at its own size). composed() does it all where it is called; a window's thread takes
  // snapshotSource() and has composeSnapshot() run off it.
  QPixmap snapshot() const;
  QImage composed() const;
  FrameSnapshot snapshotSource() const;
  static QImage composeSnapshot(const FrameSnapshot& source);
  // The size of the picture itself: the frame's own size, which picture() may be smaller
  // than; overlays are in its coordinates.
  QSize frameSize() const { return frameShown ? fullSize : image.size(); }
  void onBufferingVideo(QString camera_id, int buffer_size, int buffer_min_delay_ms, qlonglong epoch_oldest);

  // The frame's overlays into `target`, the picture's place on the painter's device.
  void paintOverlays(QPainter* painter, QRect target) const;
  // The picture into `target`; `direct`: a frame decoded at the size shown may be made
  // straight into the painter's image where that is a plain 32-bit one.
  void paintPicture(QPainter* painter, QRect target, bool direct) const;

  // The picture as drawn, without overlays: a frame larger than the area it is shown in
  // is decoded at the size shown.
  const QImage& picture() const;
  const QString& captionText() const { return caption; }
  // Why the detection mask the settings ask to show is not shown (it could not be read, or
  // is beyond the bound on its rectangles); "" when it is, or none is asked for.
  QString maskNote() const;
  QWidget* canvasWidget() const { return canvas; }

signals:
  void failureShownChanged(bool shown);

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
  // The detection mask read for `camera`: its size and excluded area (traced off the
  // window's thread; an empty size: none), or why it is not shown.
  void takeMask(const QString& camera, QSize size, QRegion&& region, const QString& refusal);
  // A decoded frame reached the window's thread.
  void takeDecoded(DecodedFrame&& frame);
  // Its results, size and bytes, once its picture is in place; then it is shown.
  void takeResults(DecodedFrame&& frame);
  // Pictures shown other than frames make frames still decoding stale.
  void supersedeFrames();

  // The picture; while `planesPending`, a frame shown smaller than it is whose pixels are
  // made only where they are drawn (or when picture() asks), from `shownPlanes`.
  mutable QImage image;
  ovrasupport::DisplayPlanes shownPlanes;
  mutable bool planesPending = false;
  QString caption;
  QSize maskSize;        // empty: no mask
  QRegion maskRegion;    // the mask's excluded area, traced once when it loads
  QString maskRefusal;   // why the camera's mask is not shown
  mutable QRegion scaledMaskRegion;   // the same at the size last shown
  mutable QSize scaledMaskSize;
  mutable QSize scaledMaskFrame;
  QString maskCamera;
  // The results drawn over the picture while it is a frame, the frame's own size and its
  // JPEG (for a snapshot at that size).
  bool frameShown = false;
  QSize fullSize;
  QByteArray frameJpeg;
  QString frameCamera;
  ovra::OvraResults frameResults;
  DisplayParams frameParams;
  QVBoxLayout layout;
  QWidget* canvas = nullptr;
  mutable cv::Mat decodedFrame;
  std::unique_ptr<FrameDecoder> decoder;
  quint64 generation = 0;
  quint64 shownFrames = 0;
  bool ready = false;
  bool failureShown = false;
};
