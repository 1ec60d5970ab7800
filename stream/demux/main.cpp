// ovrademux: the demuxing of video files in processes of their own (demuxed_file.h starts
// it, one for a reading process, and asks it for each file).
//
//   ovrademux serve      (descriptor 3: a SOCK_SEQPACKET socket to the reading process)
//
// It loads the libraries once and then forks a process for each file it is asked to read:
// so each file costs a fork, not the loading of the codec libraries. It never reads a file
// itself. Started as root it first becomes "nobody": neither it nor a file's process needs
// any right but to read the descriptors it is given.
//
// A request is a packet "video NAME" or "clip NAME" with three descriptors: the opened
// file, the pipe for what is found in it (demux_wire.h) and a socket for what becomes of the
// file's process: "started PID" with a pidfd of it, then "ended STATUS" (waitpid's status)
// once it ended, or "failed ERRNO" when it could not be made.
//
// A file's process has the file on descriptor 3 and the pipe on 4, no other. Its memory is
// limited by the kernel (RLIMIT_DATA: every private writable mapping, the heap and the
// libraries' data alike) to what it held at its start plus the whole bound of one file
// while it opens the file, then to what it holds once the file is open plus the room to
// read on; the decoder is told the rest. An allocation beyond the limit fails inside
// libavformat, which then fails the file: the process says so and ends.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "demux_wire.h"
#include "file_demuxer.h"
#include "video_file_bounds.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using ovra::demux::Kind;

constexpr int kControlFd = 3;
// A file's process: the file and the pipe.
constexpr int kFileFd = 3;
constexpr int kOutFd = 4;
// Lines of the libraries' messages handed on, at most, by a file's process.
constexpr int kMaxNotes = 200;
constexpr size_t kMaxNoteBytes = 1024;
constexpr size_t kMaxRequestBytes = 4096;

// ---- a file's process

bool write_all(const iovec* parts, int count) {
  std::vector<iovec> left(parts, parts + count);
  size_t first = 0;
  while (first < left.size()) {
    const ssize_t n = ::writev(kOutFd, left.data() + first, static_cast<int>(left.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t done = static_cast<size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (first < left.size()) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return true;
}

bool send(Kind kind, const std::string& body) {
  const std::string whole = ovra::demux::message(kind, body);
  const iovec part{const_cast<char*>(whole.data()), whole.size()};
  return write_all(&part, 1);
}

// False when it could not be written; `larger` when it is larger than a message may be.
bool send_packet(const AVPacket& packet, bool& larger) {
  const std::string head = ovra::demux::packet_head(packet);
  larger = head.empty();
  if (larger) return false;
  const iovec parts[] = {{const_cast<char*>(head.data()), head.size()},
                         {packet.data, static_cast<size_t>(packet.size)}};
  return write_all(parts, packet.size > 0 ? 2 : 1);
}

// The libraries' messages go to the reader's log through the pipe: the process has no other.
void relay(void* context, int level, const char* format, va_list arguments) {
  static int print_prefix = 1;
  static std::string pending;
  static int sent = 0;
  if (level > av_log_get_level()) return;
  char piece[1024];
  av_log_format_line2(context, level, format, arguments, piece, sizeof piece, &print_prefix);
  if (pending.size() < kMaxNoteBytes) pending += piece;
  if (!print_prefix) return;
  if (sent < kMaxNotes) {
    ++sent;
    std::string body(4, '\0');
    for (int i = 0; i < 4; ++i) body[i] = static_cast<char>((static_cast<uint32_t>(level) >> (8 * i)) & 0xFF);
    body += pending.substr(0, kMaxNoteBytes);
    send(Kind::note, body);
  }
  pending.clear();
}

// The process's private writable memory (what RLIMIT_DATA counts) in bytes; -1 unread.
long long data_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmData:", 0) == 0) return std::atoll(line.c_str() + 7) * 1024;
  }
  return -1;
}

bool limit_data(long long bytes) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) return false;
  rlim_t wanted = static_cast<rlim_t>(bytes);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
  limit.rlim_cur = wanted;
  limit.rlim_max = wanted;
  return ::setrlimit(RLIMIT_DATA, &limit) == 0;
}

