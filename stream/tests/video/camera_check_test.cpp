// The camera test on local test pictures: success with one frame about a second after
// video plays, the time-outs of both phases, the log it returns, and the process state
// (log capture, LIBVA_DRIVER_NAME) it restores.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <ovralog/ovralog.h>
#include <ovrastream/ovra_video_check.h>
#include "gstreamer_warm_up.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* kLive = "videotestsrc is-live=true pattern=smpte ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                    "videoconvert ! appsink name=sink sync=false";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CameraCheck, PlayingSourceGivesOneFrameAboutASecondLater) {
  ::unsetenv("LIBVA_DRIVER_NAME");
  ovra::OvraLogEntry().info() << "written before the test";
  OvraVideoCheck check("test-pictures", 5.0f, kLive);
  EXPECT_FALSE(check.success);
  const auto t0 = Clock::now();
  check.connect();
  const double took = seconds_since(t0);
  ASSERT_TRUE(check.success) << check.log;
  EXPECT_EQ(check.frame.size(), cv::Size(320, 240));
  EXPECT_EQ(check.frame.type(), CV_8UC3);
  EXPECT_GT(took, 0.8);
  EXPECT_LT(took, 12.0);   // a hang, not a slow machine: both phases end within 5 s
  EXPECT_EQ(occurrences(check.log, "Video is playing"), 1);
  EXPECT_NE(check.log.find("Video Stream Starting: test-pictures"), std::string::npos);
  EXPECT_EQ(check.log.find("written before the test"), std::string::npos);
  EXPECT_EQ(std::getenv("LIBVA_DRIVER_NAME"), nullptr);
  EXPECT_FALSE(ovra::OvraLog::instance().capture());
}

// The returned log is read by a person: each start-up and teardown step shows once,
// whether the pipeline has a recording branch or not.
TEST(CameraCheck, LogShowsEachTeardownStepOnce) {
  const struct {
    const char* what;
    const char* pipeline;
    int recorder_set_up;
  } cases[] = {
      {"plain", kLive, 0},
      {"with a recording branch",
       "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 ! tee name=t "
       "t. ! queue ! videoconvert ! appsink name=sink sync=false "
       "t. ! queue ! fakesink name=recorder_sink",
       1},
  };
  for (const auto& c : cases) {
    OvraVideoCheck check("rtsp://viewer:pw@127.0.0.1/x", 5.0f, c.pipeline);
    check.connect();
    ASSERT_TRUE(check.success) << c.what << "\n" << check.log;
    EXPECT_EQ(occurrences(check.log, "Video Stream Starting: "), 1) << c.what << "\n" << check.log;
    EXPECT_EQ(occurrences(check.log, "Video Stream Unloading: rtsp://viewer:***@127.0.0.1/x"), 1) << c.what;
    EXPECT_EQ(occurrences(check.log, "Video Stream Unloaded: rtsp://viewer:***@127.0.0.1/x"), 1) << c.what;
    EXPECT_EQ(occurrences(check.log, "Unloading video recorder sink"), 1) << c.what << "\n" << check.log;
    EXPECT_EQ(occurrences(check.log, "Setting up video recorder sink"), c.recorder_set_up) << c.what;
    EXPECT_LT(check.log.find("Video Stream Unloading: "), check.log.find("Video Stream Unloaded: ")) << c.what;
  }
}

struct Timeout {
  const char* name;
  float seconds;
  const char* shown;
  double min_s;
  double max_s;
};

class CameraCheckTimeout : public ::testing::TestWithParam<Timeout> {};

