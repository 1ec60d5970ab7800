// The records that cross between the recognition daemon and the configuration program,
// in Qt's data-stream form (big-endian, default version, no header), and the three
// channels that copy one record in or out of its shared-memory segment.
//
// Decoding trusts nothing in a segment: it stops at the end of the data whatever a
// count or length claims, and results JSON that does not parse gives empty results.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QMetaType>
#include <QString>

#include <string>

#include <kestrova/ovra.h>

#include "liveview/basestream.h"

class QIODevice;

// The latest frame of the watched camera with its recognition results.
class VideoInfo {
public:
  VideoInfo() = default;
  // Decodes from segment bytes. A record whose write time is not above lastWriteTimeMs
  // (unsigned), or that says it is invalid, comes out invalid with only the first two
  // fields read.
  VideoInfo(const char* data, uint length, qint64 lastWriteTimeMs);
  VideoInfo(QDataStream& in, qint64 lastWriteTimeMs);

  // Opens the device write-only, writes the record stamped with the current time,
  // closes it; returns the device's size.
  qint64 serialize(QIODevice* device) const;
  // Written more than 15000 ms ago.
  bool isStale() const;

  void setCameraId(const std::string& utf8) { cameraId = QString::fromStdString(utf8); }
  ovra::OvraResults getResults() const { return results; }

  bool valid = false;
  QByteArray jpeg;
  QString cameraId;
  ovra::OvraResults results;
  double fps = 0;
  double motionFraction = 0;
  double recognizedFraction = 0;
  bool statusFlag = false;
  qint32 width = 0;
  qint32 height = 0;
  qint64 frameEpochMs = 0;
  qint64 writeTimeMs = 0;
};

// One recent plate of the daemon's list.
class PlateInfo {
public:
  PlateInfo() = default;
  explicit PlateInfo(QDataStream& in);
  void serialize(QDataStream& out) const;

  void setCameraId(const std::string& utf8) { cameraId = QString::fromStdString(utf8); }

  bool valid = false;
  QString plateText;
  QString region;
  qint64 epochMs = 0;
  QByteArray cropJpeg;
  QString cameraId;
  QString resultKey;
  QString vehicleText1;
  QString extraText;
  QString vehicleText2;
  QByteArray vehicleJpeg;
};

// Every field equal: the polling service hands on a list only when it changed.
bool operator==(const PlateInfo& a, const PlateInfo& b);
inline bool operator!=(const PlateInfo& a, const PlateInfo& b) { return !(a == b); }

// Recent plates of one camera, newest first.
class PlateList {
public:
  explicit PlateList(int maxCount);
  // Decodes a qint64 count and at most that many plates (never more than
  // liveview::kMaxPlates), stopping at the end of the data.
  PlateList(const char* data, uint length);
  explicit PlateList(QDataStream& in);
  virtual ~PlateList() = default;
  PlateList(const PlateList&) = default;
  PlateList& operator=(const PlateList&) = default;

  // Drops the oldest entry when more than maxCount are held, puts `info` in front and
  // keeps only entries of its camera.
  void add(const PlateInfo& info);
  qint64 serialize(QIODevice* device) const;

  int maxCount;
  QList<PlateInfo> plates;
};

// Which camera the configuration program is watching.
class TokenInfo {
public:
  // Stamped with the current time.
  TokenInfo(bool watching, const std::string& cameraId);
  TokenInfo(const char* data, uint length);
  explicit TokenInfo(QDataStream& in);
  virtual ~TokenInfo() = default;
  TokenInfo(const TokenInfo&) = default;
  TokenInfo& operator=(const TokenInfo&) = default;

  qint64 serialize(QIODevice* device) const;
  qint64 getTimestampMs() const { return timestampMs; }
  void setTimestampMs(qint64 ms) { timestampMs = ms; }

  bool watching = false;
  QString cameraId;
  qint64 timestampMs = 0;
};

namespace liveview {
// The gateway's list keeps 180 plates and holds one more while a plate is added, so no
// writer ever publishes more: a longer list in a segment is damage and is cut here.
constexpr int kMaxPlates = 181;
constexpr qint64 kVideoSegmentSize = 4194304;
constexpr qint64 kPlateSegmentSize = 5242880;
constexpr qint64 kTokenSegmentSize = 5120;

// now - then > limitMs, without overflow for any stored `then` (a time read from a
// segment can be anything, INT64_MIN included); a time in the future is never older.
bool isOlderThan(qint64 now, qint64 then, qint64 limitMs);
}  // namespace liveview

class VideoStream : public BaseStream {
public:
  explicit VideoStream(bool create);
  // A record newer than the last one this reader took, else an invalid record.
  VideoInfo read();
  void write(const VideoInfo& info);

  qint64 lastWriteTimeMs = 0;
};

class PlateStream : public BaseStream {
public:
  explicit PlateStream(bool create);
  PlateList read();
  void write(const PlateList& list);
};

class TokenStream : private BaseStream {
public:
  explicit TokenStream(bool create);
  TokenInfo read();
  void write(const TokenInfo& token);
  using BaseStream::opened;
};

Q_DECLARE_METATYPE(VideoInfo)
Q_DECLARE_METATYPE(PlateInfo)
Q_DECLARE_METATYPE(QList<PlateInfo>)
