#include "demuxed_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <ovrasupport/ovrasupport.h>

#ifdef KESTROVA_BENCH_DEMUX_IN_PROCESS   // defined only by the benchmark that weighs the process
#include "file_demuxer.h"
#endif

extern "C" {
#include <libavutil/log.h>
}

namespace ovra {

namespace {

constexpr const char* kProgramName = "ovrademux";
// A process that sends nothing for this long while it is waited for counts as stalled.
constexpr int kStallMs = 60000;
// Bytes read from the pipe at once; larger packets are read straight into their buffer.
constexpr size_t kPipeBuffer = 256 * 1024;
// Room in the pipe: the process reads ahead while the decoder works.
constexpr int kPipeBytes = 1 << 20;
// The longest text a refusal or failure of the process may carry.
constexpr size_t kMaxReasonBytes = 1024;

struct Settings {
  std::mutex mutex;
  std::string program;   // "" for the installed one
  int stall_ms = kStallMs;
};

Settings& settings() {
  static Settings* s = new Settings();   // never destroyed: readers may outlive static destruction
  return *s;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// (The benchmark's build that demuxes in the reading process itself uses neither the
// program nor its server: those are marked maybe unused.)

// Where this code was loaded from, taken when the library is loaded (before the process
// may change its folder): the stream library's folder, or the program's when the code is
// linked into it.
std::string loaded_from() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&folder_of), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    const std::string path = real_path(info.dli_fname);
    if (!path.empty()) return path;
  }
  return real_path("/proc/self/exe");
}
const std::string kLoadedFrom = loaded_from();

// The installed demuxing program: beside the stream library (usr/lib/kestrova, and lib/ in
// the build tree), or in the lib/ folder beside a program the library's code is linked
// into. Only a program that no other account than root (or this process's own) may have
// written is run.
[[maybe_unused]] std::string installed_program(std::string& why) {
  const std::string self = real_path("/proc/self/exe");
  std::vector<std::string> candidates = {folder_of(kLoadedFrom) + "/" + kProgramName};
  if (!self.empty()) {
    candidates.push_back(folder_of(self) + "/../lib/" + kProgramName);
    candidates.push_back(folder_of(self) + "/../lib/kestrova/" + kProgramName);
  }
  for (const std::string& candidate : candidates) {
    const ovrasupport::InstalledProgram found = ovrasupport::installedProgram(candidate);
    if (found == ovrasupport::InstalledProgram::missing) continue;
    if (found == ovrasupport::InstalledProgram::untrusted) {
      why = "Video files cannot be read: the demuxing program " + candidate +
            " is not run, as another account than root may have written it. Reinstall the package.";
      return "";
    }
    return candidate;
  }
  why = "Video files cannot be read: the demuxing program " + candidates.front() +
        " is missing. Reinstall the package.";
  return "";
}

std::string last_part(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  std::string part = slash == std::string::npos ? name : name.substr(slash + 1);
  return part.empty() ? std::string("video") : part;
}

std::string signal_name(int sig) {
  const char* text = ::strsignal(sig);
  return std::to_string(sig) + (text != nullptr ? std::string(" (") + text + ")" : std::string());
}

[[maybe_unused]] const char* kind_argument(FileKind kind) { return kind == FileKind::clip ? "clip" : "video"; }