// Reads the file on kFileFd into kOutFd; the process's exit status.
int demux_file(ovra::FileKind kind, const std::string& name) {
  const long long start = data_bytes();
  if (start < 0 || !limit_data(start + ovra::kFileBound)) {
    send(Kind::failed, "The demuxing process cannot limit its memory (no /proc/self/status)");
    return 0;
  }
  av_log_set_callback(relay);
  try {
    ovra::FileDemuxer demuxer(kFileFd);
    if (!demuxer.open(name, kind)) {
      send(demuxer.refused() ? Kind::refused : Kind::failed, demuxer.error());
      return 0;
    }
    ovra::demux::FileFacts& facts = demuxer.facts();
    if (kind == ovra::FileKind::video) {
      // What the file made the demuxer take stays counted; what the probing took and
      // gave back is returned to the system first.
      ::malloc_trim(0);
      const long long now = data_bytes();
      facts.demuxer_bytes = std::max(0LL, now - start) + ovra::kDemuxerReadingRoom;
      if (now < 0 || facts.demuxer_bytes >= ovra::kFileBound || !limit_data(now + ovra::kDemuxerReadingRoom)) {
        send(Kind::refused, ovra::container_memory_refusal());
        return 0;
      }
    }
    if (!send(Kind::facts, ovra::demux::encode(facts))) return 1;
    if (kind == ovra::FileKind::clip) return 0;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr) {
      send(Kind::refused, ovra::container_memory_refusal());
      return 0;
    }
    for (;;) {
      const int rc = demuxer.next(packet);
      if (rc == AVERROR_EOF) {
        send(Kind::end, "");
        return 0;
      }
      if (rc == AVERROR(ENOMEM)) {
        send(Kind::refused, ovra::container_memory_refusal());
        return 0;
      }
      if (rc < 0) {
        if (!send(Kind::damaged, "")) return 1;
        continue;
      }
      bool larger = false;
      const bool sent = send_packet(*packet, larger);
      av_packet_unref(packet);
      if (larger) {
        send(Kind::refused, "Video file refused: a packet of its video is larger than " +
                                std::to_string(ovra::kMaxPacketBytes / ovra::kMiB) + " MiB");
        return 0;
      }
      if (!sent) return 1;
    }
  } catch (const std::bad_alloc&) {
    send(Kind::refused, ovra::container_memory_refusal());
    return 0;
  }
}

// ---- the server

// Root's rights are of no use here: the process becomes "nobody".
bool give_up_root() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::geteuid() != 0 && ::getuid() != 0) return true;
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = ::getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    return false;
  }
  return ::geteuid() == uid && ::getuid() == uid;
}

// A short message on a status socket, with a descriptor or none.
void tell(int socket, const std::string& text, int fd = -1) {
  ovra::demux::send_with_descriptors(socket, text, &fd, fd >= 0 ? 1 : 0);
}

struct Child {
  pid_t pid;
  int pidfd;
  int status_socket;
};

// Places `from` at `to` (neither closed on exec: the process execs nothing).
bool place(int from, int to) { return ::dup2(from, to) == to; }

