/*
 * Runs one client WebSocket connection over TLS. run starts the workers, connects, and polls the
 * library on its own thread until the connection closes, while a ping timer and the pong handlers
 * close a link that stops answering. onMessage copies each payload into a process-wide queue
 * bounded by count and bytes, and worker threads take only the entries whose client is this
 * object's, answering them through processMessage. sendReply frames and masks each reply and
 * charges it to the shared OutboundBudget, and the frame's deleter returns those bytes once the
 * library drops it. On leaving run, the budget is closed before the workers are joined, and then
 * this connection's queued messages are dropped.
 */
#include "link/websocket.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/system/system_error.hpp>
#include <json/json.h>

#include "agent/config/daemon_config.h"
#include "agent/webclient/http.h"
#include "kestrova/ovra.h"
#include "link/requests.h"
#include "outbound_budget.h"
#include "ovralog/ovralog.h"
#include "ovralog/limited_log.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/terminal_text.h"
#include "ovrasupport/url_mask.h"

namespace {

namespace ssl = boost::asio::ssl;
using websocketpp::connection_hdl;
using websocketpp::lib::error_code;

// Up to 500 polls, 10 ms apart, after the main loop (about five seconds plus polling time) for the
// close handshake to finish.
constexpr int kClosingWaitRounds = 500;
// Polls run by drain when the ping timer is cancelled or restarted, 5 ms apart in both uses, so
// about half a second.
constexpr int kDrainRounds = 100;

std::mutex& requestQueueMutex() {
  static std::mutex m;
  return m;
}
// Allocated and never freed, so it outlives static destruction. Every WebSocket object shares it,
// and their entries are told apart by the client pointer.
std::deque<QueuedMessage>& requestQueue() {
  static auto* queue = new std::deque<QueuedMessage>();
  return *queue;
}
// Bytes of the payloads in the queue (guarded by its mutex).
size_t& requestQueueBytes() {
  static size_t bytes = 0;
  return bytes;
}
// What may wait for a worker: a server that sends faster than the workers answer has the
// rest refused rather than held without limit.
constexpr size_t kMaxQueuedRequests = 1000;
// 64 MiB of payloads at most. Together with the 1000-entry cap, whichever is reached first makes
// onMessage refuse a message.
constexpr size_t kMaxQueuedRequestBytes = 64u << 20;

// An address as the log shows it: the server's text without control characters, and
// without the passwords and tokens it may carry.
std::string shownUrl(const std::string& url) {
  // Control characters are removed before masking, so the masker sees the text exactly as it will
  // be logged.
  return ovrasupport::mask_url_passwords(ovrasupport::terminal_text(url));
}

// Collects what the WebSocket library writes into lines and logs each one as an address
// is logged: its failure lines name the resource, query and all.
class LibraryLogBuffer : public std::streambuf {
public:
  // Both resources are filled only when both addresses parse and masking changed the resource
  // part. Otherwise both stay empty, and emit relies on the whole-line mask alone.
  LibraryLogBuffer(int level, const std::string& url) : level_(level) {
    // The library names the connection by its resource alone, which the masker, made
    // for whole addresses, would not recognise: that text is swapped for the resource of
    // the masked address first.
    const websocketpp::uri raw(url);
    const websocketpp::uri shown(shownUrl(url));
    if (raw.get_valid() && shown.get_valid() && raw.get_resource() != shown.get_resource()) {
      rawResource_ = raw.get_resource();
      shownResource_ = shown.get_resource();
    }
  }

protected:
  // Each character goes into line_ until kMaxLine is reached; later ones are dropped, not wrapped,
  // until a newline emits the line. EOF is answered with a non-EOF value, so the stream never sees
  // a failure.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (c == '\n') {
      emit();
    } else if (line_.size() < kMaxLine) {
      line_ += traits_type::to_char_type(c);
    }
    return c;
  }
  // Each character is routed through overflow so bulk writes split on newlines and keep the line
  // cap the same way. The whole count is always reported as written.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    for (std::streamsize i = 0; i < count; ++i) overflow(traits_type::to_int_type(text[i]));
    return count;
  }
  // Flushing does nothing: a line is logged only at its newline, so text written without a final
  // newline stays in line_.
  int sync() override { return 0; }

