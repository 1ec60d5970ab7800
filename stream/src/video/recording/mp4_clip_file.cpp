#include "mp4_clip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <ovralog/ovralog.h>

#include "demuxed_file.h"
#include "h264_units.h"

namespace ovra {

namespace {

constexpr uint32_t kTrackId = 1;  // a written file holds one track

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

// Output through a descriptor the caller opened, so the muxer never opens a name.
constexpr int kOutputBufferBytes = 65536;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int write_to_descriptor(void* opaque, const uint8_t* data, int size) {
#else
int write_to_descriptor(void* opaque, uint8_t* data, int size) {
#endif
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
    done += static_cast<int>(n);
  }
  return size;
}

int64_t seek_descriptor(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

}  // namespace

struct ClipFile::Impl {
  std::string path;
  int fd = -1;   // written through this descriptor (owned by the caller)
  bool writing = false;
  bool closed = false;
  AVFormatContext* ctx = nullptr;   // writing
  demux::FileFacts read;             // reading: the file's header, as the demuxing process told it

  // Writing: the track as created, and what has been written.
  bool has_track = false;
  bool header_written = false;
  bool header_failed = false;
  uint32_t timescale = 0;
  uint64_t sample_duration = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t profile = 0;
  uint8_t compatibility = 0;
  uint8_t level = 0;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::string language;
  int iods_video_profile = -1;
  bool has_creation_time = false;
  uint64_t creation_time_1904 = 0;
  uint64_t samples = 0;
  int64_t next_pts = 0;

  // Reading: the stream behind a track id.
  const demux::StreamFacts* stream_of(uint32_t track) const {
    if (writing || track == kInvalidTrack || track > read.streams.size()) return nullptr;
    return &read.streams[track - 1];
  }

  bool write_header();
  bool add_parameter_set(std::vector<uint8_t>& slot, uint32_t track, const uint8_t* nal, uint16_t size,
                         const char* what);
};

bool ClipFile::Impl::write_header() {
  if (header_written) return true;
  if (header_failed || !has_track) return false;
  AVStream* st = avformat_new_stream(ctx, nullptr);
  if (st == nullptr) {
    header_failed = true;
    return false;
  }
  st->time_base = AVRational{1, static_cast<int>(timescale)};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = width;
  par->height = height;
  const std::vector<uint8_t> avcc = h264::make_avcc(sps, pps, profile, compatibility, level);
  if (!avcc.empty()) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(avcc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (par->extradata != nullptr) {
      std::memcpy(par->extradata, avcc.data(), avcc.size());
      par->extradata_size = static_cast<int>(avcc.size());
    }
  }
  if (!language.empty()) av_dict_set(&st->metadata, "language", language.c_str(), 0);
  if (has_creation_time) {
    // The muxer takes the creation time as an ISO 8601 text of Unix time.
    const time_t unix_seconds = static_cast<time_t>(creation_time_1904 - kMp4EpochOffset);
    struct tm utc {};
    gmtime_r(&unix_seconds, &utc);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
    av_dict_set(&ctx->metadata, "creation_time", text, 0);
  }
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "video_track_timescale", timescale, 0);
  if (iods_video_profile >= 0) {
    av_dict_set_int(&options, "skip_iods", 0, 0);
    av_dict_set_int(&options, "iods_video_profile", iods_video_profile, 0);
  }
  const int rc = avformat_write_header(ctx, &options);
  av_dict_free(&options);
  if (rc < 0) {
    OvraLogEntry().warn() << "Unable to write the MP4 header of " << path << ": " << av_error_text(rc);
    header_failed = true;
    return false;
  }
  header_written = true;
  return true;
}

bool ClipFile::Impl::add_parameter_set(std::vector<uint8_t>& slot, uint32_t track, const uint8_t* nal,
                                       uint16_t size, const char* what) {
  if (!writing || closed || !has_track || track != kTrackId || nal == nullptr || size == 0) return false;
  if (slot.empty()) {
    if (header_written) return false;  // the track's record is already written
    slot.assign(nal, nal + size);
    return true;
  }
  if (slot.size() == size && std::memcmp(slot.data(), nal, size) == 0) return true;
  OvraLogEntry().warn() << "The " << what << " changed within the video clip " << path
                        << "; the clip keeps the first one";
  return false;
}

ClipFile::ClipFile() : impl_(new Impl) {}

ClipFile::~ClipFile() { close(); }

std::unique_ptr<ClipFile> ClipFile::create(int fd, const std::string& path) {
  std::unique_ptr<ClipFile> file(new ClipFile);
  Impl& d = *file->impl_;
  d.path = path;
  d.fd = fd;
  d.writing = true;
  int rc = avformat_alloc_output_context2(&d.ctx, nullptr, "mp4", path.c_str());
  if (rc < 0 || d.ctx == nullptr) {
    OvraLogEntry().warn() << "Unable to set up MP4 output for " << path << ": " << av_error_text(rc);
    d.ctx = nullptr;
    d.closed = true;
    return nullptr;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kOutputBufferBytes));
  AVIOContext* pb = buffer != nullptr ? avio_alloc_context(buffer, kOutputBufferBytes, 1, &d.fd, nullptr,
                                                           write_to_descriptor, seek_descriptor)
                                      : nullptr;
  if (pb == nullptr) {
    av_free(buffer);
    OvraLogEntry().warn() << "Unable to create " << path << ": out of memory";
    avformat_free_context(d.ctx);
    d.ctx = nullptr;
    d.closed = true;
    return nullptr;
  }
  d.ctx->pb = pb;
  d.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  return file;
}

