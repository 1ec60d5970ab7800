// A one-connection TCP server on 127.0.0.1 that plays a script: for each step it reads
// the bytes the client is expected to send (recording what arrives) and answers with
// the step's chunks, pausing between them. For replies a real queue server never sends
// (split lines, odd words, bodies cut short).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace queue_test {

struct Step {
  size_t expect_bytes;               // bytes to read before answering
  std::vector<std::string> chunks;   // sent one by one
  int gap_ms = 30;                   // pause before each chunk after the first
  bool close_after = false;          // close the connection after this step
};

class ScriptedServer {
public:
  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  // Waits for the end of the conversation (the client closed its side, or 3 s passed
  // without a byte) and returns everything the client sent.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

private:
  bool readSome(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }
  size_t receivedSize() {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_.size();
  }

  void run() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    size_t expected = 0;
    bool closed = false;
    for (const Step& step : steps_) {
      expected += step.expect_bytes;
      while (receivedSize() < expected) {
        if (!readSome(fd, 3000)) break;
      }
      for (size_t i = 0; i < step.chunks.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.gap_ms));
        ::send(fd, step.chunks[i].data(), step.chunks[i].size(), MSG_NOSIGNAL);
      }
      if (step.close_after) {
        closed = true;
        break;
      }
    }
    // Record whatever else the client sends until it closes.
    while (!closed && readSome(fd, 3000)) {
    }
    ::close(fd);
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

}  // namespace queue_test
