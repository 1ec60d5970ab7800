#include "qovrapicturelabel.h"

#include "accessibleroles.h"

#include "liveview/basestream.h"

#include <QDebug>
#include <QFontMetrics>
#include <QPaintEngine>
#include <QPainter>
#include <QPolygon>
#include <QtMath>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <agent/config/safe_names.h>
#include <agent/config/stream_config.h>
#include <agent/work/jobs.h>
#include <ovrasupport/jpeg.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrasupport/work_stop.h>

#include "appsettings.h"
#include "devicepixels.h"
#include "sharedimage.h"
#include "liveview/backgroundservice.h"

bool jpegWithinLimits(const QByteArray& jpeg) {
  return ovrasupport::jpegWithinLimits(reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                       static_cast<size_t>(jpeg.size()));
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

namespace {
// Where a text goes around an anchor of `anchorSize` at the origin. Laying a text out takes
// longer than drawing it, and the same few texts (a camera's caption, the plates in view)
// come frame after frame: the last few answers are kept.
QRect textBounds(QPainter* painter, QSize anchorSize, int flags, const QString& text) {
  struct Known {
    QString text;
    QFont font;
    int flags;
    int dpi;
    QSize anchorSize;
    QRect bounds;
  };
  static std::deque<Known> known;
  constexpr size_t kKept = 16;
  const int dpi = painter->device() != nullptr ? painter->device()->logicalDpiY() : 0;
  for (const Known& k : known) {
    if (k.flags == flags && k.dpi == dpi && k.anchorSize == anchorSize && k.text == text && k.font == painter->font()) {
      return k.bounds;
    }
  }
  const QRect bounds = painter->boundingRect(QRect(QPoint(0, 0), anchorSize), flags, text);
  if (known.size() >= kKept) known.pop_back();
  known.push_front(Known{text, painter->font(), flags, dpi, anchorSize, bounds});
  return bounds;
}
}  // namespace

void drawTextBox(QPainter* painter, QRect anchor, int flags, const QString& text, QColor box, QColor pen) {
  const QRect bounds =
      textBounds(painter, anchor.size(), flags, text).translated(anchor.topLeft()).adjusted(-3, -3, 3, 3);
  painter->fillRect(bounds, box);
  painter->setPen(pen);
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->drawText(anchor, flags, text);
}

bool traceMaskRegion(const QImage& mask, int maxRects, QRegion* region, QString* why) {
  *region = QRegion();
  if (mask.isNull()) return true;
  // One bit a pixel as QBitmap::fromImage makes it; which value is black follows from the
  // colour table, as there.
  const QImage mono = mask.format() == QImage::Format_MonoLSB ? mask : mask.convertToFormat(QImage::Format_MonoLSB);
  if (mono.isNull()) {
    if (why != nullptr) *why = "it could not be converted to one bit a pixel";
    return false;
  }
  const bool blackIsZero =
      mono.colorCount() >= 2 && mono.color(0) == QColor(Qt::black).rgb() && mono.color(1) == QColor(Qt::white).rgb();
  const uchar outside = blackIsZero ? 0xff : 0x00;   // a byte of eight pixels not in the region
  const int width = mono.width();
  // The rows' runs of black pixels; rows with the same runs make one band of rectangles of
  // their common height (the form QRegion keeps its rectangles in).
  std::vector<QRect> rects;
  std::vector<std::pair<int, int>> band, row;   // runs [first, last] of the band and of this row
  int bandTop = 0;
  const auto closeBand = [&](int bottom) {
    if (static_cast<qint64>(rects.size()) + static_cast<qint64>(band.size()) > maxRects) return false;
    for (const auto& run : band) rects.emplace_back(QPoint(run.first, bandTop), QPoint(run.second, bottom));
    return true;
  };
  for (int y = 0; y < mono.height(); ++y) {
    row.clear();
    const uchar* line = mono.constScanLine(y);
    int start = -1;
    for (int x = 0; x < width;) {
      const uchar byte = line[x / 8];
      // Eight pixels alike on a byte boundary: one step.
      if ((x & 7) == 0 && x + 8 <= width && (byte == 0x00 || byte == 0xff)) {
        const bool in = byte != outside;
        if (in && start < 0) start = x;
        if (!in && start >= 0) {
          row.emplace_back(start, x - 1);
          start = -1;
        }
        x += 8;
        continue;
      }
      const bool in = (((byte >> (x & 7)) & 1) != 0) != blackIsZero;
      if (in && start < 0) start = x;
      if (!in && start >= 0) {
        row.emplace_back(start, x - 1);
        start = -1;
      }
      ++x;
      // A row alone may not pass the bound either.
      if (static_cast<qint64>(row.size()) > maxRects) break;
    }
    if (start >= 0) row.emplace_back(start, width - 1);
    if (y > 0 && row == band) continue;
    if (!closeBand(y - 1) || static_cast<qint64>(row.size()) > maxRects) {
      if (why != nullptr) *why = QString("it is too detailed to draw (more than %1 rectangles)").arg(maxRects);
      return false;
    }
    band.swap(row);
    bandTop = y;
  }
  if (!closeBand(mono.height() - 1)) {
    if (why != nullptr) *why = QString("it is too detailed to draw (more than %1 rectangles)").arg(maxRects);
    return false;
  }
  if (!rects.empty()) region->setRects(rects.data(), static_cast<int>(rects.size()));
  return true;
}

void paintVideoCanvas(QWidget* canvas, const QOvraPictureLabel* label, bool openGl) {
  // The picture is placed in device pixels: at a scale above 1 it is made (renderFrame asks
  // for frames at that size) and drawn at the pixels the screen has there, as sharp as at 1.
  const qreal ratio = canvas->devicePixelRatioF();
  const QSize pixels = devicePixelSize(canvas->size(), ratio);
  const int W = pixels.width();
  const int H = pixels.height();
  // Placed by the frame's own size: the picture may have been decoded at the size shown.
  const QSize frame = label->frameSize();
  const QRect target = letterboxRect(W, H, frame.width(), frame.height());
  QPainter painter(canvas);
  painter.save();
  painter.setWorldTransform(QTransform::fromScale(1 / ratio, 1 / ratio));
  const bool picture = label->hasImage() && !target.isEmpty();
  // Black only where the picture does not cover: no pixel is written twice.
  const QRegion bars = picture ? QRegion(0, 0, W, H).subtracted(QRegion(target)) : QRegion(0, 0, W, H);
  for (const QRect& r : bars) painter.fillRect(r, QColor(0, 0, 0, 255));
  // Not antialiased: with antialiasing on, a scaled picture takes the generic transformed
  // path instead of the scaling blit, several times slower.
  if (picture) {
    label->paintPicture(&painter, target, !openGl);
    // Drawn at the size shown, over the scaled picture: a fraction of the pixels of the
    // frame, and lines and text as sharp as the screen allows.
    label->paintOverlays(&painter, target);
  }
  painter.restore();
  painter.setPen(QColor(255, 255, 255, 255));
  QFont font = painter.font();
  font.setFamily("Arial");
  font.setPixelSize(14);
  painter.setFont(font);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QColor box = openGl ? QColor(72, 119, 188, 125) : QColor(0, 0, 0, 125);
  drawTextBox(&painter, QRect(5, 5, 0, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, label->captionText(), box,
              QColor(255, 255, 255, 255));
  // A mask asked for but not shown says why, where the mask would be seen.
  const QString note = label->maskNote();
  if (!note.isEmpty()) {
    drawTextBox(&painter, QRect(5, canvas->height() - 5, 0, 0), Qt::AlignLeft | Qt::AlignBottom | Qt::TextDontClip,
                painter.fontMetrics().elidedText(note, Qt::ElideMiddle, std::max(40, canvas->width() - 10)), box,
                QColor(255, 255, 255, 255));
  }
}

void drawFrameOverlays(QPainter* painter, QRect target, QSize frame, const ovra::OvraResults& results,
                       const DisplayParams& params, const QRegion* maskClip) {
  if (frame.isEmpty() || target.isEmpty()) return;
  painter->save();
  painter->setClipRect(target, Qt::IntersectClip);
  // Frame coordinates to the device: what was drawn into the frame before it was scaled.
  QTransform toTarget;
  toTarget.translate(target.x(), target.y());
  toTarget.scale(static_cast<qreal>(target.width()) / frame.width(), static_cast<qreal>(target.height()) / frame.height());
  // Over whatever the painter's own transform is (the canvas draws in device pixels).
  const QTransform base = painter->transform();
  toTarget *= base;
  painter->setTransform(toTarget);
  QFont font = painter->font();
  font.setFamily("Arial");
  font.setPixelSize(32);
  font.setWeight(75);
  painter->setFont(font);

  if (params.show_vehicles) {
    for (const ovra::OvraBox& v : results.vehicle_regions) {
      painter->setRenderHint(QPainter::Antialiasing, true);
      painter->setPen(QPen(QColor(255, 0, 0, 255), 5));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(boundedRect(v.x, v.y, v.width, v.height));
    }
  }

  for (const ovra::OvraPlateResult& plate : results.plates) {
    QPolygon polygon;
    for (const ovra::OvraCoordinate& c : plate.plate_points) polygon << QPoint(bounded(c.x), bounded(c.y));
    const QColor outline = confidenceColor(plate.bestPlate.overall_confidence);
    const int red = outline.red();
    const int green = outline.green();
    if (params.highlight_plates) {
      painter->setRenderHint(QPainter::Antialiasing, true);
      painter->setPen(QPen(QColor(red, green, 0, 255), 4));
      painter->setBrush(Qt::NoBrush);
      painter->drawPolygon(polygon, Qt::OddEvenFill);
    }
    double angle = 0;
    const QPoint anchor = plateTextAnchor(plate, &angle);
    QString text = QString::fromStdString(plate.bestPlate.characters);
    painter->translate(anchor);
    painter->rotate(angle);
    if (params.show_platenumber) {
      if (params.show_province && plate.regionConfidence > 50) {
        text += " (" + QString::fromStdString(plate.region) + ")";
      }
      drawTextBox(painter, QRect(0, 0, 0, 0), Qt::AlignHCenter | Qt::AlignVCenter | Qt::AlignBottom | Qt::TextDontClip,
                  text, QColor(red / 3, green / 3, 30, 200), QColor(255, 255, 255, 255));
    }
    painter->setTransform(toTarget);
  }

  // Fills are not antialiased: a scaled rectangle then stays a span fill.
  painter->setRenderHint(QPainter::Antialiasing, false);
  const std::vector<ovra::OvraBox>& motion = results.regions_of_interest;
  if (params.show_motion && !motion.empty() && motion[0].width > 0 && motion[0].height > 0) {
    for (const ovra::OvraBox& r : motion) {
      if (r.width > 0 && r.height > 0) painter->fillRect(boundedRect(r.x, r.y, r.width, r.height), QColor(0, 128, 0, 51));
    }
  }

  if (params.show_detection_mask && maskClip != nullptr) {
    painter->setTransform(base);
    painter->setClipRegion(*maskClip, Qt::IntersectClip);
    painter->fillRect(target, QColor(255, 0, 0, 90));
  }
  painter->restore();
}

QOvraCanvasGl::QOvraCanvasGl(QWidget* parent, const QOvraPictureLabel* label_)
    : QOpenGLWidget(parent), label(label_) {}

void QOvraCanvasGl::paintEvent(QPaintEvent*) { paintVideoCanvas(this, label, true); }

QOvraCanvasLegacy::QOvraCanvasLegacy(QWidget* parent, const QOvraPictureLabel* label_)
    : QWidget(parent), label(label_) {}

void QOvraCanvasLegacy::paintEvent(QPaintEvent*) { paintVideoCanvas(this, label, false); }

// A frame decoded off the window's thread, with what is drawn over it.
struct DecodedFrame {
  cv::Mat pixels;   // empty when the bytes did not decode (or when `planar`)
  ovrasupport::DisplayPlanes planes;   // when `planar`: the picture's planes at the size shown
  bool planar = false;
  QSize frameSize;  // the frame's own size; the pixels may be smaller (the size shown)
  QByteArray jpeg;
  ovra::OvraResults results;
  DisplayParams params;
  QString camera;
  quint64 generation = 0;
  // The camera's detection mask, read with the first frame of a camera (and again after
  // forgetMask) and traced here: its size (empty when the camera has none that is shown),
  // its excluded area, and why a mask the camera names is not shown.
  bool maskLoaded = false;
  QSize maskSize;
  QRegion maskRegion;
  QString maskRefusal;
  // Why no frame can be decoded at all (the helper cannot work): said on the view.
  QString failure;
};

namespace {

// The detection mask the camera's file names, read as the group's file it is and traced
// into the region it excludes (within kMaxMaskRects); a mask named but not shown says why.
void readCameraMask(const QString& cameraId, DecodedFrame& done) {
  const std::string camera = cameraId.toStdString();
  // The camera id comes from shared memory: only a plain name becomes a file name.
  if (!isPlainFileName(camera + ".conf")) return;
  const std::string dir = ovrasupport::install_folder(ovrasupport::InstallFolder::Config) + "/stream.d";
  const StreamConfig config(dir, camera + ".conf");
  if (config.detection_mask_image.empty()) return;
  std::string read;
  const QImage image = readSharedImage(config.detection_mask_image, &read, &config.file_status);
  // Why it was not read: of the picture ("it is a symbolic link") or of the work ("the
  // helper program ... failed ...").
  QString why = QString::fromStdString(read);
  if (!image.isNull() && traceMaskRegion(image, kMaxMaskRects, &done.maskRegion, &why)) {
    done.maskSize = image.size();
    return;
  }
  done.maskRegion = QRegion();
  // Through the one filter for outside text: the reason may quote what the file held.
  done.maskRefusal = "Detection mask of " + QString::fromStdString(ovrasupport::withoutControlCharacters(camera)) +
                     " not shown: " + QString::fromStdString(ovrasupport::withoutControlCharacters(why.toStdString()));
  qWarning().noquote() << done.maskRefusal;
}

}  // namespace

// Decodes frames on a thread of its own. At most two frames wait (the older one makes way
// for a newer), one decodes and one waits for the window to take it: the window's thread
// draws one frame while the next decodes. Decoded pixels go back and forth between a few
// buffers of the frame's size, so frames of one camera touch no fresh memory.
class FrameDecoder {
public:
  using Deliver = std::function<void(DecodedFrame&&)>;
  explicit FrameDecoder(Deliver deliver) : deliver(std::move(deliver)), worker([this] { run(); }) {}
  ~FrameDecoder() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    worker.join();
  }

  // `canvas`: the size of the area the frame is shown in (empty: decoded at its own size);
  // `planesKept`: a frame shown smaller is handed over as its planes at the size shown, to
  // be made into pixels where it is drawn, else as those pixels.
  void push(const VideoInfo& frame, const DisplayParams& params, quint64 generation, QSize canvas, bool planesKept) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (waiting.size() >= kMaxWaiting) waiting.pop_front();
      waiting.push_back(Job{frame, params, generation, canvas, planesKept});
    }
    wake.notify_all();
  }
  // The window took the frame handed over and gives back the buffers it no longer shows.
  void taken(cv::Mat&& spare, ovrasupport::DisplayPlanes&& spareShown) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      handedOver = false;
      if (!spare.empty()) spares.push_back(std::move(spare));
      if (!spareShown.bytes.empty()) spareShownPlanes.push_back(std::move(spareShown));
    }
    wake.notify_all();
  }
  bool idle() const {
    std::lock_guard<std::mutex> lock(mutex);
    return waiting.empty();
  }
  // The next frame reads its camera's mask again.
  void forgetMask() {
    std::lock_guard<std::mutex> lock(mutex);
    maskCamera.reset();
  }

