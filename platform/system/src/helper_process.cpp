/*
 * Runs a helper program as a child process joined by a Unix socket pair, and exchanges framed
 * messages with it. A message is a uint32 field count, then one uint32 length per field, then the
 * field bytes; the reader caps both the field count and the total size. HelperProcess::start
 * forks, resets signals and descriptors, optionally drops to a service account, execs the program,
 * then waits for a single "ready" message. exchange prefixes each request with a random id and
 * accepts only a reply that carries the same id; serveRequests and serveOneRequest are the
 * helper's side of that protocol. finish expects the helper's clean exit after its last reply, and
 * every breach of the protocol ends the child with SIGKILL.
 */
#include "ovrasystem/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace ovrasystem {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` (-1: none), at least 0.
int leftMs(const Clock::time_point* deadline) {
  // A null deadline means wait without limit, which poll takes as -1.
  if (deadline == nullptr) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly `length` bytes. False with `why` when the peer ended, the time ran out or
// the socket failed.
bool readExactly(int fd, char* data, size_t length, const Clock::time_point* deadline, std::string& why) {
  while (length > 0) {
    // Reads whatever is already there without blocking; only when nothing is there does the loop
    // poll and check the deadline.
    const ssize_t n = ::recv(fd, data, length, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      why = "the helper ended";
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      why = std::string("reading from the helper failed: ") + std::strerror(errno);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int wait = leftMs(deadline);
    if (deadline != nullptr && wait == 0) {
      why = "no answer in time";
      return false;
    }
    // A poll interrupted by a signal just goes back to recv.
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
      why = std::string("waiting for the helper failed: ") + std::strerror(errno);
      return false;
    }
  }
  return true;
}

bool writeAll(int fd, std::vector<iovec> parts, const Clock::time_point* deadline) {
  size_t first = 0;
  while (first < parts.size()) {
    msghdr message{};
    message.msg_iov = parts.data() + first;
    // At most 512 parts go to one sendmsg; the rest follow in later rounds.
    message.msg_iovlen = std::min<size_t>(parts.size() - first, 512);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE to this process.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      const int wait = leftMs(deadline);
      if (deadline != nullptr && wait == 0) return false;
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
      continue;
    }
    size_t written = static_cast<size_t>(n);
    // Skips the parts that were sent whole and trims the one sent in part. For example, with parts
    // of 8, 5 and 10 bytes and n = 10, the first part is dropped, leaving 2, and the second
    // becomes 3 bytes starting 2 bytes in.
    while (first < parts.size() && written >= parts[first].iov_len) {
      written -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + written;
      parts[first].iov_len -= written;
    }
  }
  return true;
}

bool writeMessageUntil(int fd, const Message& message, const Clock::time_point* deadline) {
  // The same field limit readMessageUntil enforces, so nothing is sent that the other side would
  // refuse.
  if (message.size() > kMaxMessageFields) return false;
  std::vector<uint32_t> header;
  header.reserve(message.size() + 1);
  header.push_back(static_cast<uint32_t>(message.size()));
  for (const std::string& field : message) {
    if (field.size() > UINT32_MAX) return false;
    header.push_back(static_cast<uint32_t>(field.size()));
  }
  std::vector<iovec> parts;
  // The header is the count, then each length. For example, {"ab", ""} gives the header {2, 2, 0},
  // which is 12 bytes, followed by "ab".
  parts.push_back({header.data(), header.size() * sizeof(uint32_t)});
  for (const std::string& field : message) {
    // Empty fields add no part; their zero length in the header is all the reader needs.
    if (!field.empty()) parts.push_back({const_cast<char*>(field.data()), field.size()});
  }
  return writeAll(fd, std::move(parts), deadline);
}

