// The main job's program as a user runs it: an analysis cut short is no result, and the
// program says why and exits non-zero.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every JPEG frame header (SOF0) from the `first`th on (from 0) claims width x height.
int claim_in_jpegs(std::string& bytes, int first, int width, int height) {
  int seen = 0;
  int patched = 0;
  for (size_t at = bytes.find("\xFF\xC0"); at != std::string::npos && at + 9 <= bytes.size();
       at = bytes.find("\xFF\xC0", at + 2)) {
    if (seen++ < first) continue;
    bytes[at + 5] = static_cast<char>(height >> 8);
    bytes[at + 6] = static_cast<char>(height & 0xFF);
    bytes[at + 7] = static_cast<char>(width >> 8);
    bytes[at + 8] = static_cast<char>(width & 0xFF);
    ++patched;
  }
  return patched;
}

TEST(KestrovaDemo, AnAnalysisCutShortExitsNonZeroWithTheReason) {
  kestrova_testing::TempDir dir;
  // The sample the program reuses: MJPEG in AVI whose pictures after the 40th claim a size
  // beyond the limit, so the reader refuses the file partway.
  kestrova_testing::PlateVideo scene;
  scene.size = cv::Size(320, 180);
  scene.fps = 25;
  scene.frames = 80;
  std::string error;
  const std::string source = dir.file("source.mp4");
  ASSERT_TRUE(kestrova_testing::writePlateVideo(source, scene, &error)) << error;
  const std::string avi = dir.file("source.avi");
  std::string output;
  ASSERT_EQ(kestrova_testing::run_program(
                {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, "-c:v", "mjpeg", avi}, &output,
                120000, true),
            0)
      << output;
  std::string bytes = read_file(avi);
  ASSERT_EQ(claim_in_jpegs(bytes, 40, 8208, 8208), 40);
  const std::string workdir = dir.mkdir("work");
  const std::string sample = dir.write("work/sample-plates.mp4", bytes);

  const int rc = kestrova_testing::run_program({KESTROVA_DEMO, "--workdir", workdir}, &output, 180000, true);
  EXPECT_EQ(rc, 1) << output;
  EXPECT_NE(output.find("analysis of " + sample + " not complete"), std::string::npos) << output;
  EXPECT_NE(output.find("Picture refused: beyond the limit of 8192 x 8192 pixels (no side above 16384)"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("plate groups:"), std::string::npos) << output;
}

}  // namespace
