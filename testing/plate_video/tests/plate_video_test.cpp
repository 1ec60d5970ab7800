#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/temp_dir.h"
#include "ovrasupport/atomic_file.h"

namespace fs = std::filesystem;

namespace {

kestrova_testing::PlateVideo smallVideo() {
  kestrova_testing::PlateVideo v;
  v.size = cv::Size(320, 180);
  v.frames = 10;
  v.plates = {{"KST4821", 0, 9, {20, 60}, {4, 0}, 32, 2}};
  return v;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

bool isMp4(const std::string& path) {
  const std::string bytes = contentOf(path);
  return bytes.size() > 8 && bytes.compare(4, 4, "ftyp") == 0;
}

}  // namespace

// A link planted at the name, to a file or to a missing one, is replaced by the video;
// what it named stays as it was.
TEST(PlateVideo, ReplacesALinkAtTheNameNeverWritesThroughIt) {
  kestrova_testing::TempDir dir;
  const std::string victim = dir.write("victim.conf", "keep = 1\n");
  const std::string dangling = dir.file("made-through-link");
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {{"to-file.mp4", victim}, {"to-missing.mp4", dangling}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string video = dir.file(c.name);
    ASSERT_EQ(::symlink(c.target.c_str(), video.c_str()), 0);
    std::string error;
    ASSERT_TRUE(kestrova_testing::writePlateVideo(video, smallVideo(), &error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(video.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(isMp4(video));
  }
  EXPECT_TRUE(contentOf(victim) == "keep = 1\n") << "the linked file was written through";
  EXPECT_FALSE(fs::exists(dangling));
}

// A write that fails is reported and leaves neither a partial file nor a temporary one;
// a file already at the name keeps its content.
TEST(PlateVideo, FailedWriteLeavesNoPartialFile) {
  struct Case {
    const char* name;
    bool existing;      // a file is at the name before
    bool failRename;    // the final rename fails
    bool missingFolder; // the target's folder does not exist
    bool encoderFails;  // the encoder stops after writing part of its file
  } cases[] = {
      {"rename fails, new name", false, true, false, false},
      {"rename fails, old file kept", true, true, false, false},
      {"folder missing", false, false, true, false},
      {"encoder fails, new name", false, false, false, true},
      {"encoder fails, old file kept", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrova_testing::TempDir dir;
    const std::string video = c.missingFolder ? dir.file("gone/sample.mp4") : dir.file("sample.mp4");
    if (c.existing) dir.write("sample.mp4", "old video");
    if (c.failRename) {
      ovrasupport::setAtomicRenameHookForTesting([](const char*, const char*) {
        errno = EIO;
        return -1;
      });
    }
    std::string error;
    const bool ok =
        c.encoderFails
            ? kestrova_testing::writeVideoFile(video,
                                               [](const std::string& file, std::string* why) {
                                                 std::ofstream(file, std::ios::binary) << "half a video";
                                                 *why = "the encoder stopped";
                                                 return false;
                                               },
                                               &error)
            : kestrova_testing::writePlateVideo(video, smallVideo(), &error);
    ovrasupport::setAtomicRenameHookForTesting(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.empty());
    if (c.existing) {
      EXPECT_EQ(contentOf(video), "old video");
      EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sample.mp4"});
    } else {
      EXPECT_TRUE(namesIn(dir.path()).empty());
    }
  }
}

// A plain write gives a whole file at the name.
TEST(PlateVideo, WritesAWholeFile) {
  kestrova_testing::TempDir dir;
  const std::string video = dir.file("sample with blanks.mp4");
  std::string error;
  ASSERT_TRUE(kestrova_testing::writePlateVideo(video, smallVideo(), &error)) << error;
  EXPECT_TRUE(isMp4(video));
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sample with blanks.mp4"});
}
