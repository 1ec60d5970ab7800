#include "door/connection_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <CivetServer.h>

#include "door/client_identity.h"
#include "door/client_lines.h"
#include "door/exchanges.h"
#include "door/http_reading.h"
#include "door/read_again.h"
#include "door/reply_buffer.h"
#include "door/work_memory.h"
#include "ovralog/limited_log.h"
#include "ovralog/ovralog.h"

namespace {

// Fields of a request at most: the server library takes 64, the gate adds up to four (its
// two, the server's Connection and the body's length).
constexpr size_t kMaxFields = 60;
// The server library's limit for a request head (its whole head, request line to blank line).
constexpr size_t kServerHead = 16384;
// The most the gate's writing adds to a head it read (door::writeRequestHead): a blank after
// each field's colon (a client may write "Name:value"), "Connection: close", and its own two
// fields at their longest (a read attempt of one digit, an exchange number of 20). The body's
// length it writes replaces a longer "Transfer-Encoding:chunked" or a "Content-Length:"
// counted with the fields; the fields it leaves out, and lines that end in a bare LF
// (refused), only take away.
constexpr size_t kGateAdds = kMaxFields + sizeof "Connection: close\r\n" - 1 +
                             sizeof read_again::kReadAttemptHeader - 1 + sizeof ": 9\r\n" - 1 +
                             sizeof exchanges::kExchangeHeader - 1 + sizeof ": 18446744073709551615\r\n" - 1;
static_assert(read_again::kReads < 10, "a read attempt of one digit");
constexpr size_t kMaxHead = kServerHead - kGateAdds;
// A request's body, read whole before it is passed on, at most: the API's handlers read
// none, and each connection still sending its request holds what it sent (4096 of them at
// most a head, its fields as read and this each).
constexpr size_t kMaxBody = 16384;
// Event tags: the listening socket, the stop signal, then 2 * id (+1 for the server side,
// also while a connection to the server is kept for the client's next request) of a
// connection, so an event never reaches a later connection that reuses a descriptor.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kStopTag = 1;
constexpr uint64_t kWakeTag = UINT64_MAX;   // a worker let go of an exchange its client left
// A connection to the server is used again, for the client connection it was made for
// alone, only this soon after its last reply; the server keeps it for longer (WebService's
// keep-alive time-out), so it has not closed it meanwhile.
constexpr int64_t kIdleServerMs = 250;
// The longest reply head the gate reads.
constexpr size_t kMaxReplyHead = 16384;
// A reply to a plain GET of at most this many bytes leaves its client's connection open
// for the next request (a larger one goes out as before, its end the connection's).
constexpr size_t kKeptReplyBytes = 128 * 1024;
// The longest the loop sleeps: time-outs are checked at least this often.
constexpr int kTickMs = 100;

// A refusal says why: the workers were busy for the whole queue time-out, the server
// behind the gate could not be reached, or it kept asking for an item to be read again.
std::string unavailable(const char* why) {
  const std::string body = std::string("Service busy: ") + why + "; the request was not made, try again later\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
const char kBusyWhy[] = "no worker was free in time";
const char kUnreachableWhy[] = "the server could not be reached";
const char kMissingWhy[] = "the item was still missing after every read";
const char kTooManyWhy[] = "this client holds too many connections already";
const char kNoRoomWhy[] = "the link holds as many connections as it takes, and gave this one up for another";
// Sent to an HTTP/1.1 client that closed its sending side while its request waits: a client
// that only half-closed takes it and waits on for the reply; one that closed for good
// answers it with a reset, and its request is dropped unmade. Also what a client that
// expects it is told before it sends its body.
const char kStillComing[] = "HTTP/1.1 100 Continue\r\n\r\n";

// A request the gate's reading refused, or a reply from the server it could not read.
std::string refusedReply(const door::Refusal& refusal) {
  const char* status = "400 Bad Request";
  switch (refusal.status) {
    case 408: status = "408 Request Timeout"; break;
    case 413: status = "413 Content Too Large"; break;
    case 417: status = "417 Expectation Failed"; break;
    case 431: status = "431 Request Header Fields Too Large"; break;
    case 501: status = "501 Not Implemented"; break;
    case 502: status = "502 Bad Gateway"; break;
    case 504: status = "504 Gateway Timeout"; break;
    case 505: status = "505 HTTP Version Not Supported"; break;
    default: break;
  }
  const std::string body = refusal.status == 502   ? std::string("The server behind the gate gave no reply it could read\n")
                           : refusal.status == 504 ? "The server behind the gate gave no reply: " + refusal.why + "\n"
                           : refusal.status == 408 ? "Request timeout: " + refusal.why + "\n"
                                                   : "Bad request: " + refusal.why + "\n";
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A time in the words of a refusal: "5 s", "300 ms".
std::string during(int ms) { return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"; }

bool fieldIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i]) return false;
  }
  return true;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The clock the clients' shares of the workers are counted by.
int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bytes sent on `fd` that its peer has not acknowledged yet (still in the kernel); none
// once the connection has ended (the kernel goes on counting what a reset left unacknowledged,
// though it holds none of it and will send none of it).
int unsentBytes(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) return 0;
  int bytes = 0;
  return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// Bytes queued on `fd` that the kernel has not sent yet (the client's window is full).
int notSentBytes(int fd) {
  int bytes = 0;
  return ioctl(fd, SIOCOUTQNSD, &bytes) == 0 ? bytes : -1;
}

// Resets the connection instead of closing it in order: nothing queued for a client that
// is cut off waits in the kernel any longer.
void resetAndClose(int fd) {
  const linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(fd);
}

}  // namespace

const size_t ConnectionGate::kMaxRequestHead = kMaxHead;

ConnectionGate::ConnectionGate(const std::string& bindAddress, int port, std::string upstream, Limits limits)
    : ConnectionGate(listen(bindAddress, port), std::move(upstream), limits) {}

int ConnectionGate::listen(const std::string& bindAddress, int port) {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string host = bindAddress;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v6;
  } else {
    throw CivetException("not a numeric address: " + bindAddress);
  }

  const int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw CivetException("cannot listen on " + bindAddress + ":" + std::to_string(port) + ": " + why);
  }
  return fd;
}

ConnectionGate::ConnectionGate(int listenFd, std::string upstream, Limits limits)
    : limits_(limits), upstream_(std::move(upstream)), listenFd_(listenFd) {
  // Held connections must leave descriptors for the exchanges and the server.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const size_t room = files.rlim_cur > 1024 ? files.rlim_cur - 512 : files.rlim_cur / 2;
    if (room < limits_.maxConnections) limits_.maxConnections = room;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  waker_ = std::make_shared<exchanges::Waker>();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.u64 = kStopTag;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev);
  ev.data.u64 = kWakeTag;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, waker_->fd(), &ev);

  loop_ = std::thread([this] { run(); });
}

