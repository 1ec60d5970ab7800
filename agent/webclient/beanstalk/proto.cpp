/*
 * Speaks the beanstalkd text protocol over a TCP socket with C-style calls. Each command is
 * formatted and sent whole with sendAll, then answered by one reply line from proto_read_reply,
 * plus the body that the line's trailing byte count announces. Reply words are mapped to PROTO_
 * statuses through small word tables. Replies that carry a job or a YAML text hand out malloc
 * buffers, which the caller releases with proto_free_job or free. Every send and receive first
 * calls a process-wide poll hook, and 2 s socket time-outs bound each one, except a reserve with a
 * time-out, which widens the receive time-out for its call.
 */
#include "agent/webclient/beanstalk/proto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Called with 1 before each receive and 2 before each send, with the socket. While set, a
// would-block on a non-blocking socket is retried instead of failing.
std::atomic<ProtoPollHook> pollHook{nullptr};

// A reply line, CR LF included, must fit in 511 bytes; the last byte stays zero so the line is
// always terminated.
constexpr size_t kLineBuffer = 512;
constexpr uint64_t kMaxBody = 1ull << 30;   // a larger count from the server is refused
constexpr long kIoTimeoutMs = 2000;

// Indexed by a status or its negation.
const char* const kStatusTexts[] = {
    "Success",      "Operation failed", "Expected CRLF", "Job too big", "Queue draining",
    "Timed out",    "Not found",        "Deadline soon", "Buried",      "Not ignored",
};

void callHook(int mode, int handle) {
  const ProtoPollHook hook = pollHook.load();
  if (hook != nullptr) hook(mode, handle);
}