// A source that plays but never reaches the appsink named "sink": the waiting phase
// gives up on the first pass beyond the limit (12.0 gives 12100 ms).
TEST_P(CameraCheckTimeout, WaitingPhaseGivesUpAfterTheTimeout) {
  const Timeout t = GetParam();
  ::setenv("LIBVA_DRIVER_NAME", "mine", 1);
  OvraVideoCheck check("no-sink", t.seconds, "videotestsrc is-live=true ! appsink name=other");
  const auto t0 = Clock::now();
  check.connect();
  const double took = seconds_since(t0);
  EXPECT_FALSE(check.success);
  EXPECT_TRUE(check.frame.empty());
  EXPECT_NE(check.log.find(std::string("Timed out waiting for video stream after ") + t.shown + " seconds"),
            std::string::npos)
      << check.log;
  EXPECT_EQ(check.log.find("Video is playing"), std::string::npos);
  EXPECT_GE(took, t.min_s);
  EXPECT_LT(took, t.max_s);
  ASSERT_NE(std::getenv("LIBVA_DRIVER_NAME"), nullptr);
  EXPECT_STREQ(std::getenv("LIBVA_DRIVER_NAME"), "mine");
  ::unsetenv("LIBVA_DRIVER_NAME");
}

INSTANTIATE_TEST_SUITE_P(Limits, CameraCheckTimeout,
                         ::testing::Values(Timeout{"zero", 0.0f, "0", 0.09, 6.0},
                                           Timeout{"half_a_millisecond", 0.0005f, "0.0005", 0.09, 6.0},
                                           Timeout{"one", 1.0f, "1", 1.05, 7.0},
                                           Timeout{"one_and_a_half", 1.5f, "1.5", 1.55, 7.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// One picture every ten seconds: video plays, but no second frame comes within the
// bound of the playing phase (the time-out, at least 2 s).
TEST(CameraCheck, PlayingPhaseIsBoundedToo) {
  OvraVideoCheck check("slow", 1.0f,
                       "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=1/10 ! "
                       "appsink name=sink sync=false");
  const auto t0 = Clock::now();
  check.connect();
  const double took = seconds_since(t0);
  EXPECT_FALSE(check.success);
  EXPECT_EQ(occurrences(check.log, "Video is playing"), 1);
  EXPECT_NE(check.log.find("Timed out waiting for a video frame after 2 seconds"), std::string::npos) << check.log;
  EXPECT_LT(took, 10.0);
}

TEST(CameraCheck, SourceThatCannotStartFailsAtOnceWithItsReason) {
  // A time-out far beyond the ceiling: failing "at once" is told apart from waiting.
  OvraVideoCheck check("rtsp://viewer:topsecret@127.0.0.1:1/x", 30.0f,
                       "filesrc name=src location=/nonexistent/x.mp4 ! decodebin ! videoconvert ! appsink name=sink");
  const auto t0 = Clock::now();
  check.connect();
  EXPECT_FALSE(check.success);
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_NE(check.log.find("Video Stream Error: "), std::string::npos) << check.log;
  EXPECT_NE(check.log.find("rtsp://viewer:***@127.0.0.1:1/x"), std::string::npos);
  EXPECT_EQ(check.log.find("topsecret"), std::string::npos);
}

TEST(CameraCheck, TestsInOneProcessRunOneAtATimeWithTheirOwnLogs) {
  ovra::OvraLog::instance().setCapture(true);   // someone captures already: left on
  OvraVideoCheck a("first-source", 5.0f, kLive);
  OvraVideoCheck b("second-source", 5.0f, kLive);
  const auto t0 = Clock::now();
  std::thread ta([&] { a.connect(); });
  std::thread tb([&] { b.connect(); });
  ta.join();
  tb.join();
  EXPECT_GT(seconds_since(t0), 1.8);   // one after the other
  EXPECT_TRUE(a.success);
  EXPECT_TRUE(b.success);
  EXPECT_NE(a.log.find("first-source"), std::string::npos);
  EXPECT_EQ(a.log.find("second-source"), std::string::npos);
  EXPECT_NE(b.log.find("second-source"), std::string::npos);
  EXPECT_EQ(b.log.find("first-source"), std::string::npos);
  EXPECT_TRUE(ovra::OvraLog::instance().capture());
  ovra::OvraLog::instance().setCapture(false);
  ovra::OvraLog::instance().clearCapture();
}

}  // namespace
