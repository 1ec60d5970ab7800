// The clip writer fed with x264 access units under the test clock; every stored clip is
// checked with ffprobe and read back from the store.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>
#include <ringvault/ringvault.h>

#include "recording_manager.h"
#include "clip_checks.h"
#include "recording_test_support.h"
#include "stream_test_support.h"
#include "video_reader.h"
#include "video_writer_impl.h"

namespace {

using recording_test::Bytes;
using recording_test::StoredClip;
using recording_test::TempDir;

constexpr int64_t kStart = 1700000000000LL;
constexpr int kFrameMs = 100;  // 10 frames per second, a key frame every 10 frames

const recording_test::EncodedStream& stream_320() {
  static const recording_test::EncodedStream stream = recording_test::encode_h264(320, 240, 200, 10, 10);
  return stream;
}

class ClipWriterTest : public ::testing::Test {
protected:
  void SetUp() override {
    store_dir = dir / "clips";
    ovra::RecordingManager::instance().configure("agent", true, 1, store_dir);
  }
  void TearDown() override { ovra::RecordingManager::instance().configure("", false, 0, ""); }

  // Feeds access units [from, to) of the stream, one every 100 ms of the test clock, with
  // the gate given per frame index.
  void feed(ovra::VideoWriterImpl& writer, int from, int to, const std::function<bool(int)>& gate,
            const recording_test::EncodedStream& stream = stream_320()) {
    for (int i = from; i < to; ++i) {
      ovrasupport::set_test_clock(kStart + int64_t(i) * kFrameMs);
      writer.set_frame_size(stream.width, stream.height);
      writer.set_recording_gate(gate(i));
      const Bytes& au = stream.access_units[i];
      writer.add_packet(au.data(), au.size());
    }
  }

  std::vector<StoredClip> stored() { return recording_test::stored_clips(store_dir, dir.path()); }

  void check_clip(const StoredClip& clip, int64_t camera, int64_t start_ms, int frames) {
    recording_test::ClipExpectation want;
    want.camera = camera;
    want.start_ms = start_ms;
    want.frames = frames;
    recording_test::check_clip(clip, want);
  }

