// Test material for the local HTTP API: plate JPEGs drawn with OpenCV, plate metadata,
// an MP4 clip made by ffmpeg with its clip metadata, the fixed set of stored items, and a
// small child-process helper.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <kestrova_testing/temp_dir.h>

namespace link_fixture {

// Items of the fixed set are stamped from this time on (14 Nov 2023); items written by
// the churning writer carry the real clock, far later.
constexpr int64_t kBaseTime = 1700000000000LL;
constexpr const char* kAgent = "agent0";

struct PlateItem {
  std::string key;
  int width;
  int height;
  int64_t time;
  bool jpeg;   // false: the blob is not an image at all
};

// The fixed plate items, in time order.
const std::vector<PlateItem>& plateItems();
// The fixed clip keys ("<agent>-<camera>-<end ms>"), in time order, and their times.
struct ClipItem {
  std::string key;
  int cameraId;
  int64_t start;      // clip start, epoch ms
  int64_t time;       // stored time: just after the clip's end
};
const std::vector<ClipItem>& clipItems();

// The region of every plate image that is filled with pure red (BGR 0,0,255).
struct Box {
  int x, y, width, height;
};
Box redBox(int width, int height);

std::vector<unsigned char> plateJpeg(int width, int height);
// The result JSON stored as a plate image's metadata.
std::string plateMeta(const PlateItem& item);

// Clip parameters of the MP4 that makeClip writes.
constexpr int kClipWidth = 320;
constexpr int kClipHeight = 240;
constexpr int kClipFps = 10;
constexpr int kClipFrames = 10;
// Writes a 1-second H.264 MP4 with ffmpeg; false (and the reason) when that fails.
bool makeClip(const std::string& path, std::string& error);
// The clip metadata text stored with a clip.
std::string clipMeta(const ClipItem& clip, uint64_t fileSize);

std::vector<unsigned char> readFile(const std::string& path);
// Writes the fixed set into the two stores; false when a write fails.
bool seedStores(const std::string& plateDir, const std::string& videoDir,
                const std::vector<unsigned char>& clip);

// A child process with pipes on its standard input and output.
class Child {
public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const std::vector<std::string>& argv);
  // One line of its output (without the line feed); false on time-out or end of output.
  bool readLine(std::string& line, int timeoutMs);
  void closeInput();
  // Waits for the exit (killing the child after the time-out); the exit code, or
  // 128 + signal.
  int wait(int timeoutMs);
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

using kestrova_testing::TempDir;

}  // namespace link_fixture
