// The web server's base URL that the link daemon derives from upload_address.
#include <gtest/gtest.h>

#include "link/link_daemon.h"

namespace {

// Each case pairs an upload_address with its expected base URL: scheme and host are lower-cased,
// the path and query are dropped, and the port is kept only when it is not the scheme's default
// (443, 80, 21); an empty port after the colon stays as written.
TEST(LinkBaseUrl, DefaultPortsAndPathsAreDropped) {
  const struct {
    const char* upload;
    const char* base;
  } cases[] = {
      {"https://example.com:443/push/", "https://example.com/"},
      {"https://example.com/push/", "https://example.com/"},
      {"http://example.com:80/push/", "http://example.com/"},
      {"https://example.com:8443/push/", "https://example.com:8443/"},
      {"http://127.0.0.1:8080/a/b?c=d", "http://127.0.0.1:8080/"},
      {"ftp://example.com:21/x", "ftp://example.com/"},
      {"HTTPS://Example.COM/Push", "https://example.com/"},
      {"https://host:/", "https://host:/"},
  };
  for (const auto& c : cases) EXPECT_EQ(linkBaseUrl(c.upload), c.base) << c.upload;
}

}  // namespace
