#include "qovrapicturelabel.h"

#include <QBuffer>
#include <QDebug>
#include <QImageReader>
#include <QPainter>
#include <QPolygon>
#include <QtMath>

#include <algorithm>
#include <cmath>

#include <agent/config/safe_names.h>
#include <agent/config/stream_config.h>
#include <ovrasupport/jpeg.h>
#include <ovrasupport/ovrasupport.h>

#include "appsettings.h"
#include "liveview/backgroundservice.h"

namespace {
// 8192 x 8192: twice the pixels of an 8K camera picture, a quarter of what a header
// may claim with 16384 x 16384, so one hostile JPEG cannot take gigabytes and seconds.
constexpr qint64 kMaxJpegPixels = 8192LL * 8192LL;
constexpr int kMaxJpegSide = 16384;
}  // namespace

bool jpegWithinLimits(const QByteArray& jpeg) {
  QByteArray bytes = jpeg;   // shares the data
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpg");
  const QSize size = reader.size();
  return size.isValid() && size.width() <= kMaxJpegSide && size.height() <= kMaxJpegSide &&
         static_cast<qint64>(size.width()) * size.height() <= kMaxJpegPixels;
}

namespace {
constexpr qint64 kMaxOverlayCoordinate = 65536;

int bounded(qint64 v) {
  return static_cast<int>(std::max(-kMaxOverlayCoordinate, std::min(v, kMaxOverlayCoordinate)));
}
}  // namespace

QRect boundedRect(int x, int y, int width, int height) {
  return QRect(QPoint(bounded(x), bounded(y)),
               QPoint(bounded(static_cast<qint64>(x) + width - 1), bounded(static_cast<qint64>(y) + height - 1)));
}

QPoint plateTextAnchor(const ovra::OvraPlateResult& plate, double* angle) {
  const int x0 = bounded(plate.plate_points[0].x);
  const int y0 = bounded(plate.plate_points[0].y);
  const int x1 = bounded(plate.plate_points[1].x);
  const int y1 = bounded(plate.plate_points[1].y);
  *angle = std::atan2(static_cast<double>(y1 - y0), static_cast<double>(x1 - x0)) * 180.0 /
           static_cast<double>(static_cast<float>(M_PI));
  return QPoint(x0 + (x1 - x0) / 2, y0 + (y1 - y0) / 2 - 10);
}

QColor confidenceColor(float confidence) {
  const float o = (confidence - 65.0f) / 30.0f;
  if (!(o >= 0)) return QColor(255, 0, 0);   // NaN compares false
  if (o > 1) return QColor(0, 255, 0);
  return QColor(static_cast<int>((1.0 - static_cast<double>(o)) * 255.0), static_cast<int>(static_cast<double>(o) * 255.0), 0);
}

QRect letterboxRect(int W, int H, int w, int h) {
  if (w == W && h == H) return QRect(0, 0, W, H);
  if (w == 0 || h == 0) return QRect();
  int width;
  int height;
  if (static_cast<float>(W) / w < static_cast<float>(H) / h) {
    width = W;
    height = static_cast<int>(W / (static_cast<float>(w) / h));
  } else {
    height = H;
    width = static_cast<int>((static_cast<float>(w) / h) * H);
  }
  const int x = static_cast<int>((W - width) * 0.5);
  const int y = static_cast<int>((H - height) * 0.5);
  return QRect(x, y, width, height);
}

void drawTextBox(QPainter* painter, QRect anchor, int flags, const QString& text, QColor box, QColor pen) {
  const QRect bounds = painter->boundingRect(anchor, flags, text).adjusted(-3, -3, 3, 3);
  painter->fillRect(bounds, box);
  painter->setPen(pen);
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->drawText(anchor, flags, text);
}

