// The main job's program as a user runs it: an analysis cut short is no result, and the
// program says why and exits non-zero.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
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

// A link planted at the sample's name in a folder others write is never read through: the
// sample is written anew in its place, and what the link named is neither read nor changed.
TEST(KestrovaDemo, ALinkAtTheSamplesNameIsReplacedNeverRead) {
  kestrova_testing::TempDir dir;
  const std::string workdir = dir.mkdir("work");
  const std::string elsewhere = dir.write("elsewhere.mp4", "not the sample: a video of someone else's");
  const std::string sample = workdir + "/sample-plates.mp4";
  ASSERT_EQ(::symlink(elsewhere.c_str(), sample.c_str()), 0);
  std::string output;
  ASSERT_EQ(kestrova_testing::run_program({KESTROVA_DEMO, "--workdir", workdir}, &output, 180000, true), 0) << output;
  EXPECT_NE(output.find("sample video: " + sample + " (written, 3 plates drawn)"), std::string::npos) << output;
  EXPECT_NE(output.find("3 plate groups:"), std::string::npos) << output;
  struct stat st {};
  ASSERT_EQ(::lstat(sample.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream in(elsewhere);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "not the sample: a video of someone else's");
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

// Files beyond the size limit a run is given fail as a full disk does: the program says
// which file and exits 1, where it was ended by the limit's signal with nothing said (or,
// for the sample video, went on with a file cut short).
TEST(KestrovaDemo, AFileSizeLimitExitsNonZeroNamingTheFile) {
  kestrova_testing::TempDir dir;
  const std::string workdir = dir.mkdir("work");
  const auto limited = [&](int kb, std::string& output) {
    output.clear();
    return kestrova_testing::run_program({"/bin/sh", "-c", "ulimit -f " + std::to_string(kb) + " && exec \"$0\" --workdir \"$1\"",
                                          KESTROVA_DEMO, workdir},
                                         &output, 180000, true);
  };
  std::string output;
  // The sample video (about 37 KB) does not fit.
  EXPECT_EQ(limited(16, output), 1) << output;
  EXPECT_NE(output.find("cannot write the sample video " + workdir + "/sample-plates.mp4: the video was not written whole"),
            std::string::npos)
      << output;
  std::ifstream sample(workdir + "/sample-plates.mp4");
  EXPECT_FALSE(sample.good()) << "a sample cut short took the sample's name";
  // Made whole without a limit, then the analysis's database (about 72 KB) does not fit.
  output.clear();
  ASSERT_EQ(kestrova_testing::run_program({KESTROVA_DEMO, "--workdir", workdir}, &output, 180000, true), 0) << output;
  for (const char* made : {"sample-plates.sqlite", "sample-plates-plate.csv", "sample-plates-group.csv"}) {
    std::remove((workdir + "/" + made).c_str());
  }
  EXPECT_EQ(limited(56, output), 1) << output;
  const size_t said = output.find("not complete");
  ASSERT_NE(said, std::string::npos) << output;
  EXPECT_NE(output.find(workdir + "/sample-plates.sqlite", said), std::string::npos) << output;
  EXPECT_EQ(output.find("plate groups:"), std::string::npos) << output;
}

}  // namespace
