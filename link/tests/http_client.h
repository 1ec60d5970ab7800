// A plain HTTP client for the API tests (libcurl): one request to 127.0.0.1.
#pragma once

#include <string>

namespace link_fixture {

struct Reply {
  bool ok = false;   // a reply arrived
  long status = 0;
  std::string head;  // status line and headers, exactly as received
  std::string body;
  std::string all() const { return head + body; }
};

// One request, at most 30 s; the target goes out as written (no dot-segment squashing).
Reply request(int port, const std::string& target, const char* method = "GET");

}  // namespace link_fixture
