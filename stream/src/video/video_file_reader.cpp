#include <ovrastream/video_file_reader.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <ovrasupport/jpeg.h>

#include "coded_picture_size.h"
#include "iso_media_tables.h"
#include "h264/h264_units.h"
#include "h264/sequence_header.h"
#include "yuv_to_bgr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace ovra {

namespace {

struct DecoderCloser {
  void operator()(AVCodecContext* decoder) const { avcodec_free_context(&decoder); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFreer {
  void operator()(SwsContext* scaler) const { sws_freeContext(scaler); }
};
struct ParserCloser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

constexpr long long kMiB = 1024LL * 1024LL;

// Reads of one opened file at a position of their own: the demuxer, and the scan of its
// first bytes beside it, read the very file that was opened and checked, whatever
// happens to its name meanwhile.
struct FileView {
  int fd = -1;
  int64_t offset = 0;

  static int read(void* opaque, uint8_t* buffer, int size) {
    auto* view = static_cast<FileView*>(opaque);
    for (;;) {
      const ssize_t n = ::pread(view->fd, buffer, static_cast<size_t>(size), view->offset);
      if (n > 0) {
        view->offset += n;
        return static_cast<int>(n);
      }
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* view = static_cast<FileView*>(opaque);
    struct stat st {};
    if ((whence & ~AVSEEK_FORCE) == AVSEEK_SIZE) return ::fstat(view->fd, &st) == 0 ? st.st_size : AVERROR(errno);
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: break;
      case SEEK_CUR: offset += view->offset; break;
      case SEEK_END:
        if (::fstat(view->fd, &st) != 0) return AVERROR(errno);
        offset += st.st_size;
        break;
      default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    view->offset = offset;
    return offset;
  }
};

// A container never reaches past the opened file: playlists, references to other files
// and numbered picture series name files or addresses the demuxer would open by name.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// A demuxer over a FileView of its own.
class Demuxer {
public:
  Demuxer(int fd) { view_.fd = fd; }
  ~Demuxer() { close(); }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // `name` tells raw streams' formats by their extension; nothing is opened by it.
  bool open(const std::string& name) {
    constexpr int kBufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) return false;
    io_ = avio_alloc_context(buffer, kBufferSize, 0, &view_, &FileView::read, nullptr, &FileView::seek);
    if (io_ == nullptr) {
      av_free(buffer);
      return false;
    }
    input_ = avformat_alloc_context();
    if (input_ == nullptr) return false;
    input_->pb = io_;
    input_->flags |= AVFMT_FLAG_CUSTOM_IO;
    input_->io_open = &refuse_nested_open;
    // On failure the context is freed by the call itself.
    if (avformat_open_input(&input_, name.c_str(), nullptr, nullptr) < 0) {
      input_ = nullptr;
      return false;
    }
    return true;
  }
  AVFormatContext* get() const { return input_; }
  void close() {
    if (input_ != nullptr) avformat_close_input(&input_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

private:
  FileView view_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* input_ = nullptr;
};

// Options for every stream's probing decoder: the limit as its pixel ceiling.
class ProbeOptions {
public:
  explicit ProbeOptions(unsigned streams) : options_(streams, nullptr) {
    for (AVDictionary*& o : options_) av_dict_set_int(&o, "max_pixels", ovrasupport::kMaxPicturePixels, 0);
  }
  ~ProbeOptions() {
    for (AVDictionary*& o : options_) av_dict_free(&o);
  }
  ProbeOptions(const ProbeOptions&) = delete;
  ProbeOptions& operator=(const ProbeOptions&) = delete;
  AVDictionary** get() { return options_.empty() ? nullptr : options_.data(); }

private:
  std::vector<AVDictionary*> options_;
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
long long picture_bytes(long long width, long long height, int chroma_format, int bit_depth) {
  const long long samples = width * height;
  const long long per_sample = bit_depth > 8 ? 2 : 1;
  static const long long kChromaEighths[] = {0, 4, 8, 16};   // 4:0:0, 4:2:0, 4:2:2, 4:4:4
  return samples * per_sample * (8 + kChromaEighths[std::clamp(chroma_format, 0, 3)]) / 8;
}
long long picture_bytes(long long width, long long height, AVPixelFormat format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
  if (d == nullptr || d->nb_components == 0) return picture_bytes(width, height, 1, 8);
  const int depth = d->comp[0].depth;
  if (d->nb_components < 3) return picture_bytes(width, height, 0, depth);
  const int chroma = d->log2_chroma_w == 0 ? 3 : d->log2_chroma_h == 0 ? 2 : 1;
  return picture_bytes(width, height, chroma, depth);
}

// Reads every packet's sequence headers, in stream order, before the decoder sees them:
// the codec's own parser for the size, and for H.264 the sequence parameter sets for the
// reference pictures too.
class SequenceCheck {
public:
  // False when there is no parser for the codec: nothing is read then.
  bool start(const AVCodecParameters* p) {
    codec_ = p->codec_id;
    format_ = static_cast<AVPixelFormat>(p->format);
    parser_.reset(av_parser_init(p->codec_id));
    context_.reset(avcodec_alloc_context3(nullptr));
    if (!parser_ || !context_ || avcodec_parameters_to_context(context_.get(), p) < 0) {
      parser_.reset();
      return false;
    }
    // Demuxed packets are whole: the parser reads each as it is, without holding any back.
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    if (p->extradata != nullptr && p->extradata_size > 0) {
      note_codec_data(p->extradata, static_cast<size_t>(p->extradata_size));
    }
    return true;
  }
  bool active() const { return parser_ != nullptr; }

  // The largest sequence the packet states, in its bytes and in the new codec data it
  // hands the decoder beside them, with those before it.
  Sequence read(const AVPacket& packet) {
#if LIBAVCODEC_VERSION_MAJOR >= 59
    size_t size = 0;
#else
    int size = 0;
#endif
    const uint8_t* data = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
    if (parser_ && data != nullptr && size > 0) note_codec_data(data, static_cast<size_t>(size));
    return read(packet.data, packet.size);
  }

  // The largest sequence the packet's headers state, with those before it; nothing (0 x 0)
  // when they state none beyond what was stated before.
  Sequence read(const uint8_t* data, int size) {
    key_picture_ = false;
    if (!parser_ || data == nullptr || size <= 0) return take_told();
    if (codec_ == AV_CODEC_ID_H264) {
      // A packet laid out as a configuration record is new codec data to the decoder.
      if (length_size_ > 0 && h264::is_inband_avcc(data, static_cast<size_t>(size))) {
        note_codec_data(data, static_cast<size_t>(size));
      }
      h264::for_each_unit(data, static_cast<size_t>(size), length_size_, [&](const uint8_t* nal, size_t n) {
        note_slice(nal, n);
        note_sps(nal, n);
      });
    }
    const uint8_t* rest = data;
    int left = size;
    do {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser_.get(), context_.get(), &out, &out_size, rest, left, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
      note(std::max(parser_->coded_width, parser_->width), std::max(parser_->coded_height, parser_->height), -1,
           parser_->format >= 0 ? picture_bytes(std::max(parser_->coded_width, parser_->width),
                                                std::max(parser_->coded_height, parser_->height),
                                                static_cast<AVPixelFormat>(parser_->format))
                                : 0);
      if (used <= 0) break;
      rest += used;
      left -= used;
    } while (left > 0);
    return take_told();
  }

  // What the stream's codec data (given to start) states, once.
  Sequence take_told() {
    Sequence told = told_;
    told_ = {};
    return told;
  }

  // The largest sequence stated so far.
  const Sequence& largest() const { return largest_; }

  // H.264: the most slices a picture read so far was coded in (0 before any slice);
  // whether every sequence parameter set read so far (one at least) has its pictures come
  // out in the order they are decoded; whether the packet read last holds a picture that
  // begins the stream anew (an IDR picture: no picture before it is referred to after it).
  int slices_per_picture() const { return slices_; }
  bool in_decoding_order() const { return sequences_ > 0 && in_decoding_order_; }
  bool reordering_possible() const { return !in_decoding_order_; }
  bool key_picture() const { return key_picture_; }

private:
  // A slice whose first macroblock is not its picture's first continues the picture of
  // the slice before it.
  void note_slice(const uint8_t* nal, size_t size) {
    const int type = nal[0] & 0x1F;
    if ((type != h264::kNalSlice && type != h264::kNalIdr) || size < 2) return;
    if (type == h264::kNalIdr) key_picture_ = true;
    // first_mb_in_slice opens the slice header: 0 is coded as a single 1 bit.
    picture_slices_ = (nal[1] & 0x80) != 0 ? 1 : picture_slices_ + 1;
    slices_ = std::max(slices_, picture_slices_);
  }

  void note_sps(const uint8_t* nal, size_t size) {
    h264::SequenceFacts facts;
    const h264::SequenceRead read = h264::read_sequence_header(nal, size, facts);
    if (read == h264::SequenceRead::unreadable) told_.unreadable = true;
    if (read != h264::SequenceRead::read) return;
    ++sequences_;
    if (facts.picture_order != 2) in_decoding_order_ = false;
    note(facts.width, facts.height, facts.reference_frames,
         picture_bytes(facts.width, facts.height, facts.chroma_format, facts.bit_depth));
  }

  // Codec data as the decoder takes it (the stream's own, or new codec data beside a
  // packet): H.264's sequence parameter sets with the reference pictures they keep, H.265's
  // and AV1's sizes; any other codec's through its parser.
  void note_codec_data(const uint8_t* data, size_t size) {
    if (codec_ == AV_CODEC_ID_H264) {
      length_size_ = h264::avcc_length_size(data, size);
      if (!h264::read_codec_data_sps(data, size, [&](const uint8_t* nal, size_t n) { note_sps(nal, n); })) {
        told_.unreadable = true;
      }
      return;
    }
    CodedStream stream;
    if (codec_ == AV_CODEC_ID_HEVC) stream.format = CodedFormat::H265;
    if (codec_ == AV_CODEC_ID_AV1) stream.format = CodedFormat::Av1;
    if (stream.format != CodedFormat::Other) {
      codec_data_sizes(stream, data, size, [&](long long width, long long height) {
        if (width == kUnreadable) {
          told_.unreadable = true;
        } else {
          note(width, height, -1, 0);
        }
      });
      return;
    }
    if (!parser_ || size > static_cast<size_t>(INT32_MAX)) return;
    told_ = read(data, static_cast<int>(size));
  }
  void note(long long width, long long height, int references, long long bytes) {
    if (width <= 0 && height <= 0) return;
    if (bytes <= 0) bytes = format_ >= 0 ? picture_bytes(width, height, format_) : picture_bytes(width, height, 1, 8);
    const bool larger = width * height > largest_.width * largest_.height || width > largest_.width ||
                        height > largest_.height || references > largest_.reference_frames ||
                        bytes > largest_.picture_bytes;
    if (!larger) return;
    largest_.width = std::max(largest_.width, width);
    largest_.height = std::max(largest_.height, height);
    largest_.reference_frames = std::max(largest_.reference_frames, references);
    largest_.picture_bytes = std::max(largest_.picture_bytes, bytes);
    // A size beyond the limit is told as it was stated, not merged with earlier ones.
    const bool unreadable = told_.unreadable;
    told_ = ovrasupport::imageSizeWithinLimits(width, height) ? largest_ : Sequence{width, height, references, bytes};
    told_.unreadable = unreadable;
  }

  AVCodecID codec_ = AV_CODEC_ID_NONE;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  int length_size_ = 0;
  std::unique_ptr<AVCodecParserContext, ParserCloser> parser_;
  std::unique_ptr<AVCodecContext, DecoderCloser> context_;
  Sequence largest_;
  Sequence told_;
  int picture_slices_ = 0;
  int slices_ = 0;
  int sequences_ = 0;
  bool in_decoding_order_ = true;
  bool key_picture_ = false;
};

// Codecs whose parser reads the size of every sequence header before the decoder does:
// only these are decoded with a thread per picture, as each such thread sets up the state
// for a new size (copied from the thread before it) before the decoder checks the size.
bool sizes_read_before_decoder(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// The memory a file's decoder may take: every picture it holds (reference pictures, the
// pictures its threads decode, those waiting to come out in order) and every thread's own
// tables together.
constexpr long long kDecoderBudget = 512 * kMiB;
// Reference pictures assumed where a codec does not tell them before its decoder.
constexpr int kAssumedReferences = 4;
// Threads as FFmpeg chooses them itself: one more than the cores this process may use, at most 16.
constexpr int kMaxThreads = 16;

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// What decoding a sequence takes with `threads` threads each decoding a picture: the
// reference pictures, the picture being given out and one per thread, each with the data
// the decoder keeps beside it (H.264's motion vectors take 40% of a 4:2:0 picture), and
// each thread's tables (half a picture).
long long decoding_need(const Sequence& s, int threads) {
  const long long references = s.reference_frames >= 0 ? s.reference_frames : kAssumedReferences;
  return (references + 1 + threads) * s.picture_bytes * 7 / 5 + threads * s.picture_bytes / 2;
}

// What the pictures' own buffers, as the decoder takes them, may add up to when the
// decoder has `threads` threads.
long long picture_limit(const Sequence& s, int threads) {
  return (kDecoderBudget - threads * s.picture_bytes / 2) * 5 / 7;
}

// The most picture threads that decode `s` within the budget, up to `wanted`; 0 when not
// even one does.
int threads_within_budget(const Sequence& s, int wanted) {
  for (int n = wanted; n >= 1; --n) {
    if (decoding_need(s, n) <= kDecoderBudget) return n;
  }
  return 0;
}

std::string memory_refusal(const Sequence& s) {
  std::string what = "Picture of " + std::to_string(s.width) + " x " + std::to_string(s.height) + " pixels";
  if (s.reference_frames >= 0) what += " with " + std::to_string(s.reference_frames) + " reference pictures";
  return what + " refused: decoding it needs more than the " + std::to_string(kDecoderBudget / kMiB) +
         " MiB a video file may take";
}

double rational(AVRational r) { return r.num == 0 || r.den == 0 ? 0.0 : static_cast<double>(r.num) / r.den; }

// Below this a rate or a duration counts as none.
constexpr double kNone = 0.000025;
// Failures the decoder may report while it gives out what it holds (one for each picture
// in flight at most) before the file counts as ended.
constexpr int kDrainFailures = 64;
// Damaged pictures in a row after which the rest of the file is taken as unreadable.
constexpr int kDamagedInARow = 120;

// Picture memory of one decoder, counted as the decoder takes and gives back pictures
// (from any of its threads). Shared with every picture so that it outlives them.
struct PictureAccount {
  std::atomic<long long> held{0};
  std::atomic<long long> limit{kDecoderBudget};
  std::atomic<bool> exceeded{false};
};

struct HeldPicture {
  std::shared_ptr<PictureAccount> account;
  AVBufferRef* inner = nullptr;
  long long bytes = 0;
};

void give_back(void* opaque, uint8_t*) {
  auto* held = static_cast<HeldPicture*>(opaque);
  av_buffer_unref(&held->inner);
  held->account->held -= held->bytes;
  delete held;
}

// Whether the decoder met damage in the picture: a part it could not decode (and, with
// concealment, made up), a reference it did not have, or a picture before the stream's
// first key picture.
bool damaged(const AVFrame& f) { return f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT) != 0; }

// The position in the file of the packet a picture was decoded from; -1 where the
// library does not tell it.
int64_t packet_position(const AVFrame& f) {
#if LIBAVUTIL_VERSION_MAJOR < 58
  return f.pkt_pos;
#else
  (void)f;
  return -1;
#endif
}

// Key pictures remembered while concealing: more than the pictures a decoder has in flight.
constexpr size_t kKeyPacketsKept = 64;

}  // namespace

struct VideoFileReader::Impl {
  int fd = -1;
  std::string path;   // as opened: raw streams' formats are told by its extension
  std::unique_ptr<Demuxer> demuxer;
  AVFormatContext* input = nullptr;   // the demuxer's
  std::unique_ptr<AVCodecContext, DecoderCloser> decoder;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  std::unique_ptr<AVPacket, PacketFreer> packet;
  std::unique_ptr<AVPacket, PacketFreer> held_packet;   // the first for a decoder opened anew
  std::unique_ptr<SwsContext, ScalerFreer> scaler;
  std::shared_ptr<PictureAccount> account;
  SequenceCheck check;
  Sequence sequence;    // the largest the decoder has been admitted
  std::vector<Sequence> scanned;   // the largest each stream's first bytes state
  int threads = 1;      // picture threads of the decoder (1: slices only, or none)
  bool picture_threads = false;
  bool one_thread = false;   // opened for the stream's facts: a decoder of one thread
  cv::Mat wide;   // pictures whose width is no multiple of 16, converted
  AVStream* stream = nullptr;
  int64_t picture_pts = AV_NOPTS_VALUE;
  bool draining = false;
  bool ended = false;

  // H.264 pictures in several slices decode a picture per thread only with concealment on:
  // without it, libavcodec tells the threads decoding later pictures none of the rows of
  // such a picture as they are decoded, and they wait for it whole. Concealment changes
  // nothing but damaged pictures (made up where the reader otherwise leaves them cleared),
  // so it is on only until the first sign of damage; then the file is read anew without
  // it, from its last key picture given out (the pictures given out are passed over),
  // and stays so to its end. Only for streams whose pictures come out in the order they
  // are decoded: a picture given out was never decoded after a damaged one, and each
  // comes out at the end of its own decoding, marked with what it met.
  bool concealing = false;
  bool first_packet = true;         // concealment is chosen by the stream's first packet
  bool read_anew = false;           // the file is read anew: no concealment any more
  int64_t given = 0;                // pictures given out
  std::deque<int64_t> key_packets;  // positions of the key pictures' packets last sent
  int64_t key_given = -1;           // the packet of the last key picture given out
  int64_t given_before_key = 0;     // pictures given out before it
  // Read anew: packets before this position are read but not decoded (-1: all decoded),
  // and the pictures given out before are passed over.
  int64_t decode_from = -1;
  int64_t pass_over = 0;

  // The first refusal or failure, from whichever of the decoder's threads met it.
  mutable std::mutex refused_mutex;
  bool refused = false;
  std::string error;

  bool refuse_with(const std::string& reason) {
    std::lock_guard<std::mutex> lock(refused_mutex);
    if (error.empty()) {
      refused = true;
      error = reason;
    }
    return false;
  }
  // Refuses a picture of width x height (0 x 0: of a size the decoder did not tell).
  bool refuse(long long width, long long height) { return refuse_with(ovrasupport::pictureSizeRefusal(width, height)); }
  bool fail(const std::string& reason) {
    std::lock_guard<std::mutex> lock(refused_mutex);
    if (error.empty()) error = reason;
    return false;
  }
  bool is_refused() const {
    std::lock_guard<std::mutex> lock(refused_mutex);
    return refused;
  }

  // The decoder calls this whenever it has read a new picture size and before it allocates
  // anything for it (H.264, H.265): a size beyond the limit is answered with no format,
  // which fails the decoding there.
  static AVPixelFormat choose_format(AVCodecContext* decoder, const AVPixelFormat* formats) {
    auto* self = static_cast<Impl*>(decoder->opaque);
    const int width = decoder->width > 0 ? decoder->width : decoder->coded_width;
    const int height = decoder->height > 0 ? decoder->height : decoder->coded_height;
    if (!ovrasupport::imageSizeWithinLimits(width, height)) {
      self->refuse(width, height);
      return AV_PIX_FMT_NONE;
    }
    return avcodec_default_get_format(decoder, formats);
  }

  // Every picture buffer of the decoder, from any of its threads: counted, and refused once
  // the pictures held would pass what the file may take.
  static int get_picture(AVCodecContext* decoder, AVFrame* picture, int flags) {
    auto* self = static_cast<Impl*>(decoder->opaque);
    const std::shared_ptr<PictureAccount> account = self->account;
    const int rc = avcodec_default_get_buffer2(decoder, picture, flags);
    if (rc < 0) return rc;
    long long bytes = 0;
    for (AVBufferRef* b : picture->buf) bytes += b != nullptr ? static_cast<long long>(b->size) : 0;
    if (account->held.fetch_add(bytes) + bytes > account->limit.load()) {
      account->held -= bytes;
      account->exceeded = true;
      av_frame_unref(picture);
      return AVERROR(ENOMEM);
    }
    for (AVBufferRef*& b : picture->buf) {
      if (b == nullptr) continue;
      // Cleared: a damaged picture leaves pixels unwritten, which would otherwise show what
      // the buffer held before (an earlier picture, or whatever the memory had), differing
      // from one reading of the file to the next.
#ifndef KESTROVA_BENCH_PICTURES_UNCLEARED   // defined only by the benchmark that weighs the clearing
      std::memset(b->data, 0, b->size);
#endif
      auto* held = new HeldPicture{account, b, static_cast<long long>(b->size)};
      AVBufferRef* counted = av_buffer_create(b->data, b->size, &give_back, held, 0);
      if (counted == nullptr) {
        // Given back with the picture, uncounted.
        account->held -= held->bytes;
        delete held;
        continue;
      }
      b = counted;
    }
    return 0;
  }

  // After a failed decoding, whether the decoder failed on a picture beyond its pixel
  // ceiling or its memory: one that refuses a size on reading it (as for JPEG) clears the
  // size it had, one that refuses when allocating keeps the size it refused. `width` x
  // `height`: the decoder's size before.
  void note_failure(int width, int height) {
    if (is_refused()) return;
    if (account && account->exceeded.load()) {
      refuse_with("Pictures refused: decoding the file needs more than the " + std::to_string(kDecoderBudget / kMiB) +
                  " MiB a video file may take");
    } else if (decoder->width > 0 && decoder->height > 0 &&
               !ovrasupport::imageSizeWithinLimits(decoder->width, decoder->height)) {
      refuse(decoder->width, decoder->height);
    } else if (decoder->width == 0 && decoder->height == 0 && width > 0 && height > 0) {
      refuse(0, 0);
    }
  }

  // The end of the input: what the decoder still holds comes out now.
  void drain() {
    draining = true;
    avcodec_send_packet(decoder.get(), nullptr);
  }

  // Whether the sequence the packet states may go to the decoder as it is; false when it is
  // refused, or when the decoder has to be opened anew with fewer threads first (the
  // packet is kept for it).
  bool admit(AVPacket& p);
  bool open_decoder(int threads);
  bool open(const std::string& path);
  // The demuxer and the decoder on the opened file, every check of opening included.
  bool open_stream();
  // Reads the file anew without concealment, after damage met while concealing; false
  // when it cannot (error() says why).
  bool read_anew_without_concealment();
  bool scan_headers(const std::string& path);
  bool decode();
  bool next();
};

// The headers in the bytes the probing reads, read by a second demuxer of the same opened
// file before the probing decoder sees them: it has the pixel ceiling but neither the size
// check of choose_format nor a bound on the pictures it keeps.
bool VideoFileReader::Impl::scan_headers(const std::string& path) {
  Demuxer scan(fd);
  if (!scan.open(path)) return true;   // the probing meets the same and fails
  AVFormatContext* in = scan.get();
  std::vector<SequenceCheck> checks(in->nb_streams);
  bool any = false;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) any = checks[i].start(in->streams[i]->codecpar) || any;
  }
  if (!any) return true;
  // The streams' own codec data, which their decoders read as they open.
  for (SequenceCheck& check : checks) {
    const Sequence s = check.take_told();
    if (s.unreadable) return refuse_with(kUnreadableRefusal);
    if (s.any() && !ovrasupport::imageSizeWithinLimits(s.width, s.height)) return refuse(s.width, s.height);
  }
  std::unique_ptr<AVPacket, PacketFreer> p(av_packet_alloc());
  if (!p) return fail("Out of memory");
  for (int64_t read = 0; read <= input->probesize && av_read_frame(in, p.get()) >= 0;) {
    read += p->size;
    const unsigned index = static_cast<unsigned>(p->stream_index);
    Sequence s;
    if (index < checks.size()) s = checks[index].read(*p);
    av_packet_unref(p.get());
    if (!s.any()) continue;
    if (s.unreadable) return refuse_with(kUnreadableRefusal);
    if (!ovrasupport::imageSizeWithinLimits(s.width, s.height)) return refuse(s.width, s.height);
    if (threads_within_budget(s, 1) == 0) return refuse_with(memory_refusal(s));
  }
  scanned.resize(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) scanned[i] = checks[i].largest();
  return true;
}

bool VideoFileReader::Impl::open(const std::string& path) {
  // Opened once, without waiting on a named pipe's writer, and read only when it is a
  // regular file: a pipe or device named as a video would hold the reading (and everything
  // waiting for it) as long as its other side likes.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::string("Cannot open the video file: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string("Cannot open the video file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file, not read as a video");
  this->path = path;
  return open_stream();
}

bool VideoFileReader::Impl::open_stream() {
  // Read as ISO media boxes whatever the file is: only such a file holds them.
  if (!iso_media_tables_fit(fd)) {
    return refuse_with(kIsoTablesRefusal);
  }
  demuxer = std::make_unique<Demuxer>(fd);
  if (!demuxer->open(path)) return fail("Not a video file that can be read");
  input = demuxer->get();
  // The sizes the container states, checked before anything is decoded to learn more.
  std::vector<bool> stated(input->nb_streams, false);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* p = input->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || (p->width == 0 && p->height == 0)) continue;
    if (!ovrasupport::imageSizeWithinLimits(p->width, p->height)) return refuse(p->width, p->height);
    stated[i] = true;
  }
  if (!scan_headers(path)) return false;
  {
    ProbeOptions options(input->nb_streams);
    if (avformat_find_stream_info(input, options.get()) < 0) return fail("Not a video file that can be read");
  }
  for (unsigned i = 0; i < input->nb_streams && stream == nullptr; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream = input->streams[i];
  }
  if (stream == nullptr) return fail("The file holds no video");
  const AVCodecParameters* p = stream->codecpar;
  if (p->width == 0 && p->height == 0) {
    // The probing decoder clears the size the container stated when it refuses the
    // pictures' own.
    if (stream->index < static_cast<int>(stated.size()) && stated[stream->index]) return refuse(0, 0);
    return fail("The video's picture size cannot be read");
  }
  if (!ovrasupport::imageSizeWithinLimits(p->width, p->height)) return refuse(p->width, p->height);
  check.start(p);
  {
    const Sequence told = check.take_told();
    if (told.unreadable) return refuse_with(kUnreadableRefusal);
    if (told.any() && !ovrasupport::imageSizeWithinLimits(told.width, told.height)) {
      return refuse(told.width, told.height);
    }
  }
  if (stream->index < static_cast<int>(scanned.size())) sequence = scanned[stream->index];
  sequence.width = std::max<long long>(sequence.width, p->width);
  sequence.height = std::max<long long>(sequence.height, p->height);
  sequence.picture_bytes = std::max(
      sequence.picture_bytes, picture_bytes(p->width, p->height, static_cast<AVPixelFormat>(p->format)));
  // Threads that each decode a picture only where every sequence header is read first.
  picture_threads = check.active() && sizes_read_before_decoder(p->codec_id);
  const int wanted = picture_threads && !one_thread ? std::min(usable_cores() + 1, kMaxThreads) : 1;
  const int within = threads_within_budget(sequence, wanted);
  if (within == 0) return refuse_with(memory_refusal(sequence));
  concealing = false;
  first_packet = true;
  if (!open_decoder(within)) return false;
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  return (frame && packet) || fail("Out of memory");
}

bool VideoFileReader::Impl::open_decoder(int thread_count) {
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (codec == nullptr) return fail("No decoder for the video's codec");
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0) return fail("Out of memory");
  account = std::make_shared<PictureAccount>();
  threads = thread_count;
  account->limit = picture_limit(sequence, threads);
  decoder->max_pixels = ovrasupport::kMaxPicturePixels;
  decoder->error_concealment = concealing ? FF_EC_GUESS_MVS | FF_EC_DEBLOCK : 0;
  // Read anew: the pictures before the key picture to begin from are not decoded.
  if (decode_from >= 0) decoder->skip_frame = AVDISCARD_ALL;
  decoder->opaque = this;
  decoder->get_format = &Impl::choose_format;
  decoder->get_buffer2 = &Impl::get_picture;
#if LIBAVCODEC_VERSION_MAJOR < 60
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  decoder->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
  if (one_thread) {
    // Only to tell the stream's facts (or to count its pictures): none of the threads'
    // own contexts and tables, which every frame thread sets up as it opens.
    decoder->thread_count = 1;
  } else if (picture_threads) {
    decoder->thread_count = threads;
    decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  } else {
    // Threads share one decoding state (slices of a picture in parallel): with a thread per
    // picture, each thread would set up its own state for a new size, copied from the
    // thread before it, before the decoder checks the size.
    decoder->thread_count = 0;
    decoder->thread_type = FF_THREAD_SLICE;
  }
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return fail("The video's decoder cannot be opened");
  draining = false;
  return true;
}

