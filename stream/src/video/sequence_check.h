// The sequence headers of a video stream read before its decoder sees them (the codec's own
// parser for the size, H.264's sequence parameter sets for the reference pictures too), and
// what decoding such a sequence takes: the file's demuxer reads the first packets with it
// before the probing decoder does, and the reader every packet before its decoder does.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ovra {

struct CodecContextCloser {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct ParserCloser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

// What a stream's sequence headers state: the largest picture, and the reference pictures
// kept where the codec tells them (-1: not told).
struct Sequence {
  long long width = 0;
  long long height = 0;
  int reference_frames = -1;
  long long picture_bytes = 0;   // one decoded picture
  bool unreadable = false;   // a header stating a size that cannot be read whole
  bool any() const { return width > 0 || height > 0 || unreadable; }
};

// Bytes of one decoded picture of width x height: of `format` when known, else of the
// chroma format and sample depth given.
long long picture_bytes(long long width, long long height, int chroma_format, int bit_depth);
long long picture_bytes(long long width, long long height, AVPixelFormat format);

// Reads every packet's sequence headers, in stream order, before the decoder sees them:
// the codec's own parser for the size, and for H.264 the sequence parameter sets for the
// reference pictures too.
class SequenceCheck {
public:
  // False when there is no parser for the codec: nothing is read then.
  bool start(const AVCodecParameters* p);
  bool active() const { return parser_ != nullptr; }

  // The largest sequence the packet states, in its bytes and in the new codec data it
  // hands the decoder beside them, with those before it.
  Sequence read(const AVPacket& packet);
  // The largest sequence the packet's headers state, with those before it; nothing (0 x 0)
  // when they state none beyond what was stated before.
  Sequence read(const uint8_t* data, int size);

  // What the stream's codec data (given to start) states, once.
  Sequence take_told();

  // The largest sequence stated so far.
  const Sequence& largest() const { return largest_; }

private:
  void note_sps(const uint8_t* nal, size_t size);
  void note_codec_data(const uint8_t* data, size_t size);
  void note(long long width, long long height, int references, long long bytes);

  AVCodecID codec_ = AV_CODEC_ID_NONE;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  int length_size_ = 0;
  std::unique_ptr<AVCodecParserContext, ParserCloser> parser_;
  std::unique_ptr<AVCodecContext, CodecContextCloser> context_;
  Sequence largest_;
  Sequence told_;
};

// What decoding a sequence takes with `threads` threads each decoding a picture: the
// reference pictures, the picture being given out and one per thread, each with the data
// the decoder keeps beside it (H.264's motion vectors take 40% of a 4:2:0 picture), and
// each thread's tables (half a picture).
long long decoding_need(const Sequence& s, int threads);

// What the pictures' own buffers, as the decoder takes them, may add up to when the
// decoder has `threads` threads and `budget` bytes.
long long picture_limit(const Sequence& s, int threads, long long budget);

// The most picture threads that decode `s` within `budget` bytes, up to `wanted`; 0 when
// not even one does.
int threads_within_budget(const Sequence& s, int wanted, long long budget);

// "Picture of W x H pixels [with N reference pictures] refused: decoding it needs more than
// the 512 MiB a video file may take".
std::string memory_refusal(const Sequence& s);

}  // namespace ovra
