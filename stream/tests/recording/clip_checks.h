// Checks shared by the recording tests: the clips of a store read back, and one clip
// held against its metadata, ffprobe and the clip key rule.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <ringvault/ringvault.h>

#include "recording_test_support.h"
#include "video_reader.h"

namespace recording_test {

struct StoredClip {
  std::string key;
  nlohmann::json meta;
  std::string file;  // the blob, written out
};

// Every clip of the store at `store_dir`, oldest start first, each written out into
// `out_dir`.
inline std::vector<StoredClip> stored_clips(const std::string& store_dir, const std::string& out_dir) {
  std::vector<StoredClip> out;
  RingVault store(store_dir, 1, true);
  for (const RingVault::MetaEntry& e : store.list_meta(0, UINT64_MAX, "")) {
    StoredClip clip;
    clip.key = e.key;
    clip.meta = nlohmann::json::parse(e.meta);
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(store.read_blob(e.key, bytes)) << e.key;
    clip.file = out_dir + "/out-" + std::to_string(out.size()) + ".mp4";
    write_file(clip.file, Bytes(bytes.begin(), bytes.end()));
    EXPECT_EQ(clip.meta["file_size"].get<size_t>(), bytes.size());
    out.push_back(clip);
  }
  std::sort(out.begin(), out.end(), [](const StoredClip& a, const StoredClip& b) {
    return a.meta["start_epoch_ms"] < b.meta["start_epoch_ms"];
  });
  return out;
}

struct ClipExpectation {
  std::string agent = "agent";
  int64_t camera = 0;
  int width = 320;
  int height = 240;
  int64_t start_ms = -1;  // -1: any
  int frames = -1;        // -1: any
};

// The clip as ffprobe sees it agrees with its metadata, decodes completely (each frame
// once), and its key follows the clip key rule.
inline void check_clip(const StoredClip& clip, const ClipExpectation& want) {
  SCOPED_TRACE(clip.key);
  const nlohmann::json& m = clip.meta;
  ASSERT_EQ(m.size(), 14u);
  std::vector<std::string> names;
  for (auto it = m.begin(); it != m.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"codec_id", "duration_ms", "file_size", "fps", "level_idc", "num_frames",
                                             "profile_compatibility", "profile_idc", "start_epoch_ms", "uuid",
                                             "version", "video_height", "video_type", "video_width"}));
  const int64_t start_ms = m["start_epoch_ms"].get<int64_t>();
  const int frames = m["num_frames"].get<int>();
  if (want.start_ms >= 0) {
    EXPECT_EQ(start_ms, want.start_ms);
  }
  if (want.frames >= 0) {
    EXPECT_EQ(frames, want.frames);
  }
  EXPECT_GT(frames, 0);
  EXPECT_EQ(m["uuid"], clip.key);
  EXPECT_EQ(m["codec_id"], "avc1");
  EXPECT_EQ(m["video_type"], "mp4");
  EXPECT_EQ(m["version"], 1);
  EXPECT_EQ(m["video_width"], want.width);
  EXPECT_EQ(m["video_height"], want.height);

  const Probe probe = ffprobe(clip.file, true);
  ASSERT_TRUE(probe.ok) << probe.error;
  EXPECT_EQ(probe.codec_name, "h264");
  EXPECT_EQ(probe.width, want.width);
  EXPECT_EQ(probe.height, want.height);
  EXPECT_EQ(probe.nb_frames, frames);
  EXPECT_EQ(probe.nb_read_frames, frames);
  EXPECT_NEAR(probe.duration, m["duration_ms"].get<double>() / 1000.0, 0.002);
  EXPECT_EQ(probe.language, "eng");

  // The key: "<agent>-<camera>-<start + duration>".
  ovra::VideoReader file(clip.file, static_cast<uint64_t>(start_ms));
  ASSERT_TRUE(file.loaded);
  EXPECT_EQ(clip.key, want.agent + "-" + std::to_string(want.camera) + "-" + std::to_string(ovra::clip_end_ms(file)));
  // What the writer read from the open file is what the finished file holds.
  EXPECT_EQ(file.num_frames, m["num_frames"].get<uint32_t>());
  EXPECT_EQ(std::lround(file.duration_seconds * 1000), m["duration_ms"].get<long>());
  EXPECT_DOUBLE_EQ(file.fps, m["fps"].get<double>());
  EXPECT_EQ(file.profile_idc, m["profile_idc"].get<int>());
  EXPECT_EQ(file.profile_compatibility, m["profile_compatibility"].get<int>());
  EXPECT_EQ(file.level_idc, m["level_idc"].get<int>());
  EXPECT_EQ(file.video_width, uint32_t(want.width));

  // Created at the clip's start (whole seconds since 1904), and video profile level 0x7F
  // in the object descriptor.
  const Bytes bytes = read_file(clip.file);
  EXPECT_EQ(tkhd_creation_time(bytes), start_ms / 1000 + 2082844800LL);
  const Bytes iods = find_box(bytes, "moov/iods");
  ASSERT_GE(iods.size(), 2u);
  EXPECT_EQ(iods[iods.size() - 2], 0x7F);
}

}  // namespace recording_test