bool setTimeout(int handle, int option, long seconds, long millis) {
  timeval tv{};
  // Millis past 1000 carry into seconds: 2000 gives 2 s and 0 µs, and 1500 gives 1 s and 500000
  // µs.
  tv.tv_sec = seconds + millis / 1000;
  tv.tv_usec = (millis % 1000) * 1000;
  return ::setsockopt(handle, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool startsWith(const char* line, const char* word) {
  return std::strncmp(line, word, std::strlen(word)) == 0;
}

// One send of the whole buffer (looping over partial sends); never raises SIGPIPE.
int sendAll(int handle, const char* data, size_t length) {
  callHook(2, handle);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::send(handle, data + done, length - done, MSG_NOSIGNAL);
    if (n < 0) {
      // An interrupted send is retried from where it stopped. Any other error, the 2 s send
      // time-out included, fails the whole send.
      if (errno == EINTR) continue;
      return PROTO_FAIL;
    }
    done += static_cast<size_t>(n);
  }
  return PROTO_OK;
}

// Formats a command line into a zero-filled buffer of `size` bytes and sends it. A line
// that would not fit is not sent.
int sendCommandV(int handle, size_t size, const char* format, va_list args) {
  char buffer[1024] = {0};
  if (size > sizeof buffer) size = sizeof buffer;
  // n is the length the full line needs, so n >= size means it was cut. tubeCommand allows 1024
  // bytes, the id commands 512 and list-tube-used 64.
  const int n = std::vsnprintf(buffer, size, format, args);
  if (n < 0 || static_cast<size_t>(n) >= size) return PROTO_FAIL;
  return sendAll(handle, buffer, std::strlen(buffer));
}

int sendCommand(int handle, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int sent = sendCommandV(handle, size, format, args);
  va_end(args);
  return sent;
}

// One receive; with the poll hook set, a non-blocking socket that would block is asked
// again. Returns the byte count, 0 when the peer closed, -1 on error (time-out included).
ssize_t receiveSome(int handle, char* into, size_t capacity) {
  for (;;) {
    callHook(1, handle);
    const ssize_t n = ::recv(handle, into, capacity, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // A would-block is retried only with the hook set and O_NONBLOCK on the handle. On a blocking
    // socket, EAGAIN means the receive time-out passed, which returns -1.
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && pollHook.load() != nullptr &&
        (::fcntl(handle, F_GETFL) & O_NONBLOCK) != 0) {
      continue;
    }
    return -1;
  }
}

char* findCrlf(char* text, size_t length) {
  // Returns the CR of the first CR LF pair within `length` bytes. A CR that is the last byte read
  // is not matched until its LF arrives.
  for (size_t i = 0; i + 1 < length; ++i) {
    if (text[i] == '\r' && text[i + 1] == '\n') return text + i;
  }
  return nullptr;
}

// Sends a line and maps the reply words of a command without body.
struct WordMap {
  const char* word;
  int status;
};

// The status of the first word the reply line starts with; PROTO_FAIL when none.
int statusOf(const char* line, const WordMap* words, size_t count) {
  // Words match as prefixes in table order, so "BURIED 7" after a release gives PROTO_BURIED, and
  // an unknown reply gives PROTO_FAIL.
  for (size_t i = 0; i < count; ++i) {
    if (startsWith(line, words[i].word)) return words[i].status;
  }
  return PROTO_FAIL;
}

int exchange(int handle, const WordMap* words, size_t count, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int sent = sendCommandV(handle, size, format, args);
  va_end(args);
  if (sent != PROTO_OK) return PROTO_FAIL;
  ProtoReply* reply = nullptr;
  // Read without a body: these commands are answered by a single line.
  if (proto_read_reply(handle, false, &reply) != PROTO_OK) return PROTO_FAIL;
  const int status = statusOf(reply->line, words, count);
  proto_free_reply(reply);
  return status;
}

int tubeCommand(int handle, const char* verb, const char* tube, const char* ok_word) {
  // The name is checked before formatting, so a name with spaces or CR LF cannot add a second
  // command to the line.
  if (!proto_valid_tube_name(tube)) return PROTO_FAIL;
  const WordMap words[] = {{ok_word, PROTO_OK}};
  return exchange(handle, words, 1, 1024, "%s %s\r\n", verb, tube);
}

// Builds a job from a RESERVED or FOUND reply line ("<word> <id> <bytes>"); the body
// moves into the job.
int takeJob(ProtoReply* reply, const char* word, ProtoJob** job) {
  // Skips the word and one space, then reads the id: "RESERVED 12 5" gives id 12. proto_read_reply
  // already used the byte count (5) to read the body.
  const char* rest = reply->line + std::strlen(word);
  if (*rest == ' ') ++rest;
  char* end = nullptr;
  const long long id = std::strtoll(rest, &end, 10);
  ProtoJob* out = static_cast<ProtoJob*>(std::calloc(1, sizeof(ProtoJob)));
  if (out == nullptr) return PROTO_FAIL;
  out->id = id;
  // The body, still followed by its CR LF, moves to the job and is nulled in the reply so
  // proto_free_reply does not free it. A count of 0 left no body and gives size 0.
  out->size = reply->body != nullptr ? reply->size : 0;
  out->data = reply->body;
  reply->body = nullptr;
  *job = out;
  return PROTO_OK;
}

int jobCommand(int handle, const char* command, const WordMap* words, size_t count,
               const char* job_word, ProtoJob** job) {
  if (sendAll(handle, command, std::strlen(command)) != PROTO_OK) return PROTO_FAIL;
  ProtoReply* reply = nullptr;
  // A job reply carries a body, but non-job answers such as TIMED_OUT read none (see
  // proto_read_reply).
  if (proto_read_reply(handle, true, &reply) != PROTO_OK) return PROTO_FAIL;
  const int status = startsWith(reply->line, job_word) ? takeJob(reply, job_word, job)
                                                       : statusOf(reply->line, words, count);
  proto_free_reply(reply);
  return status;
}

}  // namespace

// ---- hook, utilities ----------------------------------------------------------------------

void proto_set_poll_hook(ProtoPollHook hook) { pollHook.store(hook); }
void proto_reset_poll_hook() { pollHook.store(nullptr); }

// Socket setup needs no work here; both calls return 0.
int proto_socket_startup() { return 0; }
int proto_socket_cleanup() { return 0; }

const char* proto_status_text(int status) {
  const int index = status < 0 ? -status : status;
  // Any index above 9, in either sign, gives null.
  if (index > 9) return nullptr;
  return kStatusTexts[index];
}