bool readMessageUntil(int fd, Message& message, size_t maxBytes, const Clock::time_point* deadline,
                      std::string& why) {
  message.clear();
  uint32_t count = 0;
  // Both ends are on the same machine, so counts and lengths travel in its own byte order.
  if (!readExactly(fd, reinterpret_cast<char*>(&count), sizeof count, deadline, why)) return false;
  if (count > kMaxMessageFields) {
    why = "the helper's message has too many parts (" + std::to_string(count) + ")";
    return false;
  }
  std::vector<uint32_t> lengths(count);
  if (count > 0 &&
      !readExactly(fd, reinterpret_cast<char*>(lengths.data()), count * sizeof(uint32_t), deadline, why)) {
    return false;
  }
  size_t total = 0;
  for (uint32_t length : lengths) {
    // The sum is checked before any field is allocated, so a large length claim fails before
    // memory is reserved. For example, with maxBytes 64, lengths 40 and 30 fail at 70.
    total += length;
    if (total > maxBytes) {
      why = "the helper's message is larger than " + std::to_string(maxBytes) + " bytes";
      return false;
    }
  }
  message.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    message[i].resize(lengths[i]);
    if (lengths[i] > 0 && !readExactly(fd, &message[i][0], lengths[i], deadline, why)) return false;
  }
  return true;
}

// Exit statuses of a child that did not reach the helper's code.
constexpr int kDropFailedBase = 100;
// The status left by a failed execve.
constexpr int kExecFailed = 127;
// The status for a failure in the child before exec other than a drop step; a failed drop step s
// exits with kDropFailedBase + s, which endedBecause decodes.
constexpr int kSetupFailed = 126;

// Waits for the child's end at most `ms`; its wait status, or -1.
int reap(pid_t pid, int ms) {
  // Polls with WNOHANG every 5 ms until the deadline; an `ms` of 0 gives exactly one look.
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    ::usleep(5000);
  }
}

