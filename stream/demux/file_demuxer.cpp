#include "file_demuxer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <ovrasupport/jpeg.h>

#include "coded_picture_size.h"
#include "iso_media_tables.h"
#include "sequence_check.h"
#include "video_file_bounds.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace ovra {

namespace {

// The bytes the container is told by (libavformat's own most).
constexpr int kProbeBytes = 1 << 20;
constexpr int kBufferSize = 1 << 16;

// Reads of one opened file at a position of their own: the probing, the demuxer and the
// scan of its first bytes beside it read the very file that was opened and checked,
// whatever happens to its name meanwhile.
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

// An I/O context over a FileView of its own.
class FileInput {
public:
  explicit FileInput(int fd) { view_.fd = fd; }
  ~FileInput() {
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }
  FileInput(const FileInput&) = delete;
  FileInput& operator=(const FileInput&) = delete;
  AVIOContext* get() {
    if (io_ != nullptr) return io_;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferSize));
    if (buffer == nullptr) return nullptr;
    io_ = avio_alloc_context(buffer, kBufferSize, 0, &view_, &FileView::read, nullptr, &FileView::seek);
    if (io_ == nullptr) av_free(buffer);
    return io_;
  }

private:
  FileView view_;
  AVIOContext* io_ = nullptr;
};

// A container never reaches past the opened file: playlists, references to other files
// and numbered picture series name files or addresses the demuxer would open by name.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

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

// The container libavformat takes the file's first bytes for, among all it knows: a
// container that is not listed is refused by its name, never opened.
const AVInputFormat* probe_container(int fd, const std::string& name, int& rc) {
  FileInput input(fd);
  AVIOContext* io = input.get();
  if (io == nullptr) {
    rc = AVERROR(ENOMEM);
    return nullptr;
  }
  const AVInputFormat* format = nullptr;
  rc = av_probe_input_buffer2(io, &format, name.c_str(), nullptr, 0, kProbeBytes);
  return rc < 0 ? nullptr : format;
}

}  // namespace

std::string container_memory_refusal() {
  return "Video file refused: reading its container needs more than the " + std::to_string(kFileBound / kMiB) +
         " MiB a video file may take";
}

// A demuxer of the listed containers over an input of its own; the probing decoders it
// opens take only the listed codecs.
class FileDemuxer::Demuxer {
public:
  explicit Demuxer(int fd) : input_(fd) {}
  ~Demuxer() {
    if (context_ != nullptr) avformat_close_input(&context_);
  }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  int open(const std::string& name, const AVInputFormat* format, FileKind kind) {
    AVIOContext* io = input_.get();
    if (io == nullptr) return AVERROR(ENOMEM);
    context_ = avformat_alloc_context();
    if (context_ == nullptr) return AVERROR(ENOMEM);
    context_->pb = io;
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    context_->io_open = &refuse_nested_open;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", container_list(kind).c_str(), 0);
    av_dict_set(&options, "codec_whitelist", codec_list().c_str(), 0);
    av_dict_set(&options, "protocol_whitelist", kProtocolList, 0);
    // On failure the context is freed by the call itself.
    const int rc = avformat_open_input(&context_, name.c_str(), format, &options);
    av_dict_free(&options);
    if (rc < 0) context_ = nullptr;
    return rc;
  }
  AVFormatContext* get() const { return context_; }

private:
  FileInput input_;
  AVFormatContext* context_ = nullptr;
};

FileDemuxer::FileDemuxer(int fd) : fd_(fd) {}

FileDemuxer::~FileDemuxer() = default;

bool FileDemuxer::refuse(const std::string& why) {
  if (error_.empty()) {
    refused_ = true;
    error_ = why;
  }
  return false;
}

bool FileDemuxer::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  return false;
}

