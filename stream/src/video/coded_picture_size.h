// The picture sizes coded video declares, read from its own bytes as its decoder reads them
// (sequence headers, key frame headers, picture headers), so that a size can be refused
// before a decoder sets up anything for it. A container's or a caps' size is no guide: a
// track may say 64 x 64 while its key frames say 16383 x 16383. Only the few bytes up to
// the size are read, never a whole header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ovra {

enum class CodedFormat {
  Other,       // a size that cannot be read here: such video is not decoded
  Jpeg,        // each picture's frame header, wherever it lies in the stream
  H264,        // each sequence parameter set
  H265,        // each sequence parameter set
  Vp8,         // each key frame's header
  Vp9,         // each frame header that states a size (a super frame's every frame)
  Av1,         // each sequence header (every frame is at most its largest size)
  MpegVideo,   // MPEG-1 and MPEG-2: each sequence header with its extension
  Mpeg4Part2,  // no reading needed: its syntax has no side above 8191
};

// Where the reading of a JPEG stream stands between buffers: the pictures' markers are
// followed across buffers (a decoder that finds pictures in the stream itself joins
// pieces, and a buffer may hold several pictures).
struct JpegWalk {
  enum class Mode : uint8_t { Seek, Header, Entropy, Tables };
  Mode mode = Mode::Seek;
  long tables_left = 0;    // of a quantisation table segment, in Tables
  bool after_ff = false;   // the byte before was 0xFF
  uint8_t marker = 0;      // the segment being read
  uint8_t have = 0;        // of its first bytes (length, then a frame header's size)
  uint8_t bytes[7] = {};
  size_t skip = 0;         // bytes of the segment still to pass over
};

struct CodedStream {
  CodedFormat format = CodedFormat::Other;
  // H.264 and H.265 with each unit after its length (as in MP4 and Matroska): the bytes of
  // that length; 0 for units after start codes.
  int length_size = 0;
  // H.264 or H.265 said to come after lengths, without codec data to say so: the libavcodec
  // decoders take their units after start codes, others after lengths; both are read.
  bool framing_unknown = false;
  // AV1 whose units are each after its length (its "annexb" form).
  bool length_delimited = false;
  JpegWalk jpeg;
};

using SizeSeen = std::function<void(long long width, long long height)>;

// The size told for a parameter set, frame header or codec data that states a size but
// cannot be read whole (cut short, or beyond what the decoder keeps): the decoder may still
// read a size from it, so it is refused as a size beyond the limit is, never taken as none.
constexpr long long kUnreadable = -1;
constexpr const char* kUnreadableRefusal =
    "Video refused: a header stating its picture size cannot be read whole before decoding";

// Calls `seen` with every picture size the coded bytes of the stream's next buffer declare.
void coded_sizes(CodedStream& stream, const uint8_t* data, size_t size, const SizeSeen& seen);

// The same for a stream's codec data (an MP4 or Matroska track's decoder configuration:
// H.264's and H.265's parameter sets, in a configuration record or after start codes, as
// their decoders take them; AV1's sequence header); sets the length size of H.264 and
// H.265 units: units after the codec data come after lengths only behind a configuration
// record, else after start codes, as the decoders take them.
void codec_data_sizes(CodedStream& stream, const uint8_t* data, size_t size, const SizeSeen& seen);

}  // namespace ovra
