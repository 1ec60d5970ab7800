// A TLS WebSocket server on 127.0.0.1 (a free port) standing in for the web server's
// WebSocket end: it records every connection and message, sends requests, answers or
// withholds pongs and closes connections on request. Runs on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace link_fixture {

struct WsReceived {
  std::string payload;
  int opcode = 0;        // 1 text, 2 binary
  int connection = 0;    // 1 for the first connection, 2 for the next, ...
};

class FakeWsServer {
public:
  // Serves TLS with this certificate and key; false from ok() when it could not listen.
  FakeWsServer(const std::string& certFile, const std::string& keyFile);
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const;   // wss://127.0.0.1:<port>/

  // Waits until `count` connections have opened in all; false on time-out.
  bool waitForConnections(int count, int timeoutMs);
  int connections() const;
  // Connections whose TLS or WebSocket handshake failed.
  int failedHandshakes() const;

  // The next message from the agent, in arrival order; false on time-out.
  bool next(WsReceived& out, int timeoutMs);

  // Sends a text frame on the newest open connection; false when there is none.
  bool send(const std::string& text);
  // Closes the newest connection with this code.
  void close(uint16_t code = 1000);
  // Waits until the newest connection has closed; *code gets the agent's close code
  // (0 when it sent none).
  bool waitForClosed(int timeoutMs, int* code);

  // Decides for each ping (numbered from 1) whether a pong is sent; all by default.
  void setPongPolicy(std::function<bool(int ping)> policy);
  int pings() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A TCP relay on 127.0.0.1 (a free port) in front of 127.0.0.1:<target>, one connection at
// a time, that can stop reading what its client sends: the client then sees a peer that
// takes nothing, while everything the target sends still reaches it.
class PausableRelay {
public:
  explicit PausableRelay(int targetPort);
  ~PausableRelay();
  PausableRelay(const PausableRelay&) = delete;
  PausableRelay& operator=(const PausableRelay&) = delete;

  int port() const { return port_; }   // 0 when it could not listen
  // Stops or resumes reading from the client (what goes to the target).
  void pauseClient(bool paused);

private:
  void run();
  int target_;
  int listen_ = -1;
  int wake_ = -1;
  int port_ = 0;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace link_fixture