private:
  static constexpr size_t kMaxLine = 4096;
  void emit() {
    // The library's own time stamp goes: the daemon's log line has one.
    const size_t stamp = line_.find("] ");
    if (line_.size() > 5 && line_[0] == '[' && std::isdigit(static_cast<unsigned char>(line_[1])) &&
        stamp != std::string::npos && stamp < 24) {
      line_.erase(0, stamp + 2);
    }
    // The search resumes after the inserted text, so a shown resource that contains the raw one is
    // not replaced again.
    for (size_t at = rawResource_.empty() ? std::string::npos : line_.find(rawResource_);
         at != std::string::npos; at = line_.find(rawResource_, at + shownResource_.size())) {
      line_.replace(at, rawResource_.size(), shownResource_);
    }
    // The whole line is masked again for addresses the library writes out in full. An empty line
    // is not logged.
    if (!line_.empty()) ovra::OvraLog::instance().write(level_, shownUrl(line_));
    line_.clear();
  }
  int level_;
  std::string rawResource_, shownResource_;
  std::string line_;
};

// The base is built with no buffer because buffer_ is constructed only after the base; rdbuf
// attaches it once it exists.
class LibraryLogStream : public std::ostream {
public:
  LibraryLogStream(int level, const std::string& url) : std::ostream(nullptr), buffer_(level, url) {
    rdbuf(&buffer_);
  }

private:
  LibraryLogBuffer buffer_;
};

// A null pointer counts as gone, and so do the closing and closed states. run's loops and isOpen
// all use this test.
bool connectingOrOpen(const WsClient::connection_ptr& connection) {
  if (!connection) return false;
  const websocketpp::session::state::value state = connection->get_state();
  return state == websocketpp::session::state::connecting ||
         state == websocketpp::session::state::open;
}

// The lines the server's messages cause other than those of requests answered, summed up
// once they come by the thousand. Never destroyed: request workers may log during exit.
struct MessageLines {
  ovra::LimitedLog dropped{ovra::OVRA_LOG_WARN, "WebSocket requests dropped"};
  ovra::LimitedLog notSent{ovra::OVRA_LOG_WARN, "WebSocket replies not sent"};
  ovra::LimitedLog notAnswered{ovra::OVRA_LOG_ERROR, "WebSocket requests not answered"};
};
MessageLines& messageLines() {
  static auto* lines = new MessageLines();
  return *lines;
}

}  // namespace

// Frames replies the way the connection would, into messages whose release is seen: the
// library keeps a frame until the peer has taken it.
struct WebSocket::Framing {
  using Config = websocketpp::config::asio_tls_client;
  using Message = Config::message_type;
  // The message manager given to each reply frame that sendReply builds; rng gives every frame its
  // masking key.
  std::shared_ptr<Config::con_msg_manager_type> manager =
      std::make_shared<Config::con_msg_manager_type>();
  Config::rng_type rng;
};

WebSocket::WebSocket(std::string endpointUrl, DaemonConfig* config, LinkTimings timings)
    : config(config),
      endpointUrl(std::move(endpointUrl)),
      imageStore(config->storeFolder(config->store_plates_location), 1, true),
      videoStore(config->storeFolder(config->store_video_location), 1, true),
      timings(timings) {
  // The budget is held through a shared pointer because each reply frame's deleter keeps its own
  // copy. Negative limits become 0, and a limit of 0 refuses every admit. Half the workers, at
  // least one, may wait for room at once: with 8 workers, at most 4 wait.
  outbound = std::make_shared<OutboundBudget>(static_cast<size_t>(std::max(0LL, timings.outboundLimitBytes)),
                                              std::max(1, workerCount / 2),
                                              static_cast<size_t>(std::max(0LL, timings.smallReplyLimitBytes)));
  framing = std::make_unique<Framing>();
  // Library output goes through these streams so its lines lose their time stamps and show the
  // address masked. Access lines are logged at info level and error lines at warning level.
  libraryAccessLog = std::make_unique<LibraryLogStream>(ovra::OVRA_LOG_INFO, this->endpointUrl);
  libraryErrorLog = std::make_unique<LibraryLogStream>(ovra::OVRA_LOG_WARN, this->endpointUrl);
  client.get_alog().set_ostream(libraryAccessLog.get());
  client.get_elog().set_ostream(libraryErrorLog.get());
}

