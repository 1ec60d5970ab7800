// The live puller on local test pictures (custom descriptions, no network): frames with
// their read times, one thread after connecting twice, the loop option, the inactivity
// restart and what disconnect leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <ovrastream/ovra_stream.h>
#include <ovrastream/stream_config.h>

#include "frame_queue.h"
#include "stream_test_support.h"
#include "video_stream_puller.h"
#include "video_test_support.h"
#include "gstreamer_warm_up.h"

namespace {

using Clock = std::chrono::steady_clock;
using stream_test::wait_until;
using video_test::take_all;

// Solid-colour live pictures; `colour` is 0xRRGGBB.
std::string live_colour(unsigned colour, int fps = 30) {
  char text[256];
  std::snprintf(text, sizeof text,
                "videotestsrc is-live=true pattern=solid-color foreground-color=0xff%06x ! "
                "video/x-raw,format=I420,width=160,height=120,framerate=%d/1 ! appsink name=sink sync=false",
                colour, fps);
  return text;
}

// The URL picks the colour: a custom description may use the {url} placeholder.
const char* kColourByUrl = "videotestsrc is-live=true pattern=solid-color foreground-color={url} ! "
                           "video/x-raw,format=I420,width=160,height=120,framerate=30/1 ! appsink name=sink sync=false";

TEST(StreamPuller, FramesCarryTheirReadTimeAndConnectingTwiceKeepsOneThread) {
  ovra::StreamConfig settings;
  ovra::FrameQueue queue(100, nullptr, &settings, false);
  ovra::VideoStreamPuller puller(&queue, &settings, kColourByUrl, {});
  EXPECT_FALSE(puller.is_connected());
  EXPECT_EQ(puller.get_last_update(), 0);
  EXPECT_DOUBLE_EQ(puller.get_fps(), 0.0);

  const int64_t before = ovrasupport::getEpochTimeMs();
  puller.connect("0xff0000ff");   // blue
  EXPECT_EQ(puller.get_url(), "0xff0000ff");
  EXPECT_GE(puller.get_last_update(), before);
  ASSERT_TRUE(wait_until([&] { return puller.is_connected() && queue.frame_counter() >= 5; }, std::chrono::seconds(10)));
  const std::vector<ovra::QueuedFrame> frames = take_all(queue);
  const int64_t after = ovrasupport::getEpochTimeMs();
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    EXPECT_GE(f.epoch_ms, before);
    EXPECT_LE(f.epoch_ms, after);
    ASSERT_EQ(f.image.size(), cv::Size(160, 120));
    EXPECT_GT(f.image.at<cv::Vec3b>(60, 80)[0], 200);   // blue
  }
  EXPECT_GE(puller.get_last_update(), frames.back().epoch_ms);

  // The second connect ends the first connection: from then on only green frames come,
  // at the source's rate (a second thread would double it).
  puller.connect("0xff00ff00");
  EXPECT_EQ(puller.get_url(), "0xff00ff00");
  take_all(queue);
  ASSERT_TRUE(wait_until([&] { return puller.is_connected(); }, std::chrono::seconds(10)));
  take_all(queue);
  // 30 frames take a second at 30 a second; two connections would bring them in half
  // of it (a loaded machine only makes it longer).
  const auto since = Clock::now();
  std::vector<ovra::QueuedFrame> later;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& f : take_all(queue)) later.push_back(std::move(f));
        return later.size() >= 30;
      },
      std::chrono::seconds(60)));
  EXPECT_GE(Clock::now() - since, std::chrono::milliseconds(660)) << later.size() << " frames";
  for (const auto& f : later) {
    const cv::Vec3b px = f.image.at<cv::Vec3b>(60, 80);
    EXPECT_LT(px[0], 60);
    EXPECT_GT(px[1], 200);
  }

  const auto t0 = Clock::now();
  puller.disconnect();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(puller.is_connected());
  EXPECT_EQ(puller.get_url(), "");
  EXPECT_EQ(puller.get_last_update(), 0);
  const int64_t counter = queue.frame_counter();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(queue.frame_counter(), counter);   // nothing pushes any more
}

struct LoopCase {
  const char* name;
  const char* value;   // nullptr: no "loop" key
  bool restarts;
};

class StreamPullerLoop : public ::testing::TestWithParam<LoopCase> {};

