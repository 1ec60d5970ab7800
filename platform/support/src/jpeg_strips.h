// A JPEG's planes decoded strip by strip, for callers that keep only what they need of the
// rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovrasupport::detail {

// Rows `first` to `first + rows - 1` of one plane (its own size, not the picture's): row
// `first + i` is `row[i]`.
struct PlaneRows {
  const uint8_t* const* row = nullptr;
  int first = 0;
  int rows = 0;
};

// One plane as the coder gives it: its samples, and how many of the picture's pixels each
// spans across and down (the last ones may reach past the picture's edge).
struct PlaneLayout {
  int width = 0;
  int height = 0;
  double spanX = 1;
  double spanY = 1;
};

class StripSink {
public:
  virtual ~StripSink() = default;
  // The picture's own size, read from its header, before anything is decoded: the reduction
  // to decode it at (1, 2, 4 or 8: the coder's cheap ones), 0 to decode nothing.
  virtual int reductionFor(int width, int height) = 0;
  // The picture's planes (Y, Cb, Cr; or grey alone) at that reduction, before any strip.
  // False stops the decoding (StripDecode::Failed).
  virtual bool start(int planes, const PlaneLayout* layout) = 0;
  // The next rows of every plane, top to bottom.
  virtual void strip(const PlaneRows* planes) = 0;
};

enum class StripDecode {
  Decoded,    // every strip went to the sink
  Declined,   // a colour space other than YCbCr or grey, or the sink wanted nothing
  Failed,     // the bytes did not decode, or the sink stopped it
};

// Decodes the YCbCr or grey JPEG at the reduction the sink asks for (at its own size with
// the fast integer transform: the picture is shown reduced), handing its planes to `sink`
// a strip at a time. A warning (such as a cut-off scan) still delivers the picture, any
// error after it does not.
StripDecode decodePlaneStrips(const unsigned char* data, size_t length, StripSink& sink);

}  // namespace ovrasupport::detail