// Waits up to `ms` for a short message on `socket`, with at most one descriptor; false when
// none came (the socket closed, or the time ran out).
bool receive_short(int socket, int ms, std::string& text, int* fd = nullptr) {
  pollfd p{socket, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return false;
  std::vector<int> fds;
  const long n = demux::receive_with_descriptors(socket, 256, text, fds);
  for (int received : fds) {
    if (fd != nullptr && *fd < 0) {
      *fd = received;
    } else {
      ::close(received);
    }
  }
  return n > 0;
}

// The number after `word ` in `text`, when that is what it says.
bool said_number(const std::string& text, const char* word, long long& number) {
  const std::string head = std::string(word) + " ";
  if (text.rfind(head, 0) != 0 || text.size() == head.size() || text.size() > head.size() + 20) return false;
  char* end = nullptr;
  number = std::strtoll(text.c_str() + head.size(), &end, 10);
  return end != nullptr && *end == '\0';
}

// The program that makes the files' processes, started once for this process (again when
// it ended, or for another program). Requests are handed to it from any thread.
class Server {
public:
  // Hands `request` with `fds` to the server; false with `why` when no server takes it.
  bool ask(const std::string& program, const std::string& request, const int (&fds)[3], std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A process forked from this one has a copy of the server's socket, not the server.
    if (owner_ != ::getpid() || program != program_) forget();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (control_ < 0 && !start(program, why)) return false;
      if (send(request, fds)) return true;
      // It ended meanwhile: a new one takes the request.
      end();
    }
    why = "Video files cannot be read: the demuxing program " + program + " takes no request";
    return false;
  }

private:
  bool send(const std::string& request, const int (&fds)[3]) {
    return demux::send_with_descriptors(control_, request, fds, 3);
  }

  bool start(const std::string& program, std::string& why) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      why = std::string("Video files cannot be read: ") + std::strerror(errno);
      return false;
    }
    // Above the descriptors it is given, so that placing it replaces nothing it needs.
    const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, theirs, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A group of its own: a terminal's Ctrl-C is this process's to act on, not the demuxers'.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
    char* no_environment[] = {nullptr};
    int rc = theirs < 0 ? errno : 0;
    if (rc == 0) rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, no_environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (theirs >= 0) ::close(theirs);
    if (rc != 0) {
      pid_ = -1;
      ::close(ends[0]);
      why = "Video files cannot be read: the demuxing program " + program + " does not start (" +
            std::strerror(rc) + ")";
      return false;
    }
    control_ = ends[0];
    pidfd_ = demux::open_process(pid_);
    owner_ = ::getpid();
    program_ = program;
    std::string ready;
    if (!receive_short(control_, kStartMs, ready) || ready != "ready") {
      end();
      why = "Video files cannot be read: the demuxing program " + program + " does not start";
      return false;
    }
    return true;
  }

  // Ends the server this process started.
  void end() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pidfd_ >= 0) {
      demux::signal_process(pidfd_, SIGKILL);
      ::close(pidfd_);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pidfd_ = -1;
    pid_ = -1;
  }

  // Lets go of a server that is not this process's own (this one was forked from its
  // starter) or that another program is to replace.
  void forget() {
    if (owner_ == ::getpid()) {
      end();
      return;
    }
    if (control_ >= 0) ::close(control_);
    if (pidfd_ >= 0) ::close(pidfd_);
    control_ = pidfd_ = -1;
    pid_ = -1;
    program_.clear();
  }

  // The program loads the codec libraries before it says it is ready.
  static constexpr int kStartMs = 30000;
  std::mutex mutex_;
  pid_t owner_ = -1;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int control_ = -1;
  std::string program_;
};

[[maybe_unused]] Server& server() {
  static Server* s = new Server();   // never destroyed: the server ends with this process
  return *s;
}

// A line the demuxer's libraries said, into this process's log as theirs (at debug: the
// reader says what a failure means).
void note(const std::vector<uint8_t>& body) {
  if (body.size() < 4) return;
  const std::string text(reinterpret_cast<const char*>(body.data()) + 4, body.size() - 4);
  av_log(nullptr, std::max(static_cast<int>(demux::read_le32(body.data())), AV_LOG_ERROR), "%s", text.c_str());
}

}  // namespace

void set_demuxing_program(const std::string& program, int stall_ms) {
  Settings& s = settings();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.program = program;
  s.stall_ms = stall_ms > 0 ? stall_ms : kStallMs;
}

// The read end of the process's pipe.
struct DemuxedFile::Pipe {
  enum class Got { ok, closed, stalled, failed };