WebSocket::~WebSocket() = default;

// The first message sent after each open, as a binary frame from onOpen; site_id is always empty.
std::string WebSocket::registerMessage() const {
  Json::Value message(Json::objectValue);
  message["agent_id"] = config->agent_uid;
  message["company_id"] = config->company_id;
  message["direction"] = "request";
  message["site_id"] = "";
  message["type"] = "register";
  message["version"] = ovra::Ovra::getVersion();
  return Json::FastWriter().write(message);
}

// The reply bytes the budget holds now, admitted and small together, and the highest amount held
// so far.
size_t WebSocket::queuedReplyBytes() const { return outbound->held(); }
size_t WebSocket::peakQueuedReplyBytes() const { return outbound->peak(); }

// Counts the queued messages of every WebSocket object, not only this one's, because the queue is
// shared.
size_t WebSocket::queuedMessages() {
  std::lock_guard<std::mutex> guard(requestQueueMutex());
  return requestQueue().size();
}

// Blocks for the whole life of one connection. running is set before the workers start, since each
// worker exits as soon as it reads running as false.
void WebSocket::run() {
  running = true;
  // The main loop sleeps cycleMs between polls. A large reply lowers it to 1 through
  // markLargeReply, and each pong sets it back to 100.
  cycleMs = 100;
  std::vector<std::thread> workers;
  for (int i = 0; i < workerCount; ++i) workers.emplace_back(&WebSocket::workerLoop, this);

  ovrasupport::sleep_ms(timings.connectDelayMs);
  ovra::OvraLogEntry().info() << "Attempting Websockets connection to " << shownUrl(endpointUrl);

  try {
    // Frame headers and payloads are kept out of the access log, so no frame's bytes reach
    // LibraryLogBuffer.
    client.clear_access_channels(websocketpp::log::alevel::frame_header |
                                 websocketpp::log::alevel::frame_payload);
    client.set_tls_init_handler([this](connection_hdl hdl) { return onTlsInit(hdl); });
    client.set_close_handler([this](connection_hdl hdl) { onClose(hdl); });
    client.init_asio();
    client.set_open_handler([this](connection_hdl hdl) { onOpen(hdl); });
    client.set_message_handler(
        [this](connection_hdl hdl, WsClient::message_ptr message) { onMessage(hdl, message); });
    // A connect that fails never opens, so onOpen is not called. The main loop then ends when
    // isOpen finds the connection no longer connecting or open.
    client.set_fail_handler([this](connection_hdl hdl) {
      error_code ec;
      WsClient::connection_ptr failed = client.get_con_from_hdl(hdl, ec);
      if (!failed) return;
      ovra::OvraLogEntry().warn() << "Connection failed: " << failed->get_ec().message()
                                  << " (" << failed->get_transport_ec().message() << ")";
    });

    pingsSent = 0;
    pongsReceived = 0;
    pongTimeouts = 0;
    // A configured interval wins; otherwise the upload time-out in seconds is used, so 60 s gives
    // 60000 ms.
    pingIntervalMs = timings.pingIntervalMs > 0
                         ? timings.pingIntervalMs
                         : static_cast<int64_t>(config->websockets_upload_timeout_seconds) * 1000;
    // Without a configured time-out, the pong time-out is 10 s shorter than the interval: 60000 ms
    // gives 50000 ms.
    const int64_t pongTimeoutMs =
        timings.pongTimeoutMs > 0 ? timings.pongTimeoutMs : pingIntervalMs - 10000;
    ovra::OvraLogEntry().info() << "Setting ping interval to " << pingIntervalMs
                                << " ms and pong timeout to " << pongTimeoutMs << " ms";
    client.set_pong_handler(
        [this](connection_hdl hdl, std::string payload) { onPong(hdl, std::move(payload)); });
    client.set_pong_timeout(static_cast<long>(pongTimeoutMs));
    client.set_pong_timeout_handler([this](connection_hdl hdl, std::string payload) {
      onPongTimeout(hdl, std::move(payload));
    });

    error_code ec;
    // An address that cannot be used fails here, before any network work. The client is reset, and
    // the websocketpp handler below catches the exception.
    connection = client.get_connection(endpointUrl, ec);
    if (ec) {
      ovra::OvraLogEntry().warn() << "could not create connection because: " << ec.message();
      client.reset();
      throw websocketpp::exception(ec);
    }
    // Termination, after a close or a failure, calls stop, which ends the main loop by clearing
    // connected.
    connection->set_termination_handler([this](WsClient::connection_ptr) { onTermination(); });
    // The proxy is logged with its passwords masked even when it is empty. Only a non-empty proxy
    // is set, and a refused one leaves the connection without a proxy.
    if (const char* proxy = std::getenv("https_proxy")) {
      ovra::OvraLogEntry().info() << "Configuring proxy for " << ovrasupport::mask_url_passwords(proxy);
      if (*proxy != '\0') {
        error_code proxyError;
        connection->set_proxy(proxy, proxyError);
        if (proxyError) {
          ovra::OvraLogEntry().warn() << "Proxy not used: " << proxyError.message();
        }
      }
    }

    // Set before connect, so a stop that arrives during the connect clears it and ends the loop at
    // once.
    connected = true;
    client.connect(connection);
    // The timer runs on the client's io service, so its handler runs only from poll_one calls on
    // this thread.
    armPingTimer();
    lastPingCheckMs = ovrasupport::getEpochTimeMs();

    // Each round runs at most one ready handler and then sleeps cycleMs, so at 100 ms only about
    // ten handlers run per second. checkPingTimer restarts a timer that has not fired for three
    // intervals.
    while (connected && isOpen()) {
      client.poll_one();
      ovrasupport::sleep_ms(cycleMs.load());
      checkPingTimer();
    }

    // After a stop or a close, polling continues so the close handshake can finish. A connection
    // still connecting or open after 500 rounds is left as it is, and the client is reset.
    int round = 0;
    while (connectingOrOpen(connection) && round < kClosingWaitRounds) {
      const size_t ran = client.poll_one();
      ovrasupport::sleep_ms(10);
      ovra::OvraLogEntry().info() << "Waiting on connection close poll response = " << ran << " "
                                  << round;
      ++round;
    }
    if (!connectingOrOpen(connection)) {
      ovra::OvraLogEntry().info() << "WebSocket Is Not Open !";
    }

    ovra::OvraLogEntry().info() << "Canceling timer";
    // Cancelling makes the timer's handler run during the drain. With connected already false, it
    // only logs and arms no new timer.
    if (pingTimer) pingTimer->cancel();
    drain(kDrainRounds, 5);
    ovra::OvraLogEntry().info() << "Resetting client";
    client.reset();
  } catch (const websocketpp::exception& e) {
    ovra::OvraLogEntry().warn() << "Caught websockets exception: " << e.code().category().name()
                                << ":" << e.code().value() << " - " << e.what();
    client.reset();
  } catch (const std::system_error& e) {
    ovra::OvraLogEntry().warn() << "Caught system websockets exception: "
                                << e.code().category().name() << ":" << e.code().value()
                                << " - " << e.what();
    client.reset();
  } catch (const boost::system::system_error& e) {
    ovra::OvraLogEntry().warn() << "Caught system websockets exception: "
                                << e.code().category().name() << ":" << e.code().value()
                                << " - " << e.what();
    client.reset();
  } catch (const std::exception& e) {
    ovra::OvraLogEntry().warn() << "Caught websockets exception: " << e.what();
    client.reset();
  }

  // Idle workers see this within their 10 ms sleep; busy ones see it after their current request.
  running = false;
  // Workers waiting for room in the send queue give up: nobody will take it any more.
  outbound->close();
  for (std::thread& worker : workers) worker.join();
  // Removes entries that were never taken; other objects' entries stay in the queue.
  const size_t dropped = dropQueuedMessages();
  if (dropped > 0) {
    ovra::OvraLogEntry().warn() << "Dropped " << dropped
                                << " unanswered messages of the closed connection";
  }
}

