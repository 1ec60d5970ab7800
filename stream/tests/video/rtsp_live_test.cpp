// Live video over RTSP from a local server (127.0.0.1, free port): the camera test per
// strategy and against a port where nothing listens; a stream whose frames are read
// back by the engine; reconnection after the server stops and starts again; and a
// reconnect triggered by a resolution drop in mid-stream.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <kestrova_testing/rtsp_server.h>
#include <kestrova_testing/tcp.h>
#include <ovrastream/ovra_stream.h>
#include <ovrastream/ovra_video_check.h>
#include <ovrastream/stream_config.h>

#include "frame_queue.h"
#include "stream_test_support.h"
#include "video_stream_puller.h"
#include "video_test_support.h"
#include "gstreamer_warm_up.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrova_testing::RtspServer;
using kestrova_testing::RtspStreamConfig;
using stream_test::wait_until;
using video_test::take_all;

struct StrategyCase {
  const char* name;
  const char* encoding;
  const char* strategy;
};

class RtspCameraCheck : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(RtspCameraCheck, StrategyPlaysTheServersPictures) {
  const StrategyCase c = GetParam();
  RtspStreamConfig config;
  config.width = 320;
  config.height = 240;
  config.encoding = c.encoding;
  RtspServer server(config);
  ASSERT_TRUE(server.start());
  OvraVideoCheck check(server.url(), 10.0f, c.strategy);
  check.connect();
  EXPECT_TRUE(check.success) << check.log;
  EXPECT_EQ(check.frame.size(), cv::Size(320, 240));
}

