/*
 * Builds test JPEGs: segment walks a JPEG's marker segments by their length fields, and
 * damagedJpegs and jpegClaiming use the offsets it finds to overwrite single header fields in
 * copies of a good JPEG. smoothJpeg encodes a picture with OpenCV, and hostilePicture reads a
 * stored file from the folder KESTROVA_HOSTILE_PICTURES_DIR names.
 */
#include "kestrova_testing/damaged_jpegs.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace kestrova_testing {

namespace {

// Offset of the first marker segment 0xFF `marker`; throws when there is none.
size_t segment(const std::vector<unsigned char>& jpeg, unsigned char marker) {
  // Starts past the two bytes of the start marker; each step skips the marker's two bytes plus its
  // big-endian length, which counts its own two bytes. The walk stops at the first byte that is
  // not 0xFF, so it never reaches past the scan header.
  for (size_t i = 2; i + 3 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    if (jpeg[i + 1] == marker) return i;
    i += 2 + (static_cast<size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  throw std::runtime_error("the JPEG has no marker 0x" + std::to_string(marker));
}

}  // namespace

std::vector<DamagedJpeg> damagedJpegs(const std::vector<unsigned char>& good) {
  std::vector<DamagedJpeg> out;

  std::vector<unsigned char> bytes = good;
  const size_t dht = segment(bytes, 0xC4);
  // Bytes dht+5 to dht+20 come after the marker, the length and the class and id byte; 255 codes
  // of every length far outnumber the symbols that follow.
  for (size_t i = dht + 5; i < dht + 21; ++i) bytes[i] = 0xFF;   // the 16 code counts
  out.push_back({"a Huffman table with more codes than symbols", bytes});

  bytes = good;
  const size_t dqt = segment(bytes, 0xDB);
  bytes[dqt + 2] = 0;
  // A length of 10 leaves only 8 bytes of table after the length field.
  bytes[dqt + 3] = 10;   // the segment's length: far less than one table
  out.push_back({"a quantization table cut short", bytes});

  size_t sof = 0;
  try {
    sof = segment(good, 0xC0);
  } catch (const std::runtime_error&) {
    sof = segment(good, 0xC2);   // progressive
  }
  // sof + 6 bytes keep the marker, the length, the precision and only the high byte of the height.
  out.push_back({"the bytes cut off inside the header", std::vector<unsigned char>(good.begin(), good.begin() + sof + 6)});

  bytes = good;
  const size_t sos = segment(bytes, 0xDA);
  // sos+4 holds the component count and sos+5 the first component's id, so sos+6 is its table
  // byte.
  bytes[sos + 6] = 0x33;   // the first component's DC and AC tables: 3, never defined
  out.push_back({"a scan naming an undefined Huffman table", bytes, true});

  const std::string text = "not a picture at all";
  out.push_back({"no JPEG at all", std::vector<unsigned char>(text.begin(), text.end())});
  return out;
}

std::vector<unsigned char> smoothJpeg(int width, int height) {
  cv::Mat seed(32, 32, CV_8UC3);
  cv::randu(seed, 0, 255);
  cv::Mat picture;
  // Linear enlargement of 32 x 32 random colours gives smooth gradients, which compress well at
  // any size.
  cv::resize(seed, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", picture, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
  return jpeg;
}

std::vector<unsigned char> jpegClaiming(std::vector<unsigned char> good, int width, int height) {
  size_t sof = 0;
  try {
    sof = segment(good, 0xC0);
  } catch (const std::runtime_error&) {
    sof = segment(good, 0xC2);   // progressive
  }
  // After the marker, the length and the precision: height, then width.
  good[sof + 5] = static_cast<unsigned char>(height >> 8);
  good[sof + 6] = static_cast<unsigned char>(height & 0xFF);
  good[sof + 7] = static_cast<unsigned char>(width >> 8);
  good[sof + 8] = static_cast<unsigned char>(width & 0xFF);
  return good;
}

std::vector<unsigned char> hostilePicture(const std::string& name) {
  std::ifstream in(std::string(KESTROVA_HOSTILE_PICTURES_DIR) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("no hostile picture " + name);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kestrova_testing