// Serves one request read from the control socket; false when the socket ended.
bool serve_request(std::vector<Child>& children) {
  std::string request;
  std::vector<int> fds;
  const long n = ovra::demux::receive_with_descriptors(kControlFd, kMaxRequestBytes, request, fds);
  if (n == 0 || (n == -1 && errno != EAGAIN)) return false;
  const auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  const size_t space = request.find(' ');
  const std::string what = request.substr(0, space);
  if (n < 0 || fds.size() != 3 || space == std::string::npos || (what != "video" && what != "clip")) {
    if (fds.size() == 3) tell(fds[2], "failed " + std::to_string(EINVAL));
    close_all();
    return true;
  }
  const ovra::FileKind kind = what == "clip" ? ovra::FileKind::clip : ovra::FileKind::video;
  const std::string name = request.substr(space + 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The file's process: the file and the pipe alone, placed above the others first so
    // that placing one never replaces the other.
    const int file = ::fcntl(fds[0], F_DUPFD, 10);
    const int out = ::fcntl(fds[1], F_DUPFD, 10);
    if (file < 0 || out < 0 || !place(file, kFileFd) || !place(out, kOutFd)) ::_exit(3);
    ::close_range(kOutFd + 1, ~0U, 0);
    ::_exit(demux_file(kind, name));
  }
  if (pid < 0) {
    tell(fds[2], "failed " + std::to_string(errno));
    close_all();
    return true;
  }
  const int pidfd = ovra::demux::open_process(pid);
  tell(fds[2], "started " + std::to_string(pid), pidfd);
  ::close(fds[0]);
  ::close(fds[1]);
  children.push_back({pid, pidfd, fds[2]});
  return true;
}

// Tells each ended child's reader how it ended.
void reap(std::vector<Child>& children) {
  for (auto it = children.begin(); it != children.end();) {
    int status = 0;
    const pid_t done = ::waitpid(it->pid, &status, WNOHANG);
    if (done == 0) {
      ++it;
      continue;
    }
    if (done == it->pid) tell(it->status_socket, "ended " + std::to_string(status));
    ::close(it->status_socket);
    if (it->pidfd >= 0) ::close(it->pidfd);
    it = children.erase(it);
  }
}

// What every file's process would otherwise do again at its start, done once here before
// any file: every demuxer's probe, and the tables the decoders and parsers of the codecs
// cameras write (H.264, H.265, MJPEG) make as they first open. Only the libraries' code
// runs: no file.
void warm_up() {
  uint8_t zeros[4096 + AV_INPUT_BUFFER_PADDING_SIZE] = {};
  AVProbeData probe{"warm-up", zeros, 4096, nullptr};
  int score = 0;
  av_probe_input_format3(&probe, 1, &score);
  for (const AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MJPEG}) {
    if (AVCodecParserContext* parser = av_parser_init(id)) av_parser_close(parser);
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr) continue;
    context->thread_count = 1;
    avcodec_open2(context, codec, nullptr);
    avcodec_free_context(&context);
  }
  if (AVFormatContext* context = avformat_alloc_context()) avformat_free_context(context);
}

int serve() {
  if (!give_up_root()) return 1;
  av_log_set_level(AV_LOG_QUIET);
  warm_up();
  av_log_set_level(AV_LOG_INFO);
  // Blocks taken and given back while a file is opened (the probing decoders' pictures)
  // are returned to the system, so what a file's process holds after it is what it uses.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  tell(kControlFd, "ready");
  std::vector<Child> children;
  for (;;) {
    std::vector<pollfd> watched = {{kControlFd, POLLIN, 0}};
    for (const Child& c : children) watched.push_back({c.pidfd, POLLIN, 0});
    // A child without a pidfd is looked after once a second.
    const bool blind = std::any_of(children.begin(), children.end(), [](const Child& c) { return c.pidfd < 0; });
    if (::poll(watched.data(), watched.size(), blind ? 1000 : -1) < 0 && errno != EINTR) return 1;
    reap(children);
    if (watched[0].revents != 0 && !serve_request(children)) break;
  }
  // The reading process ended: the files' processes end as their pipes close.
  for (const Child& c : children) {
    ::close(c.status_socket);
    if (c.pidfd >= 0) ::close(c.pidfd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing but the control socket, whatever the starting process left open.
  ::close_range(kControlFd + 1, ~0U, 0);
  if (argc != 2 || std::strcmp(argv[1], "serve") != 0) return 2;
  return serve();
}