// Everything the gate holds; touched by the loop thread only.
class ConnectionGate::Loop {
public:
  Loop(ConnectionGate& gate) : g_(gate), limits_(gate.limits_) {}
  void run();

private:
  // Head: the request head arrives. Queued: in its client's line for a worker. Exchange:
  // passed to the server, its reply on the way. Pause: its item was not stored yet; it
  // waits out the pause before it gets in line again. Drain: its client has gone while a
  // worker answers it; the worker is told to give up (its connection is closed), and counts
  // as busy until it says it has let the exchange go. Closing: the whole reply is with the
  // kernel, the gate's sending side is shut; it counts for its client until the client has
  // taken the reply (or closed, or stalled).
  enum class Phase { Head, Queued, Exchange, Pause, Drain, Closing };
  struct Conn {
    uint64_t id = 0;
    Phase phase = Phase::Head;
    int client = -1;
    int server = -1;
    std::string source;             // the client (ClientIdentity)
    uint64_t exchange = 0;          // its number with the server (0: none yet)
    exchanges::Handle handle;       // the worker's side of the exchange
    bool replyStarted = false;      // bytes of the reply went to the client
    std::string in;                 // Head: the client's bytes not read yet
    std::unique_ptr<door::RequestReader> reader;   // Head: reads them
    bool continued = false;         // Head: told to send the body it said it would
    door::Request request;          // the request as read, once whole
    bool cameWithMore = false;      // more bytes came right behind it (it is answered alone)
    std::string toServer;           // what goes to the server: the gate's head and the body
    int attempt = 1;                // the read attempt the server is asked for
    bool http11 = false;            // the request line says HTTP/1.1
    size_t toServerSent = 0;
    door::ReplyBuffer toClient;           // reply bytes the client has not taken yet
    size_t charged = 0;             // of them, held in the shared memory budget
    int64_t deadline = 0;           // head or queue time-out, the end of a pause
    int64_t workerSince = 0;        // it holds a worker since (microseconds)
    int64_t queuedAt = 0;
    int64_t lastClientProgress = 0; // the client last took reply bytes (or could have)
    int64_t lastTraffic = 0;
    bool connecting = false;
    bool replyChecked = false;      // the reply's head is read and passed on
    bool serverDone = false;        // the server closed its side: the reply is complete
    bool clientDone = false;        // the client closed its sending side (all read)
    bool clientHalfClosed = false;  // it did so while its request waited
    int unsent = 0;                 // Closing: reply bytes the client had not acknowledged
    bool clientUnwatched = false;   // Closing: its events are no longer asked for
    bool tooMany = false;           // its client held its limit of connections: refused
    bool counted = false;           // counted in clientConnections_ (while its client's connection is open)
    bool plain = false;             // a plain GET: it may keep its client's connection
    bool keepServer = false;        // its connection to the server is kept for the next request
    bool keepClient = false;        // its client's connection stays open for the next request
    bool reusedServer = false;      // that connection served an earlier request on it
    bool noDelay = false;           // the client's connection sends each write at once
    // The reply: its head read by the parser, then its body counted to its length.
    std::unique_ptr<door::ReplyReader> replyReader;
    std::string replyIn;            // the head's bytes while it comes in pieces
    bool replyLengthKnown = false;
    uint64_t replyLeft = 0;         // body bytes still to come, when its length is known
    size_t replyReceived = 0;       // reply bytes read from the server
    // The connection to the server kept after the last reply, for this client connection's
    // next request alone (-1: none), and since when.
    int idleServer = -1;
    int64_t idleSince = 0;
    uint32_t clientEvents = 0, serverEvents = 0;
  };

  size_t pending(const Conn& c) const { return c.toClient.size(); }
  // A worker is taken for `c`'s exchange, and given back: its client's share of the workers.
  void takeWorker(Conn& c) {
    ++workersBusy_;
    c.workerSince = nowUs();
    lines_.working(c.source, c.workerSince);
  }
  void freeWorker(Conn& c) {
    --workersBusy_;
    lines_.worked(c.source, c.workerSince, nowUs());
  }
  bool holdsWorker(const Conn& c) const {
    return (c.phase == Phase::Exchange || c.phase == Phase::Drain) && !c.serverDone;
  }
  bool mayReadServer(const Conn& c) const {
    const size_t own = pending(c);
    if (own < limits_.floorBufferBytes) return true;
    if (own >= limits_.exchangeBufferBytes) return false;
    return limits_.memory != nullptr ? limits_.memory->hasRoom(buffer_.size()) : buffered_ < limits_.totalBufferBytes;
  }
  // Holds the reply bytes of `c` beyond its floor in the shared budget (none once its
  // buffer is emptied or dropped).
  void recharge(Conn& c) {
    if (limits_.memory == nullptr) return;
    const size_t own = c.phase == Phase::Drain ? 0 : pending(c);
    const size_t wanted = own > limits_.floorBufferBytes ? own - limits_.floorBufferBytes : 0;
    if (wanted > c.charged) {
      limits_.memory->hold(wanted - c.charged);
    } else if (wanted < c.charged) {
      limits_.memory->release(c.charged - wanted);
    }
    c.charged = wanted;
  }

