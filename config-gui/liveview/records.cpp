/*
 * Encodes and decodes the three live-view records with QDataStream and ties each one to its
 * segment channel. Writers serialise into a QByteArray through a QBuffer and pass the bytes to
 * writeRecord. Readers decode inside the readRecord callback, directly from the segment stream.
 * Each decoder checks the stream status, so a record that is cut short comes out invalid or empty
 * rather than half filled. VideoStream alone keeps state between reads: the newest write time it
 * has taken, so that each frame is handed out once.
 */
#include "liveview/records.h"

#include <QBuffer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include <ovrasupport/ovrasupport.h>

namespace {

// A stream over bytes that stay where they are (a record held by the caller).
struct RawReader {
  // fromRawData does not copy, so the caller's bytes must outlive the reader.
  RawReader(const char* data, uint length)
      : bytes(QByteArray::fromRawData(data, static_cast<int>(length))), buffer(&bytes), in(&buffer) {
    buffer.open(QIODevice::ReadOnly);
  }
  QByteArray bytes;
  QBuffer buffer;
  QDataStream in;
};

// The stream of a reader made for one call (it lives to the end of the full expression).
QDataStream& streamOf(RawReader&& reader) { return reader.in; }

ovra::OvraResults resultsFromJson(const QString& text) {
  // Empty text gives empty results without calling the parser.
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

}  // namespace

// ---- VideoInfo ---------------------------------------------------------------------------

VideoInfo::VideoInfo(const char* data, uint length, qint64 lastWriteTimeMs)
    : VideoInfo(streamOf(RawReader(data, length)), lastWriteTimeMs) {}

// The write time and valid flag are read and checked first, so a record already taken skips
// decoding the jpeg. The comparison is unsigned: with 1000 last taken, a record stamped 1000 is
// invalid, one stamped 1001 goes on, and a negative stamp counts as newer than any positive one.
VideoInfo::VideoInfo(QDataStream& in, qint64 lastWriteTimeMs) {
  in >> writeTimeMs >> valid;
  if (in.status() != QDataStream::Ok ||
      static_cast<quint64>(writeTimeMs) <= static_cast<quint64>(lastWriteTimeMs)) {
    valid = false;
    return;
  }
  // A new record that says it is invalid keeps its write time but nothing else.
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
  // The stamp is the time of serialising; the object's own writeTimeMs is not written.
  const qint64 now = ovrasupport::getEpochTimeMs();
  out << now << valid << jpeg << fps << motionFraction << recognizedFraction << statusFlag << width << height
      << cameraId << frameEpochMs << QString::fromStdString(ovra::Ovra::toJson(results));
  device->close();
  return device->size();
}

bool VideoInfo::isStale() const { return liveview::isOlderThan(ovrasupport::getEpochTimeMs(), writeTimeMs, 15000); }

bool liveview::isOlderThan(qint64 now, qint64 then, qint64 limitMs) {
  // After this test now is above then, so the unsigned difference is the true gap: now 20000 and
  // then 4000 give 16000, which is older than 15000.
  if (then >= now) return false;
  // The difference of two signed 64-bit values always fits an unsigned one.
  return static_cast<quint64>(now) - static_cast<quint64>(then) > static_cast<quint64>(limitMs);
}

// ---- PlateInfo / PlateList -----------------------------------------------------------------

PlateInfo::PlateInfo(QDataStream& in) {
  in >> valid >> plateText >> region >> epochMs >> cameraId >> cropJpeg >> resultKey >> vehicleText1 >>
      extraText >> vehicleText2 >> vehicleJpeg;
}

// The field order must match the decoding constructor exactly.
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

PlateList::PlateList(const char* data, uint length) : PlateList(streamOf(RawReader(data, length))) {}

PlateList::PlateList(QDataStream& in) : maxCount(0) {
  qint64 count = 0;
  in >> count;
  // A claimed count of 1000 reads at most 181 plates, and a negative count reads none.
  const qint64 wanted = std::min<qint64>(count, liveview::kMaxPlates);
  for (qint64 i = 0; i < wanted && in.status() == QDataStream::Ok && !in.atEnd(); ++i) {
    PlateInfo info(in);
    // A plate cut off by the end of the data is not appended.
    if (in.status() != QDataStream::Ok) break;   // a plate cut off by the end of the data
    plates.append(info);
  }
}

void PlateList::add(const PlateInfo& info) {
  // The check runs before the prepend, so a list can hold maxCount + 1: with 180 held nothing is
  // removed and the list reaches 181; on the next add one is removed first, so it stays at 181.
  if (maxCount < plates.size()) plates.removeLast();
  plates.prepend(info);
  // Walking from the end means a removal never shifts an index still to be visited; index 0, the
  // new plate, is always kept.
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

TokenInfo::TokenInfo(const char* data, uint length) : TokenInfo(streamOf(RawReader(data, length))) {}

TokenInfo::TokenInfo(QDataStream& in) {
  in >> watching >> cameraId >> timestampMs;
  // Any short read clears all three fields, so a damaged token means watching nothing.
  if (in.status() != QDataStream::Ok) {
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
  VideoInfo info;
  readRecord([&](QDataStream& in) {
    info = VideoInfo(in, lastWriteTimeMs);
    // Only a valid record moves the mark forward, so a newer record flagged invalid does not hide
    // a later valid one stamped below it.
    if (info.valid && static_cast<quint64>(info.writeTimeMs) > static_cast<quint64>(lastWriteTimeMs)) {
      lastWriteTimeMs = info.writeTimeMs;
    }
  });
  // When the lock is not taken, the default record is returned, and it is invalid.
  return info;
}

void VideoStream::write(const VideoInfo& info) {
  writeRecord(serialized([&](QIODevice* d) { info.serialize(d); }), "Error writing video: ");
}

PlateStream::PlateStream(bool create)
    : BaseStream(create, liveview::kPlateSegmentSize, "kestrova-ovraconfig-mutexplate", "kestrova-ovraconfig-plate") {}

PlateList PlateStream::read() {
  PlateList list(0);
  // A failed lock returns an empty list with maxCount 50, while a decoded list has maxCount 0.
  if (!readRecord([&](QDataStream& in) { list = PlateList(in); })) return PlateList(50);
  return list;
}

void PlateStream::write(const PlateList& list) {
  writeRecord(serialized([&](QIODevice* d) { list.serialize(d); }), "Error writing plate: ");
}

TokenStream::TokenStream(bool create)
    : BaseStream(create, liveview::kTokenSegmentSize, "kestrova-ovraconfig-mutextoken", "kestrova-ovraconfig-token") {}

TokenInfo TokenStream::read() {
  // When the lock fails, the caller gets this token (not watching, stamped now); a decoded but
  // damaged token has time 0 instead.
  TokenInfo token(false, "");
  readRecord([&](QDataStream& in) { token = TokenInfo(in); });
  return token;
}

void TokenStream::write(const TokenInfo& token) {
  writeRecord(serialized([&](QIODevice* d) { token.serialize(d); }), "Error writing token: ");
}
