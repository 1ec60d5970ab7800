/*
 * Builds expected byte sequences field by field, most significant byte first, in Qt's data-stream
 * layout without using QDataStream. Also reads or overwrites the raw segment files in the
 * interprocess folder, so tests can compare or damage them.
 */
#include "liveview_test_support.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "liveview/basestream.h"

namespace liveview_test {

Bytes& Bytes::u8(uint8_t v) {
  out.append(static_cast<char>(v));
  return *this;
}
Bytes& Bytes::u32(uint32_t v) {
  // Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) u8(static_cast<uint8_t>(v >> s));
  return *this;
}
Bytes& Bytes::i64(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) u8(static_cast<uint8_t>(u >> s));
  return *this;
}
Bytes& Bytes::f64(double v) {
  uint64_t u;
  // memcpy takes the double's bit pattern unchanged, and i64 writes it big-endian.
  std::memcpy(&u, &v, sizeof u);
  return i64(static_cast<int64_t>(u));
}
Bytes& Bytes::str(const QString& s) {
  // Only a null string gets the 0xFFFFFFFF marker; an empty non-null string gets count 0.
  if (s.isNull()) return u32(0xFFFFFFFFu);
  // The count is in bytes, two per UTF-16 unit, so "3" gives 00000002 then 00 33.
  u32(static_cast<uint32_t>(s.size() * 2));
  for (QChar c : s) {
    u8(static_cast<uint8_t>(c.unicode() >> 8));
    u8(static_cast<uint8_t>(c.unicode() & 0xFF));
  }
  return *this;
}
Bytes& Bytes::bytes(const QByteArray& b) {
  if (b.isNull()) return u32(0xFFFFFFFFu);
  u32(static_cast<uint32_t>(b.size()));
  out.append(b);
  return *this;
}
Bytes& Bytes::raw(const QByteArray& b) {
  out.append(b);
  return *this;
}

QByteArray readSegmentFile(const std::string& name) {
  std::ifstream in(interprocessDirectory() + "/" + name, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return QByteArray(s.data(), static_cast<int>(s.size()));
}

void writeSegmentFile(const std::string& name, const QByteArray& bytes) {
  // Opening with in|out does not truncate, so bytes past the written prefix keep their old values.
  std::fstream f(interprocessDirectory() + "/" + name, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(0);
  f.write(bytes.constData(), bytes.size());
}

}  // namespace liveview_test