  void accept();
  void readHead(Conn& c);
  void enqueue(Conn& c);
  void startNext();
  bool clientGone(const Conn& c) const;
  bool sendingEnded(const Conn& c) const;
  // Sends `c`'s request to the server, on a kept connection when it may.
  bool startExchange(Conn& c, bool mayReuse = true);
  void onClient(Conn& c, uint32_t events);
  void onWaitingClient(Conn& c, uint32_t events);
  void onServer(Conn& c, uint32_t events);
  void readAgain(Conn& c, int pauseMs);
  bool flushToClient(Conn& c);
  bool flushToServer(Conn& c);
  void finishIfDone(Conn& c);
  void checkTimes();
  void watch(Conn& c, bool server, uint32_t events, bool added);
  void updateInterest(Conn& c);
  void drop(uint64_t id, bool reset);
  void erase(uint64_t id, bool reset);
  bool dropOldestWaiting();
  // Makes room for another connection of `source` (at its limit): drops its oldest that has
  // sent nothing of its request head; false when it has none.
  bool dropIdleHeadOf(const std::string& source);
  void onClosing(Conn& c);
  // The reply went whole to a client whose connection is kept: it waits for its next head.
  void awaitNextRequest(Conn& c);
  // The server's side of `c` is done: its connection is kept for the next request when
  // `whole` (the reply came whole by its length) and `c` may keep it, else closed.
  void serverFinished(Conn& c, bool whole = false);
  // The connection to the server kept for `c`'s client connection, if it may still be used;
  // -1 when none (one it had is closed).
  int takeIdleServer(Conn& c);
  void closeIdleServer(Conn& c);
  // Lets the worker of the oldest connection kept for a client's next request go.
  bool closeOldestIdleServer();
  // Reads the reply's head through the parser and passes the head the gate writes for the
  // client on, with the body bytes that came with it: false when `c` is done with (dropped
  // or waiting to read again).
  bool readReplyHead(Conn& c);
  // Answers a request the gate's reading refused and ends the connection.
  void refuseRequest(Conn& c, const door::Refusal& refusal);
  // A request sent on a kept connection the server had closed meanwhile goes on a new one.
  bool retryOnNewServer(Conn& c);
  // Its client has ended its sending while the exchange runs: false when `c` was dropped.
  bool clientEnded(Conn& c);
  void refuse(Conn& c, const char* why);
  // Logs a request answered 503 for `why`, within the bound of refusalLog_ (`waitingItself`:
  // 1 when that request is still counted as waiting).
  void noteRefusal(const char* why, size_t waitingItself);
  void drain(Conn& c);
  void drained();
  // The connection of `c`'s client is closed (or is being): it no longer counts for it.
  void uncount(Conn& c) {
    if (!c.counted) return;
    c.counted = false;
    auto held = clientConnections_.find(c.source);
    if (held != clientConnections_.end() && --held->second == 0) clientConnections_.erase(held);
  }

  ConnectionGate& g_;
  const Limits& limits_;
  std::unordered_map<uint64_t, Conn> conns_;
  std::deque<uint64_t> heads_;   // connections in accept order (head phase); stale ids skipped
  // Complete requests waiting for a worker, client by client.
  door::ClientLines lines_{[this](uint64_t id, int64_t& queuedAt, int64_t& deadline) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.phase != Phase::Queued) return false;
    queuedAt = it->second.queuedAt;
    deadline = it->second.deadline;
    return true;
  }};
  std::unordered_map<std::string, size_t> clientConnections_;   // connections held, by client
  size_t waiting_ = 0;           // connections in the Queued phase
  int64_t nextPauseEnd_ = INT64_MAX;   // the earliest end of a pause (none: INT64_MAX)
  uint64_t nextId_ = 0;
  int workersBusy_ = 0;
  // Connections to the server kept for their client connection's next request (each holds
  // a worker waiting for it), oldest first (stale entries skipped); with workersBusy_ at
  // most the server's workers.
  std::deque<std::pair<uint64_t, int64_t>> idleOrder_;
  int idleServers_ = 0;
  size_t buffered_ = 0;
  std::vector<char> buffer_ = std::vector<char>(131072);
  door::BlockPool blocks_;
  ClientIdentity identity_;
  // Clients' requests answered 503 (the first of each interval, then how many), and
  // exchanges the server could not be reached for (a line each, summed up once they come by
  // the thousand).
  ovra::LimitedLog refusalLog_{ovra::OVRA_LOG_WARN, "web server busy", 1};
  ovra::LimitedLog relayLog_{ovra::OVRA_LOG_WARN, "web server relay could not connect"};
  // Requests the gate's reading refused, and replies from the server it could not read.
  ovra::LimitedLog badRequestLog_{ovra::OVRA_LOG_WARN, "web server refused a request"};
};

void ConnectionGate::Loop::watch(Conn& c, bool server, uint32_t events, bool added) {
  uint32_t& current = server ? c.serverEvents : c.clientEvents;
  if (added && events == current) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id * 2 + (server ? 1 : 0);
  epoll_ctl(g_.epollFd_, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, server ? c.server : c.client, &ev);
  current = events;
}

void ConnectionGate::Loop::updateInterest(Conn& c) {
  uint32_t client = EPOLLRDHUP;
  switch (c.phase) {
    case Phase::Head:
      client |= EPOLLIN;
      break;
    case Phase::Queued:
    case Phase::Pause:
      // Its end of sending is seen once; a reset or hang-up is reported anyway.
      if (c.clientHalfClosed) client = 0;
      break;
    case Phase::Drain:
      client = 0;
      break;
    case Phase::Closing:
      // Once the client's end has come too, the connection would report its hang-up for
      // ever: the time-outs watch it from then on.
      if (c.clientDone && !c.clientUnwatched) {
        epoll_ctl(g_.epollFd_, EPOLL_CTL_DEL, c.client, nullptr);
        c.clientUnwatched = true;
      }
      client = EPOLLIN | EPOLLRDHUP;
      break;
    case Phase::Exchange:
      // The request was read whole: what else the client sends stays unread (the next
      // request on a kept connection), and only its end of sending is looked at, while the
      // reply comes (a level-triggered end nobody reads would wake the loop for ever).
      client = 0;
      if (!c.clientDone && !c.serverDone) client |= EPOLLRDHUP;
      if (c.replyChecked && pending(c) > 0) client |= EPOLLOUT;
      break;
  }
  if (c.client >= 0 && !c.clientUnwatched) watch(c, false, client, true);
  if (c.server >= 0) {
    uint32_t server = 0;
    if (c.phase == Phase::Drain) {
      server = EPOLLIN;
    } else {
      if (c.connecting || c.toServerSent < c.toServer.size()) server |= EPOLLOUT;
      if (!c.connecting && !c.serverDone && mayReadServer(c)) server |= EPOLLIN;
    }
    watch(c, true, server, true);
  }
}

void ConnectionGate::Loop::drop(uint64_t id, bool reset) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.phase != Phase::Exchange || !holdsWorker(c) || !c.handle) {
    erase(id, reset);
    return;
  }
  // The worker is told to stop (and its writes fail from now on); one that took the
  // exchange keeps counting as busy until it has let it go, so requests after it wait in
  // line here rather than behind work for no one in the server's own queue.
  c.handle->abandoned.store(true);
  if (c.handle->worker.load() != exchanges::Exchange::kTaken) {
    erase(id, reset);
    return;
  }
  if (reset) {
    resetAndClose(c.client);
  } else {
    close(c.client);
  }
  c.client = -1;
  // Its client's connection is closed: it no longer counts against the client's limit,
  // while the worker still counts as busy.
  uncount(c);
  drain(c);
}

void ConnectionGate::Loop::drain(Conn& c) {
  buffered_ -= pending(c);
  c.toClient.clear(blocks_);
  c.toServer.clear();
  c.toServerSent = 0;
  c.phase = Phase::Drain;
  recharge(c);
  close(c.server);
  c.server = -1;
  c.clientEvents = c.serverEvents = 0;
  c.lastTraffic = nowMs();
}

