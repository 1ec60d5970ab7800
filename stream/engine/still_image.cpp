#include "still_image.h"

#include <cstring>

#include <opencv2/imgcodecs.hpp>

#include <ovrasupport/jpeg.h>

namespace ovra {

namespace {

bool startsWith(const unsigned char* p, size_t n, const char* sig, size_t sigLength) {
  return n >= sigLength && std::memcmp(p, sig, sigLength) == 0;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const char* stillImageFormat(const void* bytes, size_t length) {
  if (bytes == nullptr) return nullptr;
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (startsWith(p, length, "\xFF\xD8\xFF", 3)) return "JPEG";
  if (startsWith(p, length, "\x89PNG\r\n\x1A\n", 8)) return "PNG";
  // A BMP header is 14 bytes and its info header at least 12 more.
  if (startsWith(p, length, "BM", 2) && length >= 26) return "BMP";
  if (length >= 3 && p[0] == 'P' && p[1] >= '1' && p[1] <= '6' && isBlank(p[2])) return "PNM";
  if (startsWith(p, length, "II*\0", 4) || startsWith(p, length, "MM\0*", 4)) return "TIFF";
  if (length >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WEBP", 4) == 0) return "WebP";
  return nullptr;
}

cv::Mat decodeStillImage(const void* bytes, size_t length) {
  // The signature also picks the decoder: each of these is tried before any other format's.
  const char* format = stillImageFormat(bytes, length);
  if (format == nullptr) return cv::Mat();
  if (length > static_cast<size_t>(INT32_MAX)) return cv::Mat();
  // A JPEG header may claim any size whatever the bytes behind it.
  if (std::strcmp(format, "JPEG") == 0 &&
      !ovrasupport::jpegWithinLimits(static_cast<const unsigned char*>(bytes), length)) {
    return cv::Mat();
  }
  try {
    const cv::Mat encoded(1, static_cast<int>(length), CV_8U, const_cast<void*>(bytes));
    return cv::imdecode(encoded, cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return cv::Mat();
  }
}

}  // namespace ovra