INSTANTIATE_TEST_SUITE_P(Strategies, RtspCameraCheck,
                         ::testing::Values(StrategyCase{"rtsph264", "h264", "rtsph264"},
                                           StrategyCase{"rtsph264alt", "h264", "rtsph264alt"},
                                           StrategyCase{"rtsph264alttcp", "h264", "rtsph264alttcp"},
                                           StrategyCase{"detected", "h264", ""},
                                           StrategyCase{"rtsph265", "h265", "rtsph265"},
                                           StrategyCase{"rtspmjpeg", "jpeg", "rtspmjpeg"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtspCameraCheckFailure, PortWhereNothingListensFailsWithinTheTimeout) {
  const std::string url =
      "rtsp://admin:s3cret@127.0.0.1:" + std::to_string(kestrova_testing::free_tcp_port()) + "/none";
  OvraVideoCheck check(url, 2.0f, "rtsph264");
  const auto t0 = Clock::now();
  check.connect();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_FALSE(check.success);
  EXPECT_TRUE(check.frame.empty());
  EXPECT_LT(took, 10.0);   // the 2 s time-out plus room for a busy machine
  EXPECT_NE(check.log.find("Video Stream Starting: rtsp://admin:***@127.0.0.1:"), std::string::npos) << check.log;
  // The source reports the refused connection; the test does not wait for the time-out.
  const size_t error = check.log.find("Video Stream Error: ");
  ASSERT_NE(error, std::string::npos) << check.log;
  EXPECT_NE(check.log.find("rtspsrc", error), std::string::npos) << check.log;
  EXPECT_EQ(check.log.find("s3cret"), std::string::npos);
  EXPECT_EQ(std::getenv("LIBVA_DRIVER_NAME"), nullptr);
}

// Frames drawn by the test (a plate and a moving block) reach the queue through the
// RTSP server, x264, the network and the pipeline, and the engine reads the plate.
TEST(RtspLive, PlatesDrawnAtTheServerAreReadFromQueuedFrames) {
  video_test::Engine engine;
  ASSERT_TRUE(engine.loaded());
  RtspStreamConfig config;
  config.width = 640;
  config.height = 480;
  config.fps = 15;
  config.frames = [](int index, cv::Size size) {
    cv::Mat frame(size, CV_8UC3, cv::Scalar(90, 100, 95));
    cv::rectangle(frame, cv::Rect((20 + 6 * index) % (size.width - 100), 380, 90, 50), cv::Scalar(40, 150, 210),
                  cv::FILLED);
    kestrova_testing::drawPlate(frame, "LIVE123", cv::Point(200, 150));
    return frame;
  };
  RtspServer server(config);
  ASSERT_TRUE(server.start());

  ovra::StreamConfig settings;
  ovra::FrameQueue queue(30, nullptr, &settings, false);
  ovra::VideoStreamPuller puller(&queue, &settings, "rtsph264", {});
  const int64_t before = ovrasupport::getEpochTimeMs();
  puller.connect(server.url());
  ASSERT_TRUE(wait_until([&] { return queue.frame_counter() >= 10; }, std::chrono::seconds(15)));
  EXPECT_TRUE(puller.is_connected());
  const std::vector<ovra::QueuedFrame> frames = take_all(queue);
  ASSERT_GE(frames.size(), 5u);
  int read = 0;
  for (size_t i = frames.size() - 5; i < frames.size(); ++i) {
    const ovra::QueuedFrame& f = frames[i];
    EXPECT_EQ(f.image.size(), cv::Size(640, 480));
    EXPECT_GE(f.epoch_ms, before);
    if (engine.read_one(f.image) == "LIVE123") ++read;
  }
  EXPECT_EQ(read, 5);
  EXPECT_GT(server.frames_served(), 0);
  puller.disconnect();
}

// The server goes away and comes back on the same port (now with smaller pictures):
// the stream notices, keeps trying, and streams again without being told.
TEST(RtspLive, StreamReconnectsAfterTheServerComesBack) {
  stream_test::LogWatch log;
  RtspStreamConfig config;
  config.width = 320;
  config.height = 240;
  RtspServer server(config);
  ASSERT_TRUE(server.start());
  const int port = server.port();

  ovra::OvraStream stream(100, false);
  stream.connect_video_stream_url(server.url(), "rtsph264");
  ASSERT_TRUE(wait_until([&] { return stream.getStats().is_streaming && stream.get_queue_size() > 5; },
                         std::chrono::seconds(15)));

  server.stop();
  const auto stopped = Clock::now();
  ASSERT_TRUE(wait_until([&] { return !stream.getStats().is_streaming; }, std::chrono::seconds(20)))
      << "still streaming after the server stopped";
  const double noticed = std::chrono::duration<double>(Clock::now() - stopped).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  config.width = 256;
  config.height = 192;
  ASSERT_TRUE(server.restart(config));
  ASSERT_EQ(server.port(), port);
  const int64_t back = ovrasupport::getEpochTimeMs();
  ASSERT_TRUE(wait_until([&] { return stream.getStats().is_streaming && stream.getStats().last_update_ms > back; },
                         std::chrono::seconds(20)))
      << "no frames after the server came back";
  EXPECT_GE(log.count(ovra::OVRA_LOG_INFO, "Video Stream received initial width/height to 256x192"), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Triggering reconnect"), 0);
  EXPECT_EQ(stream.get_stream_url(), server.url());
  RecordProperty("seconds_to_notice_the_loss", std::to_string(noticed));
  stream.disconnect_video_stream();
}

// The camera drops its resolution while streaming: the pipeline notices the smaller
// frames, reconnects, and the queue gets frames of the new size.
TEST(RtspLive, ResolutionDropInMidStreamTriggersAReconnect) {
  stream_test::LogWatch log;
  RtspStreamConfig config;
  config.width = 640;
  config.height = 480;
  RtspServer server(config);
  ASSERT_TRUE(server.start());

  ovra::StreamConfig settings;
  ovra::FrameQueue queue(30, nullptr, &settings, false);
  ovra::VideoStreamPuller puller(&queue, &settings, "rtsph264", {});
  puller.connect(server.url());
  ASSERT_TRUE(wait_until([&] { return queue.frame_counter() >= 5; }, std::chrono::seconds(15)));
  for (const auto& f : take_all(queue)) EXPECT_EQ(f.image.size(), cv::Size(640, 480));

  ASSERT_TRUE(server.set_size(320, 240));
  const char* reconnect =
      "Video Stream Detected significant decrease in camera resolution 640x480 -> 320x240 -- Triggering reconnect.";
  ASSERT_TRUE(wait_until([&] { return log.count(ovra::OVRA_LOG_INFO, reconnect) >= 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([&] { return log.count(ovra::OVRA_LOG_INFO,
                                                "Video Stream received initial width/height to 320x240") >= 1; },
                         std::chrono::seconds(15)));
  take_all(queue);   // whatever the old connection left
  std::vector<ovra::QueuedFrame> after;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& f : take_all(queue)) after.push_back(f);
        return after.size() >= 3;
      },
      std::chrono::seconds(10)));
  for (const auto& f : after) EXPECT_EQ(f.image.size(), cv::Size(320, 240));
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video Stream Starting: "), 2);
  puller.disconnect();
}

}  // namespace
