/*
 * Accepts client connections on a public socket and holds each in one waiter thread until its
 * request head is complete. It then hands the connection to a pool of relay threads, which forward
 * bytes to a loopback upstream port. The waiter runs an epoll loop over the listening socket, a
 * stop eventfd and the waiting clients, and keeps each head with a deadline. Completed heads go
 * onto ready_ under readyMutex_, and readyCv_ wakes a relay that sends the head upstream and then
 * copies in both directions. The destructor sets stopping_, signals the eventfd and the condition
 * variable, and joins every thread before closing the remaining descriptors.
 */
#include "connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <CivetServer.h>

#include "ovralog/ovralog.h"

namespace {

// The server library's own limit for a request head.
constexpr size_t kMaxHead = 16384;

// Uses the steady clock, so deadlines do not jump when the wall clock is changed.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A head counts as complete at the first blank line, with CRLF or bare LF endings, or once it
// reaches kMaxHead bytes, so an oversized head is still handed on rather than held until its
// deadline.
bool headComplete(const std::string& head) {
  return head.size() >= kMaxHead || head.find("\r\n\r\n") != std::string::npos ||
         head.find("\n\n") != std::string::npos;
}

void setBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

ConnectionGate::ConnectionGate(const std::string& bindAddress, int port, int upstreamPort, Limits limits)
    : limits_(limits), upstreamPort_(upstreamPort) {
  // Waiting connections must leave descriptors for the relays and the server.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Example: a limit of 4096 leaves 3584 waiting slots, and a limit of 800 leaves 400.
    const size_t room = files.rlim_cur > 1024 ? files.rlim_cur - 512 : files.rlim_cur / 2;
    if (room < limits_.maxWaiting) limits_.maxWaiting = room;
  }

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string host = bindAddress;
  // Strips IPv6 brackets, so "[::1]" is parsed as ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // Only numeric addresses are accepted: IPv4 is tried first, then IPv6, and no name lookup is
  // done.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v6;
  } else {
    throw CivetException("not a numeric address: " + bindAddress);
  }

  listenFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (listenFd_ < 0 || setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 || listen(listenFd_, SOMAXCONN) != 0) {
    const std::string why = std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    throw CivetException("cannot listen on " + bindAddress + ":" + std::to_string(port) + ": " + why);
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  // Reads the bound port back, so a requested port of 0 reports the port the kernel chose.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.fd = stopFd_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev);

  // The threads start last, after every descriptor they use exists.
  waiter_ = std::thread([this] { waitLoop(); });
  for (int i = 0; i < limits_.relayThreads; ++i) relays_.emplace_back([this] { relayLoop(); });
}

ConnectionGate::~ConnectionGate() {
  // stopping_ is set before the wakeups, so any loop that wakes sees it.
  stopping_ = true;
  const uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) < 0) {
    // The flag alone still ends every loop within its poll period.
  }
  {
    std::lock_guard<std::mutex> lock(readyMutex_);
    readyCv_.notify_all();
  }
  waiter_.join();
  for (std::thread& t : relays_) t.join();
  // Connections that no relay took are closed here, after the joins, so no relay can still own
  // them.
  for (Ready& r : ready_) close(r.fd);
  close(listenFd_);
  close(epollFd_);
  close(stopFd_);
}

// Runs only on the waiter thread, so waiting, order and nextId need no lock.
void ConnectionGate::waitLoop() {
  struct Waiting {
    std::string head;
    int64_t deadline;
    uint64_t id;
  };
  std::unordered_map<int, Waiting> waiting;
  // Accept order is deadline order; entries of connections already gone are skipped.
  std::deque<std::pair<int, uint64_t>> order;
  // Each accept gets a fresh id, so an old order entry for a reused descriptor number is
  // recognised by its id mismatch.
  uint64_t nextId = 0;

  auto drop = [&](int fd) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    waiting.erase(fd);
    close(fd);
  };
  // Drops the oldest connection still waiting, and returns false when none is left.
  auto dropOldest = [&]() {
    while (!order.empty()) {
      const auto [fd, id] = order.front();
      order.pop_front();
      auto it = waiting.find(fd);
      if (it != waiting.end() && it->second.id == id) {
        drop(fd);
        return true;
      }
    }
    return false;
  };

  std::vector<epoll_event> events(256);
  while (!stopping_) {
    // With nothing waiting the wait is unbounded; otherwise it ends at the earliest live deadline,
    // and stale front entries are discarded on the way.
    int timeout = -1;
    while (!order.empty()) {
      auto it = waiting.find(order.front().first);
      if (it == waiting.end() || it->second.id != order.front().second) {
        order.pop_front();
        continue;
      }
      timeout = static_cast<int>(std::max<int64_t>(0, it->second.deadline - nowMs()));
      break;
    }
    const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // A stop wakeup ends this batch, and the outer loop then sees stopping_.
      if (fd == stopFd_) break;
      if (fd == listenFd_) {
        // Drains accept4 until it fails, so a burst of connections is taken in one pass.
        for (;;) {
          const int client = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // When descriptors or memory run out, giving up the oldest waiting connection frees
            // room and the accept is retried.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
              if (dropOldest()) continue;
              // Nothing to give up: wait for a relay to finish instead of spinning.
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            break;
          }
          // At the waiting limit, the oldest waiting connection makes room for the new one.
          if (waiting.size() >= limits_.maxWaiting) dropOldest();
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = client;
          epoll_ctl(epollFd_, EPOLL_CTL_ADD, client, &ev);
          waiting[client] = Waiting{std::string(), nowMs() + limits_.headTimeoutMs, ++nextId};
          order.emplace_back(client, nextId);
        }
        continue;
      }
      auto it = waiting.find(fd);
      if (it == waiting.end()) continue;
      std::string& head = it->second.head;
      char buf[4096];
      // Reads at most what still fits under kMaxHead, so a head never grows past that size.
      const ssize_t got = recv(fd, buf, std::min(sizeof buf, kMaxHead - head.size()), 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Zero is an orderly close by the client and a negative value is any other error; both drop
      // the connection.
      if (got <= 0) {
        drop(fd);
        continue;
      }
      head.append(buf, static_cast<size_t>(got));
      if (!headComplete(head)) continue;
      // The descriptor leaves epoll before the hand-off, so the waiter never reads it again once a
      // relay owns it.
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
      Ready ready{fd, std::move(head)};
      waiting.erase(it);
      {
        std::lock_guard<std::mutex> lock(readyMutex_);
        ready_.push_back(std::move(ready));
      }
      readyCv_.notify_one();
    }
    // Expires connections whose head did not complete in time, oldest first, and stops at the
    // first live entry still within its deadline.
    const int64_t now = nowMs();
    while (!order.empty()) {
      auto it = waiting.find(order.front().first);
      if (it != waiting.end() && it->second.id == order.front().second) {
        if (it->second.deadline > now) break;
        drop(it->first);
      }
      order.pop_front();
    }
  }
  // Connections still waiting at stop are closed here; those already in ready_ are closed by the
  // destructor.
  for (auto& entry : waiting) close(entry.first);
}