std::unique_ptr<ClipFile> ClipFile::read(const std::string& path) {
  std::unique_ptr<ClipFile> file(new ClipFile);
  Impl& d = *file->impl_;
  d.path = path;
  d.closed = true;   // nothing is held open while it is read
  // Read by the demuxing process, as MP4 alone, within a video file's bound: whatever its
  // tables state is allocated there, never here.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  DemuxedFile demuxed;
  const bool opened = demuxed.open(fd, path, FileKind::clip);
  ::close(fd);
  if (!opened) {
    OvraLogEntry().warn() << "Unable to read " << path << ": " << demuxed.error();
    return nullptr;
  }
  d.read = demuxed.facts();
  return file;
}

bool ClipFile::close() {
  Impl& d = *impl_;
  if (d.closed) return true;
  d.closed = true;
  if (d.ctx == nullptr) return false;
  bool ok = true;
  if (d.writing) {
    ok = d.write_header();
    if (ok) {
      const int rc = av_write_trailer(d.ctx);
      if (rc < 0) {
        OvraLogEntry().warn() << "Unable to finish " << d.path << ": " << av_error_text(rc);
        ok = false;
      }
    }
    AVIOContext* pb = d.ctx->pb;
    avio_flush(pb);
    if (pb->error < 0) ok = false;
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    d.ctx->pb = nullptr;
    avformat_free_context(d.ctx);
  } else {
    avformat_close_input(&d.ctx);
  }
  d.ctx = nullptr;
  return ok;
}

bool ClipFile::writing() const { return impl_->writing; }

uint32_t ClipFile::add_h264_video_track(uint32_t timescale, uint64_t sample_duration, uint16_t width,
                                        uint16_t height, uint8_t profile, uint8_t compatibility,
                                        uint8_t level, uint8_t length_size_minus_one) {
  Impl& d = *impl_;
  if (!d.writing || d.closed || d.has_track || timescale == 0 || timescale > 0x7fffffffu ||
      sample_duration == 0 || sample_duration > 0xffffffffULL || width == 0 || height == 0 ||
      length_size_minus_one != 3) {
    return kInvalidTrack;
  }
  d.has_track = true;
  d.timescale = timescale;
  d.sample_duration = sample_duration;
  d.width = width;
  d.height = height;
  d.profile = profile;
  d.compatibility = compatibility;
  d.level = level;
  return kTrackId;
}

bool ClipFile::add_h264_sequence_parameter_set(uint32_t track, const uint8_t* nal, uint16_t size) {
  return impl_->add_parameter_set(impl_->sps, track, nal, size, "sequence parameter set");
}

bool ClipFile::add_h264_picture_parameter_set(uint32_t track, const uint8_t* nal, uint16_t size) {
  return impl_->add_parameter_set(impl_->pps, track, nal, size, "picture parameter set");
}

bool ClipFile::set_track_language(uint32_t track, const std::string& code) {
  Impl& d = *impl_;
  if (!d.writing || d.closed || d.header_written || !d.has_track || track != kTrackId || code.size() != 3) {
    return false;
  }
  d.language = code;
  return true;
}

bool ClipFile::set_video_profile_level(uint8_t value) {
  Impl& d = *impl_;
  if (!d.writing || d.closed || d.header_written) return false;
  d.iods_video_profile = value;
  return true;
}

bool ClipFile::set_track_creation_time(uint32_t track, uint64_t seconds_since_1904) {
  Impl& d = *impl_;
  if (!d.writing || d.closed || d.header_written || !d.has_track || track != kTrackId ||
      seconds_since_1904 < kMp4EpochOffset) {
    return false;
  }
  d.has_creation_time = true;
  d.creation_time_1904 = seconds_since_1904;
  return true;
}

bool ClipFile::write_sample(uint32_t track, const uint8_t* data, uint32_t size, bool sync) {
  Impl& d = *impl_;
  if (!d.writing || d.closed || !d.has_track || track != kTrackId || data == nullptr || size == 0) return false;
  if (!d.write_header()) return false;
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return false;
  bool ok = av_new_packet(packet, static_cast<int>(size)) == 0;
  if (ok) {
    std::memcpy(packet->data, data, size);
    packet->stream_index = 0;
    packet->pts = d.next_pts;
    packet->dts = d.next_pts;
    packet->duration = static_cast<int64_t>(d.sample_duration);
    if (sync) packet->flags |= AV_PKT_FLAG_KEY;
    // The muxer keeps the packet's time base: the stream's, fixed by the header.
    av_packet_rescale_ts(packet, AVRational{1, static_cast<int>(d.timescale)}, d.ctx->streams[0]->time_base);
    ok = av_write_frame(d.ctx, packet) >= 0;
  }
  av_packet_free(&packet);
  if (ok) {
    ++d.samples;
    d.next_pts += static_cast<int64_t>(d.sample_duration);
  }
  return ok;
}