bool VideoFileReader::Impl::admit(AVPacket& p) {
  const Sequence s = check.read(p);
  if (!s.any()) return true;
  if (s.unreadable) return refuse_with(kUnreadableRefusal);
  if (!ovrasupport::imageSizeWithinLimits(s.width, s.height)) return refuse(s.width, s.height);
  Sequence next = s;
  next.picture_bytes = std::max(s.picture_bytes, sequence.picture_bytes);
  next.reference_frames = std::max(s.reference_frames, sequence.reference_frames);
  if (decoding_need(next, threads) <= kDecoderBudget) {
    sequence = next;
    account->limit = picture_limit(sequence, threads);
    return true;
  }
  if (threads_within_budget(next, 1) == 0) return refuse_with(memory_refusal(next));
  // A new sequence too large for this many threads: the decoder gives out what it holds and
  // a decoder with fewer threads takes the stream from this packet on.
  sequence = next;
  held_packet.reset(av_packet_alloc());
  if (!held_packet) return fail("Out of memory");
  av_packet_move_ref(held_packet.get(), &p);
  return false;
}

// The next picture into `frame`; false at the end, for a damaged picture or a refused one.
bool VideoFileReader::Impl::decode() {
  int failed_drains = 0;
  while (!ended) {
    int width = decoder->width;
    int height = decoder->height;
    int rc = avcodec_receive_frame(decoder.get(), frame.get());
    if (rc == 0) {
      if (!ovrasupport::imageSizeWithinLimits(frame->width, frame->height)) {
        ended = true;
        return refuse(frame->width, frame->height);
      }
      // A picture given out later than it was decoded may not yet bear the marks of its
      // damage: a decoder that comes to hold pictures back is left too.
      if (concealing && (damaged(*frame) || decoder->has_b_frames > 0)) {
        // Refused already: nothing is read anew, and the picture is passed over.
        if (is_refused()) return false;
        if (!read_anew_without_concealment()) return false;
        continue;
      }
      if (pass_over > 0) {
        --pass_over;
        continue;
      }
      if (concealing) {
        const int64_t position = packet_position(*frame);
        if (position >= 0 && std::find(key_packets.begin(), key_packets.end(), position) != key_packets.end()) {
          key_given = position;
          given_before_key = given;
        }
      }
      ++given;
      // As the time of the picture: its own time stamp, else its packet's decoding time.
      picture_pts = frame->pts != AV_NOPTS_VALUE && frame->pts != 0 ? frame->pts : frame->pkt_dts;
      return true;
    }
    if (held_packet && draining && (rc == AVERROR_EOF || ++failed_drains > kDrainFailures)) {
      // The decoder for the new sequence, its first packet the one kept.
      failed_drains = 0;
      std::unique_ptr<AVPacket, PacketFreer> first = std::move(held_packet);
      if (!open_decoder(threads_within_budget(sequence, threads))) {
        ended = true;
        return false;
      }
      if (decode_from >= 0 && first->pos == decode_from) {
        decoder->skip_frame = AVDISCARD_DEFAULT;
        decode_from = -1;
      }
      rc = avcodec_send_packet(decoder.get(), first.get());
      if (rc < 0) note_failure(0, 0);
      continue;
    }
    if (rc == AVERROR_EOF || (draining && ++failed_drains > kDrainFailures)) {
      // Read anew, the file ended before the pictures given out: it is not the file it was.
      if (decode_from >= 0 || pass_over > 0) fail("Reading stopped: the file changed while it was read");
      ended = true;
      return false;
    }
    if (rc != AVERROR(EAGAIN)) {
      note_failure(width, height);
      if (concealing && !is_refused()) {
        if (!read_anew_without_concealment()) return false;
        continue;
      }
    }
    if (is_refused() && !draining) {
      // Nothing more goes in; the pictures before the refused one still come out.
      drain();
      continue;
    }
    if (draining) continue;
    if (rc != AVERROR(EAGAIN)) return false;
    rc = av_read_frame(input, packet.get());
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc == AVERROR_EOF) {
      drain();
      continue;
    }
    // A damaged part of the file: the next read goes on after it.
    if (rc < 0) return false;
    if (packet->stream_index != stream->index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (!admit(*packet)) {
      av_packet_unref(packet.get());
      drain();
      continue;
    }
    if (first_packet) {
      first_packet = false;
      // Pictures in several slices, a thread per picture: the decoder is opened anew
      // with concealment before it has seen anything.
      if (threads > 1 && !read_anew && stream->codecpar->codec_id == AV_CODEC_ID_H264 &&
          check.slices_per_picture() > 1 && check.in_decoding_order()) {
        concealing = true;
        if (!open_decoder(threads)) {
          av_packet_unref(packet.get());
          ended = true;
          return false;
        }
      }
    }
    if (concealing) {
      // A sequence whose pictures may come out in another order than decoded: a picture
      // could then be given out before a damaged one it was decoded from.
      if (check.reordering_possible()) {
        av_packet_unref(packet.get());
        if (!read_anew_without_concealment()) return false;
        continue;
      }
      if (check.key_picture() && packet->pos >= 0) {
        key_packets.push_back(packet->pos);
        if (key_packets.size() > kKeyPacketsKept) key_packets.pop_front();
      }
    }
    if (decode_from >= 0 && packet->pos == decode_from) {
      decoder->skip_frame = AVDISCARD_DEFAULT;
      decode_from = -1;
    }
    width = decoder->width;
    height = decoder->height;
    rc = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) {
      note_failure(width, height);
      if (concealing && !is_refused()) {
        if (!read_anew_without_concealment()) return false;
        continue;
      }
      if (!is_refused()) return false;
    }
  }
  return false;
}