// Logs every time it finds the connection gone. Because the main loop tests it each round, that
// happens once, as the loop ends.
bool WebSocket::isOpen() {
  if (connectingOrOpen(connection)) return true;
  ovra::OvraLogEntry().info() << "WebSocket Is Not Open !";
  return false;
}

// A normal close that fails is followed by a forced TCP drop. connected is cleared whatever the
// outcome, which ends run's main loop; the result only says whether either close was accepted.
bool WebSocket::closeConnection() {
  ovra::OvraLogEntry().info() << "Closing connection";
  error_code ec;
  if (connection) {
    connection->close(websocketpp::close::status::normal, "", ec);
  } else {
    // With no connection an error is made up so the same path logs it, and the forced close then
    // reports that same error.
    ec = websocketpp::error::make_error_code(websocketpp::error::bad_connection);
  }
  if (ec) {
    ovra::OvraLogEntry().warn() << "Failed to close connection... attempting to force "
                                << ec.message();
    error_code forced;
    if (connection) {
      connection->close(websocketpp::close::status::force_tcp_drop, "", forced);
    } else {
      forced = ec;
    }
    if (forced) {
      ovra::OvraLogEntry().warn() << "Failed to close connection: " << forced.message();
      connected = false;
      return false;
    }
  }
  ovra::OvraLogEntry().info() << "Closed connection";
  connected = false;
  return true;
}

