// The one JPEG decoder of the system (libjpeg): every picture decoded here, whole or as
// planes, keeps the same bounds and the same failure rule.
//
// - The size the decoder reads from the header must be within imageSizeWithinLimits
//   (jpeg.h) before any pixel buffer is made.
// - At most kMaxJpegScans scans: each scan of a progressive picture passes over every block
//   it covers, so a small file of empty scans would otherwise cost seconds of CPU.
// - At most kMaxJpegDecodingMemory of the decoder's own working memory (a progressive or
//   multi-scan picture keeps all its coefficients, 128 bytes per 8x8 block of each plane).
// - A decoding that does not reach the last row, or that stops at a fatal error anywhere
//   (even after a warning), is a failure: nothing of it may be used. A warning alone (such
//   as data cut short, whose missing rows the decoder fills in grey) still gives the picture.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovrasupport::detail {

constexpr int kMaxJpegScans = 64;
constexpr long kMaxJpegDecodingMemory = 128L << 20;

// The picture size the decoder reads from the header; false when it does not read or, with
// `withinLimits`, declares more than imageSizeWithinLimits.
bool readJpegSize(const unsigned char* data, size_t length, int& width, int& height, bool withinLimits = true);

enum class PixelLayout { BGR, RGB, BGRA, RGBA };   // 4 channels: an opaque alpha

class RowSink {
public:
  virtual ~RowSink() = default;
  // The picture's size, before any row: where row 0 goes and how many bytes apart rows are
  // (null stops the decoding).
  virtual unsigned char* start(int width, int height, size_t& rowBytes) = 0;
};

// Decodes the whole picture, in `layout`, into the rows `sink` gives. False unless every
// row was decoded within the bounds above.
bool decodeJpegRows(const unsigned char* data, size_t length, PixelLayout layout, RowSink& sink);

// Rows `first` to `first + rows - 1` of one plane (its own size, not the picture's): row
// `first + i` is `row[i]`.
struct PlaneRows {
  const uint8_t* const* row = nullptr;
  int first = 0;
  int rows = 0;
};

class StripSink {
public:
  virtual ~StripSink() = default;
  // The picture's planes (Y, Cb, Cr; or grey alone), each plane's size and how many of the
  // decoded picture's pixels across and down one of its samples takes (1, 2 or 4), before
  // any strip. False stops the decoding (false from decodePlaneStrips).
  virtual bool start(int planes, const int* widths, const int* heights, const int* factorX, const int* factorY) = 0;
  // The next rows of every plane, top to bottom.
  virtual void strip(const PlaneRows* planes) = 0;
};

// Decodes the YCbCr or grey JPEG reduced by the decoder's own scaling, 1/`denominator`
// (1, 2, 4 or 8), handing its planes to `sink` a strip at a time; `fastTransform` takes
// the fast integer transform. False when the bytes do not decode within the bounds above
// or are in another colour space. What the sink was handed of a failed decoding must not
// be used.
bool decodePlaneStrips(const unsigned char* data, size_t length, int denominator, bool fastTransform,
                       StripSink& sink);

}  // namespace ovrasupport::detail