private:
  struct Job {
    VideoInfo frame;
    DisplayParams params;
    quint64 generation;
    QSize canvas;
    bool planesKept;
  };
  static constexpr size_t kMaxWaiting = 2;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !waiting.empty(); });
      if (stopping) return;
      Job job = std::move(waiting.front());
      waiting.pop_front();
      DecodedFrame done;
      if (!spares.empty()) {
        done.pixels = std::move(spares.back());
        spares.pop_back();
      }
      if (!spareShownPlanes.empty()) {
        done.planes = std::move(spareShownPlanes.back());
        spareShownPlanes.pop_back();
      }
      const bool readMask = !maskCamera || *maskCamera != job.frame.cameraId;
      maskCamera = job.frame.cameraId;
      lock.unlock();
      decode(job, done);
      if (readMask) {
        readCameraMask(job.frame.cameraId, done);
        done.maskLoaded = true;
      }
      lock.lock();
      // One frame at a time waits for the window: a busy window slows decoding instead of
      // piling up pictures.
      wake.wait(lock, [this] { return stopping || !handedOver; });
      if (stopping) return;
      handedOver = true;
      lock.unlock();
      deliver(std::move(done));
      lock.lock();
    }
  }

  static void decode(const Job& job, DecodedFrame& done) {
    done.results = job.frame.results;
    done.params = job.params;
    done.camera = job.frame.cameraId;
    done.generation = job.generation;
    done.jpeg = job.frame.jpeg;
    const QByteArray& jpeg = job.frame.jpeg;
    if (agentwork::handedToHelper()) {
      // Run as root, the frame (bytes anyone of the group may have written) is decoded by
      // the helper with the service account's rights, by the same decoding as below at the
      // size it is shown: the picture is the same whoever runs the program. The size shown
      // follows from the size the header declares (read here, nothing decoded).
      done.planar = false;
      int width = 0;
      int height = 0;
      QSize shown;
      if (!job.canvas.isEmpty() &&
          ovrasupport::jpegDeclaredSize(reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                        static_cast<size_t>(jpeg.size()), width, height)) {
        shown = letterboxRect(job.canvas.width(), job.canvas.height(), width, height).size();
      }
      std::string failed;
      done.pixels = agentwork::decodeFrame(jpeg.constData(), static_cast<size_t>(jpeg.size()),
                                           cv::Size(shown.width(), shown.height()), &failed);
      // Made at the size shown only when that is smaller in both sides, else whole.
      const bool reduced = !done.pixels.empty() && QSize(done.pixels.cols, done.pixels.rows) == shown &&
                           shown.width() < width && shown.height() < height;
      done.frameSize = done.pixels.empty() ? QSize()
                       : reduced           ? QSize(width, height)
                                           : QSize(done.pixels.cols, done.pixels.rows);
      // A helper that could not decode it (missing, not starting, failing at its work) is
      // said; a frame that does not decode is passed over.
      if (done.pixels.empty()) done.failure = QString::fromStdString(failed);
    } else if (jpegWithinLimits(jpeg)) {
      // Decoded at the size it is shown when that is smaller: pixels never shown are never
      // made, and the window draws the picture without scaling it. Four channels in B,G,R,A
      // byte order are a 32-bit RGB image: drawn at full speed, where three-byte pixels
      // take a slow generic path.
      const QSize canvas = job.canvas;
      // Bounded in time as the helper's decoding is (agentwork::decodeFrame).
      const ovrasupport::DeadlineScope bounded(std::chrono::seconds(20));
      const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.constData());
      const auto length = static_cast<unsigned long long>(jpeg.size());
      const auto shownFor = [canvas](cv::Size frame) {
        const QRect target = letterboxRect(canvas.width(), canvas.height(), frame.width, frame.height);
        return cv::Size(target.width(), target.height());
      };
      cv::Size full;
      const ovrasupport::DisplayDecode planes =
          job.planesKept && !canvas.isEmpty()
              ? ovrasupport::FastJpegDecoder::decodePlanesForDisplay(bytes, length, shownFor, done.planes, &full)
              : ovrasupport::DisplayDecode::Whole;
      done.planar = planes == ovrasupport::DisplayDecode::Planes;
      if (done.planar) {
        // Turned into pixels where they are drawn (paintPicture).
        done.frameSize = QSize(full.width, full.height);
      } else if (planes == ovrasupport::DisplayDecode::Failed) {
        done.pixels.release();
      } else {
        // An empty canvas gives an empty size shown: the frame's own size.
        ovrasupport::FastJpegDecoder::decodeForDisplayInto(bytes, length, true, shownFor, done.pixels, &full);
        done.frameSize = done.pixels.empty() ? QSize() : QSize(full.width, full.height);
      }
    } else {
      done.pixels.release();
    }
  }

  Deliver deliver;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> waiting;
  std::vector<cv::Mat> spares;
  std::vector<ovrasupport::DisplayPlanes> spareShownPlanes;
  bool handedOver = false;
  bool stopping = false;
  std::optional<QString> maskCamera;   // whose mask went out last; none: read it again
  std::thread worker;   // last: starts once everything above is there
};

