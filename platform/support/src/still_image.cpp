#include "ovrasupport/still_image.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "ovrasupport/jpeg.h"

namespace ovrasupport {

namespace {

bool startsWith(const unsigned char* p, size_t n, const char* sig, size_t sigLength) {
  return n >= sigLength && std::memcmp(p, sig, sigLength) == 0;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t littleEndian16(const unsigned char* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t littleEndian24(const unsigned char* p) { return littleEndian16(p) | (uint32_t{p[2]} << 16); }
uint32_t littleEndian32(const unsigned char* p) { return littleEndian24(p) | (uint32_t{p[3]} << 24); }

struct Size {
  long long width = 0;
  long long height = 0;
};

// The picture size each header declares; {0, 0} when the header is cut short or unknown.
Size pngSize(const unsigned char* p, size_t n) {
  if (n < 24 || std::memcmp(p + 12, "IHDR", 4) != 0) return {};
  return {bigEndian32(p + 16), bigEndian32(p + 20)};
}

// stillImageFormat asked for the 26 bytes read here.
Size bmpSize(const unsigned char* p) {
  const uint32_t infoSize = littleEndian32(p + 14);
  if (infoSize == 12) return {littleEndian16(p + 18), littleEndian16(p + 20)};   // the oldest header
  const long long width = static_cast<int32_t>(littleEndian32(p + 18));
  const long long height = static_cast<int32_t>(littleEndian32(p + 22));   // negative: top-down
  return {width, height < 0 ? -height : height};
}

// "P<n>", then width and height as decimal numbers between blanks and "#" comments.
Size pnmSize(const unsigned char* p, size_t n) {
  size_t at = 2;
  long long values[2] = {0, 0};
  for (long long& value : values) {
    for (;;) {
      while (at < n && isBlank(p[at])) ++at;
      if (at < n && p[at] == '#') {
        while (at < n && p[at] != '\n' && p[at] != '\r') ++at;
        continue;
      }
      break;
    }
    size_t digits = 0;
    for (; at < n && std::isdigit(p[at]) != 0; ++at) {
      if (++digits > 9) return {};   // far beyond any limit
      value = value * 10 + (p[at] - '0');
    }
    if (digits == 0) return {};
  }
  return {values[0], values[1]};
}

// ImageWidth (256) and ImageLength (257) of the first directory, which is the page decoded.
Size tiffSize(const unsigned char* p, size_t n) {
  const bool little = p[0] == 'I';
  auto u16 = [&](size_t at) { return little ? littleEndian16(p + at) : (uint32_t{p[at]} << 8) | p[at + 1]; };
  auto u32 = [&](size_t at) { return little ? littleEndian32(p + at) : bigEndian32(p + at); };
  if (n < 8) return {};
  const uint32_t directory = u32(4);
  if (directory > n || n - directory < 2) return {};
  const uint32_t entries = u16(directory);
  if ((n - directory - 2) / 12 < entries) return {};
  Size size;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t entry = directory + 2 + size_t{i} * 12;
    const uint32_t tag = u16(entry);
    const uint32_t type = u16(entry + 2);
    if ((tag != 256 && tag != 257) || u32(entry + 4) != 1) continue;
    long long value = 0;
    if (type == 3) {
      value = u16(entry + 8);   // SHORT
    } else if (type == 4) {
      value = u32(entry + 8);   // LONG
    } else {
      return {};
    }
    (tag == 256 ? size.width : size.height) = value;
  }
  return size;
}

Size webpSize(const unsigned char* p, size_t n) {
  if (n >= 30 && std::memcmp(p + 12, "VP8X", 4) == 0) {
    return {littleEndian24(p + 24) + 1LL, littleEndian24(p + 27) + 1LL};   // the canvas
  }
  if (n >= 30 && std::memcmp(p + 12, "VP8 ", 4) == 0 && std::memcmp(p + 23, "\x9d\x01\x2a", 3) == 0) {
    return {littleEndian16(p + 26) & 0x3fff, littleEndian16(p + 28) & 0x3fff};
  }
  if (n >= 25 && std::memcmp(p + 12, "VP8L", 4) == 0 && p[20] == 0x2f) {
    const uint32_t bits = littleEndian32(p + 21);
    return {(bits & 0x3fff) + 1LL, ((bits >> 14) & 0x3fff) + 1LL};
  }
  return {};
}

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

bool stillImageWithinLimits(const void* bytes, size_t length) {
  const char* format = stillImageFormat(bytes, length);
  if (format == nullptr) return false;
  const auto* p = static_cast<const unsigned char*>(bytes);
  const std::string name = format;
  if (name == "JPEG") return jpegWithinLimits(p, length);
  Size size;
  if (name == "PNG") {
    size = pngSize(p, length);
  } else if (name == "BMP") {
    size = bmpSize(p);
  } else if (name == "PNM") {
    size = pnmSize(p, length);
  } else if (name == "TIFF") {
    size = tiffSize(p, length);
  } else if (name == "WebP") {
    size = webpSize(p, length);
  }
  return imageSizeWithinLimits(size.width, size.height);
}

}  // namespace ovrasupport
