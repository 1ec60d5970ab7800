// Why a camera test got no frame, as the test tells a person: against real peers on
// 127.0.0.1 (the local RTSP server, with and without a login, a web server, a port
// nothing listens on, a listener that never answers and one whose host drops every
// connection request). A failure the source reports comes well before the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include <kestrova_testing/fakeweb.h>
#include <kestrova_testing/rtsp_server.h>
#include <kestrova_testing/tcp.h>
#include <ovrastream/ovra_video_check.h>

#include "gstreamer_warm_up.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(CameraTestReason, EachFailureSaysWhy) {
  kestrova_testing::RtspStreamConfig login;
  login.user = "viewer";
  login.password = "r1ght";
  kestrova_testing::RtspServer guarded(login);
  ASSERT_TRUE(guarded.start());
  const std::string guardedUrl = guarded.url();   // rtsp://127.0.0.1:<port>/test
  const std::string guardedAt = guardedUrl.substr(std::string("rtsp://").size());
  kestrova_testing::RtspServer open;
  ASSERT_TRUE(open.start());
  kestrova_testing::RtspStreamConfig soundOnly;
  soundOnly.launch = "( audiotestsrc is-live=true ! audioconvert ! alawenc ! rtppcmapay name=pay0 pt=8 )";
  kestrova_testing::RtspServer sound(soundOnly, "/sound");
  ASSERT_TRUE(sound.start());
  kestrova_testing::FakeWebServer web;
  web.route("/login", 401, "who are you");
  web.route("/page", 200, "<html>not a camera</html>");
  kestrova_testing::SilentTcpListener silent;
  kestrova_testing::UnansweringTcpPort unanswering;
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(unanswering.port(), 0);
  const std::string nothing = "127.0.0.1:" + std::to_string(kestrova_testing::free_tcp_port());

  const struct {
    const char* what;
    std::string url;
    const char* strategy;
    std::string reason;
    double within;   // seconds: a quick failure is not held to the time-out
  } cases[] = {
      {"rtsp refused", "rtsp://admin:s3cret@" + nothing + "/live", "rtsph264", "The camera refused the connection.", 8},
      {"http refused", "http://" + nothing + "/video.mjpg", "httpmjpeg", "The camera refused the connection.", 8},
      {"no login", guardedUrl, "rtsph264", "The camera asks for a user name and password.", 8},
      {"wrong password", "rtsp://viewer:wr0ng@" + guardedAt, "rtsph264",
       "The camera did not accept the user name and password.", 8},
      {"http login", web.url("/login"), "httpmjpeg", "The camera asks for a user name and password.", 8},
      {"no such stream", open.url() + "/elsewhere", "", "The camera has no stream at this address.", 8},
      {"not video", web.url("/page"), "httpmjpeg", "The source sent no video that can be shown.", 8},
      {"sound only", sound.url(), "", "The source sent no video that can be shown.", 8},
      {"missing file", "/nonexistent/gate.mp4", "file", "The video source does not exist.", 8},
      {"silent", "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/live", "rtsph264",
       "The camera took the connection but sent no video within 4 seconds.", 30},
      {"unanswering", "rtsp://127.0.0.1:" + std::to_string(unanswering.port()) + "/live", "rtsph264",
       "The camera did not answer.", 30},
  };
  for (const auto& c : cases) {
    OvraVideoCheck check(c.url, 4.0f, c.strategy);
    const auto t0 = Clock::now();
    check.connect();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_FALSE(check.success) << c.what;
    EXPECT_EQ(check.reason, c.reason) << c.what << "\n" << check.log;
    EXPECT_LT(took, c.within) << c.what;
    // The log says it too, and neither shows a password.
    EXPECT_NE(check.log.find("Camera test failed: " + c.reason), std::string::npos) << c.what;
    EXPECT_EQ(check.log.find("s3cret"), std::string::npos) << c.what;
    EXPECT_EQ(check.log.find("wr0ng"), std::string::npos) << c.what;
  }

  // With the right login the same stream plays, and a success has no reason.
  OvraVideoCheck allowed("rtsp://viewer:r1ght@" + guardedAt, 12.0f, "rtsph264");
  allowed.connect();
  EXPECT_TRUE(allowed.success) << allowed.log;
  EXPECT_EQ(allowed.reason, "");
}

}  // namespace