void ConnectionGate::relayLoop() {
  // One 128 KiB buffer per relay thread is reused for every connection that thread serves.
  std::vector<char> buffer(131072);
  for (;;) {
    Ready ready;
    {
      std::unique_lock<std::mutex> lock(readyMutex_);
      // stopping_ is checked first, so on stop any queued connections are left for the destructor
      // instead of being relayed.
      readyCv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      ready = std::move(ready_.front());
      ready_.pop_front();
    }
    relay(ready, buffer);
  }
}

namespace {

// Sends all of `data` on a non-blocking socket; false on an error, a stop or a peer that
// takes nothing for `idleMs`.
bool sendAll(int fd, const char* data, size_t size, int stopFd, int idleMs) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN) return false;
    // On EAGAIN or a zero-byte send, waits for room or a stop; a timeout, a poll error or any stop
    // event returns false.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    if (poll(fds, 2, idleMs) <= 0 || fds[1].revents != 0) return false;
  }
  return true;
}

}  // namespace

void ConnectionGate::relay(Ready& ready, std::vector<char>& buffer) {
  const int client = ready.fd;
  setBlocking(client, false);
  const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
  // The connect blocks; the socket becomes non-blocking only after it succeeds.
  if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ovra::OvraLogEntry().warn() << "web server relay could not connect: " << std::strerror(errno);
    if (up >= 0) close(up);
    close(client);
    return;
  }
  const int one = 1;
  // Nagle is turned off on both legs, so small writes are forwarded without delay.
  setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setBlocking(up, false);

  bool clientOpen = true;
  // The buffered head goes upstream first; if that send fails, the relay ends without reading
  // either side.
  if (sendAll(up, ready.head.data(), ready.head.size(), stopFd_, limits_.relayIdleMs)) {
    for (;;) {
      // A negative descriptor makes poll skip that entry, so after the client half-closes only
      // upstream and stop are watched.
      pollfd fds[3] = {{clientOpen ? client : -1, POLLIN, 0}, {up, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int n = poll(fds, 3, limits_.relayIdleMs);
      if (n < 0 && errno == EINTR) continue;
      // No traffic within relayIdleMs, a poll error or a stop ends the relay.
      if (n <= 0 || fds[2].revents != 0) break;
      if (fds[1].revents != 0) {
        const ssize_t got = recv(up, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
          // The server has answered and closed: so does the relay.
          shutdown(client, SHUT_WR);
          break;
        }
        if (!sendAll(client, buffer.data(), static_cast<size_t>(got), stopFd_, limits_.clientStallMs)) {
          // A client that does not read: reset it, so neither the reply queued for it
          // nor the server's worker writing the rest wait any longer.
          const linger abort{1, 0};
          setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
          break;
        }
      }
      if (fds[0].revents != 0) {
        const ssize_t got = recv(client, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) break;
        // A client half-close is passed upstream as a write shutdown, while the reply keeps
        // flowing back.
        if (got == 0) {
          shutdown(up, SHUT_WR);
          clientOpen = false;
          continue;
        }
        if (!sendAll(up, buffer.data(), static_cast<size_t>(got), stopFd_, limits_.relayIdleMs)) break;
      }
    }
  }
  // Both descriptors are closed on every path out of the loop.
  close(up);
  close(client);
}
