// A scripted web server on 127.0.0.1 for tests. Each path answers with what its route
// returns; every request is recorded exactly (method, path, query, headers in the order
// sent, body bytes).
//
// Plain HTTP is served by civetweb. `start_tls()` adds an HTTPS front on a second port
// (TlsFront with TestCertificates, kestrova_testing/tls.h), which passes the bytes through
// unchanged to the plain server, so both ports share the routes and the record. Clients
// trust the front only through `ca_file()`.
//
//   kestrova_testing::FakeWebServer web;
//   web.route("/api/accountinfo", 200, R"({"company_id":"c1"})");
//   ASSERT_TRUE(web.start_tls()) << web.error();
//   ... web.tls_url("/api/accountinfo") ... web.requests() ...
#pragma once

#include "kestrova_testing/tls.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrova_testing {

struct WebRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // after "?", "" when none
  std::vector<std::pair<std::string, std::string>> headers;   // as sent, in order
  std::string body;

  // The first header of that name (any letter case); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct WebReply {
  int status = 200;
  std::string body;
  std::string location;   // a Location header when not empty (redirects)
  std::string content_type = "application/json";
};

class FakeWebServer {
public:
  using Handler = std::function<WebReply(const WebRequest&)>;

  FakeWebServer();
  ~FakeWebServer();
  FakeWebServer(const FakeWebServer&) = delete;
  FakeWebServer& operator=(const FakeWebServer&) = delete;

  int port() const;
  std::string url(const std::string& path) const;   // http://127.0.0.1:<port><path>

  // Routes match the path exactly; unknown paths answer 404 "no route".
  void route(const std::string& path, Handler handler);
  void route(const std::string& path, int status, const std::string& body);

  std::vector<WebRequest> requests() const;
  size_t count(const std::string& path) const;
  void clear_requests();

  // Starts the HTTPS front (needs openssl and python3). False, with error(), when it
  // could not be started.
  bool start_tls();
  int tls_port() const;
  std::string tls_url(const std::string& path) const;   // https://127.0.0.1:<tls port><path>
  std::string ca_file() const;                           // the test CA (after start_tls)
  const std::string& error() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Expected request bodies, written independently of the product's encoder.
// A value as a form carries it: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case).
std::string form_escape(const std::string& text);
// The registration form: username, pwhash (the password's cipher text) and request_url.
std::string registration_form(const std::string& user, const std::string& pwhash,
                              const std::string& base);

}  // namespace kestrova_testing