QOvraPictureLabel::QOvraPictureLabel(QWidget* parent) : QWidget(parent) {
  // A screen reader tells it as one picture (accessibleroles.h).
  setAccessibleRole(this, QStringLiteral("graphic"));
  if (AppSettings::instance()->useOpenGL()) {
    qDebug() << "Using OpenGL for video rendering";
    canvas = new QOvraCanvasGl(this, this);
  } else {
    qDebug() << "Using software renderer for video rendering";
    canvas = new QOvraCanvasLegacy(this, this);
  }
  canvas->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // The software canvas paints every pixel it has (bars, picture): nothing under it is
  // painted first, and a new picture repaints the canvas alone.
  if (dynamic_cast<QOvraCanvasLegacy*>(canvas) != nullptr) canvas->setAttribute(Qt::WA_OpaquePaintEvent);
  layout.addWidget(canvas);
  setLayout(&layout);
  caption = "";
  setAutoFillBackground(false);
  BackgroundService* service = BackgroundService::instance();
  connect(service, &BackgroundService::bufferingVideo, this, &QOvraPictureLabel::onBufferingVideo);
  connect(service, &BackgroundService::dropVideoToBlack, this, &QOvraPictureLabel::dropToBlack);
  decoder = std::make_unique<FrameDecoder>([this](DecodedFrame&& frame) {
    // Queued to this object: dropped unrun when it is gone.
    QMetaObject::invokeMethod(
        this, [this, f = std::make_shared<DecodedFrame>(std::move(frame))] { takeDecoded(std::move(*f)); },
        Qt::QueuedConnection);
  });
}