void proto_version(int* major, int* minor, int* patch) {
  if (major != nullptr) *major = 1;
  if (minor != nullptr) *minor = 2;
  if (patch != nullptr) *patch = 0;
}

void proto_free_job(ProtoJob* job) {
  if (job == nullptr) return;
  std::free(job->data);
  std::free(job);
}

void proto_free_reply(ProtoReply* reply) {
  if (reply == nullptr) return;
  std::free(reply->line);
  std::free(reply->body);
  std::free(reply);
}

bool proto_valid_tube_name(const char* tube) {
  // A name must be non-empty, must not start with '-', may use only letters, digits and -+/;.$_()
  // and may be at most 200 characters long: a 201st character fails the check.
  if (tube == nullptr || tube[0] == '\0' || tube[0] == '-') return false;
  size_t length = 0;
  for (const char* p = tube; *p != '\0'; ++p, ++length) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("-+/;.$_()", c) != nullptr;
    if (!ok || length >= 200) return false;
  }
  return true;
}

// ---- connection ---------------------------------------------------------------------------

int proto_resolve(const char* host, unsigned port, sockaddr_in* out) {
  if (host == nullptr || out == nullptr) return -1;
  char service[16];
  std::snprintf(service, sizeof service, "%u", port);
  addrinfo* result = nullptr;
  // Resolves with no hints and keeps the first IPv4 address; a host with only IPv6 addresses gives
  // -1.
  if (::getaddrinfo(host, service, nullptr, &result) != 0 || result == nullptr) return -1;
  int rc = -1;
  for (addrinfo* a = result; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(out, a->ai_addr, sizeof(sockaddr_in));
      rc = 0;
      break;
    }
  }
  ::freeaddrinfo(result);
  return rc;
}

int proto_connect(const char* host, unsigned port, float timeout_seconds) {
  const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return PROTO_FAIL;
  sockaddr_in address{};
  if (proto_resolve(host, port, &address) != 0) {
    ::close(handle);
    return PROTO_FAIL;
  }
  setTimeout(handle, SO_RCVTIMEO, 0, kIoTimeoutMs);
  setTimeout(handle, SO_SNDTIMEO, 0, kIoTimeoutMs);
  // Linger on with 0 s makes close() reset the connection at once rather than wait to deliver
  // unsent data.
  const linger lingering{1, 0};
  ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
  // TCP_NODELAY is set off, so the coalescing of small writes stays on.
  const int nodelay = 0;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);

  // The connect is made non-blocking so poll can bound it. The flags are put back afterwards,
  // leaving a blocking socket bounded by the 2 s I/O time-outs.
  const int flags = ::fcntl(handle, F_GETFL);
  ::fcntl(handle, F_SETFL, flags | O_NONBLOCK);
  if (::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      ::close(handle);
      return PROTO_FAIL;
    }
    // The wait is timeout_seconds in milliseconds, capped at the largest int poll takes: 1.5 s
    // gives 1500 ms. A value of 0 or less polls without waiting, so a connection not made at once
    // returns PROTO_TIMED_OUT.
    double ms = timeout_seconds > 0 ? static_cast<double>(timeout_seconds) * 1000.0 : 0.0;
    if (ms > 2147483647.0) ms = 2147483647.0;
    pollfd wait{handle, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&wait, 1, static_cast<int>(ms));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      ::close(handle);
      return PROTO_TIMED_OUT;
    }
    // Being writable after the wait does not mean connected: SO_ERROR holds the outcome, such as a
    // refused connection.
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      ::close(handle);
      return PROTO_FAIL;
    }
  }
  ::fcntl(handle, F_SETFL, flags);
  return handle;
}

int proto_disconnect(int handle) {
  if (handle >= 0) ::close(handle);
  return 0;
}

// ---- replies ------------------------------------------------------------------------------

