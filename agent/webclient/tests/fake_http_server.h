// A small HTTP server on 127.0.0.1 (a free port) for tests: each path answers with what
// its route returns, and every request is recorded.
#pragma once

#include <civetweb.h>
#include <CivetServer.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace agent_test {

// One request as the server received it; requests() returns them in arrival order.
struct FakeRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;   // names as sent
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string location;   // sets a Location header when not empty
};

class FakeHttpServer : public CivetHandler {
public:
  using Route = std::function<FakeResponse(const FakeRequest&)>;

  // Port 0 lets the system pick a free port. With keep-alive off, every request arrives on its own
  // connection, matching the Connection: close reply.
  FakeHttpServer()
      : server_(std::vector<std::string>{"listening_ports", "127.0.0.1:0", "num_threads", "4",
                                         "enable_keep_alive", "no"}) {
    // Registered at "/", this handler receives GET and POST for every path; serve() then looks up
    // the exact path.
    server_.addHandler("/", this);
  }
  ~FakeHttpServer() override { server_.close(); }

  // The port actually bound, read back from the running server.
  int port() { return server_.getListeningPorts().at(0); }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

  void route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> guard(mutex_);
    routes_[path] = std::move(r);
  }
  // Shorthand for a route that always answers with a fixed status and body and no Location.
  void route(const std::string& path, int status, const std::string& body) {
    route(path, [status, body](const FakeRequest&) { return FakeResponse{status, body, ""}; });
  }

  std::vector<FakeRequest> requests() {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
  }
  // Counts over a copy of the recorded requests, so it can run while requests are still arriving.
  size_t count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  bool handleGet(CivetServer*, mg_connection* conn) override { return serve(conn); }
  bool handlePost(CivetServer*, mg_connection* conn) override { return serve(conn); }

private:
  bool serve(mg_connection* conn) {
    const mg_request_info* info = mg_get_request_info(conn);
    FakeRequest req;
    req.method = info->request_method;
    req.path = info->local_uri;
    for (int i = 0; i < info->num_headers; ++i) {
      // A header name sent twice keeps its last value.
      req.headers[info->http_headers[i].name] = info->http_headers[i].value;
    }
    char buf[4096];
    int n;
    while ((n = mg_read(conn, buf, sizeof buf)) > 0) req.body.append(buf, static_cast<size_t>(n));

    Route r;
    {
      // The request is recorded before its route runs, so unrouted paths are counted too. The
      // route is copied and called after the lock is released, so it may call route() or
      // requests() itself.
      std::lock_guard<std::mutex> guard(mutex_);
      requests_.push_back(req);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) r = it->second;
    }
    const FakeResponse res = r ? r(req) : FakeResponse{404, "no route", ""};
    // The reply is written by hand, always labelled JSON, with Content-Length matching the body.
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " Fake\r\n" +
                       "Content-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(res.body.size()) + "\r\n" +
                       "Connection: close\r\n";
    if (!res.location.empty()) head += "Location: " + res.location + "\r\n";
    head += "\r\n";
    mg_write(conn, head.data(), head.size());
    mg_write(conn, res.body.data(), res.body.size());
    // Returning true tells civetweb the request has been answered.
    return true;
  }

  CivetServer server_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<FakeRequest> requests_;
};

}  // namespace agent_test