QOvraPictureLabel::~QOvraPictureLabel() {
  // The decoder hands frames to this object: it stops before anything here goes.
  decoder.reset();
  // The canvas points at our members: it goes first.
  delete canvas;
  canvas = nullptr;
}

void QOvraPictureLabel::paintEvent(QPaintEvent*) {}

void QOvraPictureLabel::showEvent(QShowEvent* event) { QWidget::showEvent(event); }

void QOvraPictureLabel::showPicture() {
  if (auto* gl = dynamic_cast<QOvraCanvasGl*>(canvas)) {
    repaint();
    // An OpenGL widget keeps compositing its last rendering until it is asked itself.
    gl->update();
  } else {
    canvas->repaint();
  }
}

void QOvraPictureLabel::clear() {}

bool QOvraPictureLabel::decoderIdle() const { return decoder->idle(); }

const QImage& QOvraPictureLabel::picture() const {
  if (planesPending) {
    // Made into pixels only when something asks for them as an image.
    planesPending = false;
    decodedFrame.create(shownPlanes.size.height, shownPlanes.size.width, CV_8UC4);
    if (ovrasupport::FastJpegDecoder::planesToPixels(shownPlanes, true, decodedFrame.data,
                                                      static_cast<int>(decodedFrame.step))) {
      image = QImage(decodedFrame.data, decodedFrame.cols, decodedFrame.rows, static_cast<int>(decodedFrame.step),
                     QImage::Format_RGB32);
    }
  }
  return image;
}

