// The front door against the server library behind it, as the link runs them (the server
// on its private socket, the gate before it): request shapes made from a fixed seed (field
// spellings, bodies by length and in chunks, bodies on GETs, Expect, requests right behind
// each other, split writes, clients that close or half-close mid-reply, two clients at
// once, and the spellings that could make the two read one request two ways) go through
// the real gate to the real server, whose handler records every request it acted on. Each
// request the generator made sound must reach the handler exactly as made (method, target,
// fields, body) and answer its own client; each one it spoiled must be refused with its
// status, and nothing of it or after it on its connection may reach the handler; nothing a
// client sends may reach another client's exchange.
//
// ctest runs a bounded number of cases from a fixed seed; a longer run:
//   KESTROVA_GATE_CASES=20000 KESTROVA_GATE_SEED=7 build/bin/link_gate_differential_test
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <CivetServer.h>

#include "door/connection_gate.h"
#include "door/private_listener.h"

namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What the server library handed its handler.
struct Seen {
  std::string method, target, version;
  Fields fields;   // less the gate's own
  std::string body;
};

class RecordingHandler : public CivetHandler {
public:
  bool handleGet(CivetServer*, mg_connection* conn) override { return record(conn); }
  bool handlePost(CivetServer*, mg_connection* conn) override { return record(conn); }
  bool handlePut(CivetServer*, mg_connection* conn) override { return record(conn); }
  bool handleDelete(CivetServer*, mg_connection* conn) override { return record(conn); }
  bool handlePatch(CivetServer*, mg_connection* conn) override { return record(conn); }
  bool handleOptions(CivetServer*, mg_connection* conn) override { return record(conn); }

  std::map<std::string, std::vector<Seen>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(seen_);
  }

private:
  bool record(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    Seen seen;
    seen.method = info->request_method;
    seen.target = info->local_uri_raw != nullptr ? info->local_uri_raw : "";
    if (info->query_string != nullptr) seen.target += std::string("?") + info->query_string;
    seen.version = info->http_version;
    for (int i = 0; i < info->num_headers; ++i) {
      const std::string name = info->http_headers[i].name;
      // The gate's own fields (its say over its connection to the server included).
      if (name == "Kestrova-Exchange" || name == "Kestrova-Read-Attempt" || name == "Connection") continue;
      seen.fields.emplace_back(name, info->http_headers[i].value);
    }
    char buf[4096];
    int got = 0;
    while ((got = mg_read(conn, buf, sizeof buf)) > 0) seen.body.append(buf, static_cast<size_t>(got));
    const std::string reply = "seen " + seen.target;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(reply.size()) +
                       "\r\n\r\n";
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_[seen.target].push_back(std::move(seen));
    }
    mg_write(conn, head.data(), head.size());
    mg_write(conn, reply.data(), reply.size());
    return true;
  }
  std::mutex mutex_;
  std::map<std::string, std::vector<Seen>> seen_;
};

// The link's server and gate, as WebService puts them together.
struct Door {
  RecordingHandler handler;
  std::unique_ptr<CivetServer> server;
  std::unique_ptr<PrivateListener> listener;
  std::unique_ptr<ConnectionGate> gate;
  Door() {
    server = std::make_unique<CivetServer>(std::vector<std::string>{
        "listening_ports", "127.0.0.1:0", "num_threads", "8", "decode_url", "no", "enable_keep_alive", "yes",
        "keep_alive_timeout_ms", "1000"});
    server->addHandler("/", handler);
    listener = std::make_unique<PrivateListener>(server->getListeningPorts().front(), 10000);
    ConnectionGate::Limits limits;
    limits.serverWorkers = 8;
    gate = std::make_unique<ConnectionGate>("127.0.0.1", 0, listener->address(), limits);
    handler.take();   // the listener's own probe
  }
  ~Door() {
    gate.reset();
    server->close();
    listener.reset();
  }
};

// One request as the generator made it, and as it is sent.
struct Made {
  std::string method, target, version = "1.1";
  Fields fields;     // as the server should see them (names as sent, values trimmed)
  std::string body;
  std::string bytes;  // on the wire
  int refusal = 0;    // 0: sound; else the status the gate answers
  bool closes = false;
};