  TempDir dir;
  std::string store_dir;
  stream_test::TestClock clock{kStart};
};

TEST_F(ClipWriterTest, GateAlwaysOnCutsAtTheFirstKeyFrameAfterEightSeconds) {
  {
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(7);
    stream_test::LogWatch log;
    feed(writer, 0, 200, [](int) { return true; });
    EXPECT_EQ(log.count(ovra::OVRA_LOG_DEBUG, "Completing video file since it is longer than max duration 8000"), 2);
    EXPECT_EQ(log.count(ovra::OVRA_LOG_DEBUG, "Video file length: 9000"), 2);
    EXPECT_TRUE(writer.clip_open());
  }  // the open clip is written with the writer
  const std::vector<StoredClip> clips = stored();
  ASSERT_EQ(clips.size(), 3u);
  // Key frames every second: the cut comes at the key frame 9 s after the opening one,
  // which starts the next clip.
  check_clip(clips[0], 7, kStart, 90);
  check_clip(clips[1], 7, kStart + 9000, 90);
  check_clip(clips[2], 7, kStart + 18000, 20);
  EXPECT_EQ(clips[0].meta["duration_ms"], 9000);
  EXPECT_DOUBLE_EQ(clips[0].meta["fps"].get<double>(), 10.0);
  EXPECT_EQ(clips[0].key, "agent-7-" + std::to_string(kStart + 9000));
  // The temporary file of the last clip stays until the next clip replaces it.
  EXPECT_TRUE(std::filesystem::exists(store_dir + "/7.inprogress"));
}

TEST_F(ClipWriterTest, GateWindowsGiveClipsFromTheKeyFrameBeforeToTheKeyFrameAfter) {
  {
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(-1);
    // Motion from frame 35 to 54, and again from 120 to 121; none elsewhere.
    feed(writer, 0, 200, [](int i) { return (i >= 35 && i < 55) || (i >= 120 && i < 122); });
    EXPECT_FALSE(writer.clip_open());
  }
  const std::vector<StoredClip> clips = stored();
  ASSERT_EQ(clips.size(), 2u);
  // Opened between key frames: from key frame 30 (with the units since it) until the
  // key frame at 60, which is not part of it.
  check_clip(clips[0], -1, kStart + 3000, 30);
  EXPECT_EQ(clips[0].key.rfind("agent--1-", 0), 0u);
  // The gate opens at key frame 120, but on its access unit's first unit (the in-band
  // parameter sets), so the clip starts at the stored key frame 110; it ends before 130.
  check_clip(clips[1], -1, kStart + 11000, 20);
}

TEST_F(ClipWriterTest, NoClipWithoutMotionOrWithRecordingOff) {
  {
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(3);
    feed(writer, 0, 200, [](int) { return false; });
  }
  EXPECT_TRUE(stored().empty());
  {
    ovra::RecordingManager::instance().configure("agent", false, 1, store_dir);
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(3);
    feed(writer, 0, 50, [](int) { return true; });
    EXPECT_FALSE(writer.clip_open());
  }
  ovra::RecordingManager::instance().configure("agent", true, 1, store_dir);
  EXPECT_TRUE(stored().empty());
}

TEST_F(ClipWriterTest, ClipOpensOnlyOnceParameterSetsAndAKeyFrameAreKnown) {
  const recording_test::EncodedStream& s = stream_320();
  auto units_of = [&](int frame, int type) {
    std::vector<Bytes> out;
    for (const Bytes& u : recording_test::split_units(s.access_units[frame])) {
      if ((u[4] & 0x1f) == type) out.push_back(u);
    }
    return recording_test::concat(out);
  };
  const Bytes sps = units_of(0, 7), pps = units_of(0, 8), idr = units_of(0, 5), slice = units_of(1, 1);
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  ASSERT_FALSE(idr.empty());
  ASSERT_FALSE(slice.empty());
  const struct {
    const char* step;
    Bytes packet;
    bool open_after;
  } steps[] = {
      {"slice", slice, false},
      {"key frame without parameter sets", idr, false},
      {"sequence parameter set", sps, false},
      {"slice", slice, false},
      {"picture parameter set", pps, false},
      {"slice", slice, true},  // the first unit once all three are known opens the clip
  };
  ovra::VideoWriterImpl writer;
  writer.set_camera_id(4);
  writer.set_frame_size(320, 240);
  writer.set_recording_gate(true);
  for (const auto& step : steps) {
    writer.add_packet(step.packet.data(), step.packet.size());
    EXPECT_EQ(writer.clip_open(), step.open_after) << step.step;
  }
  // The stored key frame, the slice buffered after it, and this slice.
  EXPECT_EQ(writer.clip_packet_count(), 3);
  EXPECT_EQ(writer.pre_buffer_packet_count(), 1);  // moved into the clip, then this slice
  writer.set_recording_gate(false);
  writer.add_packet(idr.data(), idr.size());
  EXPECT_FALSE(writer.clip_open());
  EXPECT_EQ(writer.pre_buffer_packet_count(), 0);
}

TEST_F(ClipWriterTest, DelimitersAndSeiNeverReachAClip) {
  // Every access unit gets a delimiter in front and an SEI unit after its first unit.
  const Bytes aud = recording_test::prefixed({0x09, 0xf0});
  const Bytes sei = recording_test::prefixed({0x06, 0x05, 0x02, 0xaa, 0xbb, 0x80});
  recording_test::EncodedStream decorated = stream_320();
  for (Bytes& au : decorated.access_units) {
    std::vector<Bytes> units = recording_test::split_units(au);
    units.insert(units.begin() + 1, sei);
    units.insert(units.begin(), aud);
    au = recording_test::concat(units);
  }
  {
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(5);
    feed(writer, 0, 40, [](int) { return true; }, decorated);
  }
  const std::vector<StoredClip> clips = stored();
  ASSERT_EQ(clips.size(), 1u);
  check_clip(clips[0], 5, kStart, 40);
}

TEST_F(ClipWriterTest, DamagedUnitsAreSkippedWithoutReadingPastThePacket) {
  stream_test::LogWatch log;
  const struct {
    const char* what;
    Bytes packet;
    const char* warning;  // expected warning, "" for none
  } cases[] = {
      {"five bytes", {0, 0, 0, 1, 0x09}, "Packet data too small.  Skipping"},
      {"six bytes, one whole unit", {0, 0, 0, 2, 0x09, 0xf0}, ""},
      {"length past the end", {0, 0, 0, 100, 0x65, 0x88, 0x84, 0x00, 0x10}, "runs past the end"},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 0x41, 0x9a, 0x00}, "runs past the end"},
      {"empty unit", {0, 0, 0, 0, 0, 0, 0, 1, 0x09, 0xf0}, "Failed to parse h264 packet.  Result: "},
      {"good unit, then a cut one", {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 9, 0x41, 0x9a}, "runs past the end"},
      {"stray bytes after a unit", {0, 0, 0, 2, 0x09, 0xf0, 0x00, 0x00}, "runs past the end"},
      {"short sequence parameter set", {0, 0, 0, 3, 0x67, 0x42, 0xc0}, "Ignoring a 7-byte sequence parameter set"},
  };
  ovra::VideoWriterImpl writer;
  writer.set_camera_id(11);
  writer.set_frame_size(320, 240);
  writer.set_recording_gate(true);
  // Known parameter sets and key frame first, then each damaged packet.
  feed(writer, 0, 5, [](int) { return true; });
  for (const auto& c : cases) {
    const auto before = log.lines().size();
    // Exact-size copies, so that a read past the end would leave the buffer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.packet.size()]);
    std::copy(c.packet.begin(), c.packet.end(), exact.get());
    writer.add_packet(exact.get(), c.packet.size());
    const auto lines = log.lines();
    std::string warnings;
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].first == ovra::OVRA_LOG_WARN) warnings += lines[i].second + "\n";
    }
    if (*c.warning == '\0') {
      EXPECT_EQ(warnings, "") << c.what;
    } else {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.what << ": " << warnings;
    }
  }
  // Random garbage and cut access units change nothing for the units around them.
  std::mt19937 random(42);
  for (int i = 0; i < 300; ++i) {
    Bytes junk(6 + random() % 200);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    if (i % 3 == 0) junk[0] = junk[1] = 0;  // plausible lengths
    writer.add_packet(junk.data(), junk.size());
    const Bytes& au = stream_320().access_units[5 + i % 20];
    writer.add_packet(au.data(), 1 + random() % (au.size() - 1));
  }
  EXPECT_TRUE(writer.clip_open());
}

