// Clips recorded from a live stream of a local RTSP server (127.0.0.1, free port): the
// stream's own motion detection opens the gate through the recording manager, the
// recorder sink of the pipeline feeds the clip writer, and the clips land in the store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

#include <kestrova_testing/rtsp_server.h>
#include <ovrastream/ovra_stream.h>

#include "clip_checks.h"
#include "recording_manager.h"
#include "recording_test_support.h"
#include "stream_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrova_testing::RtspServer;
using kestrova_testing::RtspStreamConfig;
using recording_test::StoredClip;
using recording_test::TempDir;
using stream_test::wait_until;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFps = 10;

// Served frames: x264 with one slice per frame and a key frame every second, from
// the test's own pictures.
RtspStreamConfig server_config(kestrova_testing::RtspFrameSource frames) {
  RtspStreamConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  config.frames = std::move(frames);
  config.launch = "( appsrc name=src is-live=true format=time caps=video/x-raw,format=BGR,width=" +
                  std::to_string(kWidth) + ",height=" + std::to_string(kHeight) + ",framerate=" +
                  std::to_string(kFps) +
                  "/1 ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast tune=zerolatency "
                  "sliced-threads=false threads=1 key-int-max=" +
                  std::to_string(kFps) + " ! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1 )";
  return config;
}

int64_t now_ms() { return ovrasupport::getEpochTimeMs(); }

class LiveRecordingTest : public ::testing::Test {
protected:
  void TearDown() override { ovra::RecordingManager::instance().configure("", false, 0, ""); }
  TempDir dir;
};

TEST_F(LiveRecordingTest, MotionOpensClipsAndStillSceneRecordsNothing) {
  // Still for 6 s, a block crossing for 4 s, still again: frame times noted as served.
  constexpr int kMoveFrom = 60, kMoveTo = 100, kEnd = 170;
  std::atomic<int64_t> move_start{0}, move_end{0};
  std::atomic<int> last_frame{0};
  RtspServer server(server_config([&](int index, cv::Size size) {
    if (index == kMoveFrom) move_start = now_ms();
    if (index == kMoveTo) move_end = now_ms();
    last_frame = index;
    if (index >= kMoveFrom && index < kMoveTo) {
      return stream_test::scene_with_block(20 + (index - kMoveFrom) * 12, 180, 120, size.width, size.height);
    }
    return stream_test::scene(size.width, size.height);
  }));
  ASSERT_TRUE(server.start());

  const std::string store = dir / "clips";
  {
    ovra::OvraStream stream(5, true);
    stream.set_env_parameters("company", "agent", 21);
    stream.set_record_video(true, 1, store);
    stream.connect_video_stream_url(server.url(), "rtsph264");
    ASSERT_TRUE(wait_until([&] { return last_frame.load() >= kEnd; }, std::chrono::seconds(60)));
    stream.disconnect_video_stream();
  }

  const std::vector<StoredClip> clips = recording_test::stored_clips(store, dir.path());
  ASSERT_FALSE(clips.empty());
  ASSERT_GT(move_start.load(), 0);
  ASSERT_GT(move_end.load(), 0);
  // The still scene records nothing: every clip overlaps the motion (or the motion
  // detector's first frames, which count as motion), widened by a key-frame interval
  // and the receiver's latency.
  const int64_t slack = 2500;
  bool motion_recorded = false;
  for (const StoredClip& clip : clips) {
    recording_test::ClipExpectation want;
    want.camera = 21;
    want.width = kWidth;
    want.height = kHeight;
    recording_test::check_clip(clip, want);
    const int64_t start = clip.meta["start_epoch_ms"].get<int64_t>();
    const int64_t end = start + clip.meta["duration_ms"].get<int64_t>();
    const bool over_motion = start <= move_end + slack && end >= move_start - slack;
    const bool at_warmup = start < move_start - 4000;
    EXPECT_TRUE(over_motion || at_warmup) << clip.key;
    std::printf("clip %s start %+lld ms, %lld ms, %d samples\n", clip.key.c_str(),
                static_cast<long long>(start - move_start), static_cast<long long>(end - start),
                clip.meta["num_frames"].get<int>());
    if (over_motion && start <= move_start + slack && end >= move_end) motion_recorded = true;
  }
  EXPECT_TRUE(motion_recorded);
}

TEST_F(LiveRecordingTest, EncodingBranchRecordsAScaledClipWithoutMotionGate) {
  RtspStreamConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  RtspServer server(config);  // the moving ball
  ASSERT_TRUE(server.start());

  const std::string store = dir / "clips";
  const int64_t started = now_ms();
  {
    // No motion detection: the gate is always open. The branch re-encodes the decoded
    // frames at 320x240 and 5 frames per second.
    ovra::OvraStream stream(5, false);
    stream.set_env_parameters("company", "agent", 22);
    stream.set_record_video(true, 1, store);
    stream.connect_video_stream_url(server.url(), "rtsph264",
                                    {{"record_width", "320"}, {"record_height", "240"}, {"record_fps", "5"}});
    ASSERT_TRUE(wait_until([&] { return stream.getStats().video_fps > 0; }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stream.disconnect_video_stream();  // the open clip is written as the pipeline goes
  }
  const std::vector<StoredClip> clips = recording_test::stored_clips(store, dir.path());
  ASSERT_EQ(clips.size(), 1u);
  recording_test::ClipExpectation want;
  want.camera = 22;
  recording_test::check_clip(clips[0], want);
  EXPECT_GE(clips[0].meta["start_epoch_ms"].get<int64_t>(), started);
  EXPECT_GE(clips[0].meta["num_frames"].get<int>(), 10);
  EXPECT_NEAR(clips[0].meta["fps"].get<double>(), 5.0, 1.5);
}

}  // namespace