void QOvraPictureLabel::paintPicture(QPainter* painter, QRect target, bool direct) const {
  if (planesPending && direct && shownPlanes.size == cv::Size(target.width(), target.height())) {
    // The pixels are made straight into the window's picture when it is a plain 32-bit image
    // the painter only moves into: the decoded frame is never copied.
    QPaintEngine* engine = painter->paintEngine();
    QPaintDevice* device = engine != nullptr ? engine->paintDevice() : nullptr;
    if (device != nullptr && device->devType() == QInternal::Image && Q_BYTE_ORDER == Q_LITTLE_ENDIAN) {
      auto* window = static_cast<QImage*>(device);
      const QTransform toWindow = painter->deviceTransform();
      const QRect placed = toWindow.mapRect(target);
      const QImage::Format format = window->format();
      const QRegion clip = engine->systemClip();
      if (toWindow.type() <= QTransform::TxTranslate && window->devicePixelRatio() == 1.0 && window->isDetached() &&
          (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
           format == QImage::Format_ARGB32_Premultiplied) &&
          placed.size() == target.size() && window->rect().contains(placed) && !painter->hasClipping() &&
          (clip.isEmpty() || QRegion(placed).subtracted(clip).isEmpty())) {
        // constBits: the painter already holds the image's own pixels, which bits() could copy.
        auto* at = const_cast<uchar*>(window->constBits()) + static_cast<qsizetype>(placed.y()) * window->bytesPerLine() +
                   static_cast<qsizetype>(placed.x()) * 4;
        if (ovrasupport::FastJpegDecoder::planesToPixels(shownPlanes, true, at, static_cast<int>(window->bytesPerLine()))) {
          return;
        }
      }
    }
  }
  const QImage& shown = picture();
  if (shown.isNull()) return;
  // The target is in device pixels: a picture with a ratio of its own (the black one) is
  // placed by its pixels too.
  if (shown.size() == target.size() && shown.devicePixelRatio() == 1.0) {
    painter->drawImage(target.topLeft(), shown);
  } else {
    painter->drawImage(QRectF(target), shown, QRectF(0, 0, shown.width(), shown.height()));
  }
}

