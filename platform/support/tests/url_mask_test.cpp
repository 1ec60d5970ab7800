// Passwords in URLs, alone or inside launch descriptions and log texts, never show,
// whatever characters they hold.
#include <gtest/gtest.h>

#include "ovrasupport/url_mask.h"

namespace {

TEST(UrlMask, PasswordsBecomeStars) {
  const std::pair<std::string, std::string> cases[] = {
      {"rtsp://admin:secret@10.0.0.5/live", "rtsp://admin:***@10.0.0.5/live"},
      {"rtsp://admin:secret@10.0.0.5:554/live", "rtsp://admin:***@10.0.0.5:554/live"},
      {"http://u:p@cam", "http://u:***@cam"},
      {"http://u:@cam/", "http://u:***@cam/"},
      {"rtsp://user@example.com:pw@[::1]:554/x", "rtsp://user@example.com:***@[::1]:554/x"},
      {"Opening stream: rtsp://a:b@h/x and http://c:d@e/f", "Opening stream: rtsp://a:***@h/x and http://c:***@e/f"},
      {"Error:rtsp://a:b@h/x", "Error:rtsp://a:***@h/x"},
      {"rtspsrc location=rtsp://a:b@h timeout=3 ! queue", "rtspsrc location=rtsp://a:***@h timeout=3 ! queue"},
      {"Starting: rtsp://a:b@h\nmail admin@example", "Starting: rtsp://a:***@h\nmail admin@example"},
      {"a rtsp://a:b@h/1\r\nb rtsp://c:d@h/2", "a rtsp://a:***@h/1\r\nb rtsp://c:***@h/2"},
      // Query parameters named for secrets, in any letter case; the value ends at "&", "#",
      // a blank or a quote.
      {"rtsp://cam/stream?user=admin&pwd=secret", "rtsp://cam/stream?user=admin&pwd=***"},
      {"http://h/p?Password=x&a=1", "http://h/p?Password=***&a=1"},
      {"http://h/?pass=a&passwd=b&SECRET=c&token=d&passport=e&x_token=f",
       "http://h/?pass=***&passwd=***&SECRET=***&token=***&passport=***&x_token=***"},
      {"rtsp://u:p@h/x?token=abc#frag", "rtsp://u:***@h/x?token=***#frag"},
      {"rtspsrc location=\"rtsp://h/x?pwd=s3\" latency=0", "rtspsrc location=\"rtsp://h/x?pwd=***\" latency=0"},
      {"GET http://h/a?pwd=1 failed; retry http://h/b?token=2", "GET http://h/a?pwd=*** failed; retry http://h/b?token=***"},
      {"http://h/a?x=1&&pwd=2&pwd=3", "http://h/a?x=1&&pwd=***&pwd=***"},
      {"http://h/a?pwd=", "http://h/a?pwd=***"},
      // Nothing to hide.
      {"http://h/a?pwd", "http://h/a?pwd"},
      {"http://h/a#x?pwd=1", "http://h/a#x?pwd=1"},
      {"see ?pwd=1 http://h/", "see ?pwd=1 http://h/"},
      {"rtsp://admin@10.0.0.5/live", "rtsp://admin@10.0.0.5/live"},
      {"rtsp://admin@cam:554/live", "rtsp://admin@cam:554/live"},
      {"rtsp://10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
      {"rtsp://h/x?user=a:b@c", "rtsp://h/x?user=a:b@c"},
      {"http://cam/a?mail=x@y:z", "http://cam/a?mail=x@y:z"},
      {"rtsp://cam:554/live: lost @ 12:00", "rtsp://cam:554/live: lost @ 12:00"},
      {"/videos/a:b@c.mp4", "/videos/a:b@c.mp4"},
      {"/dev/video0", "/dev/video0"},
      {"no url here", "no url here"},
      {"://", "://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ovrasupport::mask_url_passwords(c.first), c.second) << c.first;
}

// Services name their secrets in many ways; every parameter whose name holds one of the
// usual words is masked, in any letter case and anywhere in the name.
TEST(UrlMask, ParametersNamedForSecretsAreMaskedWhateverTheirExactName) {
  const char* secretNames[] = {
      "access_token", "refresh_token", "id_token", "TOKEN", "api_key", "apikey", "APIKEY", "key",
      "x-api-key",    "keyId",         "sig",      "signature", "X-Amz-Signature", "hmac_sig",
      "secret",       "client_secret", "auth",     "authorization", "OAuth", "auth_code",
      "session",      "sessionid",     "JSESSIONID", "jsessionid", "password", "Passwd", "user_pass",
      "pwd",          "PWD",
  };
  for (const char* name : secretNames) {
    const std::string n = name;
    EXPECT_EQ(ovrasupport::mask_url_passwords("wss://h:443/ws?agent=7&" + n + "=s3cr3t&x=1"),
              "wss://h:443/ws?agent=7&" + n + "=***&x=1")
        << name;
    EXPECT_EQ(ovrasupport::mask_url_passwords("Connecting to https://h/a?" + n + "=s3cr3t#f failed"),
              "Connecting to https://h/a?" + n + "=***#f failed")
        << name;
  }
  const char* plainNames[] = {"user", "channel", "subtype", "camera", "width", "id", "name", "mode"};
  for (const char* name : plainNames) {
    const std::string text = "rtsp://cam/live?" + std::string(name) + "=7&pwd=x";
    EXPECT_EQ(ovrasupport::mask_url_passwords(text), "rtsp://cam/live?" + std::string(name) + "=7&pwd=***") << name;
  }
}

// Passwords an attacker or an unlucky user would pick: every character that ends or
// splits a URL somewhere. None of them may show, in any position of the password.
TEST(UrlMask, HostilePasswordsAreMaskedWhole) {
  const std::string passwords[] = {
      "p@ssw0rd",  "p@ss@w@rd", "pa/ss",   "pa?ss",     "pa#ss",      "p:a:ss",     "/?#@:",
      "pa://ss",   "pa ss",     "pa\"ss",  "pa!ss",     "pa%40ss",    "pa\\ss",     "pa'ss",
      "@",         "/",         "pa\tss",  "pa@ h",     "pa=ss",      "@host",      "x@y/z?w#v",
  };
  const std::string shapes[] = {
      "http://proxyuser:%s@host/",
      "http://proxyuser:%s@proxy.example:3128",
      "rtsp://admin:%s@10.0.0.5:554/live?channel=1#x",
      "Configuring proxy for http://u:%s@h",
      "rtspsrc location=\"rtsp://admin:%s@10.0.0.5/live\" latency=0 ! decodebin",
      "Video Stream Starting: rtsp://a:%s@h/1 then http://b:%s@h/2",
  };
  for (const std::string& password : passwords) {
    for (std::string shape : shapes) {
      std::string expected = shape;
      for (size_t at; (at = shape.find("%s")) != std::string::npos;) shape.replace(at, 2, password);
      for (size_t at; (at = expected.find("%s")) != std::string::npos;) expected.replace(at, 2, "***");
      EXPECT_EQ(ovrasupport::mask_url_passwords(shape), expected) << shape;
    }
  }
}

// A field shows the masked URL and the program keeps the real one: what the person left
// masked gets its secret back, what they typed stays, and a secret never moves to another
// user's password, another parameter or another peer (scheme, host and port).
TEST(UrlMask, AMaskedFieldGivesBackOnlyTheSecretsItStillMasks) {
  const std::string real = "rtsp://admin:p@ss/w:rd@10.0.0.5:554/live?channel=1&pwd=s3cr3t";
  const struct {
    std::string shown;
    std::string used;
  } cases[] = {
      {ovrasupport::mask_url_passwords(real), real},
      // The path and query edited, the secrets left masked.
      {"rtsp://admin:***@10.0.0.5:554/other?channel=2&pwd=***",
       "rtsp://admin:p@ss/w:rd@10.0.0.5:554/other?channel=2&pwd=s3cr3t"},
      // The scheme and host in other letter case name the same peer.
      {"RTSP://admin:***@10.0.0.5:554/live", "RTSP://admin:p@ss/w:rd@10.0.0.5:554/live"},
      // A password typed over the mask is used as typed.
      {"rtsp://admin:n3w@10.0.0.5:554/live?pwd=***", "rtsp://admin:n3w@10.0.0.5:554/live?pwd=s3cr3t"},
      // Another user, scheme, host, port or parameter name: no secret of the original goes
      // there, since it was given for that peer only.
      {"rtsp://guest:***@10.0.0.5:554/live", "rtsp://guest:***@10.0.0.5:554/live"},
      {"http://admin:***@10.0.0.5:554/live", "http://admin:***@10.0.0.5:554/live"},
      {"rtsp://admin:***@10.0.0.9:554/live?pwd=***", "rtsp://admin:***@10.0.0.9:554/live?pwd=***"},
      {"rtsp://admin:***@10.0.0.5:8554/live", "rtsp://admin:***@10.0.0.5:8554/live"},
      {"rtsp://admin:***@10.0.0.5/live", "rtsp://admin:***@10.0.0.5/live"},
      {"rtsp://admin:***@10.0.0.5:554@evil.example/live", "rtsp://admin:***@10.0.0.5:554@evil.example/live"},
      {"rtsp://10.0.0.9:554/live?pwd=***", "rtsp://10.0.0.9:554/live?pwd=***"},
      {"rtsp://10.0.0.5:554/live?token=***", "rtsp://10.0.0.5:554/live?token=***"},
      {"/media/gate.mp4", "/media/gate.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ovrasupport::unmask_url_passwords(c.shown, real), c.used) << c.shown;
  }
  EXPECT_EQ(ovrasupport::unmask_url_passwords("rtsp://a:***@h/x", "rtsp://h/x"), "rtsp://a:***@h/x");
}

}  // namespace