class Generator {
public:
  explicit Generator(unsigned seed) : random_(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string token(size_t most) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~!$&'*+^`|";
    std::string out;
    const size_t n = 1 + static_cast<size_t>(pick(static_cast<int>(most)));
    for (size_t i = 0; i < n; ++i) out += kChars[pick(sizeof kChars - 1)];
    return out;
  }
  // A value: visible characters with spaces inside, never at either end (a tab inside is
  // refused: the server library refuses it).
  std::string value() {
    std::string out = token(12);
    if (chance(40)) out += std::string(chance(50) ? " " : "  ") + token(8);
    if (chance(20)) out += " (x=\"y, z\"; q=0.5)";
    return out;
  }
  std::string body(const std::string& tag) {
    std::string out = tag + ":";
    const int n = pick(300);
    for (int i = 0; i < n; ++i) out += static_cast<char>(pick(256));
    // Bytes that read as a request, should anyone take the body for one.
    if (chance(30)) out += "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    return out;
  }

  Made request(const std::string& target) {
    Made m;
    static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    m.method = kMethods[pick(6)];
    m.target = target + (chance(30) ? "?a=" + token(6) + "&b=%20" + token(4) : "");
    if (chance(10)) m.version = "1.0";
    std::string head = m.method + " " + m.target + " HTTP/" + m.version + "\r\n";
    // Fields, spelt as a client may: case, blanks after the colon and at the end.
    const int fields = pick(6);
    for (int i = 0; i < fields; ++i) {
      std::string name = chance(30) ? "Host" : "X-" + token(10);
      if (name == "Host" && hasHost_) name = "X-Host";
      if (name == "Host") hasHost_ = true;
      if (chance(30)) {
        for (char& ch : name) ch = static_cast<char>(chance(50) ? std::toupper(ch) : std::tolower(ch));
      }
      const std::string v = value();
      static const char* kBefore[] = {": ", ":", ":  ", ":\t", ": \t"};
      static const char* kAfter[] = {"", " ", "\t", "  "};
      head += name + kBefore[pick(5)] + v + kAfter[pick(4)] + "\r\n";
      m.fields.emplace_back(name, v);
    }
    hasHost_ = false;
    if (chance(15)) {
      head += "Connection: close\r\n";
      m.closes = true;
    }
    if (m.version == "1.0") m.closes = !m.closes ? true : m.closes;
    // The body: none, by its length (on a GET too), or in chunks; asked to be continued.
    const int framing = pick(3);
    std::string body;
    if (framing > 0) {
      m.body = this->body(target);
      if (chance(15) && m.version == "1.1") head += "Expect: 100-continue\r\n";
    }
    if (framing == 1) {
      head += std::string(chance(50) ? "Content-Length: " : "content-length:") + std::to_string(m.body.size()) + "\r\n";
      body = m.body;
    } else if (framing == 2 && m.version == "1.1") {
      head += "Transfer-Encoding: chunked\r\n";
      size_t at = 0;
      while (at < m.body.size()) {
        const size_t n = std::min(m.body.size() - at, static_cast<size_t>(1 + pick(90)));
        char size[32];
        std::snprintf(size, sizeof size, "%zx", n);
        body += std::string(size) + (chance(20) ? ";ext=1" : "") + "\r\n" + m.body.substr(at, n) + "\r\n";
        at += n;
      }
      body += chance(30) ? "0\r\nX-Trailer: t\r\n\r\n" : "0\r\n\r\n";
    } else if (framing == 2) {
      m.body.clear();
    }
    if (!m.body.empty() || framing == 1) m.fields.emplace_back("Content-Length", std::to_string(m.body.size()));
    m.bytes = head + "\r\n" + body;
    return m;
  }