FrameSnapshot QOvraPictureLabel::snapshotSource() const {
  FrameSnapshot source;
  source.frame = frameShown && hasImage();
  if (!source.frame) {
    source.still = image.copy(0, 0, image.width(), image.height());
    return source;
  }
  // The frame is decoded again at its own size from its JPEG (the pixels shown may be
  // smaller, and their buffer goes back to the decoder with the next frame).
  source.jpeg = frameJpeg;
  source.fullSize = fullSize;
  source.results = frameResults;
  source.params = frameParams;
  source.maskShown = frameParams.show_detection_mask && !maskSize.isEmpty();
  source.maskRegion = maskRegion;
  return source;
}

QImage QOvraPictureLabel::composeSnapshot(const FrameSnapshot& source) {
  if (!source.frame) return source.still;
  QImage copy;
  // Bounded as every frame's decoding is; by the helper when run as root.
  const cv::Mat pixels =
      agentwork::decodeFrame(source.jpeg.constData(), static_cast<size_t>(source.jpeg.size()));
  if (pixels.cols == source.fullSize.width() && pixels.rows == source.fullSize.height()) {
    copy = QImage(pixels.data, pixels.cols, pixels.rows, static_cast<int>(pixels.step), QImage::Format_RGB32).copy();
  }
  if (!copy.isNull()) {
    QPainter painter(&copy);
    drawFrameOverlays(&painter, copy.rect(), source.fullSize, source.results, source.params,
                      source.maskShown ? &source.maskRegion : nullptr);
  }
  return copy;
}