int proto_read_reply(int handle, bool with_body, ProtoReply** out) {
  ProtoReply* reply = static_cast<ProtoReply*>(std::calloc(1, sizeof(ProtoReply)));
  if (reply == nullptr) return PROTO_FAIL;
  reply->line = static_cast<char*>(std::calloc(kLineBuffer, 1));
  if (reply->line == nullptr) {
    proto_free_reply(reply);
    return PROTO_FAIL;
  }
  // The line may arrive in pieces: read until CR LF, within the buffer.
  size_t held = 0;
  char* crlf = nullptr;
  while ((crlf = findCrlf(reply->line, held)) == nullptr) {
    // A full buffer with no CR LF fails, because the line is longer than the 511 bytes allowed.
    if (held >= kLineBuffer - 1) {
      proto_free_reply(reply);
      return PROTO_FAIL;
    }
    // Reads only into the space before the final byte, so the line stays zero-terminated. A
    // receive may also bring bytes of the body after the line.
    const ssize_t n = receiveSome(handle, reply->line + held, kLineBuffer - 1 - held);
    if (n <= 0) {
      proto_free_reply(reply);
      return PROTO_FAIL;
    }
    held += static_cast<size_t>(n);
  }
  *crlf = '\0';
  const char* extra = crlf + 2;
  // The bytes received past the CR LF, which are the start of a body that came with the line.
  const size_t extraBytes = held - static_cast<size_t>(extra - reply->line);

  if (with_body) {
    // The byte count ends the line; the body and its CR LF follow (also after a count
    // of 0, so nothing of this reply stays on the socket).
    const char* space = std::strrchr(reply->line, ' ');
    // Only a last word starting with a digit is a byte count. Lines such as "NOT_FOUND" or
    // "TIMED_OUT" have no space, so no body is read for them.
    if (space != nullptr && space[1] >= '0' && space[1] <= '9') {
      errno = 0;
      const unsigned long long count = std::strtoull(space + 1, nullptr, 10);
      // Counts that overflow or exceed 1 GiB fail before anything is allocated.
      if (errno == ERANGE || count > kMaxBody) {
        proto_free_reply(reply);
        return PROTO_FAIL;
      }
      // Two more bytes for the closing CR LF. Example: a count of 10000 needs 10002 bytes, and the
      // buffer starts at 4096 and grows to 8192, then 10002. It starts larger only when more bytes
      // than that already came with the line.
      const size_t need = static_cast<size_t>(count) + 2;
      size_t capacity = need < 4096 ? need : 4096;
      if (capacity < extraBytes) capacity = extraBytes;
      reply->body = static_cast<char*>(std::malloc(capacity));
      if (reply->body == nullptr) {
        proto_free_reply(reply);
        return PROTO_FAIL;
      }
      std::memcpy(reply->body, extra, extraBytes);
      size_t got = extraBytes;
      while (got < need) {
        if (got == capacity) {
          const size_t grown = capacity * 2 > need ? need : capacity * 2;
          char* bigger = static_cast<char*>(std::realloc(reply->body, grown));
          if (bigger == nullptr) {
            proto_free_reply(reply);
            return PROTO_FAIL;
          }
          reply->body = bigger;
          capacity = grown;
        }
        const ssize_t n = receiveSome(handle, reply->body + got, capacity - got);
        if (n <= 0) {
          proto_free_reply(reply);
          return PROTO_FAIL;
        }
        got += static_cast<size_t>(n);
      }
      // size excludes the CR LF, which stays in the buffer; proto_yaml_command relies on that byte
      // to terminate the text.
      reply->size = static_cast<size_t>(count);
      // A count of 0 leaves no body, though its CR LF was still read off the socket.
      if (count == 0) {
        std::free(reply->body);
        reply->body = nullptr;
      }
    }
  }
  *out = reply;
  return PROTO_OK;
}

int proto_reserve_job(int handle, const char* command, ProtoJob** job) {
  const WordMap words[] = {{"TIMED_OUT", PROTO_TIMED_OUT}, {"DEADLINE_SOON", PROTO_DEADLINE_SOON}};
  return jobCommand(handle, command, words, 2, "RESERVED", job);
}

int proto_peek_job(int handle, const char* command, ProtoJob** job) {
  const WordMap words[] = {{"NOT_FOUND", PROTO_NOT_FOUND}};
  return jobCommand(handle, command, words, 1, "FOUND", job);
}