  // A request spoilt one of the ways that could make two readers disagree.
  Made spoilt(const std::string& target) {
    Made m;
    m.method = "GET";
    m.target = target;
    const std::string smuggled = "GET " + target + "/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string length = std::to_string(smuggled.size());
    const std::string line = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
    switch (pick(13)) {
      case 0: m.bytes = line + "Content-Length : " + length + "\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 1: m.bytes = line + "Content-Length: " + length + "\r\nContent-Length: 0\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 2: m.bytes = line + "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 3: m.bytes = line + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 4: m.bytes = line + "Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n\r\n0\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 5: m.bytes = line + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 6: m.bytes = line + "X-A: a\r\n Content-Length: " + length + "\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 7: m.bytes = line + "X-A: a\rContent-Length: " + length + "\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 8: m.bytes = line + std::string("X-A: a\0b\r\n\r\n", 12) + smuggled; m.refusal = 400; break;
      case 9: m.bytes = line + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 10: m.bytes = line + "Content-Length: " + length + ", " + length + "\r\n\r\n" + smuggled; m.refusal = 400; break;
      case 11: m.bytes = line + "X-A: a\tb\r\nContent-Length: " + length + "\r\n\r\n" + smuggled; m.refusal = 400; break;
      default: m.bytes = line + "Expect: 100-other\r\nContent-Length: " + length + "\r\n\r\n" + smuggled; m.refusal = 417; break;
    }
    return m;
  }

private:
  std::mt19937 random_;
  bool hasHost_ = false;
};

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Answer {
  int status = 0;
  std::string body;
};

// A client connection: sends its requests, reads its replies in order.
class Client {
public:
  Client(int port, Generator& generate) : fd_(connectTo(port)), generate_(generate) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sends `bytes` in one to three writes.
  void send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t n = generate_.chance(50) ? bytes.size() - at : 1 + static_cast<size_t>(generate_.pick(static_cast<int>(bytes.size() - at)));
      if (::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL) <= 0) return;
      at += n;
    }
  }
  void halfClose() { shutdown(fd_, SHUT_WR); }
  // Leaves: closes the connection before its reply.
  void leave() {
    close(fd_);
    fd_ = -1;
  }
  // The next reply (interim ones passed over); status 0 when the connection ended first.
  Answer next() {
    Answer answer;
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const int status = std::atoi(in_.c_str() + 9);
        if (status == 100) {
          in_.erase(0, end + 4);
          continue;
        }
        const size_t field = in_.find("Content-Length: ");
        const size_t length = field < end ? std::strtoul(in_.c_str() + field + 16, nullptr, 10) : 0;
        if (in_.size() >= end + 4 + length) {
          answer.status = status;
          answer.body = in_.substr(end + 4, length);
          in_.erase(0, end + 4 + length);
          return answer;
        }
      }
      pollfd ready{fd_, POLLIN, 0};
      char buf[4096];
      if (poll(&ready, 1, 20000) != 1) return answer;
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return answer;
      in_.append(buf, static_cast<size_t>(got));
    }
  }
  // Whether the gate closes the connection (nothing more comes) within 20 s.
  bool ends() {
    pollfd ready{fd_, POLLIN, 0};
    char buf[4096];
    while (poll(&ready, 1, 20000) == 1) {
      const ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) return true;
    }
    return false;
  }

private:
  int fd_;
  Generator& generate_;
  std::string in_;
};

