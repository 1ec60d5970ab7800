#include "liveview/records.h"

#include <QBuffer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include <ovrasupport/ovrasupport.h>

namespace {

// A stream over bytes that stay where they are (the mapped segment while it is locked).
struct RawReader {
  RawReader(const char* data, uint length)
      : bytes(QByteArray::fromRawData(data, static_cast<int>(length))), buffer(&bytes), in(&buffer) {
    buffer.open(QIODevice::ReadOnly);
  }
  QByteArray bytes;
  QBuffer buffer;
  QDataStream in;
};

ovra::OvraResults resultsFromJson(const QString& text) {
  if (text.isEmpty()) return ovra::OvraResults();
  try {
    return ovra::Ovra::fromJson(text.toStdString());
  } catch (...) {
    // Text from a damaged segment: show the frame without results.
    return ovra::OvraResults();
  }
}

QByteArray serialized(const std::function<void(QIODevice*)>& writer) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  writer(&buffer);
  return bytes;
}

// Copies a serialised record to offset 0 of the segment under its lock; a record larger
// than the segment is refused with a line on standard output. `data` is the stream's own
// member, read only after lock(): on the opening side lock() is what maps the segment.
void writeRecord(BaseStream& stream, char* const& data, qint64 size, const QByteArray& bytes, const char* word) {
  const int n = bytes.size();
  if (n > size) {
    std::printf("%s%d > buffer size (%lld)\n", word, n, static_cast<long long>(size));
    std::fflush(stdout);
    return;
  }
  if (stream.lock()) {
    std::memcpy(data, bytes.constData(), static_cast<size_t>(n));
    stream.unlock();
  }
}

}  // namespace

// ---- VideoInfo ---------------------------------------------------------------------------

VideoInfo::VideoInfo(const char* data, uint length, qint64 lastWriteTimeMs) {
  RawReader r(data, length);
  QDataStream& in = r.in;
  in >> writeTimeMs >> valid;
  if (in.status() != QDataStream::Ok ||
      static_cast<quint64>(writeTimeMs) <= static_cast<quint64>(lastWriteTimeMs)) {
    valid = false;
    return;
  }
  if (!valid) return;
  QString json;
  in >> jpeg >> fps >> motionFraction >> recognizedFraction >> statusFlag >> width >> height >> cameraId >>
      frameEpochMs >> json;
  if (in.status() != QDataStream::Ok) {
    // Cut short: a record that does not end where its fields say is not a frame.
    *this = VideoInfo();
    return;
  }
  results = resultsFromJson(json);
}

qint64 VideoInfo::serialize(QIODevice* device) const {
  device->open(QIODevice::WriteOnly);
  QDataStream out(device);
  const qint64 now = ovrasupport::getEpochTimeMs();
  out << now << valid << jpeg << fps << motionFraction << recognizedFraction << statusFlag << width << height
      << cameraId << frameEpochMs << QString::fromStdString(ovra::Ovra::toJson(results));
  device->close();
  return device->size();
}

bool VideoInfo::isStale() const { return liveview::isOlderThan(ovrasupport::getEpochTimeMs(), writeTimeMs, 15000); }

bool liveview::isOlderThan(qint64 now, qint64 then, qint64 limitMs) {
  if (then >= now) return false;
  // The difference of two signed 64-bit values always fits an unsigned one.
  return static_cast<quint64>(now) - static_cast<quint64>(then) > static_cast<quint64>(limitMs);
}

// ---- PlateInfo / PlateList -----------------------------------------------------------------

PlateInfo::PlateInfo(QDataStream& in) {
  in >> valid >> plateText >> region >> epochMs >> cameraId >> cropJpeg >> resultKey >> vehicleText1 >>
      extraText >> vehicleText2 >> vehicleJpeg;
}

void PlateInfo::serialize(QDataStream& out) const {
  out << valid << plateText << region << epochMs << cameraId << cropJpeg << resultKey << vehicleText1
      << extraText << vehicleText2 << vehicleJpeg;
}

bool operator==(const PlateInfo& a, const PlateInfo& b) {
  return a.valid == b.valid && a.epochMs == b.epochMs && a.plateText == b.plateText && a.region == b.region &&
         a.cameraId == b.cameraId && a.resultKey == b.resultKey && a.vehicleText1 == b.vehicleText1 &&
         a.extraText == b.extraText && a.vehicleText2 == b.vehicleText2 && a.cropJpeg == b.cropJpeg &&
         a.vehicleJpeg == b.vehicleJpeg;
}