void paintVideoCanvas(QWidget* canvas, const QImage* image, const QString* caption, bool openGl) {
  const int W = canvas->width();
  const int H = canvas->height();
  const QRect target = letterboxRect(W, H, image->width(), image->height());
  QPainter painter(canvas);
  const bool picture = !image->isNull() && !target.isEmpty();
  // Black only where the picture does not cover: no pixel is written twice.
  const QRegion bars = picture ? QRegion(0, 0, W, H).subtracted(QRegion(target)) : QRegion(0, 0, W, H);
  for (const QRect& r : bars) painter.fillRect(r, QColor(0, 0, 0, 255));
  painter.setPen(QColor(255, 255, 255, 255));
  QFont font = painter.font();
  font.setFamily("Arial");
  font.setPixelSize(14);
  painter.setFont(font);
  if (picture) painter.drawImage(QRectF(target), *image, QRectF(0, 0, image->width(), image->height()));
  // Only the caption is antialiased: with antialiasing on, a scaled picture takes the
  // generic transformed path instead of the scaling blit, several times slower.
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QColor box = openGl ? QColor(72, 119, 188, 125) : QColor(0, 0, 0, 125);
  drawTextBox(&painter, QRect(5, 5, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, *caption, box,
              QColor(255, 255, 255, 255));
}

QOvraCanvasGl::QOvraCanvasGl(QWidget* parent, const QImage* image_, const QString* caption_)
    : QOpenGLWidget(parent), image(image_), caption(caption_) {}

void QOvraCanvasGl::paintEvent(QPaintEvent*) { paintVideoCanvas(this, image, caption, true); }

QOvraCanvasLegacy::QOvraCanvasLegacy(QWidget* parent, const QImage* image_, const QString* caption_)
    : QWidget(parent), image(image_), caption(caption_) {}

void QOvraCanvasLegacy::paintEvent(QPaintEvent*) { paintVideoCanvas(this, image, caption, false); }

QOvraPictureLabel::QOvraPictureLabel(QWidget* parent) : QWidget(parent) {
  if (AppSettings::instance()->useOpenGL()) {
    qDebug() << "Using OpenGL for video rendering";
    canvas = new QOvraCanvasGl(this, &image, &caption);
  } else {
    qDebug() << "Using software renderer for video rendering";
    canvas = new QOvraCanvasLegacy(this, &image, &caption);
  }
  canvas->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  layout.addWidget(canvas);
  setLayout(&layout);
  caption = "";
  setAutoFillBackground(false);
  BackgroundService* service = BackgroundService::instance();
  connect(service, &BackgroundService::bufferingVideo, this, &QOvraPictureLabel::onBufferingVideo);
  connect(service, &BackgroundService::dropVideoToBlack, this, &QOvraPictureLabel::dropToBlack);
}

QOvraPictureLabel::~QOvraPictureLabel() {
  // The canvas points at our members: it goes first.
  delete canvas;
  canvas = nullptr;
}

void QOvraPictureLabel::paintEvent(QPaintEvent*) {}

void QOvraPictureLabel::showEvent(QShowEvent* event) { QWidget::showEvent(event); }

void QOvraPictureLabel::showPicture() {
  repaint();
  // An OpenGL widget keeps compositing its last rendering until it is asked itself.
  if (auto* gl = dynamic_cast<QOvraCanvasGl*>(canvas)) gl->update();
}

void QOvraPictureLabel::clear() { qDebug() << "Clear"; }

QPixmap QOvraPictureLabel::snapshot() const {
  return QPixmap::fromImage(image.copy(0, 0, image.width(), image.height()), Qt::ColorOnly);
}

QRect QOvraPictureLabel::blackPictureWithText(const QString& text) {
  image = QImage(width(), height(), QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.fillRect(QRect(0, 0, width(), height()), QColor(0, 0, 0, 255));
  painter.setPen(QColor(255, 255, 255, 255));
  painter.setRenderHint(QPainter::Antialiasing, true);
  QFont font = painter.font();
  font.setFamily("Arial");
  font.setPixelSize(16);
  font.setWeight(75);
  painter.setFont(font);
  QRect bounds;
  painter.drawText(QRect(width() / 2, height() / 2, 0, 0), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextDontClip,
                   text, &bounds);
  return bounds;
}

void QOvraPictureLabel::onBufferingVideo(QString camera_id, int, int buffer_min_delay_ms, qlonglong epoch_oldest) {
  QString text = "Buffering...";
  float fraction = 0;
  if (epoch_oldest < 0) {
    text = "Waiting for video";
  } else {
    const qint64 age = ovrasupport::getEpochTimeMs() - epoch_oldest;
    fraction = age < 0 ? 0.0f
                       : static_cast<float>(std::min<qint64>(age, buffer_min_delay_ms)) /
                             static_cast<float>(buffer_min_delay_ms);
  }
  qDebug() << "Percent ready: " << fraction;
  caption = camera_id;
  const QRect bounds = blackPictureWithText(text);
  // NaN (a delay of 0) compares false: no bar.
  if (fraction > 0.05f) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QColor(255, 255, 255, 255), 1));
    const int y = bounds.bottom() + 5;
    painter.drawLine(bounds.left(), y, static_cast<int>(bounds.left() + fraction * (bounds.right() - bounds.left())), y);
  }
  showPicture();
}

void QOvraPictureLabel::dropToBlack() {
  blackPictureWithText("No signal");
  showPicture();
}

void QOvraPictureLabel::showNothing() {
  image = QImage();
  caption.clear();
  maskCamera.clear();
  mask = QBitmap();
  maskRegion = QRegion();
  showPicture();
}

void QOvraPictureLabel::loadMask() {
  const std::string camera = caption.toStdString();
  mask = QBitmap();
  maskRegion = QRegion();
  maskCamera = caption;
  // The camera id comes from shared memory: only a plain name becomes a file name.
  if (!isPlainFileName(camera + ".conf")) return;
  const std::string dir = ovrasupport::install_folder(ovrasupport::InstallFolder::Config) + "/stream.d";
  const StreamConfig config(dir, camera + ".conf");
  if (config.detection_mask_image.empty()) return;
  const QImage maskImage(QString::fromStdString(config.detection_mask_image));
  if (maskImage.isNull()) return;
  mask = QBitmap::fromImage(maskImage);
  // Tracing the bitmap's outline takes a pass over every pixel: once per mask, not per frame.
  maskRegion = QRegion(mask);
}

