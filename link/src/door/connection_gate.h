// The front door of the local HTTP API. The server library gives each connection a worker
// thread as soon as it is accepted and keeps it until the reply has been written, so a
// handful of idle or slow clients would take every worker. The gate accepts on the public
// address itself and runs every connection on one event loop (this file); beside it in
// door/: who a client is (client_identity), where a request is read and its head for the
// server written (http_reading), where it waits (client_lines), where its reply waits for
// the client (reply_buffer), what the gate and the handler tell each other (exchanges,
// read_again), the server's private socket (private_listener) and the memory budget
// (work_memory). The requests are answered by the handlers in api/.
//  - a connection has the head time-out to send its request head and body; when too many
//    connections are held, the oldest still sending its head makes room;
//  - every request is read whole by one parser (http_reading.h); one it refuses is answered
//    400 (or 413, 417, 431, 501) and its connection closed; the server is sent only a head
//    the gate wrote from the parsed fields and exactly the body it read, and its reply head
//    is read by the same parser and written again for the client, never more of the reply
//    than its length;
//  - a connection to the server may stay open after a plain GET's reply for the next
//    request of the same client connection (within a quarter of a second), never for
//    another's; a client connection whose reply ended short of its length is closed;
//  - a complete request waits in line for one of the server's workers (the server listens
//    on a private Unix-domain socket only the gate's account reaches) and is dropped when
//    its client leaves meanwhile; after the queue time-out it is answered 503;
//  - every client has a line of its own, and the lines take turns by the time each client's
//    requests have held a worker lately (client_lines, fair_shares): the client that has had
//    least goes first, so one whose requests are small is never kept waiting behind clients
//    whose requests are large, however many addresses those hold;
//  - a request whose item is not stored yet is read again after a pause the gate waits
//    out, holding no worker (read_again.h);
//  - the gate takes the reply off the server as fast as the server writes it, up to a
//    per-exchange and a total buffer, so a slow client does not keep a worker writing;
//  - a client that takes nothing of its reply for a few seconds is cut off, and one that
//    holds a worker (its buffer is full) is cut off after much less while other requests
//    wait for a worker;
//  - a client keeps a bounded number of connections, each with a bounded send buffer in
//    the kernel, and a connection counts while it is open and until its client has taken
//    the whole reply (the kernel would otherwise hold what a slow reader left unread after
//    the gate closed), not once its client has reset it or gone:
//    what one client holds of the system's socket memory is bounded, however many
//    connections it opens.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class WorkMemory;
namespace exchanges {
class Waker;
}

class ConnectionGate {
public:
  struct Limits {
    int headTimeoutMs = 5000;        // time a connection has to send its request head
    size_t maxConnections = 4096;    // connections held at once, in any state
    int serverWorkers = 8;           // exchanges with the server at once
    int queueTimeoutMs = 10000;      // a request waiting for a worker this long gets 503
    int relayIdleMs = 60000;         // an exchange with no traffic this long is dropped
    int clientStallMs = 5000;        // a client taking no reply bytes this long is cut off
    int contendedStallMs = 300;      // the same while it holds a worker others wait for
    size_t exchangeBufferBytes = 8u << 20;   // reply bytes held for one client
    size_t totalBufferBytes = 64u << 20;     // reply bytes held for all clients (without `memory`)
    size_t floorBufferBytes = 256u << 10;    // held for each exchange whatever the total
    size_t maxClientConnections = 128;       // connections one client holds at once
    int clientSendBufferBytes = 256 << 10;   // the kernel's send buffer of a client's connection
    // When set, the reply bytes held beyond each exchange's floor are held within this
    // budget, shared with the server's work, instead of totalBufferBytes. Outlives the gate.
    WorkMemory* memory = nullptr;
  };

  // Listens on bindAddress:port (port 0 picks one) and relays to the Unix-domain stream
  // socket at `upstream`. Throws CivetException when the address cannot be bound.
  ConnectionGate(const std::string& bindAddress, int port, std::string upstream, Limits limits);
  // The same on a socket already listening (listen()), which the gate takes over.
  ConnectionGate(int listenFd, std::string upstream, Limits limits);
  // A socket listening on bindAddress:port (non-blocking, close-on-exec): a program
  // started as root binds a port below 1024 before it gives root up. Throws CivetException.
  static int listen(const std::string& bindAddress, int port);
  ConnectionGate(const std::string& bindAddress, int port, std::string upstream)
      : ConnectionGate(bindAddress, port, std::move(upstream), Limits()) {}
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  int port() const { return port_; }

  // The longest request head the gate reads: the server library's own limit less the most
  // the gate adds when it writes the head for it, so that every head it takes is one the
  // server takes (connection_gate.cpp).
  static const size_t kMaxRequestHead;

private:
  class Loop;
  void run();

  Limits limits_;
  std::string upstream_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int stopFd_ = -1;   // eventfd: readable once the gate stops
  // Rung by a worker done with an exchange whose client had gone; kept open while any
  // worker may still ring it.
  std::shared_ptr<exchanges::Waker> waker_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread loop_;
};