PlateList::PlateList(int maxCount_) : maxCount(maxCount_) {}

PlateList::PlateList(const char* data, uint length) : maxCount(0) {
  RawReader r(data, length);
  qint64 count = 0;
  r.in >> count;
  const qint64 wanted = std::min<qint64>(count, liveview::kMaxPlates);
  for (qint64 i = 0; i < wanted && r.in.status() == QDataStream::Ok && !r.in.atEnd(); ++i) {
    PlateInfo info(r.in);
    if (r.in.status() != QDataStream::Ok) break;   // a plate cut off by the end of the data
    plates.append(info);
  }
}

void PlateList::add(const PlateInfo& info) {
  if (maxCount < plates.size()) plates.removeLast();
  plates.prepend(info);
  for (int i = plates.size() - 1; i >= 1; --i) {
    if (plates.at(i).cameraId != info.cameraId) plates.removeAt(i);
  }
}

qint64 PlateList::serialize(QIODevice* device) const {
  device->open(QIODevice::WriteOnly);
  QDataStream out(device);
  out << static_cast<qint64>(plates.size());
  for (const PlateInfo& p : plates) p.serialize(out);
  device->close();
  return device->size();
}

// ---- TokenInfo ---------------------------------------------------------------------------

TokenInfo::TokenInfo(bool watching_, const std::string& cameraId_)
    : watching(watching_), cameraId(QString::fromStdString(cameraId_)), timestampMs(ovrasupport::getEpochTimeMs()) {}

TokenInfo::TokenInfo(const char* data, uint length) {
  RawReader r(data, length);
  r.in >> watching >> cameraId >> timestampMs;
  if (r.in.status() != QDataStream::Ok) {
    watching = false;
    cameraId.clear();
    timestampMs = 0;
  }
}

qint64 TokenInfo::serialize(QIODevice* device) const {
  device->open(QIODevice::WriteOnly);
  QDataStream out(device);
  out << watching << cameraId << timestampMs;
  device->close();
  return device->size();
}

// ---- channels ----------------------------------------------------------------------------

VideoStream::VideoStream(bool create)
    : BaseStream(create, liveview::kVideoSegmentSize, "kestrova-ovraconfig-mutexvideo", "kestrova-ovraconfig-video") {}

VideoInfo VideoStream::read() {
  if (!lock()) return VideoInfo();
  VideoInfo info(data, static_cast<uint>(size), lastWriteTimeMs);
  if (info.valid && static_cast<quint64>(info.writeTimeMs) > static_cast<quint64>(lastWriteTimeMs)) {
    lastWriteTimeMs = info.writeTimeMs;
  }
  unlock();
  return info;
}

void VideoStream::write(const VideoInfo& info) {
  const QByteArray bytes = serialized([&](QIODevice* d) { info.serialize(d); });
  writeRecord(*this, data, size, bytes, "Error writing video: ");
}

PlateStream::PlateStream(bool create)
    : BaseStream(create, liveview::kPlateSegmentSize, "kestrova-ovraconfig-mutexplate", "kestrova-ovraconfig-plate") {}

PlateList PlateStream::read() {
  if (!lock()) return PlateList(50);
  PlateList list(data, static_cast<uint>(size));
  unlock();
  return list;
}

void PlateStream::write(const PlateList& list) {
  const QByteArray bytes = serialized([&](QIODevice* d) { list.serialize(d); });
  writeRecord(*this, data, size, bytes, "Error writing plate: ");
}

TokenStream::TokenStream(bool create)
    : BaseStream(create, liveview::kTokenSegmentSize, "kestrova-ovraconfig-mutextoken", "kestrova-ovraconfig-token") {}

TokenInfo TokenStream::read() {
  if (!lock()) return TokenInfo(false, "");
  TokenInfo token(data, static_cast<uint>(size));
  unlock();
  return token;
}

void TokenStream::write(const TokenInfo& token) {
  const QByteArray bytes = serialized([&](QIODevice* d) { token.serialize(d); });
  writeRecord(*this, data, size, bytes, "Error writing token: ");
}
