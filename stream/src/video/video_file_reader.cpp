#include <ovrastream/video_file_reader.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <ovrasupport/jpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace ovra {

namespace {

struct InputCloser {
  void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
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

struct ParserCloser {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

// Whether the codec's decoder sets up its tables for a new size (from a sequence header)
// before it checks its pixel ceiling: it is given the size check through get_format, which
// the decoder that probes the file has not.
bool sets_up_before_ceiling(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// The sizes the codecs' own parsers read from the sequence headers (those of the container's
// codec data as the packets' pictures refer to them) of `path`, over as many packet bytes as the probing reads at most.
// Returns the first size beyond the limit, or {0, 0}.
std::pair<int, int> headers_beyond_limits(const std::string& path, int64_t probe_bytes) {
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return {0, 0};
  std::unique_ptr<AVFormatContext, InputCloser> input(opened);
  struct Scan {
    std::unique_ptr<AVCodecParserContext, ParserCloser> parser;
    std::unique_ptr<AVCodecContext, DecoderCloser> context;
  };
  std::vector<Scan> scans(input->nb_streams);
  bool any = false;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* p = input->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || !sets_up_before_ceiling(p->codec_id)) continue;
    scans[i].parser.reset(av_parser_init(p->codec_id));
    scans[i].context.reset(avcodec_alloc_context3(nullptr));
    if (!scans[i].parser || !scans[i].context || avcodec_parameters_to_context(scans[i].context.get(), p) < 0) {
      scans[i].parser.reset();
      continue;
    }
    any = true;
  }
  if (!any) return {0, 0};
  std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
  if (!packet) return {0, 0};
  auto parse = [&](Scan& scan, const uint8_t* data, int size) -> std::pair<int, int> {
    do {
      uint8_t* out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(scan.parser.get(), scan.context.get(), &out, &out_size, data, size,
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      const int width = std::max(scan.parser->coded_width, scan.parser->width);
      const int height = std::max(scan.parser->coded_height, scan.parser->height);
      if ((width > 0 || height > 0) && !ovrasupport::imageSizeWithinLimits(width, height)) return {width, height};
      if (used <= 0) break;
      data += used;
      size -= used;
    } while (size > 0);
    return {0, 0};
  };
  for (int64_t read = 0; read <= probe_bytes && av_read_frame(input.get(), packet.get()) >= 0;) {
    read += packet->size;
    const unsigned index = static_cast<unsigned>(packet->stream_index);
    std::pair<int, int> beyond{0, 0};
    if (index < scans.size() && scans[index].parser) beyond = parse(scans[index], packet->data, packet->size);
    av_packet_unref(packet.get());
    if (beyond.first > 0 || beyond.second > 0) return beyond;
  }
  return {0, 0};
}

double rational(AVRational r) { return r.num == 0 || r.den == 0 ? 0.0 : static_cast<double>(r.num) / r.den; }

// Below this a rate or a duration counts as none.
constexpr double kNone = 0.000025;
// Failures the decoder may report while it gives out what it holds (one for each picture
// in flight at most) before the file counts as ended.
constexpr int kDrainFailures = 64;

}  // namespace

struct VideoFileReader::Impl {
  std::unique_ptr<AVFormatContext, InputCloser> input;
  std::unique_ptr<AVCodecContext, DecoderCloser> decoder;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  std::unique_ptr<AVPacket, PacketFreer> packet;
  std::unique_ptr<SwsContext, ScalerFreer> scaler;
  cv::Mat wide;   // pictures whose width is no multiple of 16, converted
  AVStream* stream = nullptr;
  int64_t picture_pts = AV_NOPTS_VALUE;
  bool draining = false;
  bool ended = false;

  // The first refusal, from whichever of the decoder's threads met it.
  mutable std::mutex refused_mutex;
  bool refused = false;
  std::string error;

