#include "qovrapicturelabel.h"

#include <QBuffer>
#include <QDebug>
#include <QImageReader>
#include <QPainter>
#include <QPolygon>
#include <QtMath>

#include <cmath>

#include <agent/config/safe_names.h>
#include <agent/config/stream_config.h>
#include <ovrasupport/jpeg.h>
#include <ovrasupport/ovrasupport.h>

#include "appsettings.h"
#include "liveview/backgroundservice.h"

namespace {
constexpr int kMaxJpegSide = 16384;
}  // namespace

bool jpegWithinLimits(const QByteArray& jpeg) {
  QByteArray bytes = jpeg;   // shares the data
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpg");
  const QSize size = reader.size();
  return size.isValid() && size.width() <= kMaxJpegSide && size.height() <= kMaxJpegSide;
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
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.fillRect(QRect(0, 0, W, H), QColor(0, 0, 0, 255));
  painter.setPen(QColor(255, 255, 255, 255));
  QFont font = painter.font();
  font.setFamily("Arial");
  font.setPixelSize(14);
  painter.setFont(font);
  if (!image->isNull() && !target.isEmpty()) {
    painter.drawImage(QRectF(target), *image, QRectF(0, 0, image->width(), image->height()));
  }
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

void QOvraPictureLabel::clear() { qDebug() << "Clear"; }

QPixmap QOvraPictureLabel::snapshot() const {
  return QPixmap::fromImage(image.copy(0, 0, image.width(), image.height()), Qt::ColorOnly);
}

void QOvraPictureLabel::onBufferingVideo(QString camera_id, int, int buffer_min_delay_ms, qlonglong epoch_oldest) {
  image = QImage(width(), height(), QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.fillRect(QRect(0, 0, width(), height()), QColor(0, 0, 0, 255));
  painter.setPen(QColor(255, 255, 255, 255));
  painter.setRenderHint(QPainter::Antialiasing, true);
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
  QFont font = painter.font();
  font.setFamily("Arial");
  font.setPixelSize(16);
  font.setWeight(75);
  painter.setFont(font);
  QRect bounds;
  painter.drawText(QRect(width() / 2, height() / 2, 0, 0), Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextDontClip,
                   text, &bounds);
  // NaN (a delay of 0) compares false: no bar.
  if (fraction > 0.05f) {
    painter.setPen(QPen(QColor(255, 255, 255, 255), 1));
    const int y = bounds.bottom() + 5;
    painter.drawLine(bounds.left(), y, static_cast<int>(bounds.left() + fraction * (bounds.right() - bounds.left())), y);
  }
  painter.end();
  repaint();
}

void QOvraPictureLabel::dropToBlack() {
  image = QImage(width(), height(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  repaint();
}

void QOvraPictureLabel::loadMask() {
  const std::string camera = caption.toStdString();
  mask = QBitmap();
  maskCamera = caption;
  // The camera id comes from shared memory: only a plain name becomes a file name.
  if (!isPlainFileName(camera + ".conf")) return;
  const std::string dir = ovrasupport::install_folder(ovrasupport::InstallFolder::Config) + "/stream.d";
  const StreamConfig config(dir, camera + ".conf");
  const QImage maskImage(QString::fromStdString(config.detection_mask_image));
  if (!maskImage.isNull()) mask = QBitmap::fromImage(maskImage);
}

void QOvraPictureLabel::renderFrame(const VideoInfo& frame, const DisplayParams& params) {
  if (!ready) return;
  const ovra::OvraResults results = frame.results;
  caption = frame.cameraId;
  if (!params.show_video) return;
  if (frame.jpeg.size() <= 0) return;

  image = QImage();
  decodedFrame = cv::Mat();
  if (jpegWithinLimits(frame.jpeg)) {
    decodedFrame = ovrasupport::FastJpegDecoder::decode(reinterpret_cast<const unsigned char*>(frame.jpeg.constData()),
                                                        static_cast<unsigned long long>(frame.jpeg.size()), false);
  }
  if (!decodedFrame.empty()) {
    switch (decodedFrame.type()) {
      case CV_8UC3:
        image = QImage(decodedFrame.data, decodedFrame.cols, decodedFrame.rows, static_cast<int>(decodedFrame.step),
                       QImage::Format_RGB888);
        break;
      case CV_8UC4:
        image = QImage(decodedFrame.data, decodedFrame.cols, decodedFrame.rows, static_cast<int>(decodedFrame.step),
                       QImage::Format_ARGB32);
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
    repaint();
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
      painter.drawRect(QRect(QPoint(v.x, v.y), QPoint(v.x + v.width - 1, v.y + v.height - 1)));
    }
  }

  for (const ovra::OvraPlateResult& plate : results.plates) {
    QPolygon polygon;
    for (const ovra::OvraCoordinate& c : plate.plate_points) polygon << QPoint(c.x, c.y);
    const float o = (plate.bestPlate.overall_confidence - 65.0f) / 30.0f;
    int red;
    int green;
    if (o < 0) {
      red = 255;
      green = 0;
    } else if (o > 1) {
      red = 0;
      green = 255;
    } else {
      green = static_cast<int>(static_cast<double>(o) * 255.0);
      red = static_cast<int>((1.0 - static_cast<double>(o)) * 255.0);
    }
    if (params.highlight_plates) {
      painter.setRenderHint(QPainter::Antialiasing, true);
      painter.setPen(QPen(QColor(red, green, 0, 255), 4));
      painter.setBrush(Qt::NoBrush);
      painter.drawPolygon(polygon, Qt::OddEvenFill);
    }
    const int x0 = plate.plate_points[0].x;
    const int y0 = plate.plate_points[0].y;
    const int x1 = plate.plate_points[1].x;
    const int y1 = plate.plate_points[1].y;
    const int ax = x0 + (x1 - x0) / 2;
    const int ay = y0 + (y1 - y0) / 2 - 10;
    const double angle = std::atan2(static_cast<double>(y1 - y0), static_cast<double>(x1 - x0)) * 180.0 /
                         static_cast<double>(static_cast<float>(M_PI));
    QString text = QString::fromStdString(plate.bestPlate.characters);
    painter.translate(ax, ay);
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
      if (r.width > 0 && r.height > 0) painter.fillRect(QRect(r.x, r.y, r.width, r.height), QColor(0, 128, 0, 51));
    }
  }

  if (maskCamera != caption) loadMask();
  if (params.show_detection_mask && !mask.isNull()) {
    painter.setClipRegion(QRegion(mask));
    painter.fillRect(QRect(0, 0, image.width(), image.height()), QColor(255, 0, 0, 90));
    painter.setClipRect(QRect(0, 0, image.width(), image.height()));
  }
  repaint();
  painter.end();
}