  Pipe(int descriptor, int stall) : fd(descriptor), stall_ms(stall), buffer(kPipeBuffer) {}
  ~Pipe() { ::close(fd); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  Got read(uint8_t* out, size_t size) {
    while (size > 0) {
      if (begin < end) {
        const size_t take = std::min(size, end - begin);
        std::memcpy(out, buffer.data() + begin, take);
        begin += take;
        out += take;
        size -= take;
        continue;
      }
      size_t got = 0;
      if (size >= buffer.size()) {
        const Got g = some(out, size, got);
        if (g != Got::ok) return g;
        out += got;
        size -= got;
        continue;
      }
      begin = end = 0;
      const Got g = some(buffer.data(), buffer.size(), got);
      if (g != Got::ok) return g;
      end = got;
    }
    return Got::ok;
  }

  Got skip(size_t size) {
    uint8_t scrap[4096];
    while (size > 0) {
      const size_t n = std::min(size, sizeof scrap);
      const Got g = read(scrap, n);
      if (g != Got::ok) return g;
      size -= n;
    }
    return Got::ok;
  }

  Got some(uint8_t* out, size_t size, size_t& got) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, stall_ms);
      if (ready == 0) return Got::stalled;
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Got::failed;
      }
      const ssize_t n = ::read(fd, out, size);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return Got::ok;
      }
      if (n == 0) return Got::closed;
      if (errno != EINTR && errno != EAGAIN) return Got::failed;
    }
  }

  int fd;
  int stall_ms;
  std::vector<uint8_t> buffer;
  size_t begin = 0;
  size_t end = 0;
};

DemuxedFile::DemuxedFile() = default;

DemuxedFile::~DemuxedFile() { close(); }

void DemuxedFile::end_process() {
  if (pidfd_ >= 0) {
    demux::signal_process(pidfd_, SIGKILL);
    ::close(pidfd_);
  }
  pidfd_ = -1;
  pid_ = -1;
  if (status_ >= 0) ::close(status_);
  status_ = -1;
}

void DemuxedFile::close() {
#ifdef KESTROVA_BENCH_DEMUX_IN_PROCESS
  in_process_.reset();
#endif
  pipe_.reset();
  end_process();
  facts_ = demux::FileFacts();
  ended_ = false;
  refused_ = false;
  error_.clear();
}

bool DemuxedFile::stop(const std::string& why, bool refused) {
  if (error_.empty()) {
    error_ = why;
    refused_ = refused;
  }
  ended_ = true;
  pipe_.reset();
  end_process();
  return false;
}

// The pipe closed before the process said how the reading ended: it was ended, or ended
// itself, partway. Said as a refusal: the file was not read whole.
bool DemuxedFile::stop_with_status() {
  pipe_.reset();
  // The program that made it tells how it ended once it has.
  std::string said;
  long long status = 0;
  const bool told = status_ >= 0 && receive_short(status_, 2000, said) && said_number(said, "ended", status);
  const int wait_status = static_cast<int>(status);
  const std::string prefix = "Video file refused: the process reading its container ";
  if (told && WIFSIGNALED(wait_status)) {
    return stop(prefix + "was ended by signal " + signal_name(WTERMSIG(wait_status)) + " before the file's end", true);
  }
  if (told && WIFEXITED(wait_status)) {
    return stop(prefix + "ended (status " + std::to_string(WEXITSTATUS(wait_status)) + ") before the file's end",
                true);
  }
  return stop(prefix + "ended before the file's end", true);
}

// The pipe gave no more of a message: how and why, said.
bool DemuxedFile::lost(int got) {
  switch (static_cast<Pipe::Got>(got)) {
    case Pipe::Got::closed:
      return stop_with_status();
    case Pipe::Got::stalled:
      return stop("Video file refused: the process reading its container gave nothing for " +
                      std::to_string((pipe_->stall_ms + 999) / 1000) + " s",
                  true);
    default:
      return stop("Reading stopped: the pipe from the process reading the container failed", false);
  }
}

bool DemuxedFile::receive(void* to, size_t size) {
  const Pipe::Got got = pipe_->read(static_cast<uint8_t*>(to), size);
  return got == Pipe::Got::ok || lost(static_cast<int>(got));
}