TEST_F(ClipWriterTest, AShortSequenceParameterSetIsNeverUsed) {
  // Parameter sets and a key frame, but the only SPS is cut short: no clip can open.
  const recording_test::EncodedStream& s = stream_320();
  std::vector<Bytes> units = recording_test::split_units(s.access_units[0]);
  for (Bytes& u : units) {
    if ((u[4] & 0x1f) == 7) u = recording_test::prefixed({0x67, 0x42, 0xc0});
  }
  const Bytes packet = recording_test::concat(units);
  ovra::VideoWriterImpl writer;
  writer.set_camera_id(12);
  writer.set_frame_size(320, 240);
  writer.set_recording_gate(true);
  writer.add_packet(packet.data(), packet.size());
  writer.add_packet(s.access_units[1].data(), s.access_units[1].size());
  EXPECT_FALSE(writer.clip_open());
}

TEST_F(ClipWriterTest, PreBufferKeepsAtMostFortyMebibytes) {
  stream_test::LogWatch log;
  ovra::VideoWriterImpl writer;
  writer.set_camera_id(13);
  feed(writer, 0, 1, [](int) { return false; });
  // Oversized non-key units while the gate is closed all go to the pre-buffer.
  Bytes big(6 * 1024 * 1024, 0x5a);
  big[0] = 0x00;
  big[1] = 0x5f;
  big[2] = 0xff;
  big[3] = 0xfc;  // length: size - 4
  big[4] = 0x41;  // non-IDR slice
  for (int i = 0; i < 8; ++i) writer.add_packet(big.data(), big.size());
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Dropping video packet due to memory limit (41943040)"), 2);
  EXPECT_EQ(writer.pre_buffer_packet_count(), 6);
}

TEST_F(ClipWriterTest, UnwritableFolderKeepsTheClipOpenUntilAFolderWorks) {
  // A regular file where the folder should be.
  const std::string blocked = dir / "blocked";
  recording_test::write_file(blocked, {1});
  ovra::RecordingManager::instance().configure("agent", true, 1, blocked + "/clips");
  stream_test::LogWatch log;
  ovra::VideoWriterImpl writer;
  writer.set_camera_id(8);
  feed(writer, 0, 30, [](int i) { return i < 15; });
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Error creating directory: " + blocked + "/clips/"), 1);
  EXPECT_TRUE(writer.clip_open());

  // Without a storage path the clip stays open too.
  ovra::RecordingManager::instance().configure("agent", true, 1, "");
  feed(writer, 30, 40, [](int) { return false; });
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN,
                      "Attempting to write h264 video to file, but no storage path available"),
            1);
  EXPECT_TRUE(writer.clip_open());

  // The next trigger with a usable folder writes everything kept so far.
  ovra::RecordingManager::instance().configure("agent", true, 1, store_dir);
  feed(writer, 40, 50, [](int) { return false; });
  EXPECT_FALSE(writer.clip_open());
  const std::vector<StoredClip> clips = stored();
  ASSERT_EQ(clips.size(), 1u);
  check_clip(clips[0], 8, kStart, 40);
}