bool VideoFileReader::Impl::read_anew_without_concealment() {
  const int index = stream->index;
  const int64_t pictures = given;
  decoder.reset();
  held_packet.reset();
  account.reset();
  av_frame_unref(frame.get());
  av_packet_unref(packet.get());
  check = SequenceCheck();
  sequence = Sequence();
  scanned.clear();
  stream = nullptr;
  input = nullptr;
  demuxer.reset();
  draining = false;
  concealing = false;
  read_anew = true;
  // From the last key picture given out: nothing after it refers to a picture before it.
  decode_from = key_given;
  pass_over = key_given >= 0 ? pictures - given_before_key : pictures;
  key_packets.clear();
  if (!open_stream()) {
    ended = true;
    std::lock_guard<std::mutex> lock(refused_mutex);
    if (!refused) error = "Reading stopped: the file cannot be read anew (" + error + ")";
    return false;
  }
  if (stream->index != index) {
    ended = true;
    return fail("Reading stopped: the file changed while it was read");
  }
  return true;
}

// The next picture that decodes: a damaged one is passed over, as many in a row as a
// damaged stretch of a file holds, and a longer run ends the file.
bool VideoFileReader::Impl::next() {
  for (int damaged = 0; !ended;) {
    if (decode()) return true;
    if (ended) break;
    if (++damaged >= kDamagedInARow) {
      ended = true;
      fail("Reading stopped: " + std::to_string(kDamagedInARow) + " damaged pictures in a row");
    }
  }
  return false;
}

