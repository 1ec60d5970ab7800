// The process-wide recording switch, clip store and motion gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>
#include <ringvault/ringvault.h>

#include "ovrastream/ovra_stream.h"
#include "recording_manager.h"
#include "recording_test_support.h"
#include "stream_test_support.h"
#include "video_reader.h"

namespace {

using ovra::RecordingManager;
using recording_test::TempDir;

// Only the start time, duration, a frame count of 3 and the loaded flag are set on a reader with
// an empty path. The tests pass it to store_clip with bytes of their own.
ovra::VideoReader fake_clip(uint64_t start_ms, double seconds) {
  ovra::VideoReader reader(std::string(), 0);
  reader.start_epoch_ms = start_ms;
  reader.duration_seconds = seconds;
  reader.num_frames = 3;
  reader.loaded = true;
  return reader;
}

class RecordingManagerTest : public ::testing::Test {
protected:
  // The manager is a process-wide singleton, so each test switches recording off and clears uid
  // and path, keeping settings from leaking into the next test.
  void TearDown() override { RecordingManager::instance().configure("", false, 0, ""); }
};

TEST_F(RecordingManagerTest, SameSettingsKeepOneStoreAndDisablingDropsClips) {
  TempDir dir;
  stream_test::LogWatch log;
  RecordingManager& manager = RecordingManager::instance();
  manager.configure("agent", true, 1, dir.path());
  // Identical settings log "Instantiating video DB" only once, so a repeated call keeps the open
  // store.
  manager.configure("agent", true, 1, dir.path());
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Instantiating video DB"), 1);
  EXPECT_TRUE(manager.is_enabled());

  std::vector<uint8_t> bytes = {1, 2, 3, 4};
  ovra::VideoReader clip = fake_clip(1000, 2.5);
  // The key is uid-camera-end, with end = 1000 ms start + 2500 ms duration = 3500, giving
  // "agent-7-3500" as checked below.
  manager.store_clip(7, clip, bytes);

  // Another agent uid reopens the store: keys carry the uid of the latest call.
  manager.configure("agent-b", true, 1, dir.path());
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Instantiating video DB"), 2);
  manager.store_clip(7, clip, bytes);

  manager.configure("agent-b", false, 1, dir.path());
  EXPECT_FALSE(manager.is_enabled());
  // While disabled, this clip, 9000 + 1000 = 10000, is only logged as dropped, so the store ends
  // with just the two earlier clips.
  ovra::VideoReader late = fake_clip(9000, 1.0);
  manager.store_clip(7, late, bytes);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "dropping video clip agent-b-7-10000"), 1);

  // The folder is opened directly to check what the manager wrote. The empty prefix lists every
  // key, and the keys are sorted before comparison.
  RingVault store(dir.path(), 1, true);
  const auto items = store.list_meta(0, UINT64_MAX, "");
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::string> keys = {items[0].key, items[1].key};
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent-7-3500", "agent-b-7-3500"}));
  std::vector<unsigned char> back;
  ASSERT_TRUE(store.read_blob("agent-7-3500", back));
  EXPECT_EQ(back, bytes);
  std::string meta;
  ASSERT_TRUE(store.read_meta("agent-b-7-3500", meta));
  EXPECT_EQ(nlohmann::json::parse(meta)["uuid"], "agent-b-7-3500");
  EXPECT_EQ(nlohmann::json::parse(meta)["file_size"], 4);
  // A camera's clips are listed by the prefix "<uid>-<camera>".
  EXPECT_EQ(store.list_meta(0, UINT64_MAX, "agent-b-7").size(), 1u);
}

TEST_F(RecordingManagerTest, FacadeConfiguresWithTheStreamsAgentUid) {
  TempDir dir;
  // set_record_video passes the uid given to set_env_parameters into the manager's configure.
  ovra::OvraStream stream(5, false);
  stream.set_env_parameters("company", "uid-from-stream", 9);
  stream.set_record_video(true, 1, dir.path());
  EXPECT_TRUE(RecordingManager::instance().is_enabled());
  EXPECT_EQ(RecordingManager::instance().get_agent_uid(), "uid-from-stream");
  EXPECT_EQ(RecordingManager::instance().get_storage_path(), dir.path());
  // A later change of the stream's uid counts only at the next call.
  stream.set_env_parameters("company", "other", 9);
  EXPECT_EQ(RecordingManager::instance().get_agent_uid(), "uid-from-stream");
  stream.set_record_video(false, 1, dir.path());
  EXPECT_FALSE(RecordingManager::instance().is_enabled());
  EXPECT_EQ(RecordingManager::instance().get_agent_uid(), "other");
}

TEST_F(RecordingManagerTest, GateFollowsTheLatestFrameForTwentySeconds) {
  stream_test::TestClock clock(1700000000000LL);
  RecordingManager& manager = RecordingManager::instance();
  const int64_t now = clock.now();
  // Age 19999 is still open but 20000 is closed. A frame 50 ms in the future counts as current,
  // and no motion keeps the gate shut at any age.
  const struct {
    int camera;
    int64_t age_ms;
    bool motion;
    bool expected;
  } cases[] = {
      {9101, 0, true, true},     {9102, 19999, true, true}, {9103, 20000, true, false},
      {9104, 0, false, false},   {9105, -50, true, true},   {9106, 60000, false, false},
  };
  // All cameras are reported before any check, showing each camera keeps its own latest frame.
  for (const auto& c : cases) manager.update_camera(c.camera, now - c.age_ms, c.motion);
  for (const auto& c : cases) EXPECT_EQ(manager.should_record(c.camera), c.expected) << c.camera;
  EXPECT_FALSE(manager.should_record(9100));  // never reported

  // The latest frame decides: no motion closes the gate at once.
  manager.update_camera(9101, now, false);
  EXPECT_FALSE(manager.should_record(9101));
  manager.update_camera(9101, now, true);
  EXPECT_TRUE(manager.should_record(9101));
  // This makes the latest motion frame exactly 20000 ms old, closed just like camera 9103.
  clock.advance(20000);
  EXPECT_FALSE(manager.should_record(9101));
}

TEST_F(RecordingManagerTest, ReconfiguringWhileClipsAreStoredLosesNothing) {
  TempDir first, second;
  RecordingManager& manager = RecordingManager::instance();
  manager.configure("agent", true, 1, first.path());
  std::vector<uint8_t> bytes(200000, 7);
  std::atomic<bool> stop{false};
  std::atomic<int> stored{0};
  // Start times step by 1000 ms, so each clip gets a distinct key and none overwrites another in
  // either store.
  std::thread writer([&] {
    for (uint64_t i = 0; i < 400 && !stop; ++i) {
      ovra::VideoReader clip = fake_clip(1000 + i * 1000, 0.5);
      manager.store_clip(1, clip, bytes);
      ++stored;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Even passes switch to the second folder and odd passes back to the first, so stores are
    // swapped 40 times while the writer is storing.
    manager.configure("agent", true, 1, (i % 2 == 0) ? second.path() : first.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  writer.join();
  // Disabling comes before both folders are opened directly. The sum across both must equal the
  // count stored, so no clip is lost in a swap.
  manager.configure("agent", false, 1, first.path());
  RingVault a(first.path(), 1, true), b(second.path(), 1, true);
  EXPECT_EQ(a.list_meta(0, UINT64_MAX, "").size() + b.list_meta(0, UINT64_MAX, "").size(),
            static_cast<size_t>(stored.load()));
}

}  // namespace
