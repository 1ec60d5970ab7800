// Loopback TCP ports for tests. Several test runs share the machine, so a test never
// uses a fixed port: it binds port 0, or takes one that was free a moment ago.
#pragma once

#include <string>

namespace kestrova_testing {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released):
// nothing listens on it, and a server may take it. 0 when none could be had.
int free_tcp_port();

// True once a TCP connection to host:port succeeds, trying until `timeout_ms` pass.
bool wait_for_tcp(const std::string& host, int port, int timeout_ms);

// A peer that stalls: it listens on 127.0.0.1 (port 0), so connections complete in the
// kernel, but never accepts, reads or answers. Closed with the object.
class SilentTcpListener {
public:
  SilentTcpListener();
  ~SilentTcpListener();
  SilentTcpListener(const SilentTcpListener&) = delete;
  SilentTcpListener& operator=(const SilentTcpListener&) = delete;
  int port() const { return port_; }   // 0 when it could not listen
  std::string url(const std::string& path) const;   // http://127.0.0.1:<port><path>

private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kestrova_testing