bool FileDemuxer::open(const std::string& name, FileKind kind) {
  // Read as ISO media boxes whatever the file is (only such a file holds them): a quick
  // refusal of sample tables stating more entries than their boxes hold, before any
  // demuxer runs. The bound itself is the process's memory limit.
  if (!iso_media_tables_fit(fd_)) return refuse(kIsoTablesRefusal);
  int rc = 0;
  const AVInputFormat* format = probe_container(fd_, name, rc);
  if (rc == AVERROR(ENOMEM)) return refuse(container_memory_refusal());
  if (format == nullptr) return fail("Not a video file that can be read");
  if (!container_listed(kind, format->name)) {
    return refuse(container_refusal(container_said(format->name, format->long_name)));
  }
  demuxer_ = std::make_unique<Demuxer>(fd_);
  rc = demuxer_->open(name, format, kind);
  if (rc == AVERROR(ENOMEM)) return refuse(container_memory_refusal());
  if (rc < 0) return fail("Not a video file that can be read");
  input_ = demuxer_->get();
  facts_.container = input_->iformat->name;
  if (kind == FileKind::clip) {
    // A clip's properties are its header's: nothing is decoded to learn more.
    for (unsigned i = 0; i < input_->nb_streams; ++i) facts_.streams.push_back(demux::describe(*input_->streams[i]));
    facts_.duration = input_->duration;
    facts_.start_time = input_->start_time;
    return true;
  }
  // The sizes the container states, checked before anything is decoded to learn more.
  std::vector<bool> stated(input_->nb_streams, false);
  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    const AVCodecParameters* p = input_->streams[i]->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || (p->width == 0 && p->height == 0)) continue;
    if (!ovrasupport::imageSizeWithinLimits(p->width, p->height)) {
      return refuse(ovrasupport::pictureSizeRefusal(p->width, p->height));
    }
    stated[i] = true;
  }
  if (!scan_headers(name, format, kind)) return false;
  {
    ProbeOptions options(input_->nb_streams);
    rc = avformat_find_stream_info(input_, options.get());
    if (rc == AVERROR(ENOMEM)) return refuse(container_memory_refusal());
    if (rc < 0) return fail("Not a video file that can be read");
  }
  const AVStream* stream = nullptr;
  for (unsigned i = 0; i < input_->nb_streams && stream == nullptr; ++i) {
    if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream = input_->streams[i];
  }
  if (stream == nullptr) return fail("The file holds no video");
  const AVCodecParameters* p = stream->codecpar;
  if (!codec_listed(p->codec_id)) return refuse(codec_refusal(p->codec_id));
  if (p->width == 0 && p->height == 0) {
    // The probing decoder clears the size the container stated when it refuses the
    // pictures' own.
    if (stream->index < static_cast<int>(stated.size()) && stated[stream->index]) {
      return refuse(ovrasupport::pictureSizeRefusal(0, 0));
    }
    return fail("The video's picture size cannot be read");
  }
  if (!ovrasupport::imageSizeWithinLimits(p->width, p->height)) {
    return refuse(ovrasupport::pictureSizeRefusal(p->width, p->height));
  }
  stream_index_ = stream->index;
  facts_.duration = input_->duration;
  facts_.start_time = input_->start_time;
  facts_.streams.push_back(demux::describe(*stream));
  if (stream_index_ < static_cast<int>(scanned_.size())) facts_.streams.back().scanned = scanned_[stream_index_];
  // Only the chosen stream's packets are read on.
  for (unsigned i = 0; i < input_->nb_streams; ++i) {
    if (static_cast<int>(i) != stream_index_) input_->streams[i]->discard = AVDISCARD_ALL;
  }
  return true;
}

// The headers in the bytes the probing reads, read by a second demuxer of the same opened
// file before the probing decoder sees them: it has the pixel ceiling but neither the size
// check of the reader's decoder nor a bound on the pictures it keeps.
bool FileDemuxer::scan_headers(const std::string& name, const AVInputFormat* format, FileKind kind) {
  Demuxer scan(fd_);
  const int opened = scan.open(name, format, kind);
  if (opened == AVERROR(ENOMEM)) return refuse(container_memory_refusal());
  if (opened < 0) return true;   // the probing meets the same and fails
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
    if (s.unreadable) return refuse(kUnreadableRefusal);
    if (s.any() && !ovrasupport::imageSizeWithinLimits(s.width, s.height)) {
      return refuse(ovrasupport::pictureSizeRefusal(s.width, s.height));
    }
  }
  AVPacket* p = av_packet_alloc();
  if (p == nullptr) return refuse(container_memory_refusal());
  int rc = 0;
  for (int64_t read = 0; read <= input_->probesize && (rc = av_read_frame(in, p)) >= 0;) {
    read += p->size;
    const unsigned index = static_cast<unsigned>(p->stream_index);
    Sequence s;
    if (index < checks.size()) s = checks[index].read(*p);
    av_packet_unref(p);
    if (!s.any()) continue;
    if (s.unreadable) refuse(kUnreadableRefusal);
    else if (!ovrasupport::imageSizeWithinLimits(s.width, s.height)) refuse(ovrasupport::pictureSizeRefusal(s.width, s.height));
    else if (threads_within_budget(s, 1, kFileBound) == 0) refuse(memory_refusal(s));
    if (refused_) break;
  }
  av_packet_free(&p);
  if (rc == AVERROR(ENOMEM)) return refuse(container_memory_refusal());
  if (refused_) return false;
  scanned_.resize(checks.size());
  for (size_t i = 0; i < checks.size(); ++i) scanned_[i] = checks[i].largest();
  return true;
}

int FileDemuxer::next(AVPacket* packet) {
  for (;;) {
    const int rc = av_read_frame(input_, packet);
    if (rc == AVERROR(EAGAIN)) continue;
    if (rc < 0) return rc;
    if (packet->stream_index == stream_index_) return 0;
    av_packet_unref(packet);
  }
}

}  // namespace ovra
