// The front door of the local HTTP API. The server library gives each connection a worker
// thread as soon as it is accepted and lets it wait up to its request time-out for the
// request, so a handful of idle connections would take every worker. The gate accepts on
// the public address itself, waits on all connections at once (one epoll thread) until a
// connection's request head has arrived, and only then relays it to the server, which
// listens on 127.0.0.1 only. A connection that has not sent its head within the head
// time-out is closed; when too many wait, the oldest waiting one makes room. A client that
// stops taking its reply is cut off after a few seconds without progress, so it never
// keeps one of the server's few workers writing for longer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConnectionGate {
public:
  struct Limits {
    int headTimeoutMs = 5000;     // time a connection has to send its request head
    size_t maxWaiting = 4096;     // connections waiting for their head at once
    int relayThreads = 50;        // as many as the server has workers
    int relayIdleMs = 60000;      // a relayed exchange with no traffic this long is dropped
    int clientStallMs = 5000;     // a client taking no reply bytes this long is cut off
  };

  // Listens on bindAddress:port (port 0 picks one) and relays to 127.0.0.1:upstreamPort.
  // Throws CivetException when the address cannot be bound.
  ConnectionGate(const std::string& bindAddress, int port, int upstreamPort, Limits limits);
  ConnectionGate(const std::string& bindAddress, int port, int upstreamPort)
      : ConnectionGate(bindAddress, port, upstreamPort, Limits()) {}
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  int port() const { return port_; }

private:
  struct Ready {
    int fd;
    std::string head;
  };

  void waitLoop();
  void relayLoop();
  void relay(Ready& ready, std::vector<char>& buffer);

  Limits limits_;
  int upstreamPort_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int stopFd_ = -1;   // eventfd: readable once the gate stops
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex readyMutex_;
  std::condition_variable readyCv_;
  std::deque<Ready> ready_;

  std::thread waiter_;
  std::vector<std::thread> relays_;
};
