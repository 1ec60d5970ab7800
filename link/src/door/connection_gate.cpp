#include "connection_gate.h"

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

#include "client_identity.h"
#include "exchanges.h"
#include "ovralog/ovralog.h"
#include "ovralog/limited_log.h"
#include "read_again.h"
#include "work_memory.h"

namespace {

// The server library's own limit for a request head, less room for the headers the gate adds.
constexpr size_t kMaxHead = 16384 - 128;
// Request bytes after the head (a body) held for the server at most.
constexpr size_t kMaxToServer = 65536;
// Event tags: the listening socket, the stop signal, then 2 * id (+1 for the server side)
// of a connection, so an event never reaches a later connection that reuses a descriptor.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kStopTag = 1;
constexpr uint64_t kWakeTag = UINT64_MAX;   // a worker let go of an exchange its client left
// A connection to the server kept for the next request: this bit and its descriptor.
constexpr uint64_t kIdleServerTag = uint64_t{1} << 62;
// A connection to the server is used again only this soon after its last reply; the server
// keeps it for longer (WebService's keep-alive time-out), so it has not closed it meanwhile.
constexpr int64_t kIdleServerMs = 250;
// The longest reply head looked for a length in.
constexpr size_t kMaxReplyHead = 16384;
// A reply to a plain GET of at most this many bytes leaves its client's connection open
// for the next request (a larger one goes out as before, its end the connection's).
constexpr size_t kKeptReplyBytes = 128 * 1024;
// The field the server's replies end their heads with; a reply that keeps its client's
// connection goes without it.
constexpr std::string_view kClosingField = "\r\nConnection: close\r\n";
// The workers' pace is judged on the replies handed over whole within this time (exchanges
// cut off for a client that does not read are no pace).
constexpr int64_t kPaceWindowMs = 2000;
// Without replies handed over within it, a line whose oldest request waited less than
// this still moves.
constexpr int64_t kLineMovesMs = 250;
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
// Sent to an HTTP/1.1 client that closed its sending side while its request waits: a client
// that only half-closed takes it and waits on for the reply; one that closed for good
// answers it with a reset, and its request is dropped unmade.
const char kStillComing[] = "HTTP/1.1 100 Continue\r\n\r\n";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool headComplete(const std::string& head) {
  return head.size() >= kMaxHead || head.find("\r\n\r\n") != std::string::npos ||
         head.find("\n\n") != std::string::npos;
}

bool startsWithField(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// A request whose reply may come on a connection to the server that stays open for the
// next request: an HTTP/1.1 GET of a head alone, saying nothing of its connection or a body
// (the server keeps such a connection open; every other request is sent asking it to close).
bool keepsServerConnection(const std::string& request) {
  if (request.rfind("GET ", 0) != 0) return false;
  const size_t end = request.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 != request.size()) return false;
  std::string_view rest(request.data(), end + 2);
  const size_t first = rest.find("\r\n");
  if (first < 8 || rest.substr(first - 8, 8) != "HTTP/1.1") return false;
  rest.remove_prefix(first + 2);
  while (!rest.empty()) {
    const size_t lineEnd = rest.find("\r\n");
    const std::string_view line = rest.substr(0, lineEnd);
    for (const std::string_view field : {"connection", "content-length", "transfer-encoding", "upgrade"}) {
      if (startsWithField(line, field)) return false;
    }
    if (line.find('\n') != std::string_view::npos) return false;
    rest.remove_prefix(lineEnd + 2);
  }
  return true;
}

// The length of a whole reply (head and body) whose head starts `reply`, from its
// Content-Length; 0 while its head is not whole, npos when it gives no single length.
size_t replyLength(std::string_view reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view rest = reply.substr(0, end + 2);
  rest.remove_prefix(rest.find("\r\n") + 2);
  size_t length = std::string_view::npos;
  while (!rest.empty()) {
    const size_t lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    if (startsWithField(line, "transfer-encoding")) return std::string_view::npos;
    if (!startsWithField(line, "content-length")) continue;
    if (length != std::string_view::npos) return std::string_view::npos;
    line.remove_prefix(sizeof "content-length");
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.size() > 15) return std::string_view::npos;
    size_t value = 0;
    for (const char digit : line) {
      if (digit < '0' || digit > '9') return std::string_view::npos;
      value = value * 10 + static_cast<size_t>(digit - '0');
    }
    length = value;
  }
  return length == std::string_view::npos ? length : end + 4 + length;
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

// Reply bytes on their way to a client, in blocks taken from and given back to a pool the
// loop keeps: a reply of megabytes costs no fresh memory (a page fault for each few KiB
// written) and no moving of what is left once part of it has gone. The pool keeps what the
// replies of the last few seconds needed at once (at most the gate's share of the memory
// budget), and gives back what none of them needed.
constexpr size_t kBlockBytes = 128u << 10;
constexpr size_t kPooledBlocks = 512;   // 64 MB
constexpr int64_t kPoolTrimMs = 10000;

class BlockPool {
public:
  std::unique_ptr<char[]> take() {
    if (free_.empty()) return std::unique_ptr<char[]>(new char[kBlockBytes]);
    std::unique_ptr<char[]> block = std::move(free_.back());
    free_.pop_back();
    unused_ = std::min(unused_, free_.size());
    return block;
  }
  void give(std::unique_ptr<char[]> block) {
    if (free_.size() < kPooledBlocks) free_.push_back(std::move(block));
  }
  // Every kPoolTrimMs: gives back the blocks that stayed unused all that time.
  void trim(int64_t now) {
    if (now - lastTrim_ < kPoolTrimMs) return;
    lastTrim_ = now;
    free_.resize(free_.size() - std::min(unused_, free_.size()));
    unused_ = free_.size();
  }

private:
  std::vector<std::unique_ptr<char[]>> free_;
  size_t unused_ = 0;      // the fewest blocks free since the last trim
  int64_t lastTrim_ = 0;
};

class ReplyBuffer {
public:
  size_t size() const { return size_; }
  // Room for more bytes at the end (a new block when the last one is full).
  char* room(BlockPool& pool, size_t& bytes) {
    if (blocks_.empty() || end_ == kBlockBytes) {
      blocks_.push_back(pool.take());
      end_ = 0;
    }
    bytes = kBlockBytes - end_;
    return blocks_.back().get() + end_;
  }
  void added(size_t bytes) {
    end_ += bytes;
    size_ += bytes;
  }
  // The first bytes not yet sent, as one piece (what the first block holds of them).
  std::string_view front() const {
    if (blocks_.empty()) return {};
    const size_t last = blocks_.size() == 1 ? end_ : kBlockBytes;
    return std::string_view(blocks_.front().get() + start_, last - start_);
  }
  void sent(BlockPool& pool, size_t bytes) {
    size_ -= bytes;
    start_ += bytes;
    while (!blocks_.empty() && (start_ == kBlockBytes || (blocks_.size() == 1 && start_ == end_))) {
      pool.give(std::move(blocks_.front()));
      blocks_.pop_front();
      start_ = 0;
      if (blocks_.empty()) end_ = 0;
    }
  }
  void clear(BlockPool& pool) {
    for (auto& block : blocks_) pool.give(std::move(block));
    blocks_.clear();
    start_ = end_ = size_ = 0;
  }
  // Leaves out `bytes` bytes `at` bytes into front() (the bytes before them move up).
  void cut(size_t at, size_t bytes) {
    char* first = blocks_.front().get() + start_;
    std::memmove(first + bytes, first, at);
    start_ += bytes;
    size_ -= bytes;
  }

private:
  std::deque<std::unique_ptr<char[]>> blocks_;
  size_t start_ = 0;   // in the first block
  size_t end_ = 0;     // in the last block
  size_t size_ = 0;
};

}  // namespace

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
    std::string head;               // the request head, then what goes to the server
    std::string request;            // the request as received (head and what came with it)
    int attempt = 1;                // the read attempt the server is asked for
    bool http11 = false;            // the request line says HTTP/1.1
    size_t toServerSent = 0;
    ReplyBuffer toClient;           // reply bytes the client has not taken yet
    size_t charged = 0;             // of them, held in the shared memory budget
    int64_t deadline = 0;           // head or queue time-out, the end of a pause
    int64_t queuedAt = 0;
    int64_t lastClientProgress = 0; // the client last took reply bytes (or could have)
    int64_t lastTraffic = 0;
    bool connecting = false;
    bool replyChecked = false;      // the reply's start was seen not to ask for a new read
    bool serverDone = false;        // the server closed its side: the reply is complete
    bool clientDone = false;        // the client closed its sending side (all read)
    bool clientHalfClosed = false;  // it did so while its request waited
    int unsent = 0;                 // Closing: reply bytes the client had not acknowledged
    bool clientUnwatched = false;   // Closing: its events are no longer asked for
    bool tooMany = false;           // its client held its limit of connections: refused
    bool counted = false;           // counted in clientConnections_ (while its client's connection is open)
    bool headOnly = false;          // the request is its head alone: nothing more goes to the server
    bool keepServer = false;        // its connection to the server is kept for the next request
    bool keepClient = false;        // its client's connection stays open for the next request
    bool reusedServer = false;      // that connection served an earlier request
    bool noDelay = false;           // the client's connection sends each write at once
    size_t replyReceived = 0;       // reply bytes read from the server
    size_t replyWhole = 0;          // the whole reply's length, once its head is read (0: not yet)
    std::string replyHead;          // the reply's head while it comes in pieces
    uint32_t clientEvents = 0, serverEvents = 0;
  };

  size_t pending(const Conn& c) const { return c.toClient.size(); }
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
  Conn* takeFrom(std::deque<uint64_t>& line);
  void startNext();
  bool clientGone(const Conn& c) const;
  bool sendingEnded(const Conn& c) const;
  // Sends `c`'s request to the server, on a kept connection when it may.
  bool startExchange(Conn& c, bool mayReuse = true);
  void onClient(Conn& c, uint32_t events);
  void onWaitingClient(Conn& c, uint32_t events);
  void onServer(Conn& c, uint32_t events);
  bool checkReply(Conn& c);
  void readAgain(Conn& c);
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
  // A kept connection to the server, the one used last first; -1 when none.
  int takeIdleServer();
  void onIdleServer(int fd);
  // Reply bytes read from the server: the reply's length from its head, and its end.
  void noteReplyBytes(Conn& c, const char* bytes, size_t got);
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
  // Complete requests waiting for a worker: a line per client address (oldest first; stale
  // ids skipped), and the addresses with a line in the order of their turns.
  std::unordered_map<std::string, std::deque<uint64_t>> lines_;
  std::deque<std::string> turns_;
  std::unordered_map<std::string, size_t> clientConnections_;   // connections held, by client
  std::deque<int64_t> recentAnswers_;   // when replies were handed over whole, within kPaceWindowMs
  size_t waiting_ = 0;           // connections in the Queued phase
  int64_t nextPauseEnd_ = INT64_MAX;   // the earliest end of a pause (none: INT64_MAX)
  uint64_t nextId_ = 0;
  int workersBusy_ = 0;
  // Connections to the server kept for the next request (each holds a worker waiting for
  // it), the one used last at the back; with workersBusy_ at most the server's workers.
  struct IdleServer {
    int fd;
    int64_t since;
  };
  std::vector<IdleServer> idleServers_;
  size_t buffered_ = 0;
  std::vector<char> buffer_ = std::vector<char>(131072);
  BlockPool blocks_;
  ClientIdentity identity_;
  // Clients' requests answered 503 (the first of each interval, then how many), and
  // exchanges the server could not be reached for (a line each, summed up once they come by
  // the thousand).
  ovra::LimitedLog refusalLog_{ovra::OVRA_LOG_WARN, "web server busy", 1};
  ovra::LimitedLog relayLog_{ovra::OVRA_LOG_WARN, "web server relay could not connect"};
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
      // The client's end of sending matters only while its bytes still go to the server
      // (a level-triggered end nobody reads would wake the loop for ever).
      client = 0;
      if (!c.clientDone && !c.serverDone && c.head.size() - c.toServerSent < kMaxToServer) {
        client |= c.headOnly ? EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
      }
      if (c.replyChecked && pending(c) > 0) client |= EPOLLOUT;
      break;
  }
  if (c.client >= 0 && !c.clientUnwatched) watch(c, false, client, true);
  if (c.server >= 0) {
    uint32_t server = 0;
    if (c.phase == Phase::Drain) {
      server = EPOLLIN;
    } else {
      if (c.connecting || c.toServerSent < c.head.size()) server |= EPOLLOUT;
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
  c.head.clear();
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
  if (holdsWorker(c)) --workersBusy_;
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
  // First a connection still sending its head...
  while (!heads_.empty()) {
    const uint64_t id = heads_.front();
    heads_.pop_front();
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.phase != Phase::Head) continue;
    drop(id, false);
    return true;
  }
  // ...then the oldest request of the address with the longest line.
  std::deque<uint64_t>* longest = nullptr;
  for (auto& entry : lines_) {
    if (longest == nullptr || entry.second.size() > longest->size()) longest = &entry.second;
  }
  while (longest != nullptr && !longest->empty()) {
    const uint64_t id = longest->front();
    longest->pop_front();
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.phase != Phase::Queued) continue;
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
        !it->second.head.empty()) {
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
  char buf[4096];
  const ssize_t got = recv(c.client, buf, std::min(sizeof buf, kMaxHead - c.head.size()), 0);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    drop(c.id, false);
    return;
  }
  c.head.append(buf, static_cast<size_t>(got));
  // Empty lines before the request line are ignored, as servers may (RFC 9112, 2.2); the
  // head time-out, which they do not extend, bounds them.
  size_t blank = 0;
  while (blank < c.head.size()) {
    if (c.head[blank] == '\n') {
      ++blank;
    } else if (c.head[blank] == '\r' && blank + 1 < c.head.size() && c.head[blank + 1] == '\n') {
      blank += 2;
    } else {
      break;
    }
  }
  if (blank > 0) c.head.erase(0, blank);
  if (!headComplete(c.head)) return;
  c.request.swap(c.head);
  c.head.clear();
  std::string_view line(c.request);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  c.http11 = line.size() >= 8 && line.substr(line.size() - 8) == "HTTP/1.1";
  if (c.tooMany) {
    refuse(c, kTooManyWhy);
    shutdown(c.client, SHUT_WR);
    erase(c.id, false);
    return;
  }
  enqueue(c);
}

