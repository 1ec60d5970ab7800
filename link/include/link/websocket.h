// One TLS WebSocket connection of the link daemon to the web server (the agent is the
// client). `run` waits, connects, announces the agent with the register message, queues
// every message the server sends for six worker threads that answer it (requests.h),
// supervises the link with pings and returns once the connection is over and its
// workers are joined. A WebSocket is run once and destroyed; every reconnection uses a
// new object.
//
// The network loop runs on the caller's thread and executes at most one ready handler
// per cycle, sleeping `cycleMs` in between (100 ms; 1 ms after an image or clip reply
// until the next pong). The server's certificate and host name are verified against the
// system CA store plus `tls_ca_file`, unless `tls_verify_peer` is off.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "link/link_timings.h"
#include "ringvault/ringvault.h"

class DaemonConfig;
class OutboundBudget;

using WsClient = websocketpp::client<websocketpp::config::asio_tls_client>;
using WsTlsContext = std::shared_ptr<boost::asio::ssl::context>;

// One received message waiting for a worker. The pointers are valid only while the
// WebSocket that queued it exists; a WebSocket removes its messages from the queue
// before its run ends.
struct QueuedMessage {
  std::string payload;                     // up to the first zero byte
  websocketpp::connection_hdl connection;  // the reply goes back here
  WsClient* client = nullptr;
  DaemonConfig* config = nullptr;
  RingVault* imageStore = nullptr;
  RingVault* videoStore = nullptr;
};

class WebSocket {
public:
  WebSocket(std::string endpointUrl, DaemonConfig* config, LinkTimings timings = LinkTimings());
  virtual ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // One connection's whole life; returns when it is over. Never throws.
  void run();
  // True while the connection exists and is connecting or open.
  bool isOpen();
  // Closes the connection (1000, or a forced drop when that fails); true when closed.
  bool closeConnection();
  // The reaction to the connection's end: leave the network loop and close if open.
  void stop();

  // Answers one queued message and sends the reply on its connection.
  static void processMessage(QueuedMessage& message, WebSocket* socket);

  // The register message sent when a connection opens.
  std::string registerMessage() const;

  // Messages waiting for a worker, in every WebSocket of the process.
  static size_t queuedMessages();

  // Bytes of replies handed to the connection and not yet taken by the peer, now and at
  // most so far.
  size_t queuedReplyBytes() const;
  size_t peakQueuedReplyBytes() const;

  std::atomic<int> cycleMs{100};

private:
  WsTlsContext onTlsInit(websocketpp::connection_hdl hdl);
  void onOpen(websocketpp::connection_hdl hdl);
  void onMessage(websocketpp::connection_hdl hdl, WsClient::message_ptr message);
  void onClose(websocketpp::connection_hdl hdl);
  void onTermination();
  void onPong(websocketpp::connection_hdl hdl, std::string payload);
  void onPongTimeout(websocketpp::connection_hdl hdl, std::string payload);
  void onPingTimer(uint64_t generation, const websocketpp::lib::error_code& error);
  void armPingTimer();
  void checkPingTimer();
  void drain(int rounds, int sleepMs);
  void workerLoop();
  size_t dropQueuedMessages();
  // Sends `text` as one binary frame on `hdl`, counted against the outbound budget until
  // the library lets go of it; `admitted` bytes were held for it already.
  websocketpp::lib::error_code sendReply(websocketpp::connection_hdl hdl, std::string text,
                                         size_t admitted);

  int workerCount = 6;
  int pongTimeoutLimit = 3;
  bool connected = false;
  std::atomic<bool> running{false};
  DaemonConfig* config;
  // The library's own log lines, passed on to the daemon's log masked and filtered like
  // every address the link logs; they outlive the client that writes to them.
  std::unique_ptr<std::ostream> libraryAccessLog;
  std::unique_ptr<std::ostream> libraryErrorLog;
  WsClient client;
  std::shared_ptr<OutboundBudget> outbound;
  struct Framing;
  std::unique_ptr<Framing> framing;
  WsClient::connection_ptr connection;
  std::string endpointUrl;
  RingVault imageStore;
  RingVault videoStore;
  LinkTimings timings;
  int64_t pingIntervalMs = 0;
  int64_t lastPingCheckMs = 0;
  int64_t lastPingSentMs = 0;
  int64_t pingsSent = 0;
  int64_t pongsReceived = 0;
  int32_t pongTimeouts = 0;
  // The newest ping timer; an expiry of an older one (replaced by the watchdog) is ignored.
  WsClient::timer_ptr pingTimer;
  uint64_t pingTimerGeneration = 0;
};
