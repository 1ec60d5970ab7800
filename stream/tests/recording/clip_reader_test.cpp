// Reading a finished MP4 file's properties, checked against files made by ffmpeg.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "kestrova_testing/process.h"
#include "recording_test_support.h"
#include "video_reader.h"

namespace {

using recording_test::TempDir;

// One ffmpeg encode and the values VideoReader must report for it; profile, compatibility and
// level are compared with the reader's profile_idc, profile_compatibility and level_idc.
struct GeneratedClip {
  const char* name;
  std::vector<std::string> args;  // ffmpeg arguments after the input
  int width, height, frames;
  double fps;
  int profile, compatibility, level;
};

// Runs ffmpeg on a lavfi source `input` with the given output arguments, writing to `path`. It
// succeeds only if the program exits with 0, and the program's output goes into `log` for the
// failure message.
bool make_file(const std::string& path, const std::string& input, const std::vector<std::string>& args,
               std::string& log) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                                   "-f", "lavfi", "-i", input};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  return kestrova_testing::run_program(argv, &log, 60000, true) == 0;
}

// Each case differs in profile, level and size. The expected duration is frames / fps: 10/10 = 1
// s, 50/25 = 2 s, 24/8 = 3 s. The "high" case uses +faststart, which puts moov before the media
// data.
TEST(VideoReader, PropertiesOfGeneratedFiles) {
  const GeneratedClip clips[] = {
      {"baseline", {"-c:v", "libx264", "-profile:v", "baseline", "-level", "3.0", "-pix_fmt", "yuv420p"},
       320, 240, 10, 10, 66, 192, 30},
      {"main", {"-c:v", "libx264", "-profile:v", "main", "-level", "3.1", "-bf", "0", "-pix_fmt", "yuv420p"},
       640, 360, 50, 25, 77, 64, 31},
      {"high", {"-c:v", "libx264", "-profile:v", "high", "-level", "4.0", "-pix_fmt", "yuv420p", "-movflags",
                "+faststart"},
       1280, 720, 24, 8, 100, 0, 40},
  };
  TempDir dir;
  for (const GeneratedClip& c : clips) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string(c.name) + ".mp4");
    std::vector<std::string> args = c.args;
    // The frame count and output rate are appended after the profile options; int(c.fps) suits
    // these cases because each rate is whole.
    args.insert(args.end(), {"-frames:v", std::to_string(c.frames), "-r", std::to_string(int(c.fps))});
    std::string log;
    ASSERT_TRUE(make_file(path,
                          "testsrc=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
                              ":rate=" + std::to_string(int(c.fps)),
                          args, log))
        << log;
    const recording_test::Probe probe = recording_test::ffprobe(path);
    ASSERT_TRUE(probe.ok) << probe.error;

    // The start passed in must come back unchanged as start_epoch_ms.
    ovra::VideoReader reader(path, 1700000000000ULL);
    ASSERT_TRUE(reader.loaded);
    EXPECT_EQ(reader.codec_id, "avc1");
    EXPECT_EQ(reader.video_width, uint32_t(c.width));
    EXPECT_EQ(reader.video_height, uint32_t(c.height));
    EXPECT_EQ(reader.num_frames, uint32_t(c.frames));
    EXPECT_EQ(long(reader.num_frames), probe.nb_frames);
    EXPECT_NEAR(reader.duration_seconds, c.frames / c.fps, 0.0015);
    EXPECT_NEAR(reader.duration_seconds, probe.format_duration, 0.0015);
    EXPECT_NEAR(reader.fps, c.fps, 0.01);
    EXPECT_EQ(reader.profile_idc, c.profile);
    EXPECT_EQ(reader.profile_compatibility, c.compatibility);
    EXPECT_EQ(reader.level_idc, c.level);
    EXPECT_EQ(reader.start_epoch_ms, 1700000000000ULL);

    // The metadata the recorder would store with this file.
    const std::string key = ovra::clip_key("agent", 3, reader);
    const nlohmann::json meta = nlohmann::json::parse(ovra::clip_metadata_json(reader, key, 4242));
    EXPECT_EQ(meta["uuid"], key);
    // The key uses start plus truncated duration, and the metadata uses rounded duration_ms. They
    // agree here because each duration is a whole number of seconds, e.g. 1700000000000 + 3000.
    EXPECT_EQ(key, "agent-3-" + std::to_string(1700000000000LL + meta["duration_ms"].get<int64_t>()));
    EXPECT_EQ(meta["num_frames"], c.frames);
    EXPECT_EQ(meta["video_width"], c.width);
    EXPECT_EQ(meta["profile_idc"], c.profile);
  }
}

// Audio-only AAC, plain bytes, an empty file, a missing path and an empty path are all not loaded.
// codec_id still reads "avc1", num_frames stays 0, and start_epoch_ms is 0 although 5 was passed.
TEST(VideoReader, FilesWithoutVideoAreNotLoaded) {
  TempDir dir;
  std::string log;
  const std::string audio = dir / "audio.mp4";
  ASSERT_TRUE(make_file(audio, "sine=frequency=440:duration=1", {"-c:a", "aac"}, log)) << log;
  const std::string text = dir / "text.mp4";
  recording_test::write_file(text, recording_test::Bytes(300, 'x'));
  const std::string empty = dir / "empty.mp4";
  recording_test::write_file(empty, {});

  for (const std::string& path : {audio, text, empty, dir / "missing.mp4", std::string()}) {
    ovra::VideoReader reader(path, 5);
    EXPECT_FALSE(reader.loaded) << path;
    EXPECT_EQ(reader.codec_id, "avc1");
    EXPECT_EQ(reader.num_frames, 0u);
    EXPECT_EQ(reader.start_epoch_ms, 0u) << path;
  }
  // The overload taking a ClipFile pointer must also treat null as not loaded.
  ovra::VideoReader none(static_cast<ovra::ClipFile*>(nullptr), 5);
  EXPECT_FALSE(none.loaded);
}

}  // namespace