QImage QOvraPictureLabel::composed() const { return composeSnapshot(snapshotSource()); }

QPixmap QOvraPictureLabel::snapshot() const { return QPixmap::fromImage(composed(), Qt::ColorOnly); }

void QOvraPictureLabel::paintOverlays(QPainter* painter, QRect target) const {
  if (!frameShown || !hasImage()) return;
  const QRegion* clip = nullptr;
  QRegion placed;
  if (frameParams.show_detection_mask && !maskSize.isEmpty()) {
    if (target.size() == fullSize) {
      placed = maskRegion.translated(target.topLeft());
    } else {
      // The traced rectangles scaled (bounded in number: kMaxMaskRects), only when the size
      // shown or the frame's size changes.
      if (scaledMaskSize != target.size() || scaledMaskFrame != fullSize) {
        scaledMaskRegion = QTransform::fromScale(static_cast<qreal>(target.width()) / fullSize.width(),
                                                 static_cast<qreal>(target.height()) / fullSize.height())
                               .map(maskRegion);
        scaledMaskSize = target.size();
        scaledMaskFrame = fullSize;
      }
      placed = scaledMaskRegion.translated(target.topLeft());
    }
    clip = &placed;
  }
  drawFrameOverlays(painter, target, fullSize, frameResults, frameParams, clip);
}

void QOvraPictureLabel::supersedeFrames() {
  ++generation;
  failureShown = false;
  planesPending = false;
  frameShown = false;
  frameResults = ovra::OvraResults();
  frameJpeg.clear();
}

