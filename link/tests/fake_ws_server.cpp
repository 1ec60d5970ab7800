/*
 * Implements the fake TLS WebSocket server and the pausable TCP relay declared in the header. The
 * server runs websocketpp's asio loop on its own thread; its handlers record opened connections,
 * close codes, messages and ping counts in Impl under one mutex and notify a condition variable
 * that the test thread's waiting methods block on with a time-out. Connections are numbered in the
 * order they opened, and send, close and waitForClosed act on the newest. The relay copies bytes
 * both ways for one accepted client at a time on its own thread, and an eventfd wakes its poll
 * when pausing changes or it stops.
 */
#include "fake_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

namespace link_fixture {

using Server = websocketpp::server<websocketpp::config::asio_tls>;
using websocketpp::connection_hdl;
namespace ssl = boost::asio::ssl;

struct FakeWsServer::Impl {
  Server server;
  std::thread thread;
  std::string cert, key;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<WsReceived> received;
  std::vector<connection_hdl> handles;   // index = connection number - 1
  // Kept the same length as handles by the open handler, so a connection's number indexes all
  // three vectors.
  std::vector<bool> closed;
  std::vector<int> closeCodes;
  int failed = 0;
  int pings = 0;
  std::function<bool(int)> pongPolicy;

  // connection_hdl is a weak pointer, so two handles are the same connection when neither orders
  // before the other by owner; the result is the 1-based position, or 0 for a handle that never
  // passed the open handler.
  int numberOf(connection_hdl hdl) {
    for (size_t i = 0; i < handles.size(); ++i) {
      if (!handles[i].owner_before(hdl) && !hdl.owner_before(handles[i])) {
        return static_cast<int>(i) + 1;
      }
    }
    return 0;
  }
};

FakeWsServer::FakeWsServer(const std::string& certFile, const std::string& keyFile)
    : impl_(new Impl) {
  Impl& d = *impl_;
  d.cert = certFile;
  d.key = keyFile;
  d.server.clear_access_channels(websocketpp::log::alevel::all);
  d.server.clear_error_channels(websocketpp::log::elevel::all);
  d.server.init_asio();
  d.server.set_reuse_addr(true);
  // A fresh TLS context is built for each connection from the file paths stored above.
  d.server.set_tls_init_handler([this](connection_hdl) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain_file(impl_->cert);
    context->use_private_key_file(impl_->key, ssl::context::pem);
    return context;
  });
  d.server.set_open_handler([this](connection_hdl hdl) {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->handles.push_back(hdl);
    impl_->closed.push_back(false);
    impl_->closeCodes.push_back(0);
    impl_->changed.notify_all();
  });
  d.server.set_fail_handler([this](connection_hdl) {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    ++impl_->failed;
    impl_->changed.notify_all();
  });
  d.server.set_close_handler([this](connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    Server::connection_ptr con = impl_->server.get_con_from_hdl(hdl, ec);
    std::lock_guard<std::mutex> guard(impl_->mutex);
    const int number = impl_->numberOf(hdl);
    // A close for a connection that never opened (a failed handshake) leaves the records
    // untouched.
    if (number == 0) return;
    impl_->closed[number - 1] = true;
    // With no connection left for the handle, the close code is recorded as 0.
    impl_->closeCodes[number - 1] = con ? con->get_remote_close_code() : 0;
    impl_->changed.notify_all();
  });
  d.server.set_message_handler([this](connection_hdl hdl, Server::message_ptr message) {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    WsReceived item;
    item.payload = message->get_payload();
    item.opcode = static_cast<int>(message->get_opcode());
    item.connection = impl_->numberOf(hdl);
    impl_->received.push_back(std::move(item));
    impl_->changed.notify_all();
  });
  d.server.set_ping_handler([this](connection_hdl, std::string) {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // Pings are numbered from 1 under the lock; the handler's return value decides whether
    // websocketpp sends the pong, so with no policy every ping is answered.
    const int ping = ++impl_->pings;
    return impl_->pongPolicy ? impl_->pongPolicy(ping) : true;
  });

  websocketpp::lib::error_code ec;
  // Port 0 lets the system pick a free port. Any failure below returns with port_ still 0, so ok()
  // is false and no thread starts; the destructor then has nothing to join.
  d.server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), ec);
  if (ec) return;
  d.server.start_accept(ec);
  if (ec) return;
  boost::system::error_code local;
  const auto endpoint = d.server.get_local_endpoint(local);
  if (local) return;
  port_ = endpoint.port();
  d.thread = std::thread([this] { impl_->server.run(); });
}