void QOvraPictureLabel::renderFrame(const VideoInfo& frame, const DisplayParams& params) {
  if (!ready) return;
  const ovra::OvraResults results = frame.results;
  caption = frame.cameraId;
  if (!params.show_video) return;
  if (frame.jpeg.size() <= 0) return;

  image = QImage();
  if (jpegWithinLimits(frame.jpeg)) {
    // Four channels in B,G,R,A byte order are a 32-bit ARGB image: overlays blend on it
    // at full speed, where three-byte pixels take a slow generic path. Frames of one
    // camera keep their size, so each decodes into the last one's pixels: no fresh
    // megabytes (and page faults) a frame. Nothing else holds them: the image above was
    // the only view, and snapshots copy.
    ovrasupport::FastJpegDecoder::decodeWithAlphaInto(
        reinterpret_cast<const unsigned char*>(frame.jpeg.constData()), static_cast<unsigned long long>(frame.jpeg.size()),
        true, decodedFrame);
  } else {
    decodedFrame.release();
  }
  if (!decodedFrame.empty()) {
    switch (decodedFrame.type()) {
      case CV_8UC3:
        image = QImage(decodedFrame.data, decodedFrame.cols, decodedFrame.rows, static_cast<int>(decodedFrame.step),
                       QImage::Format_RGB888);
        break;
      case CV_8UC4:
        image = QImage(decodedFrame.data, decodedFrame.cols, decodedFrame.rows, static_cast<int>(decodedFrame.step),
                       QImage::Format_RGB32);
        break;
      case CV_8UC1:
        image = QImage(decodedFrame.data, decodedFrame.cols, decodedFrame.rows, static_cast<int>(decodedFrame.step),
                       QImage::Format_Grayscale8);
        break;
      default:
        qWarning() << "cvMatToQImage() - cv::Mat image type not handled in switch:" << decodedFrame.type();
        break;
    }
  }
  if (image.isNull()) {
    showPicture();
    return;
  }

  QPainter painter(&image);
  QFont font = painter.font();
  font.setFamily("Arial");
  font.setPixelSize(32);
  font.setWeight(75);
  painter.setFont(font);

  if (params.show_vehicles) {
    for (const ovra::OvraBox& v : results.vehicle_regions) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setPen(QPen(QColor(255, 0, 0, 255), 5));
      painter.setBrush(Qt::NoBrush);
      painter.drawRect(boundedRect(v.x, v.y, v.width, v.height));
    }
  }

  for (const ovra::OvraPlateResult& plate : results.plates) {
    QPolygon polygon;
    for (const ovra::OvraCoordinate& c : plate.plate_points) polygon << QPoint(bounded(c.x), bounded(c.y));
    const QColor outline = confidenceColor(plate.bestPlate.overall_confidence);
    const int red = outline.red();
    const int green = outline.green();
    if (params.highlight_plates) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setPen(QPen(QColor(red, green, 0, 255), 4));
      painter.setBrush(Qt::NoBrush);
      painter.drawPolygon(polygon, Qt::OddEvenFill);
    }
    double angle = 0;
    const QPoint anchor = plateTextAnchor(plate, &angle);
    QString text = QString::fromStdString(plate.bestPlate.characters);
    painter.translate(anchor);
    painter.rotate(angle);
    if (params.show_platenumber) {
      if (params.show_province && plate.regionConfidence > 50) {
        text += " (" + QString::fromStdString(plate.region) + ")";
      }
      drawTextBox(&painter, QRect(0, 0, 0, 0), Qt::AlignHCenter | Qt::AlignVCenter | Qt::AlignBottom | Qt::TextDontClip,
                  text, QColor(red / 3, green / 3, 30, 200), QColor(255, 255, 255, 255));
    }
    painter.resetTransform();
  }

  const std::vector<ovra::OvraBox>& motion = results.regions_of_interest;
  if (params.show_motion && !motion.empty() && motion[0].width > 0 && motion[0].height > 0) {
    for (const ovra::OvraBox& r : motion) {
      if (r.width > 0 && r.height > 0) painter.fillRect(boundedRect(r.x, r.y, r.width, r.height), QColor(0, 128, 0, 51));
    }
  }

  if (maskCamera != caption) loadMask();
  if (params.show_detection_mask && !mask.isNull()) {
    painter.setClipRegion(maskRegion);
    painter.fillRect(QRect(0, 0, image.width(), image.height()), QColor(255, 0, 0, 90));
    painter.setClipRect(QRect(0, 0, image.width(), image.height()));
  }
  showPicture();
  painter.end();
}