std::string endedBecause(int status, const ServiceAccount* account) {
  // -1 comes from reap when the child did not end within its wait.
  if (status < 0) return "the helper did not start in time";
  if (WIFSIGNALED(status)) return "the helper was ended by signal " + std::to_string(WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if (code == kExecFailed) return "the helper program could not be run";
  if (code == kSetupFailed) return "the helper could not be set up";
  if (code > kDropFailedBase && code < kDropFailedBase + 20) {
    return "the helper could not take the rights of " + (account ? account->name : std::string("this user")) +
           ": " + dropStepName(code - kDropFailedBase);
  }
  return "the helper ended with status " + std::to_string(code);
}

std::string homeOfThisUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf can give -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

// Whether `fd` has something to read now, or its peer ended.
bool pending(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  // Any nonzero result counts: readable data, a hang-up or error event on the peer, or a failed
  // poll.
  return n != 0;
}

// Whether `fd` has bytes to read now (not its peer's end: a helper for one request ends
// after its reply).
bool moreToRead(int fd) {
  char byte;
  ssize_t n;
  // MSG_PEEK leaves the byte in place; a peer's end (n == 0) gives false.
  while ((n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// A request's id: random, so that nothing but the helper's loop that read the request
// can name it in a reply.
std::string newRequestId() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  static const char digits[] = "0123456789abcdef";
  std::string id;
  // Each of the 16 bytes becomes two lowercase hex digits, 32 characters in all.
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

}  // namespace

bool writeMessage(int fd, const Message& message) { return writeMessageUntil(fd, message, nullptr); }

bool readMessage(int fd, Message& message, size_t maxBytes, int timeoutMs, std::string& why) {
  // A negative timeout means no deadline; the one computed here is then not used.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  return readMessageUntil(fd, message, maxBytes, timeoutMs < 0 ? nullptr : &deadline, why);
}

std::unique_ptr<HelperProcess> HelperProcess::start(const std::string& program, const ServiceAccount* account,
                                                    std::string& why, int startMs, const StartOptions& options) {
  // Everything the child needs is made before fork: after it, only system calls.
  const std::string home = account != nullptr ? account->home : homeOfThisUser();
  // A fixed, minimal environment: nothing from the parent's environment reaches the helper.
  const std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home,
                                                "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const bool endWithStarter = options.endWithStarter;
  // Copied before fork so that the child only reads memory it already has.
  const std::vector<gid_t> groups = account != nullptr ? account->groups : std::vector<gid_t>();

  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("cannot make the helper's socket: ") + std::strerror(errno);
    return nullptr;
  }
  // /dev/null becomes the child's standard input, output and error; if it cannot be opened, no
  // fork happens and the failure is reported as EMFILE.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = null < 0 ? -1 : ::fork();
  if (pid == 0) {
    sigset_t all;
    // execve keeps the signal mask and any ignored signals, so both are reset here to give the
    // helper a plain start.
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &standard, nullptr);
    }
    // Copies go to descriptors 10 and up first, so the dup2 calls onto 0 to 3 cannot overwrite a
    // source that happens to be one of them.
    const int socketCopy = ::fcntl(pair[1], F_DUPFD, 10);
    const int nullCopy = ::fcntl(null, F_DUPFD, 10);
    if (socketCopy < 0 || nullCopy < 0 || ::dup2(nullCopy, 0) < 0 || ::dup2(nullCopy, 1) < 0 ||
        ::dup2(nullCopy, 2) < 0 || ::dup2(socketCopy, 3) < 0) {
      ::_exit(kSetupFailed);
    }
    // Closes every descriptor above 3; where close_range fails, a loop closes them one by one,
    // bounded at 65536.
    if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
      const long most = ::sysconf(_SC_OPEN_MAX);
      for (long fd = 4; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) ::close(static_cast<int>(fd));
    }
    // A new session detaches the helper from the parent's terminal and its keyboard signals.
    if (::setsid() < 0 || ::chdir("/") != 0) ::_exit(kSetupFailed);
    if (account != nullptr) {
      const int step = dropInChild(account->uid, account->gid, groups.data(), groups.size());
      if (step != 0) ::_exit(kDropFailedBase + step);
    } else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      ::_exit(kSetupFailed);
    }
    // The parent may have gone meanwhile. (A parent-death signal only when asked: it comes
    // when the thread that started the helper ends, not the program.)
    if (endWithStarter && ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ::_exit(kSetupFailed);
    // Checked after PR_SET_PDEATHSIG: a parent that already ended would never send the signal, and
    // the changed parent id shows it.
    if (::getppid() != parent) ::_exit(kSetupFailed);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(kExecFailed);
  }
  // Saved right away, before close can change errno.
  const int forkError = errno;
  ::close(pair[1]);
  if (null >= 0) ::close(null);
  if (pid < 0) {
    ::close(pair[0]);
    why = std::string("cannot start the helper: ") + std::strerror(null < 0 ? EMFILE : forkError);
    return nullptr;
  }
  std::unique_ptr<HelperProcess> helper(new HelperProcess());
  helper->pid_ = pid;
  helper->fd_ = pair[0];
  Message hello;
  std::string readWhy;
  // The first message must be exactly {"ready"}, at most 64 bytes, within startMs.
  if (!readMessage(helper->fd_, hello, 64, startMs, readWhy) || hello != Message{"ready"}) {
    ::close(helper->fd_);
    helper->fd_ = -1;
    // A child that ended by itself says why through its status.
    const int status = reap(pid, readWhy == "no answer in time" ? 0 : 2000);
    if (status < 0) {
      ::kill(pid, SIGKILL);
      reap(pid, 5000);
    }
    helper->pid_ = -1;
    // A known status is explained by endedBecause; otherwise the reason comes from the failed
    // read.
    why = status >= 0 ? endedBecause(status, account) : "the helper " + program + " did not start: " + readWhy;
    return nullptr;
  }
  // The ids, groups, no_new_privs and capabilities are checked from outside, through /proc, once
  // the helper says it is ready.
  if (account != nullptr && !processRunsAs(pid, *account, readWhy)) {
    helper->end();
    why = "the helper does not run as " + account->name + ": " + readWhy;
    return nullptr;
  }
  return helper;
}

HelperProcess::~HelperProcess() { end(); }

void HelperProcess::end() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaped after SIGKILL, waiting at most 5 s, so that no zombie remains.
    reap(pid_, 5000);
  }
  pid_ = -1;
}