int proto_yaml_command(int handle, const char* command, char** text) {
  if (sendAll(handle, command, std::strlen(command)) != PROTO_OK) return PROTO_FAIL;
  ProtoReply* reply = nullptr;
  if (proto_read_reply(handle, true, &reply) != PROTO_OK) return PROTO_FAIL;
  int status = PROTO_FAIL;
  // A reply whose count was 0 has no body and fails like any other reply.
  if (startsWith(reply->line, "OK") && reply->body != nullptr) {
    reply->body[reply->size] = '\0';   // over the CR of the closing CR LF
    *text = reply->body;
    reply->body = nullptr;
    status = PROTO_OK;
  }
  proto_free_reply(reply);
  return status;
}

// ---- commands -----------------------------------------------------------------------------

int proto_use(int handle, const char* tube) { return tubeCommand(handle, "use", tube, "USING"); }

int proto_watch(int handle, const char* tube) {
  return tubeCommand(handle, "watch", tube, "WATCHING");
}

int proto_ignore(int handle, const char* tube) {
  // The server answers ignore with WATCHING and the count of tubes still watched, the same word as
  // watch.
  return tubeCommand(handle, "ignore", tube, "WATCHING");
}

int64_t proto_put(int handle, uint32_t priority, uint32_t delay, uint32_t ttr, const void* data,
                  size_t bytes) {
  char line[1024] = {0};
  // The command line, the body and its CR LF are joined into one buffer and sent with a single
  // sendAll.
  const int n = std::snprintf(line, sizeof line, "put %u %u %u %" PRIu64 "\r\n", priority, delay,
                              ttr, static_cast<uint64_t>(bytes));
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) return PROTO_FAIL;
  const size_t lineLength = std::strlen(line);
  const size_t total = lineLength + bytes + 2;
  char* message = static_cast<char*>(std::malloc(total));
  if (message == nullptr) return PROTO_FAIL;
  std::memcpy(message, line, lineLength);
  if (bytes > 0) std::memcpy(message + lineLength, data, bytes);
  std::memcpy(message + lineLength + bytes, "\r\n", 2);
  const int sent = sendAll(handle, message, total);
  std::free(message);
  if (sent != PROTO_OK) return PROTO_FAIL;

  ProtoReply* reply = nullptr;
  if (proto_read_reply(handle, false, &reply) != PROTO_OK) return PROTO_FAIL;
  int64_t result = PROTO_FAIL;
  // "INSERTED " is 9 characters and "BURIED " 7, so "INSERTED 42" gives 42. A job buried on
  // insertion returns its id like an inserted one; replies not listed give PROTO_FAIL.
  if (startsWith(reply->line, "INSERTED")) {
    result = std::strtoll(reply->line + 9, nullptr, 10);
  } else if (startsWith(reply->line, "BURIED")) {
    result = std::strtoll(reply->line + 7, nullptr, 10);
  } else if (startsWith(reply->line, "EXPECTED_CRLF")) {
    result = PROTO_EXPECTED_CRLF;
  } else if (startsWith(reply->line, "JOB_TOO_BIG")) {
    result = PROTO_JOB_TOO_BIG;
  } else if (startsWith(reply->line, "DRAINING")) {
    result = PROTO_DRAINING;
  }
  proto_free_reply(reply);
  return result;
}

int proto_delete(int handle, int64_t id) {
  const WordMap words[] = {{"DELETED", PROTO_OK}, {"NOT_FOUND", PROTO_NOT_FOUND}};
  return exchange(handle, words, 2, 512, "delete %" PRId64 "\r\n", id);
}

int proto_reserve(int handle, ProtoJob** job) { return proto_reserve_job(handle, "reserve\r\n", job); }