void ConnectionGate::Loop::drained() {
  g_.waker_->clear();
  std::vector<uint64_t> done;
  for (const auto& [id, c] : conns_) {
    if (c.phase == Phase::Drain && c.handle->worker.load() == exchanges::Exchange::kDone) done.push_back(id);
  }
  for (uint64_t id : done) erase(id, false);
  if (!done.empty()) startNext();
}

void ConnectionGate::Loop::erase(uint64_t id, bool reset) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  buffered_ -= pending(c);
  c.toClient.clear(blocks_);
  recharge(c);
  if (holdsWorker(c)) freeWorker(c);
  if (c.phase == Phase::Queued) --waiting_;
  if (c.handle) c.handle->abandoned.store(true);
  if (c.exchange != 0) exchanges::Registry::instance().close(c.exchange);
  if (c.client >= 0) {
    if (reset) {
      resetAndClose(c.client);
    } else {
      close(c.client);
    }
  }
  if (c.server >= 0) {
    close(c.server);
  }
  closeIdleServer(c);
  uncount(c);
  conns_.erase(it);
}

void ConnectionGate::Loop::refuse(Conn& c, const char* why) {
  const std::string reply = unavailable(why);
  if (send(c.client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    // The client gets the close alone.
  }
  noteRefusal(why, c.phase == Phase::Queued ? 1 : 0);
}

void ConnectionGate::Loop::noteRefusal(const char* why, size_t waitingItself) {
  refusalLog_.note("web server busy: a request answered 503 (" + std::string(why) + "); " +
                   std::to_string(waiting_ - waitingItself) + " waiting for a worker (at most " +
                   std::to_string(limits_.queueTimeoutMs) + " ms), " + std::to_string(workersBusy_) + " of " +
                   std::to_string(limits_.serverWorkers) + " workers busy");
}

bool ConnectionGate::Loop::dropOldestWaiting() {
  // First a connection still sending its head (told why, if it sent anything)...
  while (!heads_.empty()) {
    const uint64_t id = heads_.front();
    heads_.pop_front();
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.phase != Phase::Head) continue;
    int unread = 0;
    if (!it->second.in.empty() || it->second.reader ||
        (ioctl(it->second.client, FIONREAD, &unread) == 0 && unread > 0)) {
      refuse(it->second, kNoRoomWhy);
    }
    drop(id, false);
    return true;
  }
  // ...then the oldest request of the client with the longest line, which is told why.
  if (const uint64_t id = lines_.oldestOfLongest(nowUs()); id != 0) {
    refuse(conns_.at(id), kNoRoomWhy);
    drop(id, false);
    return true;
  }
  // ...then a connection whose client is slow to take the last of its reply.
  for (auto& entry : conns_) {
    if (entry.second.phase != Phase::Closing) continue;
    erase(entry.first, true);
    return true;
  }
  return false;
}

bool ConnectionGate::Loop::dropIdleHeadOf(const std::string& source) {
  for (uint64_t id : heads_) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.phase != Phase::Head || it->second.source != source ||
        !it->second.in.empty() || it->second.reader) {
      continue;
    }
    // A request that came but is not read yet (one of a burst) is not idle.
    int waiting = 0;
    if (ioctl(it->second.client, FIONREAD, &waiting) == 0 && waiting > 0) continue;
    drop(id, false);
    return true;
  }
  return false;
}

void ConnectionGate::Loop::accept() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int client =
        accept4(g_.listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (dropOldestWaiting()) continue;
        // Nothing to give up: wait for an exchange to finish instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    if (conns_.size() >= limits_.maxConnections && !dropOldestWaiting()) {
      close(client);
      continue;
    }
    std::string source = identity_.of(client, peer);
    // A client at its limit makes room with its oldest connection that has sent nothing yet,
    // or has this connection's request answered 503 with the reason
    // once it has come whole (answered before, the close could reset the connection before
    // the client read why); until then it holds no more than a request head.
    const bool tooMany =
        clientConnections_[source] >= limits_.maxClientConnections && !dropIdleHeadOf(source);
    if (!tooMany) ++clientConnections_[source];
    const int sendBuffer = limits_.clientSendBufferBytes;
    if (sendBuffer > 0) setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const uint64_t id = ++nextId_;
    Conn& c = conns_[id];
    c.id = id;
    c.client = client;
    c.source = std::move(source);
    c.tooMany = tooMany;
    c.counted = !tooMany;
    c.deadline = nowMs() + limits_.headTimeoutMs;
    heads_.push_back(id);
    watch(c, false, EPOLLIN | EPOLLRDHUP, false);
  }
}