bool HelperProcess::exchange(const Message& request, Message& reply, size_t maxReplyBytes, int timeoutMs,
                             std::string& why) {
  reply.clear();
  if (fd_ < 0) {
    why = "the helper has ended";
    return false;
  }
  // Between two exchanges a helper has nothing to say: anything there (or its end) was sent
  // out of turn, and a helper that did so is not trusted with the next request.
  if (pending(fd_)) {
    why = kRequestNotHandedOver;
    end();
    return false;
  }
  // One deadline covers both the write and the read of the reply.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Message framed;
  framed.reserve(request.size() + 1);
  framed.push_back(newRequestId());
  framed.insert(framed.end(), request.begin(), request.end());
  if (!writeMessageUntil(fd_, framed, &deadline)) {
    why = kRequestNotHandedOver;
    end();
    return false;
  }
  // The reply names the request it answers: no other request's reply, and nothing written
  // into the socket by anything but the helper's own loop, which alone saw the id.
  if (!readMessageUntil(fd_, reply, maxReplyBytes + framed[0].size(), &deadline, why)) {
    reply.clear();
    end();
    return false;
  }
  // The first field must equal the id that was sent, and nothing may follow the reply. For
  // example, a reply whose first field is another request's id is refused and the helper is ended.
  if (reply.empty() || reply[0] != framed[0] || moreToRead(fd_)) {
    why = reply.empty() || reply[0] != framed[0] ? "the helper answered out of turn"
                                                 : "the helper sent more than its reply";
    reply.clear();
    end();
    return false;
  }
  // The id is removed, so the caller sees only the handler's fields.
  reply.erase(reply.begin());
  return true;
}

bool HelperProcess::finish(int timeoutMs, std::string& why) {
  if (fd_ < 0) {
    why = "the helper has ended";
    return false;
  }
  // After its reply the helper has nothing more to say: any byte at all (a whole message
  // or a piece of one, followed by its end or not) is something else writing into the
  // socket, and the reply is not taken.
  bool sentMore = false;
  bool ended = false;
  // A negative timeout puts the deadline at now, so a helper that has not ended yet fails at the
  // first empty read.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  while (!sentMore && !ended) {
    char byte;
    // One byte at a time: the first byte at all marks sentMore, and a read of 0 marks the end.
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    if (n > 0) {
      sentMore = true;
    } else if (n == 0) {
      ended = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      why = std::string("reading from the helper failed: ") + std::strerror(errno);
      break;
    } else {
      const int wait = leftMs(&deadline);
      if (wait == 0) {
        why = "no end in time";
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
        why = std::string("waiting for the helper failed: ") + std::strerror(errno);
        break;
      }
    }
  }
  ::close(fd_);
  fd_ = -1;
  // Only a helper whose socket ended is waited for; a negative timeoutMs gives a single look.
  const int status = ended ? reap(pid_, timeoutMs) : -1;
  // Not ended, or not reaped in time: the child is killed and reaped.
  if (status < 0) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5000);
  }
  pid_ = -1;
  if (!ended) {
    why = sentMore ? "the helper sent more than its reply" : "the helper did not end after its reply: " + why;
    return false;
  }
  // Only a normal exit with status 0 counts as finished.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = endedBecause(status, nullptr);
    return false;
  }
  return true;
}

int serveRequests(int fd, const std::function<Message(const Message&)>& handler) {
  // The helper announces itself before reading its first request.
  if (!writeMessage(fd, {"ready"})) return 1;
  for (;;) {
    Message request;
    std::string why;
    // The text readExactly sets when the socket ends means no more requests and gives 0; any other
    // failure gives 1.
    if (!readMessage(fd, request, kMaxRequestBytes, -1, why)) return why == "the helper ended" ? 0 : 1;
    // A request needs at least its id field.
    if (request.empty()) return 1;
    Message reply = handler(Message(request.begin() + 1, request.end()));
    // The reply carries the request's id as its first field, as exchange requires.
    reply.insert(reply.begin(), std::move(request[0]));
    if (!writeMessage(fd, reply)) return 1;
  }
}

int serveOneRequest(int fd, const std::function<Message(const Message&)>& handler) {
  if (!writeMessage(fd, {"ready"})) return 1;
  Message request;
  std::string why;
  if (!readMessage(fd, request, kMaxRequestBytes, -1, why) || request.empty()) return 1;
  Message reply = handler(Message(request.begin() + 1, request.end()));
  reply.insert(reply.begin(), std::move(request[0]));
  return writeMessage(fd, reply) ? 0 : 1;
}

}  // namespace ovrasystem