int envOr(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

std::string show(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += name + ": " + value + " | ";
  return out;
}

TEST(GateDifferential, EveryRequestTheGateTakesIsTheRequestTheServerActsOn) {
  const int cases = envOr("KESTROVA_GATE_CASES", 150);
  const unsigned seed = static_cast<unsigned>(envOr("KESTROVA_GATE_SEED", 1));
  Door door;
  const int port = door.gate->port();
  Generator generate(seed);
  // Sound requests whose clients left before a reply: the gate may have passed them on
  // already, and the server acts on them while the next case runs.
  std::map<std::string, Made> late;
  const auto compare = [](const Seen& s, const Made& m) {
    EXPECT_EQ(s.method, m.method) << m.bytes;
    EXPECT_EQ(s.version, m.version) << m.bytes;
    EXPECT_EQ(show(s.fields), show(m.fields)) << m.bytes;
    EXPECT_EQ(s.body, m.body) << m.bytes;
  };
  int sound = 0, refused = 0, behind = 0;
  for (int n = 0; n < cases; ++n) {
    SCOPED_TRACE("case " + std::to_string(n) + ", seed " + std::to_string(seed));
    // Two clients at once, each with one to three requests; the first one's may be spoilt.
    Client clients[2] = {Client(port, generate), Client(port, generate)};
    ASSERT_TRUE(clients[0].ok() && clients[1].ok());
    std::vector<Made> asked[2];
    for (int c = 0; c < 2; ++c) {
      const int count = 1 + generate.pick(3);
      for (int i = 0; i < count; ++i) {
        const std::string target = "/d/" + std::to_string(n) + "/" + std::to_string(c) + "/" + std::to_string(i);
        asked[c].push_back(c == 0 && generate.chance(35) ? generate.spoilt(target) : generate.request(target));
      }
    }
    // Each request goes on its own or right behind the one before (pipelined); the clients'
    // writes are interleaved; a client may end its sending, or leave mid-reply.
    size_t next[2] = {0, 0};
    std::vector<Answer> answers[2];
    bool left[2] = {false, false};
    const bool together = generate.chance(25);
    while (next[0] < asked[0].size() || next[1] < asked[1].size()) {
      const int c = next[0] >= asked[0].size() ? 1 : next[1] >= asked[1].size() ? 0 : generate.pick(2);
      Client& client = clients[c];
      if (left[c]) {
        next[c] = asked[c].size();
        continue;
      }
      if (together && next[c] == 0 && asked[c].size() > 1) {
        client.send(asked[c][0].bytes + asked[c][1].bytes);
        next[c] = 2;
        continue;
      }
      client.send(asked[c][next[c]].bytes);
      ++next[c];
      if (generate.chance(5)) {
        client.leave();
        left[c] = true;
        continue;
      }
      if (generate.chance(10)) client.halfClose();
      answers[c].push_back(client.next());
      if (answers[c].back().status == 0 || asked[c][next[c] - 1].refusal != 0 || asked[c][next[c] - 1].closes) left[c] = true;
    }
    for (int c = 0; c < 2; ++c) {
      while (!left[c] && clients[c].ok() && answers[c].size() < next[c]) {
        answers[c].push_back(clients[c].next());
        if (answers[c].back().status == 0) left[c] = true;
      }
    }
    // The server's view.
    std::map<std::string, std::vector<Seen>> seen = door.handler.take();
    for (int c = 0; c < 2; ++c) {
      // Once one of its requests is refused or closes the connection, nothing after it on the
      // connection may reach the server.
      bool ended = false;
      for (size_t i = 0; i < asked[c].size(); ++i) {
        const Made& m = asked[c][i];
        auto at = seen.find(m.target);
        const bool arrived = at != seen.end();
        const Answer* answer = i < answers[c].size() ? &answers[c][i] : nullptr;
        if (m.refusal != 0) {
          ++refused;
          EXPECT_FALSE(arrived) << "a spoilt request reached the server: " << m.bytes;
          if (answer != nullptr && answer->status != 0) {
            EXPECT_EQ(answer->status, m.refusal) << m.bytes;
          }
        } else if (ended) {
          EXPECT_FALSE(arrived) << "a request behind a refused or closing one reached the server: " << m.target;
        } else if (arrived) {
          // (One sent right behind another is answered after it on its connection, or never.)
          ++sound;
          behind += together && i == 1;
          ASSERT_EQ(at->second.size(), 1u) << m.target;
          compare(at->second.front(), m);
          if (answer != nullptr && answer->status != 0) {
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "seen " + m.target) << "a reply for another request";
          }
        } else if (answer != nullptr && answer->status != 0) {
          ADD_FAILURE() << "answered " << answer->status << " (" << answer->body << ") without reaching the server: " << m.bytes;
        } else {
          late.emplace(m.target, m);
        }
        if (arrived) seen.erase(at);
        if (m.refusal != 0 || m.closes) ended = true;
      }
    }
    // Nothing else reached the server: no smuggled request, nothing of one client's in another's.
    for (const auto& [target, requests] : seen) {
      auto made = late.find(target);
      if (made == late.end() || requests.size() != 1) {
        ADD_FAILURE() << "the server acted on a request nobody made: " << target;
        continue;
      }
      compare(requests.front(), made->second);
      late.erase(made);
    }
  }
  std::printf("%d sound requests compared (%d of them sent right behind another), %d spoilt ones refused\n", sound,
              behind, refused);
  EXPECT_GT(sound, cases / 2);
}

