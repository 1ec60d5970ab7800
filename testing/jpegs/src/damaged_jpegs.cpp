#include "kestrova_testing/damaged_jpegs.h"

#include <cstddef>
#include <stdexcept>

namespace kestrova_testing {

namespace {

// Offset of the first marker segment 0xFF `marker`; throws when there is none.
size_t segment(const std::vector<unsigned char>& jpeg, unsigned char marker) {
  for (size_t i = 2; i + 3 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    if (jpeg[i + 1] == marker) return i;
    i += 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  throw std::runtime_error("the JPEG has no marker 0x" + std::to_string(marker));
}

// Offset of the marker that ends the entropy-coded data starting at `from`.
size_t endOfData(const std::vector<unsigned char>& jpeg, size_t from) {
  for (size_t i = from; i + 1 < jpeg.size(); ++i) {
    const unsigned char next = jpeg[i + 1];
    if (jpeg[i] == 0xFF && next != 0x00 && (next < 0xD0 || next > 0xD7)) return i;
  }
  throw std::runtime_error("the scan's data runs to the end");
}

}  // namespace

std::vector<DamagedJpeg> damagedJpegs(const std::vector<unsigned char>& good) {
  std::vector<DamagedJpeg> out;

  std::vector<unsigned char> bytes = good;
  const size_t dht = segment(bytes, 0xC4);
  for (size_t i = dht + 5; i < dht + 21; ++i) bytes[i] = 0xFF;   // the 16 code counts
  out.push_back({"a Huffman table with more codes than symbols", bytes});

  bytes = good;
  const size_t dqt = segment(bytes, 0xDB);
  bytes[dqt + 2] = 0;
  bytes[dqt + 3] = 10;   // the segment's length: far less than one table
  out.push_back({"a quantization table cut short", bytes});

  const size_t sof = segment(good, 0xC0);
  out.push_back({"the bytes cut off inside the header", std::vector<unsigned char>(good.begin(), good.begin() + sof + 6)});

  bytes = good;
  const size_t sos = segment(bytes, 0xDA);
  bytes[sos + 6] = 0x33;   // the first component's DC and AC tables: 3, never defined
  out.push_back({"a scan naming an undefined Huffman table", bytes, true});

  const std::string text = "not a picture at all";
  out.push_back({"no JPEG at all", std::vector<unsigned char>(text.begin(), text.end())});
  return out;
}

std::vector<unsigned char> warningThenFailure(const std::vector<unsigned char>& progressive) {
  std::vector<unsigned char> bytes = progressive;
  const size_t sos = segment(bytes, 0xDA);
  const size_t data = sos + 2 + (static_cast<size_t>(bytes[sos + 2]) << 8 | bytes[sos + 3]);
  const size_t end = endOfData(bytes, data);
  bytes.erase(bytes.begin() + static_cast<long>(data + (end - data) / 2), bytes.begin() + static_cast<long>(end));
  // The segments after the first scan, up to the second one.
  for (size_t i = data + (end - data) / 2; i + 6 < bytes.size();) {
    if (bytes[i] != 0xFF) throw std::runtime_error("no marker after the first scan");
    if (bytes[i + 1] == 0xDA) {
      bytes[i + 6] = 0x33;   // its first component's DC and AC tables: 3, never defined
      return bytes;
    }
    i += 2 + (static_cast<size_t>(bytes[i + 2]) << 8 | bytes[i + 3]);
  }
  throw std::runtime_error("the JPEG has one scan");
}

std::vector<unsigned char> jpegClaiming(std::vector<unsigned char> good, int width, int height) {
  const size_t sof = segment(good, 0xC0);
  // After the marker, the length and the precision: height, then width.
  good[sof + 5] = static_cast<unsigned char>(height >> 8);
  good[sof + 6] = static_cast<unsigned char>(height & 0xFF);
  good[sof + 7] = static_cast<unsigned char>(width >> 8);
  good[sof + 8] = static_cast<unsigned char>(width & 0xFF);
  return good;
}

}  // namespace kestrova_testing