bool DemuxedFile::receive_head(uint32_t& size, demux::Kind& kind) {
  uint8_t head[demux::kHeadBytes];
  if (!receive(head, sizeof head)) return false;
  size = demux::read_le32(head);
  kind = static_cast<demux::Kind>(head[4]);
  if (size > demux::kMaxMessageBytes) {
    return stop("Video file refused: the process reading its container sent what is not understood", true);
  }
  return true;
}

bool DemuxedFile::open(int fd, const std::string& name, FileKind kind) {
  close();
  std::string program;
  int stall_ms = kStallMs;
  {
    Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    program = s.program;
    stall_ms = s.stall_ms;
  }
#ifdef KESTROVA_BENCH_DEMUX_IN_PROCESS
  (void)program;
  (void)stall_ms;
  in_process_ = std::make_unique<FileDemuxer>(fd);
  if (!in_process_->open(last_part(name), kind)) return stop(in_process_->error(), in_process_->refused());
  facts_ = in_process_->facts();
  return true;
#else
  std::string why;
  if (program.empty()) program = installed_program(why);
  if (program.empty()) return stop(why, false);
  int data[2] = {-1, -1};
  int status[2] = {-1, -1};
  if (::pipe2(data, O_CLOEXEC) != 0) return stop(std::string("Cannot read the video file: ") + std::strerror(errno), false);
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, status) != 0) {
    const int error = errno;
    ::close(data[0]);
    ::close(data[1]);
    return stop(std::string("Cannot read the video file: ") + std::strerror(error), false);
  }
  ::fcntl(data[0], F_SETPIPE_SZ, kPipeBytes);
  const int handed[3] = {fd, data[1], status[1]};
  const bool asked = server().ask(program, std::string(kind_argument(kind)) + " " + last_part(name), handed, why);
  ::close(data[1]);
  ::close(status[1]);
  pipe_ = std::make_unique<Pipe>(data[0], stall_ms);
  status_ = status[0];
  if (!asked) return stop(why, false);
  // The file's process as it was made, with a descriptor to end it by.
  std::string said;
  long long number = 0;
  if (!receive_short(status_, stall_ms, said, &pidfd_) || !said_number(said, "started", number) || pidfd_ < 0) {
    const std::string reason = said_number(said, "failed", number) ? std::strerror(static_cast<int>(number))
                                                                    : "it did not say it started";
    return stop("Video files cannot be read: the demuxing program " + program + " made no process for the file (" +
                    reason + ")",
                false);
  }
  pid_ = static_cast<pid_t>(number);
  for (;;) {
    uint32_t size = 0;
    demux::Kind said = demux::Kind::failed;
    if (!receive_head(size, said)) return false;
    std::vector<uint8_t> body(size);
    if (!receive(body.data(), body.size())) return false;
    switch (said) {
      case demux::Kind::facts:
        if (!demux::decode(body.data(), body.size(), facts_) ||
            (kind == FileKind::video && (facts_.streams.size() != 1 || facts_.demuxer_bytes < 0 ||
                                         facts_.demuxer_bytes >= kFileBound))) {
          return stop("Video file refused: the process reading its container sent what is not understood", true);
        }
        return true;
      case demux::Kind::note:
        note(body);
        continue;
      case demux::Kind::refused:
      case demux::Kind::failed: {
        std::string text(reinterpret_cast<const char*>(body.data()), std::min(body.size(), kMaxReasonBytes));
        text = ovrasupport::withoutControlCharacters(text);
        return stop(text.empty() ? std::string("Not a video file that can be read") : text,
                    said == demux::Kind::refused);
      }
      default:
        return stop("Video file refused: the process reading its container sent what is not understood", true);
    }
  }
#endif
}

