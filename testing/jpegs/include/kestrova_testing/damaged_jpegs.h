// Damaged and hostile JPEGs made from a real one, for tests of the programs' decoders.
#pragma once

#include <string>
#include <vector>

namespace kestrova_testing {

struct DamagedJpeg {
  std::string what;
  std::vector<unsigned char> bytes;
  // True when the header reads and the failure comes only while decoding the scan.
  bool headerReads = false;
};

// Each way the real JPEG `good` (baseline, with its own Huffman tables, as the system's
// encoder writes it) can fail: a Huffman table with more codes than symbols, a
// quantization table cut short, the bytes cut off inside the header, a scan naming a
// Huffman table that was never defined, and bytes that are no JPEG at all.
std::vector<DamagedJpeg> damagedJpegs(const std::vector<unsigned char>& good);

// `progressive` (a JPEG of several scans, such as a progressive one) with the data of its
// first scan cut to half, which a decoder warns about and goes past, and its second scan
// naming a Huffman table that was never defined, which it cannot: a decode that warns and
// then fails.
std::vector<unsigned char> warningThenFailure(const std::vector<unsigned char>& progressive);

// `good` with its frame header claiming `width` x `height` pixels.
std::vector<unsigned char> jpegClaiming(std::vector<unsigned char> good, int width, int height);

}  // namespace kestrova_testing