void ConnectionGate::Loop::enqueue(Conn& c) {
  c.phase = Phase::Queued;
  c.queuedAt = nowMs();
  c.deadline = c.queuedAt + limits_.queueTimeoutMs;
  ++waiting_;
  std::deque<uint64_t>& line = lines_[c.source];
  if (line.empty()) turns_.push_back(c.source);
  line.push_back(c.id);
  updateInterest(c);
  startNext();
}

ConnectionGate::Loop::Conn* ConnectionGate::Loop::takeFrom(std::deque<uint64_t>& line) {
  const auto waiting = [this](uint64_t id) -> Conn* {
    auto it = conns_.find(id);
    return it != conns_.end() && it->second.phase == Phase::Queued ? &it->second : nullptr;
  };
  while (!line.empty() && waiting(line.front()) == nullptr) line.pop_front();
  while (!line.empty() && waiting(line.back()) == nullptr) line.pop_back();
  if (line.empty()) return nullptr;
  // Oldest first while the workers' pace serves the whole line before its newest request's
  // time-out; when it does not, some of the line will be refused whatever the order, and
  // the newest goes first, so a burst that fills the line delays the requests after it by
  // little (the burst's own run into the queue time-out). (Newest first whenever the oldest
  // had waited a while left some requests of a steady load waiting until their time-out.)
  const int64_t now = nowMs();
  while (!recentAnswers_.empty() && now - recentAnswers_.front() > kPaceWindowMs) recentAnswers_.pop_front();
  Conn* newest = waiting(line.back());
  const double clientsInTurn = static_cast<double>(std::max<size_t>(1, turns_.size() + 1));
  const double perSecond = static_cast<double>(recentAnswers_.size()) * 1000.0 / kPaceWindowMs / clientsInTurn;
  // Without a pace to judge by (no reply handed over lately), the line moves while its
  // oldest has waited less than kLineMovesMs.
  const bool inTime = perSecond > 0
                          ? static_cast<double>(line.size()) / perSecond * 1000.0 < static_cast<double>(newest->deadline - now)
                          : now - waiting(line.front())->queuedAt < kLineMovesMs;
  if (inTime) {
    Conn* oldest = waiting(line.front());
    line.pop_front();
    return oldest;
  }
  line.pop_back();
  return newest;
}