  // Refuses a picture of width x height (0 x 0: of a size the decoder did not tell).
  bool refuse(long long width, long long height) {
    std::lock_guard<std::mutex> lock(refused_mutex);
    if (!refused) {
      refused = true;
      error = ovrasupport::pictureSizeRefusal(width, height);
    }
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

  // After a failed decoding, whether the decoder failed on a picture beyond its pixel
  // ceiling: one that refuses a size on reading it (as for JPEG) clears the size it had,
  // one that refuses when allocating keeps the size it refused. `width` x `height`: the
  // decoder's size before.
  void note_failure(int width, int height) {
    if (is_refused()) return;
    if (decoder->width > 0 && decoder->height > 0 &&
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

  bool open(const std::string& path);
  bool decode();
};

bool VideoFileReader::Impl::open(const std::string& path) {
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return false;
  input.reset(opened);
  // The sizes the container states, checked before anything is decoded to learn more.
  std::vector<bool> stated(input->nb_streams, false);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVCodecParameters* p = input->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || (p->width == 0 && p->height == 0)) continue;
    if (!ovrasupport::imageSizeWithinLimits(p->width, p->height)) return refuse(p->width, p->height);
    stated[i] = true;
  }
  // The probing decoder has the pixel ceiling but not the size check of choose_format: the
  // sequence headers it will read are checked first.
  const std::pair<int, int> beyond = headers_beyond_limits(path, input->probesize);
  if (beyond.first > 0 || beyond.second > 0) return refuse(beyond.first, beyond.second);
  {
    ProbeOptions options(input->nb_streams);
    if (avformat_find_stream_info(input.get(), options.get()) < 0) return false;
  }
  for (unsigned i = 0; i < input->nb_streams && stream == nullptr; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream = input->streams[i];
  }
  if (stream == nullptr) return false;
  const AVCodecParameters* p = stream->codecpar;
  if (p->width == 0 && p->height == 0) {
    // The probing decoder clears the size the container stated when it refuses the
    // pictures' own.
    return stream->index < static_cast<int>(stated.size()) && stated[stream->index] ? refuse(0, 0) : false;
  }
  if (!ovrasupport::imageSizeWithinLimits(p->width, p->height)) return refuse(p->width, p->height);
  const AVCodec* codec = avcodec_find_decoder(p->codec_id);
  if (codec == nullptr) return false;
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), p) < 0) return false;
  decoder->max_pixels = ovrasupport::kMaxPicturePixels;
  decoder->opaque = this;
  decoder->get_format = &Impl::choose_format;
  // Threads share one decoding state (slices of a picture in parallel): with a thread per
  // picture, each thread would set up its own state for a new size, copied from the thread
  // before it, before the decoder checks the size, and a stream switching to a huge size
  // would cost that once per thread.
  decoder->thread_count = 0;
  decoder->thread_type = FF_THREAD_SLICE;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  return frame && packet;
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
      // As the time of the picture: its own time stamp, else its packet's decoding time.
      picture_pts = frame->pts != AV_NOPTS_VALUE && frame->pts != 0 ? frame->pts : frame->pkt_dts;
      return true;
    }
    if (rc == AVERROR_EOF || (draining && ++failed_drains > kDrainFailures)) {
      ended = true;
      return false;
    }
    if (rc != AVERROR(EAGAIN)) note_failure(width, height);
    if (is_refused() && !draining) {
      // Nothing more goes in; the pictures before the refused one still come out.
      drain();
      continue;
    }
    if (draining) continue;
    if (rc != AVERROR(EAGAIN)) return false;
    rc = av_read_frame(input.get(), packet.get());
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
    width = decoder->width;
    height = decoder->height;
    rc = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (rc < 0) {
      note_failure(width, height);
      if (!is_refused()) return false;
    }
  }
  return false;
}

VideoFileReader::VideoFileReader() : impl_(std::make_unique<Impl>()) {}

VideoFileReader::~VideoFileReader() = default;

bool VideoFileReader::open(const std::string& path) {
  close();
  static std::mutex open_mutex;
  std::lock_guard<std::mutex> lock(open_mutex);
  if (impl_->open(path)) return true;
  const std::string error = impl_->error;
  const bool refused = impl_->refused;
  close();
  impl_->error = error;
  impl_->refused = refused;
  return false;
}

bool VideoFileReader::is_open() const { return impl_->decoder != nullptr; }

bool VideoFileReader::grab() { return is_open() && impl_->decode(); }

bool VideoFileReader::read(cv::Mat& image) {
  if (!grab()) return false;
  const AVFrame& f = *impl_->frame;
  impl_->scaler.reset(sws_getCachedContext(impl_->scaler.release(), f.width, f.height,
                                           static_cast<AVPixelFormat>(f.format), f.width, f.height,
                                           AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!impl_->scaler) return false;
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

const std::string& VideoFileReader::error() const { return impl_->error; }

bool VideoFileReader::refused() const { return impl_->is_refused(); }

void VideoFileReader::close() {
  impl_->scaler.reset();
  impl_->wide.release();
  impl_->decoder.reset();
  impl_->frame.reset();
  impl_->packet.reset();
  impl_->input.reset();
  impl_->stream = nullptr;
  impl_->picture_pts = AV_NOPTS_VALUE;
  impl_->draining = false;
  impl_->ended = false;
  impl_->error.clear();
  impl_->refused = false;
}

}  // namespace ovra