uint32_t ClipFile::find_track_id(uint16_t index, const char* type) const {
  const Impl& d = *impl_;
  if (type == nullptr || std::strcmp(type, "vide") != 0) return kInvalidTrack;
  if (d.writing) return (d.has_track && !d.header_failed && index == 0) ? kTrackId : kInvalidTrack;
  uint16_t seen = 0;
  for (size_t i = 0; i < d.read.streams.size(); ++i) {
    if (d.read.streams[i].codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (seen++ == index) return static_cast<uint32_t>(i + 1);
  }
  return kInvalidTrack;
}

uint64_t ClipFile::get_duration() const {
  const Impl& d = *impl_;
  if (d.writing) {
    // What the muxer writes: the track's span in milliseconds, rounded up.
    if (!d.has_track) return 0;
    const int64_t span = static_cast<int64_t>(d.samples * d.sample_duration);
    return static_cast<uint64_t>(av_rescale_rnd(span, 1000, d.timescale, AV_ROUND_UP));
  }
  if (d.read.duration == AV_NOPTS_VALUE || d.read.duration < 0) return 0;
  return static_cast<uint64_t>(av_rescale(d.read.duration, 1000, AV_TIME_BASE));
}

uint32_t ClipFile::get_track_number_of_samples(uint32_t track) const {
  const Impl& d = *impl_;
  if (d.writing) return (d.has_track && track == kTrackId) ? static_cast<uint32_t>(d.samples) : 0;
  const demux::StreamFacts* st = d.stream_of(track);
  if (st == nullptr) return 0;
  if (st->nb_frames > 0) return static_cast<uint32_t>(st->nb_frames);
  return st->index_entries > 0 ? static_cast<uint32_t>(st->index_entries) : 0;
}

double ClipFile::get_track_video_frame_rate(uint32_t track) const {
  const Impl& d = *impl_;
  double seconds = 0;
  if (d.writing) {
    if (!d.has_track || track != kTrackId) return 0;
    seconds = static_cast<double>(d.samples * d.sample_duration) / d.timescale;
  } else {
    const demux::StreamFacts* st = d.stream_of(track);
    if (st == nullptr || st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->time_base.den == 0) return 0;
    seconds = static_cast<double>(st->duration) * st->time_base.num / st->time_base.den;
  }
  if (seconds <= 0) return 0;
  return get_track_number_of_samples(track) / seconds;
}

uint16_t ClipFile::get_track_video_width(uint32_t track) const {
  const Impl& d = *impl_;
  if (d.writing) return (d.has_track && track == kTrackId) ? d.width : 0;
  const demux::StreamFacts* st = d.stream_of(track);
  return st == nullptr ? 0 : static_cast<uint16_t>(st->width);
}

uint16_t ClipFile::get_track_video_height(uint32_t track) const {
  const Impl& d = *impl_;
  if (d.writing) return (d.has_track && track == kTrackId) ? d.height : 0;
  const demux::StreamFacts* st = d.stream_of(track);
  return st == nullptr ? 0 : static_cast<uint16_t>(st->height);
}

namespace {

// The avcC record of a stream read from a file (its first byte is the version, 1).
bool avcc_of(const demux::StreamFacts* st, const uint8_t*& record) {
  if (st == nullptr || st->codec_id != AV_CODEC_ID_H264 || st->extradata.size() < 4 || st->extradata[0] != 1) {
    return false;
  }
  record = reinterpret_cast<const uint8_t*>(st->extradata.data());
  return true;
}

}  // namespace

bool ClipFile::get_track_profile_compatibility(uint32_t track, uint64_t& out) const {
  const Impl& d = *impl_;
  if (d.writing) {
    if (!d.has_track || track != kTrackId) return false;
    out = d.compatibility;
    return true;
  }
  const uint8_t* record = nullptr;
  if (!avcc_of(d.stream_of(track), record)) return false;
  out = record[2];
  return true;
}

bool ClipFile::get_track_h264_profile_level(uint32_t track, uint8_t& profile, uint8_t& level) const {
  const Impl& d = *impl_;
  if (d.writing) {
    if (!d.has_track || track != kTrackId) return false;
    profile = d.profile;
    level = d.level;
    return true;
  }
  const uint8_t* record = nullptr;
  if (!avcc_of(d.stream_of(track), record)) return false;
  profile = record[1];
  level = record[3];
  return true;
}

}  // namespace ovra
