// Loopback TCP ports for tests. Several test runs share the machine, so a test never
// uses a fixed port: it binds port 0, or takes one that was free a moment ago.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>
#include <thread>

namespace kestrova_testing {

// A TCP port that nothing on the machine used a moment ago, below the range the kernel
// hands out by itself (so no outgoing connection or port-0 server takes it while a test
// restarts its server on it): a server may take it. 0 when none could be had.
int free_tcp_port();

// True once a TCP connection to host:port succeeds, trying until `timeout_ms` pass.
bool wait_for_tcp(const std::string& host, int port, int timeout_ms);

// A connection to 127.0.0.1:`port` from the local address `source` (an IPv6 `source`, one of
// this host's, connects to itself on `port`) that has sent `bytes`, left open for the caller
// (who closes it); with `small_receive_buffer` it takes almost nothing of a reply at a
// time. -1 on failure.
int open_http_client(const std::string& source, int port, const std::string& bytes, bool small_receive_buffer = false);

// One HTTP exchange as a client on another host would make it: the connection to
// 127.0.0.1:`port` comes from the loopback address `source` (127.0.0.2 plays a second host;
// an IPv6 `source`, one of this host's, connects to itself on `port`),
// sends `request` whole (then ends its sending side with `end_sending`, as "nc -N" does) and
// reads for at most `timeout_ms` (see http_exchange below).
struct HttpExchange {
  bool connected = false;
  bool closed = false;     // the server closed within the time
  int status = 0;          // of the final reply (interim 1xx replies may come before it)
  std::string text;        // everything received
  long long took_ms = 0;   // from connecting to the server's close, the whole reply or the time-out
};
// True once `text` holds a whole final reply: its head and the body its Content-Length
// gives (interim 1xx replies before it skipped).
bool reply_whole(const std::string& text);
// Reads what comes back until the server closes or, unless
// `end_sending` (the client then ends its sending side after the request), the reply is
// whole by its length, as an HTTP/1.1 client may keep the connection.
HttpExchange http_exchange(const std::string& source, int port, const std::string& request, int timeout_ms,
                           bool end_sending = false);

// A client that keeps asking from 127.0.0.1, one new connection every `interval_ms`
// whether or not the earlier ones were answered (as a flooding host does), each sending
// `request(n)` for the n-th request and closed once the server closes it or its reply
// came whole. Runs on its own
// thread until destruction.
class HttpFlood {
public:
  HttpFlood(int port, std::function<std::string(int)> request, int interval_ms);
  ~HttpFlood();
  HttpFlood(const HttpFlood&) = delete;
  HttpFlood& operator=(const HttpFlood&) = delete;
  int sent() const { return sent_; }

private:
  void run();
  int port_;
  std::function<std::string(int)> request_;
  int interval_ms_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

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

// A host that does not answer at all (as one behind a firewall that drops packets): it
// listens on 127.0.0.1 with its queue of pending connections already full, so the kernel
// drops every further connection request unanswered. Closed with the object.
class UnansweringTcpPort {
public:
  UnansweringTcpPort();
  ~UnansweringTcpPort();
  UnansweringTcpPort(const UnansweringTcpPort&) = delete;
  UnansweringTcpPort& operator=(const UnansweringTcpPort&) = delete;
  int port() const { return port_; }   // 0 when it could not be set up

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kestrova_testing
