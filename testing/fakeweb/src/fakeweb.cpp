/*
 * A civetweb server answers every request through one handler that records it and looks up a route
 * by exact path under a mutex, then writes a reply with Content-Length and Connection: close. An
 * optional TLS front forwards to the plain port and creates its test certificates when first
 * started. Destruction stops the front, then closes civetweb while a thread keeps connecting to
 * wake its listener.
 */
#include "kestrova_testing/fakeweb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <civetweb.h>
#include <CivetServer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

namespace kestrova_testing {

// The first match wins, so a repeated header yields only its first value.
std::string WebRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

bool WebRequest::has_header(const std::string& name) const {
  for (const auto& h : headers) {
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

// ---- server -------------------------------------------------------------------------------

struct FakeWebServer::Impl : public CivetHandler {
  // Port 0 lets the system pick a free port, read back via getListeningPorts; with keep-alive off
  // each request gets its own connection.
  Impl()
      : server(std::vector<std::string>{"listening_ports", "127.0.0.1:0", "num_threads", "8",
                                        "enable_keep_alive", "no"}) {
    server.addHandler("/", this);
  }
  ~Impl() override {
    // The front is stopped first because it forwards to this server.
    stop_tls();
    // civetweb notices its stop request only when its listener wakes up (every 2 s on
    // its own): knock until it has stopped.
    const int port = server.getListeningPorts().at(0);
    std::atomic<bool> closed{false};
    // server.close() blocks until civetweb stops, so the knocker connects every 20 ms meanwhile;
    // closed is set only after close returns.
    std::thread knocker([&closed, port] {
      while (!closed.load()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    server.close();
    closed = true;
    knocker.join();
  }

  bool handleGet(CivetServer*, mg_connection* conn) override { return serve(conn); }
  bool handlePost(CivetServer*, mg_connection* conn) override { return serve(conn); }
  bool handlePut(CivetServer*, mg_connection* conn) override { return serve(conn); }
  bool handleDelete(CivetServer*, mg_connection* conn) override { return serve(conn); }

  bool serve(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    WebRequest req;
    req.method = info->request_method;
    // The raw URI keeps percent-escapes as sent; the decoded local_uri is used only when it is
    // absent.
    req.path = info->local_uri_raw != nullptr ? info->local_uri_raw : info->local_uri;
    if (info->query_string != nullptr) req.query = info->query_string;
    for (int i = 0; i < info->num_headers; ++i) {
      req.headers.emplace_back(info->http_headers[i].name, info->http_headers[i].value);
    }
    char buf[8192];
    int n;
    while ((n = mg_read(conn, buf, sizeof buf)) > 0) req.body.append(buf, static_cast<size_t>(n));

    Handler handler;
    {
      // The handler is copied under the lock and called outside it, so a handler may itself call
      // route() or requests() without deadlocking.
      std::lock_guard<std::mutex> guard(mutex);
      recorded.push_back(req);
      auto it = routes.find(req.path);
      if (it != routes.end()) handler = it->second;
    }
    WebReply reply;
    if (handler) {
      reply = handler(req);
    } else {
      reply.status = 404;
      reply.body = "no route";
      reply.content_type = "text/plain";
    }
    // Connection: close matches the disabled keep-alive; "Fake" is the reason phrase.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Fake\r\n" +
                       "Content-Type: " + reply.content_type + "\r\n" +
                       "Content-Length: " + std::to_string(reply.body.size()) + "\r\n" +
                       "Connection: close\r\n";
    if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
    head += "\r\n";
    mg_write(conn, head.data(), head.size());
    mg_write(conn, reply.body.data(), reply.body.size());
    // Returning true tells civetweb the request was answered.
    return true;
  }

  bool start_tls() {
    // A running front makes this a no-op, keeping the certificates already issued.
    if (front.port() > 0) return true;
    certs.reset(new TestCertificates());
    if (!front.start(*certs, server.getListeningPorts().at(0))) {
      error = front.error();
      return false;
    }
    return true;
  }

  void stop_tls() { front.stop(); }

  CivetServer server;
  mutable std::mutex mutex;
  std::map<std::string, Handler> routes;
  std::vector<WebRequest> recorded;
  std::unique_ptr<TestCertificates> certs;
  TlsFront front;
  std::string error;
};

FakeWebServer::FakeWebServer() : impl_(new Impl()) {}
FakeWebServer::~FakeWebServer() = default;

// at(0) throws if civetweb has no listening port.
int FakeWebServer::port() const { return impl_->server.getListeningPorts().at(0); }

std::string FakeWebServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void FakeWebServer::route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // A later route for the same path replaces the earlier one.
  impl_->routes[path] = std::move(handler);
}

void FakeWebServer::route(const std::string& path, int status, const std::string& body) {
  // The reply keeps the default content type application/json.
  route(path, [status, body](const WebRequest&) {
    WebReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
  });
}

std::vector<WebRequest> FakeWebServer::requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->recorded;
}

size_t FakeWebServer::count(const std::string& path) const {
  size_t n = 0;
  // Counts over a snapshot by exact path; the query is not part of the path.
  for (const auto& r : requests()) n += r.path == path ? 1 : 0;
  return n;
}

void FakeWebServer::clear_requests() {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->recorded.clear();
}

bool FakeWebServer::start_tls() { return impl_->start_tls(); }
int FakeWebServer::tls_port() const { return impl_->front.port(); }

std::string FakeWebServer::tls_url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(tls_port()) + path;
}

std::string FakeWebServer::ca_file() const {
  // Empty until start_tls has created the certificates.
  return impl_->certs ? impl_->certs->ca_file() : std::string();
}

const std::string& FakeWebServer::error() const { return impl_->error; }

std::string form_escape(const std::string& text) {
  std::string out;
  char hex[4];
  // Taking bytes as unsigned makes a byte such as 0xC3 print as "%C3".
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The buffer of 4 holds "%XX" and its NUL; a space becomes "%20", never "+".
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string registration_form(const std::string& user, const std::string& pwhash,
                              const std::string& base) {
  // For user "a b" the form begins "username=a%20b&pwhash=".
  return "username=" + form_escape(user) + "&pwhash=" + form_escape(pwhash) +
         "&request_url=" + form_escape(base);
}

}  // namespace kestrova_testing
