// JPEG coding on libjpeg-turbo.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace ovrasupport {

class FastJpegEncoder {
public:
  // Encodes an 8-bit image (1 channel grey, 3 channels BGR, 4 channels BGRA) at quality
  // 1..99 (clamped). On return `out` holds exactly the new JPEG; false (and `out` empty)
  // for an empty or unsupported image.
  bool encode(cv::Mat& image, int quality, std::vector<unsigned char>& out);

  // Test hook: process-wide count of encode calls that produced a JPEG.
  static uint64_t encode_count();

  // Encoding memory a thread keeps for its next encode is at most this; images whose
  // worst-case JPEG is larger (about 640x540 and up) get a buffer of their own, given
  // back after the encode.
  static constexpr size_t kKeptScratchLimit = 1u << 20;
  // Test hook: encoding memory the calling thread keeps between encodes.
  static size_t kept_scratch_bytes();
};

// Whether a picture of width x height is at most 8192 x 8192 pixels (twice an 8K camera
// picture) with no side above 16384: the most a picture from outside may declare before it
// is decoded, so one hostile header cannot take gigabytes.
bool imageSizeWithinLimits(long long width, long long height);

// Whether the bytes are a JPEG whose header declares a size within imageSizeWithinLimits:
// what a JPEG from outside is checked with before it is decoded.
bool jpegWithinLimits(const unsigned char* data, size_t length);

class FastJpegDecoder {
public:
  // Decodes to a 3-channel image; `bgr` true gives B,G,R byte order, false R,G,B.
  // An empty image when the bytes do not decode.
  cv::Mat decode(std::vector<unsigned char>& jpeg, bool bgr);
  static cv::Mat decode(const unsigned char* data, unsigned long long length, bool bgr);
  // The same into `image`, whose buffer is reused when it already has the picture's size
  // and type: a caller decoding many pictures of one size into one Mat touches no fresh
  // memory. False (and `image` left empty) when the bytes do not decode.
  static bool decodeInto(const unsigned char* data, unsigned long long length, bool bgr, cv::Mat& image);
  // The same into 4 channels with an opaque alpha (B,G,R,255 or R,G,B,255): the layout
  // that 32-bit painting works on directly.
  static cv::Mat decodeWithAlpha(const unsigned char* data, unsigned long long length, bool bgr);
  // decodeWithAlpha into `image`, reusing its buffer as decodeInto does.
  static bool decodeWithAlphaInto(const unsigned char* data, unsigned long long length, bool bgr, cv::Mat& image);
};

}  // namespace ovrasupport