// Does nothing unless run is running. Otherwise it clears connected so run's loop ends, and it
// starts a close only from the open state; a connection still connecting is left to run's closing
// wait.
void WebSocket::stop() {
  if (!running) return;
  connected = false;
  ovra::OvraLogEntry().info() << "WebSocket Stop.";
  if (connection && connection->get_state() == websocketpp::session::state::open) {
    error_code ignored;
    connection->close(websocketpp::close::status::blank, "", ignored);
  }
}

WsTlsContext WebSocket::onTlsInit(connection_hdl) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Called while the connection is being created, before it knows its address.
  const websocketpp::uri uri(endpointUrl);
  // An address that does not parse gives an empty host name.
  const std::string host = uri.get_valid() ? uri.get_host() : std::string();
  try {
    context->set_options(ssl::context::no_compression);
    if (config->tls_verify_peer) {
      // Verification is on before anything that may fail, so a failure refuses peers.
      context->set_verify_mode(ssl::verify_peer);
      context->set_verify_callback(ssl::host_name_verification(host));
      context->set_default_verify_paths();
      // The extra CA as every request to the web server takes it (only from a file no
      // member of the group may have written), from the bytes read then.
      const TlsOptions tls = tlsOptionsFrom(*config);
      if (!tls.ca_pem.empty()) context->add_certificate_authority(boost::asio::buffer(tls.ca_pem));
    } else {
      context->set_verify_mode(ssl::verify_none);
      ovra::OvraLogEntry().warn() << "TLS peer verification is off (tls_verify_peer = 0): the "
                                     "certificate of "
                                  << ovrasupport::terminal_text(host) << " is not checked";
    }
  } catch (const std::exception& e) {
    // The context is returned even after a failure, with whatever settings were made before it.
    ovra::OvraLogEntry().error() << "TLS set-up incomplete (tls_ca_file \"" << config->tls_ca_file
                                 << "\"): " << e.what();
  }
  return context;
}

void WebSocket::onOpen(connection_hdl hdl) {
  if (!running) return;
  // Logged once both handshakes are done: the connect in run only starts an attempt, which
  // may still be refused or fail its certificate check.
  ovra::OvraLogEntry().info() << "Established connection to: " << shownUrl(endpointUrl);
  ovra::OvraLogEntry().info() << "Using SSL: " << 1;
  ovra::OvraLogEntry().info() << "Connection opened.";
  error_code ec;
  // Sent through the library's own send, not sendReply, so it is not charged to the budget.
  client.send(hdl, registerMessage(), websocketpp::frame::opcode::binary, ec);
  if (ec) ovra::OvraLogEntry().info() << "Echo failed because: " << ec.message();
}