VideoFileReader::VideoFileReader() : impl_(std::make_unique<Impl>()) {}

VideoFileReader::~VideoFileReader() { close(); }

bool VideoFileReader::open(const std::string& path) { return open(path, false); }

bool VideoFileReader::open_for_facts(const std::string& path) { return open(path, true); }

bool VideoFileReader::open(const std::string& path, bool one_thread) {
  close();
  impl_->one_thread = one_thread;
  if (impl_->open(path)) return true;
  const std::string error = impl_->error.empty() ? std::string("Not a video file that can be read") : impl_->error;
  const bool refused = impl_->refused;
  close();
  impl_->error = error;
  impl_->refused = refused;
  return false;
}

bool VideoFileReader::is_open() const { return impl_->decoder != nullptr; }

bool VideoFileReader::grab() { return is_open() && impl_->next(); }

bool VideoFileReader::read(cv::Mat& image) {
  while (grab()) {
    const AVFrame& f = *impl_->frame;
    if (f.format == AV_PIX_FMT_YUV420P && f.height % 2 == 0 && yuv::exact_conversion_available()) {
      // The same pixels as libswscale's conversion below, in about a third of its instructions.
      image.create(f.height, f.width, CV_8UC3);
      yuv::to_bgr(f.data[0], f.linesize[0], f.data[1], f.linesize[1], f.data[2], f.linesize[2], f.width, f.height,
                  image.data, image.step[0]);
      return true;
    }
    impl_->scaler.reset(sws_getCachedContext(impl_->scaler.release(), f.width, f.height,
                                             static_cast<AVPixelFormat>(f.format), f.width, f.height,
                                             AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    // A picture in a form that cannot be converted is passed over as a damaged one.
    if (!impl_->scaler) continue;
    image.create(f.height, f.width, CV_8UC3);
    // The scaler's fast conversions write whole groups of 8 pixels a row, and leave a row's
    // last pixels unwritten when the image has no room for a whole group: a width that is
    // no multiple of 16 is converted into a wider image first.
    const bool direct = f.width % 16 == 0 && image.isContinuous();
    cv::Mat& target = direct ? image : impl_->wide;
    if (!direct) target.create(f.height, (f.width + 31) / 32 * 32, CV_8UC3);
    uint8_t* planes[4] = {target.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(target.step[0]), 0, 0, 0};
    sws_scale(impl_->scaler.get(), f.data, f.linesize, 0, f.height, planes, strides);
    if (!direct) target(cv::Rect(0, 0, f.width, f.height)).copyTo(image);
    return true;
  }
  return false;
}

cv::Mat VideoFileReader::luma() const {
  if (!is_open() || impl_->frame == nullptr) return cv::Mat();
  const AVFrame& f = *impl_->frame;
  const AVPixFmtDescriptor* form = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
  if (form == nullptr || f.data[0] == nullptr || f.width <= 0 || f.height <= 0 || f.linesize[0] < f.width ||
      (form->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                      AV_PIX_FMT_FLAG_FLOAT)) != 0 ||
      form->nb_components < 1 || form->comp[0].plane != 0 || form->comp[0].depth != 8 || form->comp[0].step != 1 ||
      form->comp[0].offset != 0 || form->comp[0].shift != 0) {
    return cv::Mat();
  }
  return cv::Mat(f.height, f.width, CV_8UC1, f.data[0], static_cast<size_t>(f.linesize[0]));
}

bool VideoFileReader::ended() const { return !is_open() || impl_->ended; }

double VideoFileReader::position_ms() const {
  if (impl_->stream == nullptr || impl_->picture_pts == AV_NOPTS_VALUE) return 0.0;
  if (impl_->stream->start_time == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(impl_->picture_pts - impl_->stream->start_time) * rational(impl_->stream->time_base) *
         1000.0;
}

double VideoFileReader::fps() const {
  if (impl_->stream == nullptr) return 0.0;
  const double average = rational(impl_->stream->avg_frame_rate);
  if (average >= kNone) return average;
  const double tick = rational(impl_->stream->time_base);
  return tick > 0.0 ? 1.0 / tick : 0.0;
}

double VideoFileReader::frame_count() const {
  if (impl_->stream == nullptr) return 0.0;
  if (impl_->stream->nb_frames != 0) return static_cast<double>(impl_->stream->nb_frames);
  double seconds = static_cast<double>(impl_->input->duration) / AV_TIME_BASE;
  if (seconds < kNone) seconds = static_cast<double>(impl_->stream->duration) * rational(impl_->stream->time_base);
  return std::floor(seconds * fps() + 0.5);
}

int VideoFileReader::decoder_threads() const { return is_open() ? impl_->threads : 0; }

const std::string& VideoFileReader::error() const { return impl_->error; }

bool VideoFileReader::refused() const { return impl_->is_refused(); }

void VideoFileReader::close() {
  impl_->scaler.reset();
  impl_->wide.release();
  impl_->decoder.reset();
  impl_->frame.reset();
  impl_->packet.reset();
  impl_->held_packet.reset();
  impl_->account.reset();
  impl_->check = SequenceCheck();
  impl_->sequence = Sequence();
  impl_->scanned.clear();
  impl_->concealing = false;
  impl_->read_anew = false;
  impl_->given = 0;
  impl_->key_packets.clear();
  impl_->key_given = -1;
  impl_->given_before_key = 0;
  impl_->decode_from = -1;
  impl_->pass_over = 0;
  impl_->threads = 1;
  impl_->picture_threads = false;
  impl_->one_thread = false;
  impl_->demuxer.reset();
  impl_->input = nullptr;
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
  impl_->path.clear();
  impl_->stream = nullptr;
  impl_->picture_pts = AV_NOPTS_VALUE;
  impl_->draining = false;
  impl_->ended = false;
  impl_->error.clear();
  impl_->refused = false;
}

}  // namespace ovra
