// A JPEG's planes decoded strip by strip, for callers that keep only some of the rows.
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

class StripSink {
public:
  virtual ~StripSink() = default;
  // The picture's planes (Y, Cb, Cr; or grey alone) and each plane's size, before any strip.
  // False stops the decoding (false from decodePlaneStrips).
  virtual bool start(int planes, const int* widths, const int* heights) = 0;
  // The next rows of every plane, top to bottom.
  virtual void strip(const PlaneRows* planes) = 0;
};

// Decodes the YCbCr or grey JPEG at its own size with the fast integer transform (the
// picture is shown reduced), handing its planes to `sink` a strip at a time. False when the
// bytes do not decode or are in another colour space (a warning, such as a cut-off scan,
// still delivers the picture).
bool decodePlaneStrips(const unsigned char* data, size_t length, StripSink& sink);

}  // namespace ovrasupport::detail