void ConnectionGate::Loop::readHead(Conn& c) {
  // Bytes come in no larger than a head and a body may be: the reader refuses a request
  // past either limit before more is read.
  const size_t most = kMaxHead + kMaxBody + 4096;
  char buf[16384];
  const ssize_t got = recv(c.client, buf, std::min(sizeof buf, most - std::min(most, c.in.size())), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    drop(c.id, false);
    return;
  }
  c.in.append(buf, static_cast<size_t>(got));
  if (!c.reader) c.reader = std::make_unique<door::RequestReader>(door::RequestReader::Limits{kMaxHead, kMaxBody, kMaxFields});
  size_t used = 0;
  const door::RequestReader::Status status = c.reader->put(c.in, used);
  c.in.erase(0, used);
  if (status == door::RequestReader::Status::Refused) {
    refuseRequest(c, c.reader->refusal());
    return;
  }
  if (status == door::RequestReader::Status::More) {
    // A client that waits to be told to send its body is told so (an HTTP/1.0 one may not be).
    if (c.reader->headRead() && c.reader->request().expectsContinue && c.reader->request().version == 11 &&
        !c.continued) {
      c.continued = true;
      if (send(c.client, kStillComing, sizeof kStillComing - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
        drop(c.id, false);
      }
    }
    return;
  }
  c.request = std::move(c.reader->request());
  c.reader.reset();
  // What came behind it is never passed on with it: it is answered alone, and its client's
  // connection ends with the reply.
  c.cameWithMore = !c.in.empty();
  c.in = std::string();
  c.http11 = c.request.version == 11;
  if (c.tooMany) {
    refuse(c, kTooManyWhy);
    shutdown(c.client, SHUT_WR);
    erase(c.id, false);
    return;
  }
  enqueue(c);
}

void ConnectionGate::Loop::refuseRequest(Conn& c, const door::Refusal& refusal) {
  const std::string reply = refusedReply(refusal);
  if (send(c.client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    // The client gets the close alone.
  }
  badRequestLog_.note("web server refused a request (" + std::to_string(refusal.status) + "): " + refusal.why);
  // Its connection ends once it has taken the answer; what else it sends is read and dropped.
  c.reader.reset();
  c.in = std::string();
  shutdown(c.client, SHUT_WR);
  c.unsent = unsentBytes(c.client);
  c.phase = Phase::Closing;
  c.lastClientProgress = nowMs();
  updateInterest(c);
}

void ConnectionGate::Loop::enqueue(Conn& c) {
  c.phase = Phase::Queued;
  c.queuedAt = nowMs();
  c.deadline = c.queuedAt + limits_.queueTimeoutMs;
  ++waiting_;
  lines_.add(c.source, c.id, nowUs());
  updateInterest(c);
  startNext();
}

void ConnectionGate::Loop::startNext() {
  while (workersBusy_ < limits_.serverWorkers) {
    const uint64_t taken = lines_.next(nowMs(), nowUs());
    if (taken == 0) break;
    Conn* next = &conns_.at(taken);
    // Its client may have closed its sending side before the loop saw it (the close comes
    // with the request): it is asked first, as while it waited.
    const uint64_t id = next->id;
    if (!next->clientHalfClosed && sendingEnded(*next)) {
      onWaitingClient(*next, EPOLLRDHUP);
      if (conns_.count(id) == 0) continue;
    }
    if (clientGone(*next)) {
      drop(id, false);
      continue;
    }
    startExchange(*next);
  }
}

bool ConnectionGate::Loop::sendingEnded(const Conn& c) const {
  char next = 0;
  const ssize_t got = recv(c.client, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
}

bool ConnectionGate::Loop::clientGone(const Conn& c) const {
  // Only a client that closed its sending side may have gone; one that answered the interim
  // reply with a reset has (its hang-up may still wait in the loop's events).
  if (!c.clientHalfClosed) return false;
  pollfd state{c.client, 0, 0};
  return poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

bool ConnectionGate::Loop::startExchange(Conn& c, bool mayReuse) {
  --waiting_;
  // A plain HTTP/1.1 GET (no body, nothing behind it, a client that keeps its connection)
  // may leave its connection to the server open for this client connection's next request;
  // every other request asks the server to close once it has answered. So does a plain GET
  // while other requests wait for a worker: a kept connection would hold one of them, and
  // be let go for the next of those anyway.
  c.plain = c.request.method == "GET" && c.http11 && !c.request.closes && !c.request.bodyFramed &&
            c.request.body.empty() && !c.cameWithMore && !c.clientHalfClosed && !c.clientDone;
  c.keepServer = c.plain && waiting_ == 0;
  int server = mayReuse ? takeIdleServer(c) : -1;
  closeIdleServer(c);
  c.reusedServer = server >= 0;
  int rc = 0;
  if (server < 0) {
    // A new connection needs a worker no kept connection holds: the oldest let theirs go.
    while (workersBusy_ + idleServers_ >= limits_.serverWorkers && closeOldestIdleServer()) {
    }
    server = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_.upstream_.c_str(), std::min(g_.upstream_.size() + 1, sizeof addr.sun_path - 1));
    rc = server < 0 ? -1 : connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (server < 0 || (rc != 0 && errno != EINPROGRESS)) {
    const char* why = std::strerror(errno);
    relayLog_.note(std::string("web server relay could not connect: ") + why);
    if (server >= 0) close(server);
    c.phase = Phase::Exchange;   // counted out of the line already
    c.serverDone = true;
    refuse(c, kUnreachableWhy);
    erase(c.id, false);
    return false;
  }
  if (!c.noDelay) {
    const int one = 1;
    setsockopt(c.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.noDelay = true;
  }
  if (c.exchange != 0) exchanges::Registry::instance().close(c.exchange);
  c.exchange = exchanges::Registry::instance().next();
  c.handle = exchanges::Registry::instance().open(c.exchange, g_.waker_, c.source);
  // The head the gate writes from the parsed request, its own fields first (the read
  // attempt and the exchange's number; a client's fields of those names were left out),
  // then exactly the body it read.
  std::string own;
  own.reserve(96);
  own += read_again::kReadAttemptHeader;
  own += ": ";
  own += std::to_string(c.attempt);
  own += "\r\n";
  own += exchanges::kExchangeHeader;
  own += ": ";
  own += std::to_string(c.exchange);
  own += "\r\n";
  c.toServer = door::writeRequestHead(c.request, own, !c.keepServer);
  c.toServer += c.request.body;
  c.toServerSent = 0;
  c.phase = Phase::Exchange;
  c.server = server;
  c.connecting = rc != 0;
  c.serverDone = false;
  c.replyChecked = false;
  c.replyReceived = 0;
  c.replyLeft = 0;
  c.replyLengthKnown = false;
  c.replyIn.clear();
  c.replyReader = std::make_unique<door::ReplyReader>(kMaxReplyHead, c.request.method == "HEAD");
  c.keepClient = false;
  if (!c.reusedServer) c.serverEvents = 0;
  c.lastClientProgress = c.lastTraffic = nowMs();
  takeWorker(c);
  // The request mostly goes at once: the connection is then watched for the reply alone. A
  // kept one is still registered (for its idle time), a new one not yet.
  if (!c.connecting && !flushToServer(c)) return false;
  watch(c, true, c.connecting || c.toServerSent < c.toServer.size() ? EPOLLOUT : EPOLLIN, c.reusedServer);
  updateInterest(c);
  return true;
}

bool ConnectionGate::Loop::flushToServer(Conn& c) {
  while (c.toServerSent < c.toServer.size()) {
    const ssize_t sent = send(c.server, c.toServer.data() + c.toServerSent, c.toServer.size() - c.toServerSent,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      c.toServerSent += static_cast<size_t>(sent);
      c.lastTraffic = nowMs();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return true;
    if (c.toServerSent == 0 && retryOnNewServer(c)) return false;
    // Nothing of a reply has come: its client is told.
    refuse(c, kUnreachableWhy);
    erase(c.id, false);
    return false;
  }
  c.toServer = std::string();
  c.toServerSent = 0;
  return true;
}

bool ConnectionGate::Loop::flushToClient(Conn& c) {
  const size_t before = pending(c);
  while (pending(c) > 0) {
    const std::string_view front = c.toClient.front();
    const ssize_t sent = send(c.client, front.data(), front.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      c.toClient.sent(blocks_, static_cast<size_t>(sent));
      c.replyStarted = true;
      c.lastClientProgress = c.lastTraffic = nowMs();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) break;
    // The client has gone: nothing more is written for it.
    drop(c.id, true);
    return false;
  }
  buffered_ -= before - pending(c);
  recharge(c);
  return true;
}

void ConnectionGate::Loop::serverFinished(Conn& c, bool whole) {
  if (c.serverDone) return;
  c.serverDone = true;
  freeWorker(c);
  if (whole && c.keepServer && !c.clientDone && !c.clientHalfClosed) {
    // Its worker waits for this client connection's next request on it, for a while; the
    // connection is watched for the server closing it (or sending what nobody asked for).
    c.idleServer = c.server;
    c.idleSince = nowMs();
    ++idleServers_;
    idleOrder_.emplace_back(c.id, c.idleSince);
    watch(c, true, EPOLLIN | EPOLLRDHUP, true);
  } else {
    close(c.server);
    c.serverEvents = 0;
  }
  c.server = -1;
}

int ConnectionGate::Loop::takeIdleServer(Conn& c) {
  if (c.idleServer < 0) return -1;
  // One the server may be closing, or has sent something unasked, is not used. The one
  // taken stays registered: the exchange changes what it is watched for.
  char next = 0;
  if (nowMs() - c.idleSince < kIdleServerMs && recv(c.idleServer, &next, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
      errno == EAGAIN) {
    const int fd = c.idleServer;
    c.idleServer = -1;
    --idleServers_;
    return fd;
  }
  closeIdleServer(c);
  return -1;
}

void ConnectionGate::Loop::closeIdleServer(Conn& c) {
  if (c.idleServer < 0) return;
  close(c.idleServer);
  c.idleServer = -1;
  c.serverEvents = 0;
  --idleServers_;
}

bool ConnectionGate::Loop::closeOldestIdleServer() {
  while (!idleOrder_.empty()) {
    const auto [id, since] = idleOrder_.front();
    idleOrder_.pop_front();
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.idleServer < 0 || it->second.idleSince != since) continue;
    closeIdleServer(it->second);
    return true;
  }
  return false;
}

bool ConnectionGate::Loop::readReplyHead(Conn& c) {
  for (;;) {
    const ssize_t got = recv(c.server, buffer_.data(), buffer_.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    if (got <= 0) {
      // Closed (or failed) before a whole head: a kept connection the server closed
      // meanwhile is not the server's answer; the request goes again on a new one.
      if (retryOnNewServer(c)) return false;
      refuse(c, kUnreachableWhy);
      erase(c.id, false);
      return false;
    }
    c.lastTraffic = nowMs();
    c.replyReceived += static_cast<size_t>(got);
    std::string_view bytes(buffer_.data(), static_cast<size_t>(got));
    if (!c.replyIn.empty()) {
      c.replyIn.append(bytes);
      bytes = c.replyIn;
    }
    size_t used = 0;
    const door::ReplyReader::Status status = c.replyReader->put(bytes, used);
    if (status == door::ReplyReader::Status::More) {
      if (c.replyIn.empty()) {
        c.replyIn.assign(bytes.substr(used));
      } else {
        c.replyIn.erase(0, used);
      }
      continue;
    }
    if (status == door::ReplyReader::Status::Refused) {
      badRequestLog_.note("web server refused a reply of the server behind it: " + c.replyReader->refusal().why);
      const std::string reply = refusedReply(c.replyReader->refusal());
      if (send(c.client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // The client gets the close alone.
      }
      erase(c.id, false);
      return false;
    }
    const door::Reply& reply = c.replyReader->reply();
    std::string_view body = bytes.substr(used);
    if (reply.status == 599) {
      // The item is not stored yet: the request waits out a pause and is made again.
      int pauseMs = 0;
      for (const auto& [name, value] : reply.fields) {
        if (fieldIs(name, "read-again-after-ms")) pauseMs = std::atoi(value.c_str());
      }
      readAgain(c, pauseMs);
      return false;
    }
    c.replyLengthKnown = reply.hasLength;
    c.replyLeft = reply.length;
    bool clean = true;
    if (!c.replyLengthKnown) {
      // A reply without a length ends with the server's close, which it makes once it sees
      // no further request can come.
      if (c.keepServer && c.toServerSent >= c.toServer.size()) shutdown(c.server, SHUT_WR);
      c.keepServer = false;
      clean = false;
    } else if (body.size() > c.replyLeft) {
      // More than the one reply asked for: never passed on, and the connection not used again.
      body = body.substr(0, static_cast<size_t>(c.replyLeft));
      c.keepServer = false;
      clean = false;
    }
    // A small reply to a plain GET keeps its client's connection: its head goes without the
    // closing field.
    c.keepClient = c.plain && clean && c.replyLengthKnown && c.replyLeft <= kKeptReplyBytes;
    std::string head;
    head.reserve(256);
    door::writeReplyHead(reply, !c.keepClient, head);
    const size_t before = pending(c);
    if (!c.toClient.append(blocks_, head) || !c.toClient.append(blocks_, body)) {
      erase(c.id, true);
      return false;
    }
    buffered_ += pending(c) - before;
    if (c.replyLengthKnown) c.replyLeft -= body.size();
    c.replyIn = std::string();
    c.replyReader.reset();
    c.replyChecked = true;
    recharge(c);
    if (c.replyLengthKnown && c.replyLeft == 0) serverFinished(c, c.keepServer);
    return true;
  }
}

bool ConnectionGate::Loop::retryOnNewServer(Conn& c) {
  if (!c.reusedServer || c.replyReceived > 0 || c.serverDone) return false;
  close(c.server);
  c.server = -1;
  c.serverEvents = 0;
  freeWorker(c);
  ++waiting_;   // as if taken from the line again
  c.phase = Phase::Queued;
  startExchange(c, false);
  return true;
}

void ConnectionGate::Loop::readAgain(Conn& c, int pauseMs) {
  buffered_ -= pending(c);
  c.toClient.clear(blocks_);
  c.replyReader.reset();
  c.replyIn = std::string();
  recharge(c);
  c.keepServer = false;
  serverFinished(c);
  if (++c.attempt > read_again::kReads) {
    // The server would not ask this again; a request it keeps asking for is given up.
    refuse(c, kMissingWhy);
    erase(c.id, false);
    return;
  }
  c.phase = Phase::Pause;
  c.deadline = nowMs() + std::max(0, std::min(pauseMs, limits_.queueTimeoutMs));
  nextPauseEnd_ = std::min(nextPauseEnd_, c.deadline);
  updateInterest(c);
}

void ConnectionGate::Loop::finishIfDone(Conn& c) {
  if (c.phase == Phase::Exchange && c.serverDone && c.replyChecked && pending(c) == 0) {
    lines_.answered(nowMs());
    // A client whose connection is kept waits with it for its next request, once the
    // kernel has sent the whole reply (so it holds nothing back for a client that does not
    // read).
    if (c.keepClient && !c.clientDone && !c.clientHalfClosed && notSentBytes(c.client) == 0) {
      awaitNextRequest(c);
      return;
    }
    // The server has answered: the gate closes, once the client has taken what the kernel
    // still holds of the reply.
    closeIdleServer(c);
    shutdown(c.client, SHUT_WR);
    c.unsent = unsentBytes(c.client);
    if (c.unsent == 0) {
      drop(c.id, false);
      return;
    }
    c.phase = Phase::Closing;
    c.lastClientProgress = nowMs();
    updateInterest(c);
  }
}

void ConnectionGate::Loop::awaitNextRequest(Conn& c) {
  if (c.exchange != 0) exchanges::Registry::instance().close(c.exchange);
  // Everything of the last exchange is gone; the connection is as if just accepted.
  Conn next;
  next.id = c.id;
  next.client = c.client;
  next.source = std::move(c.source);
  next.counted = c.counted;
  next.noDelay = c.noDelay;
  next.clientEvents = c.clientEvents;
  // Its connection to the server, kept for its next request, stays with it.
  next.idleServer = c.idleServer;
  next.idleSince = c.idleSince;
  next.serverEvents = c.serverEvents;
  next.deadline = nowMs() + limits_.headTimeoutMs;
  c.toClient.clear(blocks_);
  recharge(c);
  c = std::move(next);
  heads_.push_back(c.id);
  // (A next request that came already is reported by the loop as for any head.)
  updateInterest(c);
}

void ConnectionGate::Loop::onClosing(Conn& c) {
  // What the client still sends is read and dropped; its end (or a failure) ends it.
  for (;;) {
    const ssize_t got = recv(c.client, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got == 0 && unsentBytes(c.client) > 0) {
      // It has closed its sending side but not yet taken the whole reply.
      c.clientDone = true;
      updateInterest(c);
      return;
    }
    erase(c.id, got < 0);
    return;
  }
}

void ConnectionGate::Loop::onServer(Conn& c, uint32_t events) {
  const uint64_t id = c.id;
  if (c.connecting) {
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(c.server, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error == EINPROGRESS) return;
    if (error != 0) {
      relayLog_.note(std::string("web server relay could not connect: ") + std::strerror(error));
      refuse(c, kUnreachableWhy);
      drop(id, false);
      return;
    }
    c.connecting = false;
  }
  if ((events & EPOLLOUT) != 0 && !flushToServer(c)) return;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    if (!c.replyChecked && !readReplyHead(c)) {
      // Dropped, or asked to read again: the worker is free, the request waits out its pause.
      startNext();
      return;
    }
    bool offered = false;   // the client was offered what the loop below read
    while (c.replyChecked && !c.serverDone && mayReadServer(c)) {
      size_t room = 0;
      char* into = c.toClient.room(blocks_, room);
      if (into == nullptr) {
        erase(id, true);
        startNext();
        return;
      }
      // Never more than the reply's length: what the server sent beyond it stays unread, and
      // the connection is not used again.
      if (c.replyLengthKnown) room = static_cast<size_t>(std::min<uint64_t>(room, c.replyLeft));
      const ssize_t got = room == 0 ? 0 : recv(c.server, into, room, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) {
        // Its end: whole by its length, or cut short (its client's connection then ends
        // with it, never waiting for a next request behind a reply it took for whole).
        if (!c.replyLengthKnown || c.replyLeft > 0) c.keepClient = false;
        serverFinished(c);
      } else {
        c.lastTraffic = nowMs();
        c.replyReceived += static_cast<size_t>(got);
        c.toClient.added(static_cast<size_t>(got));
        buffered_ += static_cast<size_t>(got);
        recharge(c);
        if (c.replyLengthKnown) {
          c.replyLeft -= static_cast<uint64_t>(got);
          if (c.replyLeft == 0) serverFinished(c, c.keepServer);
        }
      }
      offered = true;
      if (!flushToClient(c)) return;
    }
    // A reply that came whole with its head (read with it, so the loop above read nothing)
    // goes to the client now, not after another turn of the loop for its readiness.
    if (!offered && c.replyChecked && pending(c) > 0 && !flushToClient(c)) {
      startNext();
      return;
    }
  }
  finishIfDone(c);
  if (conns_.count(id) != 0) updateInterest(c);
  startNext();
}

void ConnectionGate::Loop::onWaitingClient(Conn& c, uint32_t events) {
  const uint64_t id = c.id;
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    // Its client has gone before a worker was free: the request is not made at all.
    drop(id, false);
    return;
  }
  if ((events & EPOLLRDHUP) == 0 || c.clientHalfClosed) return;
  // It closed its sending side: half-closed, and waiting for the reply, or gone. An HTTP/1.1
  // client is asked which; one of HTTP/1.0 may not be sent an interim reply, so it keeps
  // its place either way.
  c.clientHalfClosed = true;
  if (c.http11 && send(c.client, kStillComing, sizeof kStillComing - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
      errno != EAGAIN) {
    drop(id, false);
    return;
  }
  updateInterest(c);
}

void ConnectionGate::Loop::onClient(Conn& c, uint32_t events) {
  const uint64_t id = c.id;
  switch (c.phase) {
    case Phase::Head:
      if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readHead(c);
      // A request sent with the end of sending: that end is taken at once, while it waits.
      if ((events & EPOLLRDHUP) != 0 && conns_.count(id) != 0 && c.phase == Phase::Queued) {
        onWaitingClient(c, EPOLLRDHUP);
      }
      return;
    case Phase::Queued:
    case Phase::Pause:
      onWaitingClient(c, events);
      return;
    case Phase::Drain:
      return;
    case Phase::Closing:
      onClosing(c);
      return;
    case Phase::Exchange:
      break;
  }
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
    drop(id, true);
    startNext();
    return;
  }
  if ((events & EPOLLOUT) != 0 && c.replyChecked) {
    if (!flushToClient(c)) {
      startNext();
      return;
    }
  }
  // Nothing more goes to the server: what else the client sends stays unread, and only its
  // end of sending is looked at.
  if ((events & EPOLLRDHUP) != 0 && !c.clientDone && !clientEnded(c)) {
    startNext();
    return;
  }
  finishIfDone(c);
  if (conns_.count(id) != 0) updateInterest(c);
  startNext();
}

bool ConnectionGate::Loop::clientEnded(Conn& c) {
  c.clientDone = true;
  // Half-closed and waiting, or gone: an HTTP/1.1 client that has had nothing of its reply
  // yet is asked, as while it waited in line; one that has gone answers with a reset, and
  // the worker is told to stop.
  if (c.http11 && !c.clientHalfClosed && !c.replyStarted) {
    c.clientHalfClosed = true;
    if (send(c.client, kStillComing, sizeof kStillComing - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
      drop(c.id, true);
      return false;
    }
  }
  return true;
}

void ConnectionGate::Loop::checkTimes() {
  const int64_t now = nowMs();
  if (limits_.memory != nullptr) limits_.memory->trim();
  blocks_.trim(now);
  lines_.trim(nowUs());
  const bool contended = waiting_ > 0 && workersBusy_ >= limits_.serverWorkers;
  // late: ended without a word (nothing of a request came, or its reply has begun);
  // unfinished: a request not come whole in time; unanswered: a reply not begun in time
  // (those two clients are told why).
  std::vector<uint64_t> late, cut, busy, paused, unfinished, unanswered;
  nextPauseEnd_ = INT64_MAX;
  for (auto& [id, c] : conns_) {
    // A connection to the server kept past the time it may be used in lets its worker go.
    if (c.idleServer >= 0 && now - c.idleSince >= kIdleServerMs) closeIdleServer(c);
    switch (c.phase) {
      case Phase::Head:
        // One that sent part of a request is told why it ends; an idle one (a kept connection
        // waiting for a next request) just ends.
        if (now >= c.deadline) (c.in.empty() && !c.reader ? late : unfinished).push_back(id);
        break;
      case Phase::Queued:
        if (now >= c.deadline) busy.push_back(id);
        break;
      case Phase::Pause:
        if (now >= c.deadline) {
          paused.push_back(id);
        } else {
          nextPauseEnd_ = std::min(nextPauseEnd_, c.deadline);
        }
        break;
      case Phase::Drain:
        // Its worker said so (a wake-up that was missed), or never will.
        if (c.handle->worker.load() == exchanges::Exchange::kDone || now - c.lastTraffic >= limits_.relayIdleMs) {
          late.push_back(id);
        }
        break;
      case Phase::Closing: {
        const int unsent = unsentBytes(c.client);
        if (unsent == 0) {
          late.push_back(id);
        } else if (unsent < c.unsent) {
          c.unsent = unsent;
          c.lastClientProgress = now;
        } else if (now - c.lastClientProgress >= limits_.clientStallMs) {
          cut.push_back(id);
        }
        break;
      }
      case Phase::Exchange: {
        const int64_t stalled = now - c.lastClientProgress;
        const bool waitingOnClient = c.replyChecked && pending(c) > 0;
        if (now - c.lastTraffic >= limits_.relayIdleMs) {
          (c.replyChecked ? late : unanswered).push_back(id);
        } else if (waitingOnClient && stalled >= limits_.clientStallMs) {
          cut.push_back(id);
        } else if (contended && waitingOnClient && holdsWorker(c) && !mayReadServer(c) &&
                   stalled >= limits_.contendedStallMs) {
          // It keeps a worker writing while others wait for one.
          cut.push_back(id);
        }
        break;
      }
    }
  }
  for (uint64_t id : late) erase(id, false);
  for (uint64_t id : unfinished) {
    refuseRequest(conns_.at(id), door::Refusal{408, "the request did not come whole within " + during(limits_.headTimeoutMs)});
  }
  for (uint64_t id : unanswered) {
    const door::Refusal refusal{504, "nothing within " + during(limits_.relayIdleMs)};
    const std::string reply = refusedReply(refusal);
    if (send(conns_.at(id).client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      // The client gets the close alone.
    }
    badRequestLog_.note("web server gave up a request (504): the server behind the gate gave " + refusal.why);
    erase(id, false);
  }
  for (uint64_t id : cut) drop(id, true);
  for (uint64_t id : busy) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    refuse(it->second, kBusyWhy);
    erase(id, false);
  }
  // Requests whose pause is over get in line again.
  for (uint64_t id : paused) {
    auto it = conns_.find(id);
    if (it != conns_.end() && it->second.phase == Phase::Pause) enqueue(it->second);
  }
  // Entries of connections gone or past their head are skipped here, so the line stays short.
  while (!heads_.empty()) {
    auto it = conns_.find(heads_.front());
    if (it != conns_.end() && it->second.phase == Phase::Head) break;
    heads_.pop_front();
  }
  startNext();
}

void ConnectionGate::Loop::run() {
  std::vector<epoll_event> events(256);
  int64_t lastCheck = nowMs();
  while (!g_.stopping_) {
    // Time-outs are checked every tick, and a pause ends on time.
    const int64_t untilPauseEnd = nextPauseEnd_ - nowMs();
    const int wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(kTickMs, untilPauseEnd)));
    const int n = epoll_wait(g_.epollFd_, events.data(), static_cast<int>(events.size()), wait);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !g_.stopping_; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) break;
      if (tag == kWakeTag) {
        drained();
        continue;
      }
      if (tag == kListenTag) {
        accept();
        continue;
      }
      auto it = conns_.find(tag / 2);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      if (tag % 2 == 0) {
        onClient(c, events[i].events);
      } else if (c.server >= 0) {
        onServer(c, events[i].events);
      } else if (c.idleServer >= 0) {
        // The server closed the connection kept for the client's next request, or sent
        // what nobody asked for: it is not used again.
        closeIdleServer(c);
      }
    }
    startNext();
    const int64_t now = nowMs();
    if (now - lastCheck >= kTickMs / 2 || now >= nextPauseEnd_) {
      lastCheck = now;
      checkTimes();
    }
  }
  for (auto& entry : conns_) {
    if (entry.second.client >= 0) close(entry.second.client);
    if (entry.second.server >= 0) close(entry.second.server);
    if (entry.second.idleServer >= 0) close(entry.second.idleServer);
    entry.second.toClient.clear(blocks_);
    if (entry.second.handle) entry.second.handle->abandoned.store(true);
    if (limits_.memory != nullptr) limits_.memory->release(entry.second.charged);
    if (entry.second.exchange != 0) exchanges::Registry::instance().close(entry.second.exchange);
  }
  conns_.clear();
}

ConnectionGate::~ConnectionGate() {
  stopping_ = true;
  const uint64_t one = 1;
  if (write(stopFd_, &one, sizeof one) < 0) {
    // The flag alone still ends the loop within its tick.
  }
  if (loop_.joinable()) loop_.join();
  close(listenFd_);
  close(epollFd_);
  close(stopFd_);
}

void ConnectionGate::run() { Loop(*this).run(); }