void WebSocket::onMessage(connection_hdl hdl, WsClient::message_ptr message) {
  if (!running) return;
  QueuedMessage queued;
  const std::string& payload = message->get_payload();
  // Everything from the first NUL byte on is dropped: a payload "abc\0xyz" is queued as "abc".
  queued.payload = payload.substr(0, payload.find('\0'));
  queued.connection = hdl;
  // These pointers let a worker build the request context. They point into this object, so only
  // this object's workers take the entry.
  queued.client = &client;
  queued.config = config;
  queued.imageStore = &imageStore;
  queued.videoStore = &videoStore;
  // The limits are checked under the same lock as the push. At 1000 entries, or when the bytes
  // would pass 64 MiB, the message is dropped with a summed-up log line and no reply.
  std::lock_guard<std::mutex> guard(requestQueueMutex());
  if (requestQueue().size() >= kMaxQueuedRequests ||
      requestQueueBytes() + queued.payload.size() > kMaxQueuedRequestBytes) {
    messageLines().dropped.note("Request of " + std::to_string(queued.payload.size()) + " bytes dropped: " +
                                std::to_string(requestQueue().size()) + " requests wait for a worker already");
    return;
  }
  requestQueueBytes() += queued.payload.size();
  requestQueue().push_back(std::move(queued));
}

// The close and termination callbacks both only call stop; run does the rest of the shutdown.
void WebSocket::onClose(connection_hdl) {
  ovra::OvraLogEntry().info() << "client close callback";
  stop();
}

void WebSocket::onTermination() {
  ovra::OvraLogEntry().info() << "Connection termination callback";
  stop();
}

void WebSocket::onPong(connection_hdl, std::string) {
  if (!running) return;
  // Any pong clears the count of missed pongs and restores the 100 ms poll cycle that large
  // replies shorten to 1 ms.
  pongTimeouts = 0;
  ++pongsReceived;
  ovra::OvraLogEntry().info() << "Pong received after "
                              << (ovrasupport::getEpochTimeMs() - lastPingSentMs)
                              << " ms sent: " << pingsSent << " recvd: " << pongsReceived
                              << " dropped: " << pongTimeouts
                              << " internal cycle time: " << cycleMs.load();
  cycleMs = 100;
}

void WebSocket::onPongTimeout(connection_hdl, std::string) {
  if (!running) return;
  ++pongTimeouts;
  // The connection closes only after pongTimeoutLimit time-outs in a row, since each pong sets the
  // count back to 0; fewer are only logged.
  if (pongTimeouts >= pongTimeoutLimit) {
    ovra::OvraLogEntry().warn() << "Pong timeout, resetting connection";
    closeConnection();
  } else {
    ovra::OvraLogEntry().warn() << "Pong timeout dropped: " << pongTimeouts;
  }
}

void WebSocket::armPingTimer() {
  // Each arming takes a new generation, and the handler acts only on the latest one, so a
  // superseded timer that still fires does nothing.
  const uint64_t generation = ++pingTimerGeneration;
  pingTimer = client.set_timer(static_cast<long>(pingIntervalMs),
                               [this, generation](const error_code& error) {
                                 onPingTimer(generation, error);
                               });
}

void WebSocket::onPingTimer(uint64_t generation, const error_code& error) {
  // running is also checked, so once run has set it false, a late handler neither pings nor
  // re-arms.
  if (!running || generation != pingTimerGeneration) return;
  ++pingsSent;
  // Updated on every handled firing, even when the ping is skipped, so checkPingTimer sees the
  // timer as alive.
  lastPingCheckMs = lastPingSentMs = ovrasupport::getEpochTimeMs();
  // Returns without re-arming, so pinging stops for good on this connection.
  if (!connected) {
    ovra::OvraLogEntry().info() << "Skipping ping because connection has been disconnected";
    return;
  }
  // An error on the current generation, cancellation included, closes the connection.
  if (error) {
    ovra::OvraLogEntry().warn() << "Ping seeing error before start: " << error.message();
    closeConnection();
    return;
  }
  ovra::OvraLogEntry().info() << "Sending ping";
  error_code ec;
  if (connection) {
    connection->ping("", ec);
  } else {
    ec = websocketpp::error::make_error_code(websocketpp::error::bad_connection);
  }
  if (ec) {
    ovra::OvraLogEntry().warn() << "Failed to ping: " << ec.message();
    closeConnection();
    return;
  }
  // Re-armed only after a successful ping, so only one timer is scheduled at a time.
  armPingTimer();
}

