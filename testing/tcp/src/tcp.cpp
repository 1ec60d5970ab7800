/*
 * Gives tests loopback TCP endpoints and simple HTTP clients built on raw POSIX sockets.
 * free_tcp_port probes candidate ports by binding them, and wait_for_tcp retries fresh connections
 * until one succeeds. open_http_client opens the connection that http_exchange reads a reply from,
 * and reply_whole tells when a reply with a Content-Length has fully arrived. HttpFlood keeps its
 * connections and their received bytes in two parallel vectors on a background thread, which the
 * destructor stops and joins. SilentTcpListener and UnansweringTcpPort both get their socket from
 * listen_loopback.
 */
#include "kestrova_testing/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <chrono>
#include <cstdint>
#include <thread>

namespace kestrova_testing {

namespace {

// The ports the kernel hands out by itself (to bind(0) and to outgoing connections).
std::pair<int, int> ephemeralPorts() {
  // These defaults are used when the file cannot be opened or does not hold two integers.
  int low = 32768, high = 60999;
  FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  if (range != nullptr) {
    if (std::fscanf(range, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(range);
  }
  return {low, high};
}

// Whether nothing on this machine uses `port` (any address, any state): it binds without
// SO_REUSEADDR on all addresses.
bool unused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A bind on INADDR_ANY without SO_REUSEADDR fails if a socket on any local address holds the
  // port, so one bind checks every address.
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int free_tcp_port() {
  // Below the ports the kernel hands out itself: a test that lets its port go and takes it
  // again (a server restarted) does not find it taken meanwhile by some process's outgoing
  // connection or port-0 server. A random start keeps parallel tests apart.
  const int low = ephemeralPorts().first;
  constexpr int kFirst = 20000;
  // The random scan runs only when at least 1000 ports lie between 20000 and the start of the
  // ephemeral range; with the default start of 32768 the span is 12768.
  if (low - kFirst >= 1000) {
    // Seeded once per process, with the process id mixed in, so test processes started together
    // still pick different starts.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const int span = low - kFirst;
    const int start = static_cast<int>(pick() % static_cast<unsigned>(span));
    for (int i = 0; i < 256; ++i) {
      // Successive tries step by 7919 modulo the span, spreading them over the range, for at most
      // 256 tries; for example, a span of 12768 and a start of 100 try 20100, 28019 and then
      // 23170.
      const int port = kFirst + (start + i * 7919) % span;
      if (unused(port)) return port;
    }
  }
  // Else one the kernel picks.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With port 0 the kernel picks the port. The socket is closed before returning, so the port is
  // free only at the moment it was checked.
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool wait_for_tcp(const std::string& host, int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The do-while tries at least once, even with a timeout of 0. The host must be an IPv4 literal,
  // since it is parsed as AF_INET.
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    // Each failed attempt waits 10 ms, so a 1000 ms timeout makes roughly 100 tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

int open_http_client(const std::string& source, int port, const std::string& bytes, bool small_receive_buffer) {
  // Any colon marks the source as IPv6, as in "::1"; anything else is parsed as IPv4.
  const bool v6 = source.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (small_receive_buffer) {
    // The buffer is set before bind and connect, so the connection starts with the small window.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_storage from{}, to{};
  socklen_t length = 0;
  if (v6) {
    auto& f = reinterpret_cast<sockaddr_in6&>(from);
    f.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
    auto& t = reinterpret_cast<sockaddr_in6&>(to);
    // The IPv6 target copies the source address and only adds the port, so the client connects to
    // the address it is bound to.
    t = f;
    t.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto& f = reinterpret_cast<sockaddr_in&>(from);
    f.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &f.sin_addr);
    auto& t = reinterpret_cast<sockaddr_in&>(to);
    t.sin_family = AF_INET;
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  // Any failing step closes the socket and returns -1, including a send that writes fewer than all
  // the bytes. An empty `bytes` sends nothing. MSG_NOSIGNAL makes a closed peer an error return
  // instead of SIGPIPE.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0 ||
      (!bytes.empty() &&
       ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool reply_whole(const std::string& text) {
  size_t at = 0;
  for (;;) {
    const size_t end = text.find("\r\n\r\n", at);
    // Each head must be ended by a blank line and start with "HTTP/1.". It also needs 12 bytes,
    // enough for "HTTP/1.1 200", whose status digits start at offset 9.
    if (end == std::string::npos || text.compare(at, 7, "HTTP/1.") != 0 || at + 12 > text.size()) return false;
    const int status = std::atoi(text.c_str() + at + 9);
    // A 1xx head carries no body here, so the scan moves just past its blank line. For example,
    // "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK..." checks the second head.
    if (status >= 200) {
      std::string head = text.substr(at, end - at);
      // The head is lower-cased so the field matches in any case. Searching with the leading CRLF
      // matches only a field name at the start of a line.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t field = head.find("\r\ncontent-length:");
      // Without Content-Length a reply never counts as whole, so only the server's close or the
      // time limit ends reading it.
      if (field == std::string::npos) return false;
      // 17 is the length of "\r\ncontent-length:", so strtoull starts at the value. For example, a
      // head ending at 60 with a length of 5 needs 69 bytes of text.
      return text.size() >= end + 4 + std::strtoull(head.c_str() + field + 17, nullptr, 10);
    }
    at = end + 4;
  }
}

HttpExchange http_exchange(const std::string& source, int port, const std::string& request, int timeout_ms,
                           bool end_sending) {
  HttpExchange exchange;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  const int fd = open_http_client(source, port, request, false);
  if (fd < 0) return exchange;
  exchange.connected = true;
  // Half-closing tells the server that no more request bytes will come, while the reply can still
  // be read.
  if (exchange.connected && end_sending) ::shutdown(fd, SHUT_WR);
  while (exchange.connected) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{fd, POLLIN, 0};
    // A poll that times out or fails goes back to the time check, which ends the loop once the
    // deadline has passed.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close (0 bytes) and a receive error both count as the server closing.
    if (got <= 0) {
      exchange.closed = true;
      break;
    }
    exchange.text.append(buf, static_cast<size_t>(got));
    // A client that still sends may be kept: its reply ends by its length.
    if (!end_sending && reply_whole(exchange.text)) break;
  }
  ::close(fd);
  exchange.took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Interim replies (1xx) come before the final one.
  for (size_t at = 0; at + 12 <= exchange.text.size() && exchange.text.compare(at, 7, "HTTP/1.") == 0;) {
    exchange.status = std::atoi(exchange.text.c_str() + at + 9);
    const size_t end = exchange.text.find("\r\n\r\n", at);
    if (exchange.status >= 200 || end == std::string::npos) break;
    at = end + 4;
  }
  return exchange;
}

HttpFlood::HttpFlood(int port, std::function<std::string(int)> request, int interval_ms)
    : port_(port), request_(std::move(request)), interval_ms_(interval_ms), thread_([this] { run(); }) {}

HttpFlood::~HttpFlood() {
  stopping_ = true;
  thread_.join();
}

void HttpFlood::run() {
  std::vector<pollfd> open;
  std::vector<std::string> received;   // of each connection in `open`
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (std::chrono::steady_clock::now() >= next) {
      // The schedule advances from its own start, not from now, so after a slow pass it catches up
      // one connection per pass.
      next += std::chrono::milliseconds(interval_ms_);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(port_));
      // The count rises for every attempt, even when connect or send fails, so request(n) gets n =
      // 0, 1, 2 and so on, and sent() counts attempts.
      const std::string ask = request_(sent_++);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
        open.push_back({fd, POLLIN, 0});
        received.emplace_back();
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    // With no open connections, poll just waits the 2 ms, which paces the loop.
    if (::poll(open.data(), open.size(), 2) <= 0) continue;
    for (size_t i = 0; i < open.size(); ++i) {
      pollfd& p = open[i];
      if (p.revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) received[i].append(buf, static_cast<size_t>(got));
      // Its reply is over when the server closes, or when it came whole by its length.
      if (got <= 0 || reply_whole(received[i])) {
        ::close(p.fd);
        // The connection is marked -1 here and removed after the scan, so indices into `received`
        // stay aligned while scanning.
        p.fd = -1;
      }
    }
    // Erasing from the back keeps earlier indices in place, so `open` and `received` stay matched
    // entry for entry.
    for (size_t i = open.size(); i-- > 0;) {
      if (open[i].fd >= 0) continue;
      open.erase(open.begin() + static_cast<long>(i));
      received.erase(received.begin() + static_cast<long>(i));
    }
  }
  for (const pollfd& p : open) ::close(p.fd);
}

namespace {

// A socket listening on 127.0.0.1 at a free port, with its address in `addr`; -1 if not.
int listen_loopback(int backlog, sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port is left at 0 for the kernel to choose, and getsockname writes the chosen port back
  // into `addr`.
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SilentTcpListener::SilentTcpListener() {
  sockaddr_in addr{};
  fd_ = listen_loopback(64, addr);
  if (fd_ >= 0) port_ = ntohs(addr.sin_port);
}

SilentTcpListener::~SilentTcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentTcpListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

UnansweringTcpPort::UnansweringTcpPort() {
  // A backlog of 0 holds one connection nobody accepts; with it queued, Linux drops
  // further SYNs instead of answering them.
  sockaddr_in addr{};
  fd_ = listen_loopback(0, addr);
  if (fd_ < 0) return;
  // The socket is non-blocking so the poll below can limit how long the connect takes.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (filler < 0) return;
  // It is stored before connecting so the destructor closes it on every early return.
  fillers_.push_back(filler);
  if (::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) return;
  pollfd wait{filler, POLLOUT, 0};
  // The socket becomes writable when the handshake ends, within 10 s at most; SO_ERROR then tells
  // whether it succeeded.
  if (::poll(&wait, 1, 10000) != 1) return;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(filler, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return;
  // port_ is set only once the filler has connected, so a port() of 0 also means the queue could
  // not be filled.
  port_ = ntohs(addr.sin_port);
}

UnansweringTcpPort::~UnansweringTcpPort() {
  for (const int filler : fillers_) ::close(filler);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestrova_testing
