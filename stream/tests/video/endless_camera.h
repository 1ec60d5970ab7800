// An HTTP camera on 127.0.0.1 whose answer never ends: to each connection it sends the
// start of a stream, then what `more` makes, as fast as the client takes it (or with a pause
// between chunks), until the client goes away or `limit` bytes followed the start.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

struct EndlessStream {
  std::string content_type;
  std::string head;
  std::function<void(std::string& chunk, long long sent)> more;
  int pause_ms = 0;               // between chunks
  long long limit = 2048LL << 20;   // bytes after the head
};

class EndlessCamera {
public:
  // Served at `path`; url() is empty when no port could be had.
  explicit EndlessCamera(EndlessStream stream, std::string path = "/video")
      : stream_(std::move(stream)), path_(std::move(path)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessCamera() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  EndlessCamera(const EndlessCamera&) = delete;
  EndlessCamera& operator=(const EndlessCamera&) = delete;

  std::string url() const { return port_ == 0 ? "" : "http://127.0.0.1:" + std::to_string(port_) + path_; }
  long long sent() const { return sent_; }

private:
  void serve() {
    while (!stopping_) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      std::string head;
      for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
                      (n = recv(client, request, sizeof request, 0)) > 0;) {
        head.append(request, static_cast<size_t>(n));
      }
      const std::string start = "HTTP/1.0 200 OK\r\nContent-Type: " + stream_.content_type + "\r\n\r\n" + stream_.head;
      bool open = send(client, start.data(), start.size(), MSG_NOSIGNAL) > 0;
      std::string chunk;
      for (long long filler = 0; open && !stopping_ && filler < stream_.limit;) {
        stream_.more(chunk, filler);
        open = send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
        filler += static_cast<long long>(chunk.size());
        if (open) sent_ += static_cast<long long>(chunk.size());
        if (stream_.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stream_.pause_ms));
      }
      close(client);
    }
  }
  EndlessStream stream_;
  std::string path_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> sent_{0};
  std::thread thread_;
};