QRect QOvraPictureLabel::blackPictureWithText(const QString& text) {
  supersedeFrames();
  // Made at the device pixels it is shown at, drawn on in the label's own coordinates.
  const qreal ratio = devicePixelRatioF();
  image = QImage(devicePixelSize(size(), ratio), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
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
  // Centred, a long text wrapped within the view.
  painter.drawText(QRect(10, 0, std::max(width() - 20, 1), height()), Qt::AlignCenter | Qt::TextWordWrap, text,
                   &bounds);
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
  // A refused live-view folder is why no picture comes: said here, not only on standard
  // error (the path shown as plain text, as the painter draws it).
  const QString refused = QString::fromStdString(liveViewRefusal());
  const QString remedy = QString::fromStdString(liveViewRemedy());
  const QString why =
      refused.isEmpty() ? QString() : "The live view's files were refused:\n" + refused + ".\n" + remedy;
  setAccessibleDescription(why);
  if (why.isEmpty()) {
    blackPictureWithText("No signal");
  } else {
    // The path on a line of its own, each line cut in its middle to the picture's width
    // (in the font the notice is drawn in).
    QFont font;
    font.setFamily("Arial");
    font.setPixelSize(16);
    font.setWeight(75);
    const QFontMetrics metrics(font);
    const int space = refused.indexOf(' ');
    QStringList lines{"No signal", "The live view's files were refused:"};
    lines << (space < 0 ? refused : refused.left(space));
    if (space >= 0) lines << refused.mid(space + 1);
    for (QString& line : lines) line = metrics.elidedText(line, Qt::ElideMiddle, std::max(40, width() - 20));
    // What to do, after a blank line, wrapped within the picture.
    if (!remedy.isEmpty()) lines << "" << remedy;
    blackPictureWithText(lines.join('\n'));
  }
  showPicture();
}

void QOvraPictureLabel::showNothing() {
  supersedeFrames();
  image = QImage();
  caption.clear();
  setMaskCamera(QString());
  maskSize = QSize();
  maskRegion = QRegion();
  maskRefusal.clear();
  scaledMaskSize = QSize();
  showPicture();
}

void QOvraPictureLabel::setMaskCamera(QString camera) {
  maskCamera = camera;
  decoder->forgetMask();
}

void QOvraPictureLabel::takeMask(const QString& camera, QSize size, QRegion&& region, const QString& refusal) {
  maskCamera = camera;
  maskSize = size;
  maskRegion = std::move(region);
  maskRefusal = refusal;
  scaledMaskSize = QSize();
}

QString QOvraPictureLabel::maskNote() const {
  return frameShown && hasImage() && frameParams.show_detection_mask ? maskRefusal : QString();
}

void QOvraPictureLabel::renderFrame(const VideoInfo& frame, const DisplayParams& params) {
  if (!ready) return;
  caption = frame.cameraId;
  if (!params.show_video) return;
  if (frame.jpeg.size() <= 0) return;
  // A canvas not on the screen has no size of its own yet: its frames decode whole.
  // The OpenGL canvas draws through its own engine: it takes pixels.
  decoder->push(frame, params, generation,
                canvas->isVisible() ? devicePixelSize(canvas->size(), canvas->devicePixelRatioF()) : QSize(),
                dynamic_cast<QOvraCanvasLegacy*>(canvas) != nullptr);
}

void QOvraPictureLabel::takeDecoded(DecodedFrame&& frame) {
  // A mask belongs to its camera, whatever became of the frame it came with.
  if (frame.maskLoaded) takeMask(frame.camera, frame.maskSize, std::move(frame.maskRegion), frame.maskRefusal);
  if (frame.generation != generation) {
    // Another picture replaced the video while this frame decoded.
    decoder->taken(std::move(frame.pixels), std::move(frame.planes));
    return;
  }
  if (!frame.failure.isEmpty()) {
    // Not black video that claims to play: why there is no picture, and what to do.
    decoder->taken(std::move(frame.pixels), std::move(frame.planes));
    blackPictureWithText(frame.failure);
    failureShown = true;
    showPicture();
    emit failureShownChanged(true);
    return;
  }
  if (frame.planar) {
    // Shown smaller than it is: its planes at the size shown, made into pixels where drawn.
    image = QImage();
    std::swap(shownPlanes, frame.planes);
    planesPending = true;
    decoder->taken(std::move(frame.pixels), std::move(frame.planes));
    takeResults(std::move(frame));
    return;
  }
  // The picture is a view on the decoded pixels: it moves to the new ones before the old
  // buffer goes back to the decoder.
  std::swap(decodedFrame, frame.pixels);
  planesPending = false;
  image = QImage();
  if (!decodedFrame.empty() && decodedFrame.type() == CV_8UC4) {
    image = QImage(decodedFrame.data, decodedFrame.cols, decodedFrame.rows, static_cast<int>(decodedFrame.step),
                   QImage::Format_RGB32);
  }
  decoder->taken(std::move(frame.pixels), std::move(frame.planes));
  takeResults(std::move(frame));
}

void QOvraPictureLabel::takeResults(DecodedFrame&& frame) {
  const bool hadFailure = failureShown;
  failureShown = false;
  frameShown = hasImage();
  frameCamera = frame.camera;
  fullSize = frameShown ? frame.frameSize : QSize();
  frameJpeg = frameShown ? std::move(frame.jpeg) : QByteArray();
  frameResults = std::move(frame.results);
  frameParams = frame.params;
  ++shownFrames;
  showPicture();
  if (hadFailure) emit failureShownChanged(false);
}