// One client's spelling the server library would read as a body length, sent again and
// again beside another client's plain requests: every one of the other's requests is
// answered as its own, at once (before, the server took the next request of any client
// on the connection kept after such a GET as its body, and answered 400 or nothing).
TEST(GateDifferential, ASpellingOneClientSendsNeverReachesAnothersRequests) {
  Door door;
  const int port = door.gate->port();
  for (int i = 0; i < 40; ++i) {
    const int attacker = connectTo(port);
    ASSERT_GE(attacker, 0);
    const std::string bad = "GET /a/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length : 100000\r\n\r\n";
    ::send(attacker, bad.data(), bad.size(), MSG_NOSIGNAL);
    Generator unused(1);
    Client victim(port, unused);
    const std::string target = "/v/" + std::to_string(i);
    victim.send("GET " + target + " HTTP/1.1\r\nHost: y\r\n\r\n");
    const auto start = Clock::now();
    const Answer answer = victim.next();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "seen " + target);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    char buf[256] = {};
    pollfd ready{attacker, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 20000), 1);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(0, recv(attacker, buf, sizeof buf - 1, 0)))).rfind(
                  "HTTP/1.1 400 Bad Request\r\n", 0),
              0u);
    close(attacker);
  }
  const auto seen = door.handler.take();
  for (const auto& [target, requests] : seen) EXPECT_EQ(target.rfind("/v/", 0), 0u) << target;
  EXPECT_EQ(seen.size(), 40u);
}


// A request head at the gate's own bound is one the server takes once the gate has written
// it for it (a blank after each colon, its own fields, the body's length in place of chunks);
// one byte more is refused by the gate itself, with its reason. Before, a head of 16,256
// bytes with 60 fields written "Name:value" and a 5-byte body came to 16,385 bytes for the
// server, over its 16,384, and its client got the server's own "400 Bad Request".
TEST(GateDifferential, AHeadAtTheGatesBoundIsOneTheServerTakes) {
  Door door;
  const int port = door.gate->port();
  Generator unused(1);
  const size_t bound = ConnectionGate::kMaxRequestHead;
  struct Shape {
    const char* what;
    std::string version;
    bool chunked;
    std::string connection;   // a Connection field of the client's (left out for the server)
  };
  const Shape shapes[] = {{"a body by its length", "1.1", false, ""},
                          {"a chunked body", "1.1", true, ""},
                          {"Connection: close", "1.1", false, "Connection:close"},
                          {"HTTP/1.0", "1.0", false, ""},
                          {"a field Connection names", "1.1", false, "Connection:x-gone"}};
  int n = 0;
  for (const Shape& shape : shapes) {
    for (const size_t extra : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(shape.what) + (extra == 0 ? ", at the bound" : ", a byte beyond it"));
      const std::string target = "/bound/" + std::to_string(n++);
      // 60 fields in all, each "Name:value" (the shortest spelling, which the gate writes a
      // byte longer), the last one's value filling the head to its size.
      std::string head = "POST " + target + " HTTP/" + shape.version + "\r\n";
      std::vector<std::string> lines;
      if (!shape.connection.empty()) lines.push_back(shape.connection);
      if (shape.connection == "Connection:x-gone") lines.push_back("X-Gone:1");
      lines.push_back(shape.chunked ? "Transfer-Encoding:chunked" : "Content-Length:5");
      Fields expected;
      while (lines.size() < 59) {
        char name[16];
        std::snprintf(name, sizeof name, "X-F%02zu", lines.size());
        lines.push_back(std::string(name) + ":v");
        expected.emplace_back(name, "v");
      }
      size_t size = head.size() + 2;   // the blank line at the end
      for (const std::string& line : lines) size += line.size() + 2;
      const size_t fill = bound + extra - size - std::string("X-Fill:\r\n").size();
      lines.push_back("X-Fill:" + std::string(fill, 'f'));
      expected.emplace_back("X-Fill", std::string(fill, 'f'));
      for (const std::string& line : lines) head += line + "\r\n";
      head += "\r\n";
      ASSERT_EQ(head.size(), bound + extra);
      expected.emplace_back("Content-Length", "5");
      Client client(port, unused);
      ASSERT_TRUE(client.ok());
      client.send(head + (shape.chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello"));
      const Answer answer = client.next();
      const auto seen = door.handler.take();
      if (extra == 0) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, "seen " + target);
        ASSERT_EQ(seen.count(target), 1u);
        EXPECT_EQ(show(seen.at(target).front().fields), show(expected));
        EXPECT_EQ(seen.at(target).front().body, "hello");
      } else {
        EXPECT_EQ(answer.status, 431);
        EXPECT_EQ(answer.body, "Bad request: a head longer than the server takes\n");
        EXPECT_TRUE(seen.empty());
      }
    }
  }
}

}  // namespace
