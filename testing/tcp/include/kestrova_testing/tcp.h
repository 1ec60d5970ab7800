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

}  // namespace kestrova_testing
