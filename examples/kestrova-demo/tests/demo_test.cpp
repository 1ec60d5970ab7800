// The main job's program as a user runs it: an analysis cut short is no result, and the
// program says why and exits non-zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

// An MP4 (the container counts its 80 frames) whose first 60 pictures, 320x240 of noise,
// fill more than the bytes the probing reads, and whose last 20 are 4096x4096 with 16
// reference pictures, more than the reader may decode: it is refused partway. Written by
// the ffmpeg program.
std::string cut_short_mp4(const std::string& folder) {
  const std::string first = folder + "/first.h264";
  const std::string last = folder + "/last.h264";
  const std::string both = folder + "/both.h264";
  const std::string mp4 = folder + "/cut.mp4";
  auto ffmpeg = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    const int rc = kestrova_testing::run_program(argv, &output, 120000, true);
    EXPECT_EQ(rc, 0) << output;
    return rc == 0;
  };
  if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x240:r=10,noise=alls=100:allf=t", "-frames:v", "60", "-c:v",
               "libx264", "-preset", "ultrafast", "-qp", "1", "-pix_fmt", "yuv420p", "-f", "h264", first}) ||
      !ffmpeg({"-f", "lavfi", "-i", "color=black:s=4096x4096:r=10", "-frames:v", "20", "-c:v", "libx264", "-preset",
               "ultrafast", "-x264-params", "ref=16", "-pix_fmt", "yuv420p", "-f", "h264", last})) {
    return "";
  }
  {
    std::ofstream out(both, std::ios::binary);
    for (const std::string& part : {first, last}) {
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
  }
  return ffmpeg({"-r", "10", "-i", both, "-c", "copy", mp4}) ? mp4 : "";
}

TEST(KestrovaDemo, AnAnalysisCutShortExitsNonZeroWithTheReason) {
  kestrova_testing::TempDir dir;
  // The sample the program reuses, refused partway.
  const std::string workdir = dir.mkdir("work");
  const std::string cut = cut_short_mp4(dir.path());
  ASSERT_FALSE(cut.empty());
  const std::string sample = workdir + "/sample-plates.mp4";
  ASSERT_EQ(std::rename(cut.c_str(), sample.c_str()), 0);
  std::string output;
  const int rc = kestrova_testing::run_program({KESTROVA_DEMO, "--workdir", workdir}, &output, 180000, true);
  EXPECT_EQ(rc, 1) << output;
  EXPECT_NE(output.find("analysis of " + sample + " not complete"), std::string::npos) << output;
  EXPECT_NE(output.find("Picture of 4096 x 4096 pixels with 16 reference pictures refused: decoding it needs more "
                        "than the 512 MiB a video file may take"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("plate groups:"), std::string::npos) << output;
}

// Outputs that cannot be written are no result either: the program names the file and why.
TEST(KestrovaDemo, AnOutputThatCannotBeWrittenExitsNonZeroNamingTheFile) {
  kestrova_testing::TempDir dir;
  const std::string workdir = dir.mkdir("work");
  const std::string csv = dir.mkdir("work/sample-plates-plate.csv");
  std::string output;
  const int rc = kestrova_testing::run_program({KESTROVA_DEMO, "--workdir", workdir}, &output, 180000, true);
  EXPECT_EQ(rc, 1) << output;
  EXPECT_NE(output.find("not complete"), std::string::npos) << output;
  EXPECT_NE(output.find("Unable to create CSV file " + csv + ": Is a directory"), std::string::npos) << output;
  EXPECT_EQ(output.find("plate groups:"), std::string::npos) << output;
}

}  // namespace
