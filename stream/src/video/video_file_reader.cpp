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
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include <ovrasupport/jpeg.h>

#include "coded_picture_size.h"
#include "demuxed_file.h"
#include "sequence_check.h"
#include "video_file_bounds.h"
#include "video_formats.h"
#include "yuv_to_bgr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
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
struct ParametersFreer {
  void operator()(AVCodecParameters* parameters) const { avcodec_parameters_free(&parameters); }
};

// Codecs whose parser reads the size of every sequence header before the decoder does:
// only these are decoded with a thread per picture, as each such thread sets up the state
// for a new size (copied from the thread before it) before the decoder checks the size.
bool sizes_read_before_decoder(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// Threads as FFmpeg chooses them itself: one more than the cores this process may use, at most 16.
constexpr int kMaxThreads = 16;

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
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
  std::atomic<long long> limit{0};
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

}  // namespace

struct VideoFileReader::Impl {
  int fd = -1;
  DemuxedFile demuxed;   // the container, read in a process of its own
  std::unique_ptr<AVCodecParameters, ParametersFreer> parameters;   // the stream's, as the demuxer told them
  std::unique_ptr<AVCodecContext, DecoderCloser> decoder;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  std::unique_ptr<AVPacket, PacketFreer> packet;
  std::unique_ptr<AVPacket, PacketFreer> held_packet;   // the first for a decoder opened anew
  std::unique_ptr<SwsContext, ScalerFreer> scaler;
  std::shared_ptr<PictureAccount> account;
  SequenceCheck check;
  Sequence sequence;    // the largest the decoder has been admitted
  int threads = 1;      // picture threads of the decoder (1: slices only, or none)
  bool picture_threads = false;
  bool one_thread = false;   // opened for the stream's facts: a decoder of one thread
  cv::Mat wide;   // pictures whose width is no multiple of 16, converted
  const demux::StreamFacts* stream = nullptr;   // the demuxer's facts of the video stream
  long long budget = kFileBound;   // what the decoder may take: the file's bound less the demuxer's part
  int64_t picture_pts = AV_NOPTS_VALUE;
  bool draining = false;
  bool ended = false;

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
      refuse_with("Pictures refused: decoding the file needs more than the " + std::to_string(kFileBound / kMiB) +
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
  bool decode();
  bool next();
};

bool VideoFileReader::Impl::open(const std::string& path) {
  // Opened once, without waiting on a named pipe's writer, and read only when it is a
  // regular file: a pipe or device named as a video would hold the reading (and everything
  // waiting for it) as long as its other side likes.
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::string("Cannot open the video file: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string("Cannot open the video file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file, not read as a video");
  // The container is told, checked and read by the demuxing process: the sizes it states,
  // the sequence headers of the bytes its probing reads, the probing itself.
  if (!demuxed.open(fd, path, FileKind::video)) {
    return demuxed.refused() ? refuse_with(demuxed.error()) : fail(demuxed.error());
  }
  stream = &demuxed.facts().streams.front();
  budget = kFileBound - demuxed.facts().demuxer_bytes;
  parameters.reset(avcodec_parameters_alloc());
  if (!parameters || demux::to_parameters(*stream, parameters.get()) < 0) return fail("Out of memory");
  const AVCodecParameters* p = parameters.get();
  if (!codec_listed(p->codec_id)) return refuse_with(codec_refusal(p->codec_id));
  if (!ovrasupport::imageSizeWithinLimits(p->width, p->height)) return refuse(p->width, p->height);
  check.start(p);
  {
    const Sequence told = check.take_told();
    if (told.unreadable) return refuse_with(kUnreadableRefusal);
    if (told.any() && !ovrasupport::imageSizeWithinLimits(told.width, told.height)) {
      return refuse(told.width, told.height);
    }
  }
  sequence = stream->scanned;
  sequence.width = std::max<long long>(sequence.width, p->width);
  sequence.height = std::max<long long>(sequence.height, p->height);
  sequence.picture_bytes = std::max(
      sequence.picture_bytes, picture_bytes(p->width, p->height, static_cast<AVPixelFormat>(p->format)));
  // Threads that each decode a picture only where every sequence header is read first.
  picture_threads = check.active() && sizes_read_before_decoder(p->codec_id);
  const int wanted = picture_threads && !one_thread ? std::min(usable_cores() + 1, kMaxThreads) : 1;
  const int within = threads_within_budget(sequence, wanted, budget);
  if (within == 0) return refuse_with(memory_refusal(sequence));
  if (!open_decoder(within)) return false;
  frame.reset(av_frame_alloc());
  packet.reset(av_packet_alloc());
  return (frame && packet) || fail("Out of memory");
}

bool VideoFileReader::Impl::open_decoder(int thread_count) {
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  if (codec == nullptr) return fail("No decoder for the video's codec");
  decoder.reset(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), parameters.get()) < 0) return fail("Out of memory");
  account = std::make_shared<PictureAccount>();
  threads = thread_count;
  account->limit = picture_limit(sequence, threads, budget);
  decoder->max_pixels = ovrasupport::kMaxPicturePixels;
  decoder->error_concealment = 0;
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
  AVDictionary* options = nullptr;
  av_dict_set(&options, "codec_whitelist", codec_list().c_str(), 0);
  const int opened = avcodec_open2(decoder.get(), codec, &options);
  av_dict_free(&options);
  if (opened < 0) return fail("The video's decoder cannot be opened");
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
  if (decoding_need(next, threads) <= budget) {
    sequence = next;
    account->limit = picture_limit(sequence, threads, budget);
    return true;
  }
  if (threads_within_budget(next, 1, budget) == 0) return refuse_with(memory_refusal(next));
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
      // As the time of the picture: its own time stamp, else its packet's decoding time.
      picture_pts = frame->pts != AV_NOPTS_VALUE && frame->pts != 0 ? frame->pts : frame->pkt_dts;
      return true;
    }
    if (held_packet && draining && (rc == AVERROR_EOF || ++failed_drains > kDrainFailures)) {
      // The decoder for the new sequence, its first packet the one kept.
      failed_drains = 0;
      std::unique_ptr<AVPacket, PacketFreer> first = std::move(held_packet);
      if (!open_decoder(threads_within_budget(sequence, threads, budget))) {
        ended = true;
        return false;
      }
      rc = avcodec_send_packet(decoder.get(), first.get());
      if (rc < 0) note_failure(0, 0);
      continue;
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
    const DemuxedFile::Read got = demuxed.read(packet.get());
    if (got == DemuxedFile::Read::end) {
      drain();
      continue;
    }
    // A damaged part of the file: the next read goes on after it.
    if (got == DemuxedFile::Read::damaged) return false;
    if (got == DemuxedFile::Read::stopped) {
      // The container was not read to its end: nothing more goes in, and the file ends
      // with why, never as if it had ended there.
      if (demuxed.refused()) {
        refuse_with(demuxed.error());
      } else {
        fail(demuxed.error());
      }
      drain();
      continue;
    }
    if (!admit(*packet)) {
      av_packet_unref(packet.get());
      drain();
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
  double seconds = static_cast<double>(impl_->demuxed.facts().duration) / AV_TIME_BASE;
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
  impl_->threads = 1;
  impl_->picture_threads = false;
  impl_->one_thread = false;
  impl_->demuxed.close();
  impl_->parameters.reset();
  impl_->budget = kFileBound;
  if (impl_->fd >= 0) ::close(impl_->fd);
  impl_->fd = -1;
  impl_->stream = nullptr;
  impl_->picture_pts = AV_NOPTS_VALUE;
  impl_->draining = false;
  impl_->ended = false;
  impl_->error.clear();
  impl_->refused = false;
}

}  // namespace ovra
