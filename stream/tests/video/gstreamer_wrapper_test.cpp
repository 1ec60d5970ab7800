// The pipeline wrapper on local test pictures: BGR conversion of every raw format (also
// for widths whose rows carry padding), end of stream with and without loop, restart
// spacing, bus errors, descriptions that do not parse or deliver nothing, and the two
// rules that decide late-sample dropping and reconnection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

#include <ovrastream/stream_config.h>

#include "gstreamer_wrapper.h"
#include "recording_manager.h"
#include "stream_test_support.h"
#include "video_test_support.h"
#include "gstreamer_warm_up.h"

namespace {

using ovra::GStreamerWrapper;
using Clock = std::chrono::steady_clock;

// Reads until a frame comes or the time is up; the frame is copied.
bool read_one(GStreamerWrapper& w, cv::Mat& frame, int size[2], std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    cv::Mat out;
    if (w.read_frame(&out, size)) {
      frame = out.clone();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

struct Conversion {
  const char* format;
  int width;
  int height;
};

void PrintTo(const Conversion& c, std::ostream* os) { *os << c.format << " " << c.width << "x" << c.height; }

class WrapperConversion : public ::testing::TestWithParam<Conversion> {};

// SMPTE bars: vertical bars in the top two thirds; the first is white, the second
// yellow. A conversion that ignored row padding would slant the bars.
TEST_P(WrapperConversion, ConvertsToBgrWithTheRightColoursAndRows) {
  const Conversion c = GetParam();
  ovra::StreamConfig settings;
  const std::string launch = std::string("videotestsrc pattern=smpte num-buffers=30 ! video/x-raw,format=") + c.format +
                             ",width=" + std::to_string(c.width) + ",height=" + std::to_string(c.height) +
                             " ! appsink name=sink sync=false";
  GStreamerWrapper w("test", launch, {}, &settings, false, 0);
  w.start();
  cv::Mat frame;
  int size[2] = {0, 0};
  ASSERT_TRUE(read_one(w, frame, size, std::chrono::seconds(10)));
  ASSERT_EQ(frame.type(), CV_8UC3);
  EXPECT_EQ(frame.cols, c.width);
  EXPECT_EQ(frame.rows, c.height);
  EXPECT_EQ(size[0], c.width);
  EXPECT_EQ(size[1], c.height);

  const cv::Vec3b grey = frame.at<cv::Vec3b>(2, 2);
  // Grey frames carry the luma as it is (235 is white in video range).
  const int white = std::string(c.format) == "GRAY8" ? 235 : 255;
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(grey[ch], white, 8) << "channel " << ch;
  if (std::string(c.format) != "GRAY8") {
    const cv::Vec3b yellow = frame.at<cv::Vec3b>(2, c.width / 7 + c.width / 14);
    EXPECT_NEAR(yellow[0], 0, 20);     // B
    EXPECT_NEAR(yellow[1], 255, 8);    // G
    EXPECT_NEAR(yellow[2], 255, 8);    // R
  }
  // Row 0 and a row a third down are the same bars.
  const double diff = cv::norm(frame.row(0), frame.row(c.height / 3), cv::NORM_L1) / (c.width * 3.0);
  EXPECT_LT(diff, 4.0);
  w.unload();
}

INSTANTIATE_TEST_SUITE_P(Formats, WrapperConversion,
                         ::testing::Values(Conversion{"I420", 320, 240}, Conversion{"NV12", 320, 240},
                                           Conversion{"NV21", 320, 240}, Conversion{"BGR", 320, 240},
                                           Conversion{"GRAY8", 320, 240}, Conversion{"I420", 330, 246},
                                           Conversion{"NV12", 330, 246}, Conversion{"NV21", 330, 246},
                                           Conversion{"BGR", 330, 246}, Conversion{"GRAY8", 330, 246}),
                         [](const auto& info) {
                           return std::string(info.param.format) + "_" + std::to_string(info.param.width);
                         });

const char* kThreeFrames = "videotestsrc num-buffers=3 ! video/x-raw,format=I420,width=160,height=120 ! "
                           "appsink name=sink sync=false";

TEST(WrapperStates, EndOfStreamWithoutLoopDeliversWhatCameThenStops) {
  ovra::StreamConfig settings;
  GStreamerWrapper w("test", kThreeFrames, {}, &settings, false, 0);
  EXPECT_TRUE(w.is_stopped());   // constructed: nothing launched
  w.start();
  EXPECT_TRUE(w.is_running());
  int frames = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && (frames < 3 || !w.is_stopped())) {
    cv::Mat out;
    int size[2];
    if (w.read_frame(&out, size)) ++frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(frames, 3);
  EXPECT_TRUE(w.is_stopped());
  cv::Mat out;
  int size[2];
  EXPECT_FALSE(w.read_frame(&out, size));
  w.unload();
  w.unload();   // repeated unloads are harmless
}

// A restart discards what the ended pipeline still held and comes no sooner than 2000 ms
// after the previous start.
// (A live source paced at 30 frames a second for a second: three frames pushed at once
// could end before a loaded machine reads one, and their restart discards them.)
TEST(WrapperStates, EndOfStreamWithLoopRestartsNoSoonerThanTwoSecondsAfterTheStart) {
  stream_test::LogWatch log;
  ovra::StreamConfig settings;
  GStreamerWrapper w("test",
                     "videotestsrc is-live=true num-buffers=30 ! "
                     "video/x-raw,format=I420,width=160,height=120,framerate=30/1 ! appsink name=sink sync=false",
                     {}, &settings, true, 0);
  const auto started = Clock::now();
  w.start();
  int frames = 0;
  auto second_run = Clock::time_point();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    cv::Mat out;
    int size[2];
    if (w.read_frame(&out, size)) {
      ++frames;
      if (log.count(ovra::OVRA_LOG_INFO, "Video Stream Starting: test") == 2) {
        second_run = Clock::now();
        break;
      }
    }
  }
  ASSERT_NE(second_run, Clock::time_point());
  EXPECT_GE(frames, 2);
  EXPECT_GE(second_run - started, std::chrono::milliseconds(1950));
  EXPECT_EQ(log.count(ovra::OVRA_LOG_DEBUG, "Video Stream delaying stream restart for minimum of 2000 milliseconds"), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video Stream received initial width/height to 160x120"), 2);
}

TEST(WrapperStates, StopMarksStoppedAndLaterStartsAreNotDelayedAfterTwoSeconds) {
  ovra::StreamConfig settings;
  stream_test::TestClock clock;
  stream_test::LogWatch log;
  GStreamerWrapper w("test", kThreeFrames, {}, &settings, false, 0);
  w.start();
  w.stop();
  EXPECT_TRUE(w.is_stopped());
  w.unload();
  clock.advance(2000);
  const auto t0 = Clock::now();
  w.start();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1900));   // below the 2 s restart delay
  EXPECT_TRUE(w.is_running());
  EXPECT_EQ(log.count(ovra::OVRA_LOG_DEBUG, "Video Stream delaying"), 0);
}

TEST(WrapperErrors, BusErrorIsOneWarningWithTheElementName) {
  stream_test::LogWatch log;
  ovra::StreamConfig settings;
  GStreamerWrapper w("test", "filesrc name=missingsrc location=/nonexistent/clip.mp4 ! decodebin ! videoconvert ! "
                             "appsink name=sink", {}, &settings, false, 0);
  w.start();
  EXPECT_TRUE(w.is_stopped());
  // GStreamer may report a failing source more than once (pull, then push activation);
  // each report is one line ending with the element's name.
  int errors = 0;
  for (const auto& line : log.lines()) {
    if (line.first == ovra::OVRA_LOG_WARN && line.second.rfind("Video Stream Error: ", 0) == 0) {
      ++errors;
      EXPECT_EQ(line.second.substr(line.second.size() - std::string(" missingsrc").size()), " missingsrc");
    }
  }
  EXPECT_GE(errors, 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Video Stream Error: Resource not found. missingsrc"), errors > 1 ? 2 : 1);
}

TEST(WrapperErrors, DescriptionThatDoesNotParseLeavesTheStateAsItWas) {
  stream_test::LogWatch log;
  ovra::StreamConfig settings;
  GStreamerWrapper w("rtsp://user:secret@127.0.0.1:1/x", "nosuchelement ! appsink name=sink", {}, &settings, false, 0);
  w.start();
  EXPECT_TRUE(w.is_stopped());
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video Stream Error: "), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video Stream Starting: rtsp://user:***@127.0.0.1:1/x"), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.second.find("secret"), std::string::npos) << line.second;
  cv::Mat out;
  int size[2];
  EXPECT_FALSE(w.read_frame(&out, size));
}