void WebSocket::checkPingTimer() {
  // With a 60000 ms interval, the timer is restarted after 180000 ms without a handled firing.
  if (ovrasupport::getEpochTimeMs() - lastPingCheckMs <= 3 * pingIntervalMs) return;
  // The stalled timer is superseded first, so its cancellation does not close the link.
  ++pingTimerGeneration;
  if (pingTimer) pingTimer->cancel();
  // The drain lets the cancelled handler run, see its old generation and return before the new
  // timer is armed.
  drain(kDrainRounds, 5);
  armPingTimer();
  lastPingCheckMs = ovrasupport::getEpochTimeMs();
  ovra::OvraLogEntry().warn() << "restarting ping timer";
}

// Each round runs at most one ready handler of any kind, so 100 rounds run at most 100 handlers.
void WebSocket::drain(int rounds, int sleepMs) {
  for (int i = 0; i < rounds; ++i) {
    client.poll_one();
    ovrasupport::sleep_ms(sleepMs);
  }
}

void WebSocket::workerLoop() {
  for (;;) {
    if (!running) {
      ovra::OvraLogEntry().info() << "worker thread exit";
      return;
    }
    QueuedMessage message;
    bool taken = false;
    {
      std::lock_guard<std::mutex> guard(requestQueueMutex());
      std::deque<QueuedMessage>& queue = requestQueue();
      // Only this connection's messages: another object's pointers are not ours to use.
      auto it = std::find_if(queue.begin(), queue.end(),
                             [this](const QueuedMessage& m) { return m.client == &client; });
      if (it != queue.end()) {
        // Lowered under the same lock as the removal, so the count stays equal to the payloads
        // still queued.
        requestQueueBytes() -= it->payload.size();
        message = std::move(*it);
        queue.erase(it);
        taken = true;
      }
    }
    if (taken) {
      processMessage(message, this);
    } else {
      // With nothing to take, a worker sleeps 10 ms, which bounds how late an idle worker notices
      // running is false.
      ovrasupport::sleep_ms(10);
    }
  }
}

// Removes only this object's entries, lowering the byte count for each, and returns how many were
// removed.
size_t WebSocket::dropQueuedMessages() {
  std::lock_guard<std::mutex> guard(requestQueueMutex());
  std::deque<QueuedMessage>& queue = requestQueue();
  const size_t before = queue.size();
  queue.erase(std::remove_if(queue.begin(), queue.end(),
                             [this](const QueuedMessage& m) {
                               if (m.client != &client) return false;
                               requestQueueBytes() -= m.payload.size();
                               return true;
                             }),
              queue.end());
  return before - queue.size();
}

