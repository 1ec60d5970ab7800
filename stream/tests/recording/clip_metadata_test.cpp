// The clip key and the ClipMetadata text: what the link daemon lists and parses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "video_reader.h"

namespace {

// Builds a reader from a path that is not expected to exist and sets only its start and duration
// by hand, so clip_key and clip_metadata_json can be tested on chosen values without a real file.
ovra::VideoReader reader_with(uint64_t start_ms, double duration_s) {
  ovra::VideoReader reader(std::string("/nonexistent/clip.mp4"), 0);
  reader.start_epoch_ms = start_ms;
  reader.duration_seconds = duration_s;
  return reader;
}

// The key's last part is start plus duration in milliseconds, truncated. For example, 1000 +
// 8.4999 s gives 1000 + 8499.9, which becomes 9499. The other cases cover a uid with dashes,
// camera -1 (which gives a double dash), an empty uid, and a camera id beyond 32 bits.
TEST(ClipKey, EndIsStartPlusDurationTruncated) {
  struct Case {
    std::string agent;
    int64_t camera;
    uint64_t start;
    double duration;
    std::string key;
  };
  const Case cases[] = {
      {"agent", 7, 1000, 8.5, "agent-7-9500"},
      {"agent", 7, 1000, 8.4999, "agent-7-9499"},                  // truncated, not rounded
      {"a-b-c", 12, 1700000000123, 8.033, "a-b-c-12-1700000008156"},  // uid keeps its "-"
      {"agent", -1, 1000, 1.0, "agent--1-2000"},                   // camera id never set
      {"", 3, 0, 0.0, "-3-0"},                                     // empty uid
      {"agent", 4294967296LL, 5, 0.001, "agent-4294967296-6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovra::clip_key(c.agent, c.camera, reader_with(c.start, c.duration)), c.key) << c.key;
  }
}

// The text must match byte for byte: members sorted by name, no whitespace, and fps written as
// 25.0 although its value is whole. The duration 8.5 s becomes 8500.
TEST(ClipMetadata, FourteenMembersInNameOrderCompact) {
  ovra::VideoReader reader = reader_with(1000, 8.5);
  reader.profile_idc = 66;
  reader.profile_compatibility = 192;
  reader.level_idc = 30;
  reader.video_width = 640;
  reader.video_height = 480;
  reader.num_frames = 212;
  reader.fps = 25;
  reader.loaded = true;
  EXPECT_EQ(ovra::clip_metadata_json(reader, "agent-7-9500", 123456),
            "{\"codec_id\":\"avc1\",\"duration_ms\":8500,\"file_size\":123456,\"fps\":25.0,\"level_idc\":30,"
            "\"num_frames\":212,\"profile_compatibility\":192,\"profile_idc\":66,\"start_epoch_ms\":1000,"
            "\"uuid\":\"agent-7-9500\",\"version\":1,\"video_height\":480,\"video_type\":\"mp4\","
            "\"video_width\":640}");
}

// Unlike the key, duration_ms is rounded and not truncated: 8.4999 s gives 8500 here, while the
// key gives 9499. The member must also be stored as a JSON integer, not a double.
TEST(ClipMetadata, DurationRoundsHalvesAwayFromZero) {
  const struct {
    double seconds;
    int ms;
  } cases[] = {{1.0005, 1001}, {8.0674, 8067}, {8.4999, 8500}, {0.0, 0}, {0.0004, 0}, {12.3456, 12346}};
  for (const auto& c : cases) {
    const nlohmann::json meta = nlohmann::json::parse(ovra::clip_metadata_json(reader_with(0, c.seconds), "k", 1));
    EXPECT_EQ(meta["duration_ms"].get<int>(), c.ms) << c.seconds;
    EXPECT_TRUE(meta["duration_ms"].is_number_integer());
  }
}

// Checks that non-ASCII uid bytes appear in the text exactly as given, and that values above
// 32-bit signed range keep their value: a file size of 5000000000 and 4000000000 frames.
TEST(ClipMetadata, KeepsNonAsciiUidAndLargeValues) {
  ovra::VideoReader reader = reader_with(1700000000000ULL, 9.1);
  reader.fps = 29.97;
  reader.num_frames = 4000000000u;
  const std::string key = "agent\xc3\xa9-5-1700000009100";
  const std::string text = ovra::clip_metadata_json(reader, key, 5000000000LL);
  EXPECT_NE(text.find("\"uuid\":\"agent\xc3\xa9-5-1700000009100\""), std::string::npos) << text;
  const nlohmann::json meta = nlohmann::json::parse(text);
  EXPECT_EQ(meta.size(), 14u);
  EXPECT_EQ(meta["file_size"].get<int64_t>(), 5000000000LL);
  EXPECT_EQ(meta["num_frames"].get<uint64_t>(), 4000000000u);
  EXPECT_EQ(meta["start_epoch_ms"].get<uint64_t>(), 1700000000000ULL);
  EXPECT_DOUBLE_EQ(meta["fps"].get<double>(), 29.97);
  // The text is compact, with no spaces or newlines anywhere.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The member order never follows the order of setting.
  EXPECT_EQ(text.rfind("{\"codec_id\":", 0), 0u);
  // video_width was never set on this reader; the expected text holds it as 0 and as the last
  // member.
  EXPECT_NE(text.find(",\"video_width\":0}"), std::string::npos);
}

}  // namespace