DemuxedFile::Read DemuxedFile::receive_packet(uint32_t size, AVPacket* packet) {
  const auto garbled = [&] {
    stop("Video file refused: the process reading its container sent what is not understood", true);
    return Read::stopped;
  };
  if (size < demux::kPacketFieldBytes) return garbled();
  uint8_t fields[demux::kPacketFieldBytes];
  if (!receive(fields, sizeof fields)) return Read::stopped;
  size_t left = size - sizeof fields;
  const uint32_t sides = demux::read_le32(fields + 36);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> side_data;
  for (uint32_t i = 0; i < sides; ++i) {
    uint8_t head[8];
    if (left < sizeof head) return garbled();
    if (!receive(head, sizeof head)) return Read::stopped;
    left -= sizeof head;
    const uint32_t bytes = demux::read_le32(head + 4);
    if (bytes > left) return garbled();
    std::vector<uint8_t> data(bytes);
    if (!receive(data.data(), bytes)) return Read::stopped;
    left -= bytes;
    side_data.emplace_back(demux::read_le32(head), std::move(data));
  }
  if (left > static_cast<size_t>(kMaxPacketBytes)) return garbled();
  av_packet_unref(packet);
  if (av_new_packet(packet, static_cast<int>(left)) < 0) {
    stop("Reading stopped: out of memory", false);
    return Read::stopped;
  }
  if (!receive(packet->data, left)) {
    av_packet_unref(packet);
    return Read::stopped;
  }
  packet->pts = demux::read_le64(fields);
  packet->dts = demux::read_le64(fields + 8);
  packet->duration = demux::read_le64(fields + 16);
  packet->pos = demux::read_le64(fields + 24);
  packet->flags = static_cast<int>(demux::read_le32(fields + 32));
  packet->stream_index = facts_.streams.empty() ? 0 : facts_.streams.front().index;
  for (auto& [type, data] : side_data) {
    uint8_t* to = av_packet_new_side_data(packet, static_cast<AVPacketSideDataType>(type), data.size());
    if (to == nullptr) continue;   // a kind this library does not know
    std::memcpy(to, data.data(), data.size());
  }
  return Read::packet;
}

DemuxedFile::Read DemuxedFile::read(AVPacket* packet) {
#ifdef KESTROVA_BENCH_DEMUX_IN_PROCESS
  if (in_process_) {
    if (ended_) return error_.empty() ? Read::end : Read::stopped;
    const int rc = in_process_->next(packet);
    if (rc == 0) return Read::packet;
    if (rc == AVERROR_EOF) {
      ended_ = true;
      return Read::end;
    }
    if (rc == AVERROR(ENOMEM)) {
      stop(container_memory_refusal(), true);
      return Read::stopped;
    }
    return Read::damaged;
  }
#endif
  if (ended_ || !pipe_) return error_.empty() ? Read::end : Read::stopped;
  for (;;) {
    uint32_t size = 0;
    demux::Kind said = demux::Kind::failed;
    if (!receive_head(size, said)) return Read::stopped;
    switch (said) {
      case demux::Kind::packet:
        return receive_packet(size, packet);
      case demux::Kind::damaged:
        {
          const Pipe::Got got = pipe_->skip(size);
          if (got != Pipe::Got::ok) {
            lost(static_cast<int>(got));
            return Read::stopped;
          }
        }
        return Read::damaged;
      case demux::Kind::end:
        ended_ = true;
        return Read::end;
      case demux::Kind::note:
      case demux::Kind::refused:
      case demux::Kind::failed: {
        std::vector<uint8_t> body(size);
        if (!receive(body.data(), body.size())) return Read::stopped;
        if (said == demux::Kind::note) {
          note(body);
          continue;
        }
        std::string text(reinterpret_cast<const char*>(body.data()), std::min(body.size(), kMaxReasonBytes));
        text = ovrasupport::withoutControlCharacters(text);
        stop(text.empty() ? std::string("Reading stopped") : text, said == demux::Kind::refused);
        return Read::stopped;
      }
      default:
        stop("Video file refused: the process reading its container sent what is not understood", true);
        return Read::stopped;
    }
  }
}

}  // namespace ovra
