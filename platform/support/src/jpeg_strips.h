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
#include <functional>
#include <memory>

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

// One plane as the decoder gives it: its samples, and how many of the picture's own pixels
// each spans across and down (the last ones may reach past the picture's edge).
struct PlaneLayout {
  int width = 0;
  int height = 0;
  double spanX = 1;
  double spanY = 1;
};

class StripSink {
public:
  virtual ~StripSink() = default;
  // The picture's own size, read from its header, before anything is decoded: the
  // reduction to decode it at (1, 2, 4 or 8: the decoder's cheap ones), 0 to decode nothing.
  virtual int reductionFor(int width, int height) = 0;
  // The picture's planes (Y, Cb, Cr; or grey alone) at that reduction, before any strip.
  // False stops the decoding (StripDecode::Failed).
  virtual bool start(int planes, const PlaneLayout* layout) = 0;
  // The next rows of every plane, top to bottom.
  virtual void strip(const PlaneRows* planes) = 0;
};

enum class StripDecode {
  Decoded,    // every strip went to the sink, and the picture ended within the bounds above
  Declined,   // nothing decoded: a colour space other than YCbCr or grey, or the sink wanted nothing
  Failed,     // the bytes did not decode within the bounds above, or the sink stopped it
};

// Decodes the YCbCr or grey JPEG at the reduction the sink asks for (at its own size with
// the fast integer transform: the picture is shown reduced), handing its planes to `sink`
// a strip at a time. What the sink was handed of a failed decoding must not be used.
StripDecode decodePlaneStrips(const unsigned char* data, size_t length, StripSink& sink);

// A BGR picture encoded as its rows come, into the memory FastJpegEncoder::encode writes
// into, with the settings it uses: the JPEG is byte for byte the one encode() makes of the
// same pixels. Only the rows handed in at a time are ever held as pixels.
class RowEncoder {
public:
  RowEncoder();
  ~RowEncoder();
  RowEncoder(const RowEncoder&) = delete;
  RowEncoder& operator=(const RowEncoder&) = delete;
  // False when the coder cannot start (no memory for its output).
  bool start(int width, int height, int quality);
  // The next `count` rows, top to bottom (each width * 3 bytes of B,G,R).
  bool write(unsigned char* const* rows, int count);
  // Once every row is written: the JPEG, handed to `use` where it was written.
  bool finish(const std::function<void(const unsigned char* data, size_t size)>& use);

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovrasupport::detail
