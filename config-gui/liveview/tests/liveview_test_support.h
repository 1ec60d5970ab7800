// Shared pieces of the live-view tests: big-endian byte builders for golden encodings
// written independently of QDataStream, and raw access to a segment file.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>

namespace liveview_test {

// Appends values in Qt's data-stream layout, byte by byte.
struct Bytes {
  QByteArray out;
  Bytes& u8(uint8_t v);
  Bytes& u32(uint32_t v);
  Bytes& i64(int64_t v);
  Bytes& f64(double v);
  Bytes& str(const QString& s);          // quint32 byte count + UTF-16BE; null: 0xFFFFFFFF
  Bytes& bytes(const QByteArray& b);     // quint32 length + bytes; null: 0xFFFFFFFF
  Bytes& raw(const QByteArray& b);
};

// <interprocess folder>/<name>, whole content / overwritten at offset 0.
QByteArray readSegmentFile(const std::string& name);
void writeSegmentFile(const std::string& name, const QByteArray& bytes);

}  // namespace liveview_test