error_code WebSocket::sendReply(connection_hdl hdl, std::string text, size_t admitted) {
  using Message = Framing::Message;
  const size_t size = text.size();
  // An admitted value of 0 means the request took no admit, so its reply counts against the small
  // allowance instead.
  const bool small = admitted == 0;
  if (small) {
    // A refused small reply is not sent, nothing is held for it, and the caller gets
    // send_queue_full.
    if (!outbound->holdSmall(size)) {
      messageLines().notSent.note("Reply of " + std::to_string(size) + " bytes not sent: " +
                                  std::to_string(outbound->held()) + " bytes of replies wait for the server to take them");
      return websocketpp::error::make_error_code(websocketpp::error::send_queue_full);
    }
  } else if (size > admitted) {
    // The admitted estimate becomes the reply's real size.
    outbound->hold(size - admitted);
  } else {
    // For example, 3000000 bytes admitted for a 2500000-byte reply gives 500000 back, so the
    // budget then holds exactly the reply's size.
    outbound->release(admitted - size);
  }
  // From here the frame's own release gives the bytes back, sent or not.
  std::shared_ptr<OutboundBudget> budget = outbound;
  // The deleter runs when the last reference goes, whether after the frame is written or when the
  // send fails, and returns exactly size to the allowance the reply was charged to.
  Message::ptr frame(new Message(framing->manager), [budget, size, small](Message* m) {
    delete m;
    if (small) {
      budget->releaseSmall(size);
    } else {
      budget->release(size);
    }
  });
  // Framed in place, as the library would frame it (a client masks what it sends): a clip's
  // reply is held once, not once more as a masked copy.
  namespace frame_ = websocketpp::frame;
  frame_::masking_key_type key;
  // A fresh key for each frame. After the swap, text is empty and the payload is masked in place,
  // so no second copy exists.
  key.i = framing->rng();
  std::string& payload = frame->get_raw_payload();
  payload.swap(text);
  frame_::word_mask_exact(reinterpret_cast<uint8_t*>(&payload[0]), payload.size(), key);
  // One final binary frame with the mask bit set and no rsv1 bit; the extended header carries the
  // length and the key the peer unmasks with.
  const frame_::basic_header header(frame_::opcode::binary, payload.size(), true, true, false);
  frame->set_header(frame_::prepare_header(header, frame_::extended_header(payload.size(), key.i)));
  frame->set_opcode(frame_::opcode::binary);
  // Marked prepared so the connection sends the header and payload as they are, without framing or
  // masking them again.
  frame->set_prepared(true);
  error_code ec;
  WsClient::connection_ptr connection = client.get_con_from_hdl(hdl, ec);
  // A handle whose connection is gone returns the lookup's error, or bad_connection when there is
  // none. The frame is then destroyed and its bytes given back.
  if (!connection) return ec ? ec : websocketpp::error::make_error_code(websocketpp::error::bad_connection);
  return connection->send(frame);
}

// socket may be null. Then no budget is used, admitDownload stays empty so every request is
// admitted, and the reply goes through the client's plain send.
void WebSocket::processMessage(QueuedMessage& message, WebSocket* socket) {
  try {
    timeval start{};
    ovrasupport::getTimeMonotonic(start);
    RequestContext context;
    context.config = message.config;
    context.imageStore = message.imageStore;
    context.videoStore = message.videoStore;
    context.cycleMs = socket != nullptr ? &socket->cycleMs : nullptr;
    // What the request was admitted with stays held until its reply is queued (or it
    // ends without one).
    struct Admitted {
      std::shared_ptr<OutboundBudget> budget;
      size_t bytes = 0;
      // Runs on every way out of the try block, exceptions included, so bytes admitted for a
      // request that ends without a reply are given back.
      ~Admitted() {
        if (budget && bytes > 0) budget->release(bytes);
      }
    } admitted;
    if (socket != nullptr) {
      admitted.budget = socket->outbound;
      const int waitMs = socket->timings.downloadWaitMs;
      // Each successful admit adds to admitted.bytes, so a request admitted twice is charged the
      // sum. The reference stays valid because answerRequest runs inside this scope.
      context.admitDownload = [&admitted, waitMs](size_t estimate) {
        if (!admitted.budget->admit(estimate, waitMs)) return false;
        admitted.bytes += estimate;
        return true;
      };
    }
    std::optional<std::string> reply = answerRequest(message.payload, context);
    // A payload that does not parse or is not a request gets no reply, and Admitted's destructor
    // gives back anything admitted.
    if (!reply) return;

    ovra::OvraLogEntry().info() << "Sending message of length: " << reply->size();
    error_code ec;
    if (socket != nullptr) {
      // What the request was admitted with now covers its reply.
      const size_t held = admitted.bytes;
      // Zeroed before the send so the destructor does not release what the frame's deleter will
      // release.
      admitted.bytes = 0;
      ec = socket->sendReply(message.connection, std::move(*reply), held);
    } else {
      message.client->send(message.connection, *reply, websocketpp::frame::opcode::binary, ec);
    }
    // A failed send is only logged; the request is not retried.
    if (ec) messageLines().notSent.note("Echo failed because: " + ec.message());
    timeval end{};
    ovrasupport::getTimeMonotonic(end);
    ovra::OvraLogEntry().info() << "Total message processing time: "
                                << ovrasupport::diffclock(end, start);
  } catch (const std::exception& e) {
    // Any exception ends the request with a summed-up log line and no reply.
    messageLines().notAnswered.note(std::string("Request not answered: ") + e.what());
  }
}