// Three pictures, then the end of the stream: with loop on the pipeline is started again
// and delivers more; with loop off it stays ended. The puller notices the end on its next
// pass and, looping, starts again (and logs the unload) in that pass; a silence past the
// inactivity limit (the test clock) is logged a pass later, so by then a restart that
// loop off must not make would have shown.
TEST_P(StreamPullerLoop, LoopOptionDecidesWhetherAnEndedPipelineRestarts) {
  const LoopCase c = GetParam();
  stream_test::TestClock clock;
  stream_test::LogWatch log;
  ovra::StreamConfig settings;
  ovra::FrameQueue queue(50, nullptr, &settings, false);
  ovra::StreamOptions options;
  if (c.value) options["loop"] = c.value;
  ovra::VideoStreamPuller puller(&queue, &settings,
                                 "videotestsrc num-buffers=3 ! video/x-raw,format=I420,width=64,height=48 ! "
                                 "appsink name=sink sync=false wait-on-eos=true",
                                 options);
  puller.connect("three-frames");
  if (c.restarts) {
    EXPECT_TRUE(wait_until([&] { return queue.frame_counter() >= 4; }, std::chrono::seconds(60)))
        << "frames " << queue.frame_counter();
    EXPECT_GE(log.count(ovra::OVRA_LOG_INFO, "Video Stream Unloading"), 1);
  } else {
    // The three pictures came and the pipeline ended (or, wrongly, more came).
    ASSERT_TRUE(wait_until(
                    [&] {
                      const int64_t frames = queue.frame_counter();
                      return (frames >= 3 && !puller.is_connected()) || frames > 3;
                    },
                    std::chrono::seconds(60)) &&
                queue.frame_counter() == 3)
        << "frames " << queue.frame_counter();
    clock.advance(ovra::VideoStreamPuller::kInactivityRestartMs + 1);
    EXPECT_TRUE(wait_until([&] { return log.count(ovra::OVRA_LOG_WARN, "due to inactivity") == 1; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video Stream Unloading"), 0);
    EXPECT_EQ(queue.frame_counter(), 3);
  }
  puller.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Values, StreamPullerLoop,
                         ::testing::Values(LoopCase{"false", "false", false}, LoopCase{"zero", "0", false},
                                           LoopCase{"other", "no", true}, LoopCase{"absent", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Silent for exactly the limit: nothing; longer: one warning and a stop; the next one
// no earlier than the limit later.
TEST(StreamPuller, SilenceLongerThanTheLimitRestartsOncePerPeriod) {
  stream_test::TestClock clock;
  stream_test::LogWatch log;
  ovra::StreamConfig settings;
  ovra::FrameQueue queue(50, nullptr, &settings, false);
  ovra::VideoStreamPuller puller(&queue, &settings,
                                 "videotestsrc num-buffers=2 ! video/x-raw,format=I420,width=64,height=48 ! "
                                 "appsink name=sink sync=false",
                                 {{"loop", "false"}});
  puller.connect("silent");
  ASSERT_TRUE(wait_until([&] { return queue.frame_counter() >= 2; }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const char* warning = "Restarting camera stream due to inactivity";
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };

  clock.advance(ovra::VideoStreamPuller::kInactivityRestartMs);
  settle();
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, warning), 0);
  clock.advance(1);
  EXPECT_TRUE(wait_until([&] { return log.count(ovra::OVRA_LOG_WARN, warning) == 1; }, std::chrono::seconds(5)));
  settle();
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, warning), 1);
  EXPECT_FALSE(puller.is_connected());   // the wrapper was stopped (and loop is off)
  clock.advance(ovra::VideoStreamPuller::kInactivityRestartMs);
  settle();
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, warning), 1);
  clock.advance(1);
  EXPECT_TRUE(wait_until([&] { return log.count(ovra::OVRA_LOG_WARN, warning) == 2; }, std::chrono::seconds(5)));
  puller.disconnect();
}

TEST(StreamPuller, SourceThatFailsToOpenIsRetriedEverySecondWithTheUrlMasked) {
  stream_test::LogWatch log;
  ovra::StreamConfig settings;
  ovra::FrameQueue queue(5, nullptr, &settings, false);
  ovra::VideoStreamPuller puller(&queue, &settings, "filesrc location=/nonexistent/x.mp4 ! decodebin ! "
                                                    "videoconvert ! appsink name=sink", {});
  puller.connect("rtsp://admin:hunter2@127.0.0.1:1/cam");
  ASSERT_TRUE(wait_until([&] { return log.count(ovra::OVRA_LOG_ERROR, "failed to open") >= 2; },
                         std::chrono::seconds(6)));
  EXPECT_GE(log.count(ovra::OVRA_LOG_ERROR, "Stream rtsp://admin:***@127.0.0.1:1/cam failed to open"), 2);
  EXPECT_FALSE(puller.is_connected());
  puller.disconnect();
  for (const auto& line : log.lines()) EXPECT_EQ(line.second.find("hunter2"), std::string::npos) << line.second;
}

TEST(StreamPullerFacade, StreamConnectsStreamsAndDisconnects) {
  ovra::OvraStream stream(10, false);
  stream.connect_video_stream_url("label", live_colour(0x00ff00), {{"url", "ignored"}});
  EXPECT_EQ(stream.get_stream_url(), "label");
  ASSERT_TRUE(wait_until([&] { return stream.getStats().is_streaming && stream.get_queue_size() >= 3; },
                         std::chrono::seconds(10)));
  EXPECT_GT(stream.getStats().last_update_ms, 0);
  stream.disconnect_video_stream();
  EXPECT_EQ(stream.get_stream_url(), "");
  EXPECT_FALSE(stream.getStats().is_streaming);
  EXPECT_FALSE(stream.video_file_active());
}

}  // namespace