void ConnectionGate::Loop::startNext() {
  // The addresses take turns: one request of each in line, round and round.
  while (workersBusy_ < limits_.serverWorkers && !turns_.empty()) {
    std::string source = std::move(turns_.front());
    turns_.pop_front();
    auto line = lines_.find(source);
    if (line == lines_.end()) continue;
    Conn* next = takeFrom(line->second);
    if (line->second.empty()) {
      lines_.erase(line);
    } else {
      turns_.push_back(std::move(source));
    }
    if (next == nullptr) continue;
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
  c.headOnly = keepsServerConnection(c.request);
  c.keepServer = c.headOnly && !c.clientHalfClosed && !c.clientDone;
  int server = c.keepServer && mayReuse ? takeIdleServer() : -1;
  c.reusedServer = server >= 0;
  int rc = 0;
  if (server < 0) {
    // A new connection needs a worker no kept connection holds: the oldest let theirs go.
    while (!idleServers_.empty() &&
           workersBusy_ + static_cast<int>(idleServers_.size()) >= limits_.serverWorkers) {
      close(idleServers_.front().fd);
      idleServers_.erase(idleServers_.begin());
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
    refuse(c, kUnreachableWhy);
    c.phase = Phase::Exchange;   // counted out of the line already
    c.serverDone = true;
    erase(c.id, false);
    return false;
  }
  if (!c.noDelay) {
    const int one = 1;
    setsockopt(c.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.noDelay = true;
  }
  // The request as received, with the read attempt and the exchange's number right after
  // its request line.
  if (c.exchange != 0) exchanges::Registry::instance().close(c.exchange);
  c.exchange = exchanges::Registry::instance().next();
  c.handle = exchanges::Registry::instance().open(c.exchange, g_.waker_, c.source);
  c.head.clear();
  const size_t lineEnd = c.request.find('\n');
  if (lineEnd == std::string::npos) {
    c.head = c.request;
  } else {
    c.head.reserve(c.request.size() + 96);
    c.head.append(c.request, 0, lineEnd + 1);
    // Ahead of any the client sent, the one the server reads.
    if (!c.keepServer) c.head += "Connection: close\r\n";
    c.head += read_again::kReadAttemptHeader;
    c.head += ": ";
    c.head += std::to_string(c.attempt);
    c.head += "\r\n";
    c.head += exchanges::kExchangeHeader;
    c.head += ": ";
    c.head += std::to_string(c.exchange);
    c.head += "\r\n";
    c.head.append(c.request, lineEnd + 1, std::string::npos);
  }
  c.toServerSent = 0;
  c.phase = Phase::Exchange;
  c.server = server;
  c.connecting = rc != 0;
  c.serverDone = false;
  c.replyChecked = false;
  c.replyReceived = 0;
  c.replyWhole = 0;
  c.replyHead.clear();
  c.keepClient = false;
  c.serverEvents = 0;
  c.lastClientProgress = c.lastTraffic = nowMs();
  ++workersBusy_;
  // The request mostly goes at once: the connection is then watched for the reply alone. A
  // kept one is still registered (for its idle time), a new one not yet.
  if (!c.connecting && !flushToServer(c)) return false;
  watch(c, true, c.connecting || c.toServerSent < c.head.size() ? EPOLLOUT : EPOLLIN, c.reusedServer);
  updateInterest(c);
  return true;
}

bool ConnectionGate::Loop::flushToServer(Conn& c) {
  while (c.toServerSent < c.head.size()) {
    const ssize_t sent = send(c.server, c.head.data() + c.toServerSent, c.head.size() - c.toServerSent,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      c.toServerSent += static_cast<size_t>(sent);
      c.lastTraffic = nowMs();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) return true;
    if (c.toServerSent == 0 && retryOnNewServer(c)) return false;
    erase(c.id, false);
    return false;
  }
  c.head.clear();
  c.toServerSent = 0;
  if (c.clientDone && !c.keepServer) shutdown(c.server, SHUT_WR);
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
  --workersBusy_;
  if (whole && c.keepServer) {
    // Its worker waits for the next request on it.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = kIdleServerTag | static_cast<uint64_t>(c.server);
    if (epoll_ctl(g_.epollFd_, EPOLL_CTL_MOD, c.server, &ev) == 0) {
      idleServers_.push_back({c.server, nowMs()});
    } else {
      close(c.server);
    }
  } else {
    close(c.server);
  }
  c.server = -1;
  c.serverEvents = 0;
}

int ConnectionGate::Loop::takeIdleServer() {
  const int64_t now = nowMs();
  while (!idleServers_.empty()) {
    const IdleServer idle = idleServers_.back();
    idleServers_.pop_back();
    // One the server may be closing, or has sent something unasked, is not used. The one
    // taken stays registered: the exchange changes what it is watched for.
    char next = 0;
    if (now - idle.since < kIdleServerMs && recv(idle.fd, &next, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
        errno == EAGAIN) {
      return idle.fd;
    }
    close(idle.fd);
  }
  return -1;
}

void ConnectionGate::Loop::onIdleServer(int fd) {
  // The server closed it (or sent what nobody asked for): it is not used again.
  for (auto it = idleServers_.begin(); it != idleServers_.end(); ++it) {
    if (it->fd != fd) continue;
    idleServers_.erase(it);
    close(fd);
    return;
  }
}

void ConnectionGate::Loop::noteReplyBytes(Conn& c, const char* bytes, size_t got) {
  c.replyReceived += got;
  if (!c.keepServer) return;
  if (c.replyWhole == 0) {
    // The head, read whole once (it mostly comes with the first bytes).
    std::string_view head(bytes, got);
    if (!c.replyHead.empty() || head.find("\r\n\r\n") == std::string_view::npos) {
      c.replyHead.append(bytes, std::min(got, kMaxReplyHead - std::min(kMaxReplyHead, c.replyHead.size())));
      head = c.replyHead;
    }
    const size_t length = replyLength(head);
    if (length == std::string_view::npos || (length == 0 && c.replyHead.size() >= kMaxReplyHead)) {
      // A reply without a length ends with the server's close, which it makes once it sees
      // no further request can come.
      c.keepServer = false;
      c.replyHead = std::string();
      if (c.head.empty()) shutdown(c.server, SHUT_WR);
      return;
    }
    if (length == 0) return;
    c.replyWhole = length;
    // A small reply whose head came whole with its first bytes keeps its client's
    // connection: its head goes without the closing field.
    const std::string_view first = c.toClient.front();
    const size_t field = first.data() == bytes && c.replyHead.empty() && !c.replyStarted && c.http11 &&
                                 length <= kKeptReplyBytes
                             ? head.find(kClosingField)
                             : std::string_view::npos;
    const size_t headEnd = head.find("\r\n\r\n");
    if (field != std::string_view::npos && field + kClosingField.size() <= headEnd + 4 &&
        head.find("\r\nConnection:") == field && head.find("\r\nConnection:", field + 2) > headEnd) {
      c.toClient.cut(field + 2, kClosingField.size() - 2);
      buffered_ -= kClosingField.size() - 2;
      recharge(c);
      c.keepClient = true;
    }
    c.replyHead = std::string();
  }
  if (c.replyReceived < c.replyWhole) return;
  // More than the one reply asked for: such a connection is not used again.
  serverFinished(c, c.replyReceived == c.replyWhole);
}

bool ConnectionGate::Loop::retryOnNewServer(Conn& c) {
  if (!c.reusedServer || c.replyReceived > 0 || c.serverDone) return false;
  close(c.server);
  c.server = -1;
  c.serverEvents = 0;
  --workersBusy_;
  ++waiting_;   // as if taken from the line again
  c.phase = Phase::Queued;
  startExchange(c, false);
  return true;
}

bool ConnectionGate::Loop::checkReply(Conn& c) {
  // Nothing of the reply has gone to the client yet: it all sits in toClient, its head in
  // the first block (a reply asking for a new read is a few lines).
  const std::string_view status(read_again::kReadAgainStatus);
  const std::string_view first = c.toClient.front();
  const std::string_view start = first.substr(0, std::min(first.size(), status.size()));
  if (start != status.substr(0, start.size())) {
    c.replyChecked = true;
    return true;
  }
  const bool headWhole = first.find("\r\n\r\n") != std::string_view::npos;
  if (!headWhole && first.size() == kBlockBytes) {
    c.replyChecked = true;   // a head this long is not one asking for a new read
    return true;
  }
  if (!c.serverDone && (start.size() < status.size() || !headWhole)) {
    return true;   // too little to tell yet
  }
  if (start.size() < status.size()) {
    c.replyChecked = true;   // a short reply that happens to begin alike
    return true;
  }
  readAgain(c);
  return false;
}

void ConnectionGate::Loop::readAgain(Conn& c) {
  int pauseMs = 0;
  const std::string head(c.toClient.front().substr(0, c.toClient.front().find("\r\n\r\n")));
  const size_t at = head.find(read_again::kReadAgainAfterHeader);
  if (at != std::string::npos) {
    pauseMs = std::atoi(head.c_str() + at + std::strlen(read_again::kReadAgainAfterHeader));
  }
  buffered_ -= pending(c);
  c.toClient.clear(blocks_);
  recharge(c);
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
    recentAnswers_.push_back(nowMs());
    // A client whose connection is kept waits with it for its next request, once the
    // kernel has sent the whole reply (so it holds nothing back for a client that does not
    // read).
    if (c.keepClient && !c.clientDone && !c.clientHalfClosed && notSentBytes(c.client) == 0) {
      awaitNextRequest(c);
      return;
    }
    // The server has answered: the gate closes, once the client has taken what the kernel
    // still holds of the reply.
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
      drop(id, false);
      return;
    }
    c.connecting = false;
  }
  if ((events & EPOLLOUT) != 0 && !flushToServer(c)) return;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    while (!c.serverDone && mayReadServer(c)) {
      size_t room = 0;
      char* into = c.toClient.room(blocks_, room);
      const ssize_t got = recv(c.server, into, room, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) {
        if (retryOnNewServer(c)) return;
        serverFinished(c);
      } else {
        c.lastTraffic = nowMs();
        c.toClient.added(static_cast<size_t>(got));
        buffered_ += static_cast<size_t>(got);
        recharge(c);
        noteReplyBytes(c, into, static_cast<size_t>(got));
      }
      if (!c.replyChecked && !checkReply(c)) {
        // Asked to read again: the worker is free, the request waits out its pause.
        startNext();
        return;
      }
      if (c.replyChecked && !flushToClient(c)) return;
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
  if (c.headOnly) {
    // Nothing more goes to the server: what else the client sends stays unread, and only
    // its end of sending is looked at.
    if ((events & EPOLLRDHUP) != 0 && !c.clientDone && !clientEnded(c)) {
      startNext();
      return;
    }
  } else if ((events & (EPOLLIN | EPOLLRDHUP)) != 0 && !c.clientDone) {
    for (;;) {
      if (c.head.size() - c.toServerSent >= kMaxToServer || c.serverDone) break;
      const ssize_t got = recv(c.client, buffer_.data(), std::min(buffer_.size(), kMaxToServer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got < 0) {
        drop(id, true);
        startNext();
        return;
      }
      if (got == 0) {
        if (!clientEnded(c)) {
          startNext();
          return;
        }
        break;
      }
      c.lastTraffic = nowMs();
      c.head.append(buffer_.data(), static_cast<size_t>(got));
    }
    if (c.server >= 0 && !c.connecting && !flushToServer(c)) {
      startNext();
      return;
    }
  }
  finishIfDone(c);
  if (conns_.count(id) != 0) updateInterest(c);
  startNext();
}

bool ConnectionGate::Loop::clientEnded(Conn& c) {
  c.clientDone = true;
  if (!c.keepServer && c.server >= 0 && !c.connecting && c.toServerSent >= c.head.size()) {
    shutdown(c.server, SHUT_WR);
  }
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
  const bool contended = waiting_ > 0 && workersBusy_ >= limits_.serverWorkers;
  std::vector<uint64_t> late, cut, busy, paused;
  nextPauseEnd_ = INT64_MAX;
  for (auto& [id, c] : conns_) {
    switch (c.phase) {
      case Phase::Head:
        if (now >= c.deadline) late.push_back(id);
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
          late.push_back(id);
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
      if ((tag & kIdleServerTag) != 0) {
        onIdleServer(static_cast<int>(tag & ~kIdleServerTag));
        continue;
      }
      auto it = conns_.find(tag / 2);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      if (tag % 2 == 0) {
        onClient(c, events[i].events);
      } else if (c.server >= 0) {
        onServer(c, events[i].events);
      }
    }
    startNext();
    const int64_t now = nowMs();
    if (now - lastCheck >= kTickMs / 2 || now >= nextPauseEnd_) {
      lastCheck = now;
      checkTimes();
    }
  }
  for (const IdleServer& idle : idleServers_) close(idle.fd);
  for (auto& entry : conns_) {
    if (entry.second.client >= 0) close(entry.second.client);
    if (entry.second.server >= 0) close(entry.second.server);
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
