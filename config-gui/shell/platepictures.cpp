#include "platepictures.h"

#include <QPixmap>

#include <algorithm>
#include <string>
#include <utility>

#include "agent/work/agent_work.h"
#include "backgroundtask.h"
#include "devicepixels.h"
#include "sharedimage.h"

namespace {

const char kNotDecoded[] = "not a JPEG picture within 8192 x 8192 pixels that decodes in time";

}  // namespace

PlatePictures::PlatePictures(QObject* parent, std::function<bool(const QString& key)> wanted_)
    : QObject(parent), wanted(std::move(wanted_)) {}

QSize PlatePictures::vehicleSize(QSize picture) {
  if (picture.isEmpty()) return QSize();
  const int width = std::min(200, static_cast<int>(static_cast<float>(picture.width()) /
                                                   static_cast<float>(picture.height()) * 80));
  return QSize(std::max(width, 1), 80);
}

void PlatePictures::load(Request request) {
  if (waiting.size() >= kMaxWaiting) {
    // Not decoded at all: said on the row rather than held in memory.
    Picture refused;
    refused.key = request.key;
    refused.refused = "too many pictures wait to be decoded";
    emit pictureReady(refused);
    return;
  }
  waiting.push_back(std::move(request));
  // Started from the event loop: the row asked for is in its list by then.
  if (!running && waiting.size() == 1) QMetaObject::invokeMethod(this, &PlatePictures::next, Qt::QueuedConnection);
}

void PlatePictures::clear() { waiting.clear(); }

void PlatePictures::next() {
  if (running) return;
  while (!waiting.empty() && wanted && !wanted(waiting.front().key)) waiting.pop_front();
  if (waiting.empty()) return;
  running = true;
  Request request = std::move(waiting.front());
  waiting.pop_front();
  runInBackground<Decoded>(
      this, [request]() { return decode(request); },
      [this](Decoded decoded) {
        running = false;
        Picture picture;
        picture.key = decoded.key;
        picture.refused = decoded.refused;
        picture.workFailed = decoded.workFailed;
        if (!decoded.picture.isNull()) {
          // Already at the device pixels shown: drawn one to one.
          QPixmap pixmap = QPixmap::fromImage(std::move(decoded.picture));
          pixmap.setDevicePixelRatio(decoded.ratio);
          picture.icon = QIcon(pixmap);
        }
        emit pictureReady(picture);
        next();
      });
}

PlatePictures::Decoded PlatePictures::decode(const Request& request) {
  Decoded out;
  out.key = request.key;
  const qreal ratio = request.ratio > 0 ? request.ratio : 1;
  out.ratio = ratio;
  std::string why;
  if (!request.crop.isEmpty()) {
    // The crop fills its place, whatever its own shape.
    const QSize shown = devicePixelSize(cropSize(), ratio);
    const QImage crop = decodeShown(request.crop, [shown](QSize) { return shown; }, &why);
    if (!crop.isNull()) {
      out.picture = averagedTo(crop, shown);
      out.logical = cropSize();
      return out;
    }
  }
  if (!request.vehicle.isEmpty() && why.empty()) {
    QSize logical;
    const QImage vehicle = decodeShown(
        request.vehicle,
        [&logical, ratio](QSize picture) {
          logical = vehicleSize(picture);
          return devicePixelSize(logical, ratio);
        },
        &why);
    if (!vehicle.isNull() && !logical.isEmpty()) {
      out.picture = averagedTo(vehicle, devicePixelSize(logical, ratio));
      out.logical = logical;
      return out;
    }
  }
  // The helper's own words when it could not decode (they say what to do: the work failed,
  // not the picture), else the bound.
  out.workFailed = !why.empty();
  out.refused = QString::fromStdString(why.empty() ? std::string(kNotDecoded) : agentwork::asClause(why));
  return out;
}