FakeWsServer::~FakeWsServer() {
  Impl& d = *impl_;
  websocketpp::lib::error_code ec;
  // Stopping the io loop makes run() return on the server thread so the join below can finish.
  d.server.stop_listening(ec);
  d.server.stop();
  if (d.thread.joinable()) d.thread.join();
}

std::string FakeWsServer::url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/"; }

bool FakeWsServer::waitForConnections(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The predicate is checked again after each notify; it counts every connection ever opened,
  // closed or not.
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<int>(impl_->handles.size()) >= count;
  });
}

int FakeWsServer::connections() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return static_cast<int>(impl_->handles.size());
}

int FakeWsServer::failedHandshakes() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->failed;
}

bool FakeWsServer::next(WsReceived& out, int timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return !impl_->received.empty(); })) {
    return false;
  }
  out = std::move(impl_->received.front());
  impl_->received.pop_front();
  return true;
}

bool FakeWsServer::send(const std::string& text) {
  // Only the handle is copied under the lock; the send itself runs outside it, so the asio
  // thread's handlers, which take the same mutex, are not held up. A send on a connection already
  // closed fails and gives false.
  connection_hdl hdl;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->handles.empty()) return false;
    hdl = impl_->handles.back();
  }
  websocketpp::lib::error_code ec;
  impl_->server.send(hdl, text, websocketpp::frame::opcode::text, ec);
  return !ec;
}

void FakeWsServer::close(uint16_t code) {
  connection_hdl hdl;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->handles.empty()) return;
    hdl = impl_->handles.back();
  }
  websocketpp::lib::error_code ec;
  impl_->server.close(hdl, code, "", ec);
}

bool FakeWsServer::waitForClosed(int timeoutMs, int* code) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  const bool done = impl_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // Only the newest connection is watched; an earlier one closing does not end the wait.
    return !impl_->closed.empty() && impl_->closed.back();
  });
  if (done && code != nullptr) *code = impl_->closeCodes.back();
  return done;
}

void FakeWsServer::setPongPolicy(std::function<bool(int)> policy) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->pongPolicy = std::move(policy);
}

int FakeWsServer::pings() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->pings;
}

PausableRelay::PausableRelay(int targetPort) : target_(targetPort) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 on loopback picks a free port, read back by getsockname; on any failure
  // port_ stays 0 and no thread starts.
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_, 4) != 0 || getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

PausableRelay::~PausableRelay() {
  // stopping_ is set before the wake-up so the loop, once woken, sees it; the 200 ms poll
  // time-outs bound the wait even without the wake.
  stopping_ = true;
  pauseClient(false);
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) close(listen_);
  if (wake_ >= 0) close(wake_);
}

void PausableRelay::pauseClient(bool paused) {
  paused_ = paused;
  const uint64_t one = 1;
  // A failed write is ignored: the loop polls every 200 ms and reads paused_ afresh each time.
  if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
    // The loop sees the change at its next wake-up.
  }
}

void PausableRelay::run() {
  std::vector<char> buffer(65536);
  while (!stopping_) {
    pollfd waiting[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // On a time-out or a wake-up the eventfd is drained so it does not stay readable; it is
    // non-blocking, so an empty counter returns at once.
    if (poll(waiting, 2, 200) <= 0 || (waiting[0].revents & POLLIN) == 0) {
      uint64_t drained;
      if (read(wake_, &drained, sizeof drained) < 0) {
      }
      continue;
    }
    // While one pair is relayed below, further clients wait in the listen backlog of 4.
    const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_));
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    for (bool open = true; open && !stopping_;) {
      // A negative descriptor makes poll skip the client while paused, so its bytes stay in kernel
      // buffers unread, while the server side is still read and passed on.
      pollfd fds[3] = {{paused_ ? -1 : client, POLLIN, 0}, {server, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (poll(fds, 3, 200) <= 0) continue;
      if (fds[2].revents != 0) {
        uint64_t drained;
        if (read(wake_, &drained, sizeof drained) < 0) {
        }
      }
      // Way 0 reads the client and writes the server, way 1 the reverse. A recv of 0 (peer
      // closed), any error, or a send shorter than what was read ends the pair, and both sockets
      // are closed; MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
      const std::pair<int, int> ways[2] = {{0, 1}, {1, 0}};
      const int ends[2] = {client, server};
      for (const auto& way : ways) {
        if (fds[way.first].revents == 0) continue;
        const ssize_t got = recv(ends[way.first], buffer.data(), buffer.size(), 0);
        if (got <= 0 || send(ends[way.second], buffer.data(), static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
          open = false;
          break;
        }
      }
    }
    close(client);
    close(server);
  }
}

}  // namespace link_fixture