TEST(WrapperErrors, DescriptionWithoutFrameSinkStaysWaiting) {
  ovra::StreamConfig settings;
  GStreamerWrapper w("test", "videotestsrc is-live=true ! fakesink name=sink", {}, &settings, true, 0);
  w.start();
  for (int i = 0; i < 50; ++i) {
    cv::Mat out;
    int size[2];
    EXPECT_FALSE(w.read_frame(&out, size));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(w.is_waiting());
}

// With recording switched on in the process, RTSP H.264 pipelines carry the recorder
// branch and attach the recorder; a strategy without a branch warns at every start; the
// option zandrelone_recording "1" leaves the branch out.
TEST(WrapperRecording, RecorderBranchFollowsTheProcessSwitch) {
  video_test::TempDir dir;
  struct SwitchOff {
    ~SwitchOff() { ovra::RecordingManager::instance().configure("", false, 0, ""); }
  } switch_off;
  ovra::RecordingManager::instance().configure("agent", true, 1, dir.path());
  ASSERT_TRUE(ovra::RecordingManager::instance().is_enabled());
  stream_test::LogWatch log;
  ovra::StreamConfig settings;
  {
    GStreamerWrapper w("rtsp://127.0.0.1:1/x", "rtsph264", {}, &settings, false, 0);
    EXPECT_NE(w.launch_description().find("appsink name=recorder_sink"), std::string::npos);
    w.start();
    EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Setting up recorder sink"), 1);
    EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Setting up video recorder sink"), 1);
    w.unload();
  }
  {
    GStreamerWrapper w("http://127.0.0.1:1/x", "httpmjpeg", {}, &settings, false, 0);
    EXPECT_EQ(w.launch_description().find("recorder_sink"), std::string::npos);
    w.start();
    w.unload();
    w.start();
    EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN,
                        "Recording enabled, but recorder appsink does not exist - video will NOT be recorded"),
              2);
  }
  {
    GStreamerWrapper w("rtsp://127.0.0.1:1/x", "rtsph264", {{"zandrelone_recording", "1"}}, &settings, false, 0);
    EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Skipping video recording because zandrelone_recording is set.  "
                                             "Assuming Zandrel One will perform the video recording"),
              1);
    EXPECT_EQ(w.launch_description().find("recorder_sink"), std::string::npos);
  }
}

TEST(WrapperRules, LatePullBudget) {
  const std::pair<double, int> cases[] = {{0, 0}, {19.9, 0}, {20, 0}, {20.1, 1}, {41, 2}, {45, 2}, {60, 2}, {61, 3}};
  for (const auto& c : cases) EXPECT_EQ(GStreamerWrapper::late_pull_attempts(c.first), c.second) << c.first;
}

TEST(WrapperRules, ReconnectOnAChangeOfMoreThanAQuarter) {
  struct Case {
    int w, h;
    bool reconnect;
  } cases[] = {{1920, 1080, false}, {1440, 1080, false}, {1439, 1080, true}, {2401, 1080, true},
               {2400, 1080, false}, {1920, 810, false},  {1920, 809, true},   {640, 360, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(GStreamerWrapper::significant_size_change(1920, 1080, c.w, c.h), c.reconnect) << c.w << "x" << c.h;
  }
}

}  // namespace