int proto_reserve_with_timeout(int handle, uint32_t seconds, ProtoJob** job) {
  char command[512] = {0};
  std::snprintf(command, sizeof command, "reserve-with-timeout %u\r\n", seconds);
  // The server may rightly wait the whole time-out before it answers.
  setTimeout(handle, SO_RCVTIMEO, static_cast<long>(seconds) + 2, 0);
  const int status = proto_reserve_job(handle, command, job);
  // Restores the 2 s time-out whatever the result. Example: a time-out of 30 s gives a 32 s
  // receive time-out during the call only.
  setTimeout(handle, SO_RCVTIMEO, 0, kIoTimeoutMs);
  return status;
}

int proto_release(int handle, int64_t id, uint32_t priority, uint32_t delay) {
  const WordMap words[] = {
      {"RELEASED", PROTO_OK}, {"BURIED", PROTO_BURIED}, {"NOT_FOUND", PROTO_NOT_FOUND}};
  return exchange(handle, words, 3, 512, "release %" PRId64 " %u %u\r\n", id, priority, delay);
}

int proto_bury(int handle, int64_t id, uint32_t priority) {
  const WordMap words[] = {{"BURIED", PROTO_OK}, {"NOT_FOUND", PROTO_NOT_FOUND}};
  return exchange(handle, words, 2, 512, "bury %" PRId64 " %u\r\n", id, priority);
}

int proto_touch(int handle, int64_t id) {
  const WordMap words[] = {{"TOUCHED", PROTO_OK}, {"NOT_FOUND", PROTO_NOT_FOUND}};
  return exchange(handle, words, 2, 512, "touch %" PRId64 "\r\n", id);
}

int proto_peek(int handle, int64_t id, ProtoJob** job) {
  char command[512] = {0};
  std::snprintf(command, sizeof command, "peek %" PRId64 "\r\n", id);
  return proto_peek_job(handle, command, job);
}

int proto_peek_ready(int handle, ProtoJob** job) { return proto_peek_job(handle, "peek-ready\r\n", job); }

int proto_peek_delayed(int handle, ProtoJob** job) {
  return proto_peek_job(handle, "peek-delayed\r\n", job);
}

int proto_peek_buried(int handle, ProtoJob** job) {
  return proto_peek_job(handle, "peek-buried\r\n", job);
}

int proto_kick(int handle, int bound) {
  const WordMap words[] = {{"KICKED", PROTO_OK}};
  return exchange(handle, words, 1, 512, "kick %d\r\n", bound);
}

int proto_list_tube_used(int handle, char** tube) {
  if (sendCommand(handle, 64, "list-tube-used\r\n") != PROTO_OK) return PROTO_FAIL;
  ProtoReply* reply = nullptr;
  if (proto_read_reply(handle, false, &reply) != PROTO_OK) return PROTO_FAIL;
  int status = PROTO_FAIL;
  if (startsWith(reply->line, "USING")) {
    // Skips "USING" and one space. The name is copied into a zeroed buffer that the caller frees,
    // as BeanstalkClient's textResult does.
    const char* name = reply->line + 5;
    if (*name == ' ') ++name;
    char* copy = static_cast<char*>(std::calloc(std::strlen(name) + 1, 1));
    if (copy != nullptr) {
      std::memcpy(copy, name, std::strlen(name));
      *tube = copy;
      status = PROTO_OK;
    }
  }
  proto_free_reply(reply);
  return status;
}

int proto_list_tubes(int handle, char** text) { return proto_yaml_command(handle, "list-tubes\r\n", text); }

int proto_list_tubes_watched(int handle, char** text) {
  return proto_yaml_command(handle, "list-tubes-watched\r\n", text);
}

int proto_stats(int handle, char** text) { return proto_yaml_command(handle, "stats\r\n", text); }

int proto_stats_job(int handle, int64_t id, char** text) {
  char command[128] = {0};
  std::snprintf(command, sizeof command, "stats-job %" PRId64 "\r\n", id);
  return proto_yaml_command(handle, command, text);
}

int proto_stats_tube(int handle, const char* tube, char** text) {
  // The name is checked first, so only allowed characters reach the command line.
  if (!proto_valid_tube_name(tube)) return PROTO_FAIL;
  char command[512] = {0};
  std::snprintf(command, sizeof command, "stats-tube %s\r\n", tube);
  return proto_yaml_command(handle, command, text);
}