TEST_F(ClipWriterTest, TemporaryFileSitsInTheStoragePath) {
  ovra::VideoWriterImpl writer;
  writer.set_camera_id(7);
  EXPECT_EQ(writer.temp_file_path("C:/video"), "C:/video/7.inprogress");
  EXPECT_EQ(writer.temp_file_path("C:/video/"), "C:/video/7.inprogress");
  writer.set_camera_id(-1);
  EXPECT_EQ(writer.temp_file_path("/var/clips"), "/var/clips/-1.inprogress");
}

TEST_F(ClipWriterTest, ClipWithNoElapsedTimeGetsAFallbackRate) {
  {
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(9);
    feed(writer, 0, 1, [](int) { return true; });
    ASSERT_TRUE(writer.clip_open());
    writer.write_mp4_clip();  // same instant as the key frame
    EXPECT_FALSE(writer.clip_open());
  }
  const std::vector<StoredClip> clips = stored();
  ASSERT_EQ(clips.size(), 1u);
  check_clip(clips[0], 9, kStart, 1);
  EXPECT_DOUBLE_EQ(clips[0].meta["fps"].get<double>(), 30.0);
  EXPECT_EQ(clips[0].meta["duration_ms"], 34);  // 3000 / 90000 s, rounded up by the file
}

TEST_F(ClipWriterTest, TwoStreamsOfOneCameraNeverShareTheTemporaryFile) {
  // Both writers use camera -1 and write clips of their own lengths at the same time;
  // a clip whose file was replaced by the other writer's would not match its metadata.
  // Large frames keep the files busy long enough for the writers to overlap.
  const recording_test::EncodedStream s = recording_test::encode_h264(1280, 720, 20, 10, 10);
  constexpr int kClips = 30;
  // A store in memory, where writes do not wait for the disk: otherwise the two writers
  // fall into turns, one writing its file while the other waits for its store write.
  std::unique_ptr<TempDir> memory;
  if (std::filesystem::is_directory("/dev/shm")) {
    memory.reset(new TempDir("/dev/shm"));
    store_dir = memory->path();
    ovra::RecordingManager::instance().configure("agent", true, 1, store_dir);
  }
  std::atomic<int64_t> tick{0};
  auto run = [&](ovra::VideoWriterImpl& writer, int frames) {
    writer.set_frame_size(s.width, s.height);
    writer.set_recording_gate(true);
    for (int clip = 0; clip < kClips; ++clip) {
      for (int i = 0; i < frames; ++i) {
        // Both threads move the shared test clock on, so every clip gets its own key.
        ovrasupport::set_test_clock(kStart + 1000 * (++tick));
        const Bytes& au = s.access_units[i];
        writer.add_packet(au.data(), au.size());
      }
      writer.write_mp4_clip();
    }
  };
  {
    ovra::VideoWriterImpl a, b;
    a.set_camera_id(-1);
    b.set_camera_id(-1);
    std::thread ta([&] { run(a, 10); });
    std::thread tb([&] { run(b, 20); });
    ta.join();
    tb.join();
  }
  const std::vector<StoredClip> clips = stored();
  EXPECT_GE(clips.size(), size_t(kClips));
  for (size_t i = 0; i < clips.size(); ++i) {
    const StoredClip& clip = clips[i];
    const int frames = clip.meta["num_frames"].get<int>();
    EXPECT_TRUE(frames == 10 || frames == 20) << frames;
    ovra::VideoReader file(clip.file, 0);
    ASSERT_TRUE(file.loaded) << clip.key;
    EXPECT_EQ(file.num_frames, uint32_t(frames)) << clip.key;
    EXPECT_EQ(std::lround(file.duration_seconds * 1000), clip.meta["duration_ms"].get<long>()) << clip.key;
    if (i < 2) {
      const recording_test::Probe probe = recording_test::ffprobe(clip.file, true);
      ASSERT_TRUE(probe.ok) << probe.error;
      EXPECT_EQ(probe.nb_read_frames, frames) << clip.key;
    }
  }
}

}  // namespace
