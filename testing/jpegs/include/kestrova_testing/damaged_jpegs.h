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

// A real JPEG of `width` x `height` (quality 85) smooth enough to stay small at any size:
// random colours enlarged from 32 x 32.
std::vector<unsigned char> smoothJpeg(int width, int height);

// `good` (baseline or progressive) with its frame header claiming `width` x `height` pixels.
std::vector<unsigned char> jpegClaiming(std::vector<unsigned char> good, int width, int height);

// The bytes of the hostile picture file `name` kept with the tests (throws when missing):
//   warning-then-bad-scan.jpg  a 64x48 progressive grey JPEG: bytes the decoder warns about
//                              after its first scan, then a scan naming no component of the
//                              picture, a fatal error after the warning;
//   2000-empty-scans.jpg       20 KB claiming a 4096x4096 progressive grey picture of 2000
//                              scans without data, each a pass over 262144 blocks.
std::vector<unsigned char> hostilePicture(const std::string& name);

}  // namespace kestrova_testing
