// Passwords in URLs, alone or inside launch descriptions and log texts, never show.
#include <gtest/gtest.h>

#include "url_mask.h"

namespace {

TEST(UrlMask, PasswordsBecomeStars) {
  const std::pair<std::string, std::string> cases[] = {
      {"rtsp://admin:secret@10.0.0.5/live", "rtsp://admin:***@10.0.0.5/live"},
      {"http://u:p@cam", "http://u:***@cam"},
      {"rtsp://u:p@ss:w@10.0.0.5:554/x", "rtsp://u:***@10.0.0.5:554/x"},
      {"rtsp://u:pa!ss@h/x", "rtsp://u:***@h/x"},
      {"Opening stream: rtsp://a:b@h/x and http://c:d@e/f", "Opening stream: rtsp://a:***@h/x and http://c:***@e/f"},
      {"rtspsrc location=\"rtsp://admin:pa ss!w\\\"d@10.0.0.5/live\" timeout=3000000",
       "rtspsrc location=\"rtsp://admin:***@10.0.0.5/live\" timeout=3000000"},
      {"rtspsrc location=rtsp://a:b@h timeout=3 ! queue", "rtspsrc location=rtsp://a:***@h timeout=3 ! queue"},
      {"Starting: rtsp://a:b@h\nmail admin@example", "Starting: rtsp://a:***@h\nmail admin@example"},
      // Nothing to hide.
      {"rtsp://admin@10.0.0.5/live", "rtsp://admin@10.0.0.5/live"},
      {"rtsp://10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
      {"rtsp://h/x?user=a:b@c", "rtsp://h/x?user=a:b@c"},
      {"/videos/a:b@c.mp4", "/videos/a:b@c.mp4"},
      {"no url here", "no url here"},
      {"://", "://"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ovra::mask_url_passwords(c.first), c.second) << c.first;
}

}  // namespace
