/*
 * Builds the fixed test material and writes it into two stores. plateJpeg draws a grey picture
 * with a red box and, where there is room, a plate text in the lower right. plateMeta places the
 * plate corners with the same plateBox, so the metadata matches the pixels. seedStores writes
 * every plate item and every clip item through RingVault. Child runs a program with pipes on its
 * standard input and output: start comes first, readLine reads its lines, and the destructor
 * closes input before waiting up to 5 s.
 */
#include "store_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "kestrova_testing/plate_draw.h"
#include "kestrova_testing/process.h"
#include "ringvault/ringvault.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace link_fixture {

const std::vector<PlateItem>& plateItems() {
  // The fourth item has jpeg false, so seedStores stores plain text under its key; the fifth key
  // holds quotes, angle brackets, an ampersand and a backslash.
  static const std::vector<PlateItem> items = {
      {"5f0c2a1e-7b3d-4c11-9e2a-000000000001", 640, 480, kBaseTime + 1000, true},
      {"5f0c2a1e-7b3d-4c11-9e2a-000000000002", 1920, 1080, kBaseTime + 2000, true},
      {"abcde", 320, 240, kBaseTime + 3000, true},
      {"5f0c2a1e-7b3d-4c11-9e2a-00000000dead", 0, 0, kBaseTime + 4000, false},
      {"odd \"key\" <b>&amp;\\ tail", 640, 480, kBaseTime + 5000, true},
  };
  return items;
}

const std::vector<ClipItem>& clipItems() {
  // Camera 7 starts at kBaseTime + 10000 and ends 1000 ms later, giving key "agent0-7-<kBaseTime +
  // 11000>" and stored time kBaseTime + 11001. Camera 12 starts 5000 ms after that.
  static const std::vector<ClipItem> items = [] {
    std::vector<ClipItem> out;
    const int cameras[] = {7, 12};
    int64_t start = kBaseTime + 10000;
    for (int camera : cameras) {
      const int64_t end = start + 1000;
      out.push_back({std::string(kAgent) + "-" + std::to_string(camera) + "-" + std::to_string(end),
                     camera, start, end + 1});
      start += 5000;
    }
    return out;
  }();
  return items;
}

// Example: 640x480 gives x 80, y 60, 160x120.
Box redBox(int width, int height) { return {width / 8, height / 8, width / 4, height / 4}; }

namespace {

const char kPlateText[] = "ABC1234";

// Where the plate of an image of this size sits: bottom right, clear of the red box;
// empty when the image is too small for one.
cv::Rect plateBox(int width, int height) {
  // plateJpeg picks the text height by the same rule, so the drawn plate and the metadata corners
  // stay in step.
  const int textHeight = height >= 400 ? 40 : 30;
  const cv::Size size = kestrova_testing::plateSize(kPlateText, textHeight);
  // A 10-pixel margin on each side, 20 in all. When the text cannot fit, the empty rect means no
  // plate is drawn and the metadata corners are all zero.
  if (size.width + 20 > width || size.height + 20 > height) return {};
  return {width - size.width - 10, height - size.height - 10, size.width, size.height};
}

}  // namespace

std::vector<unsigned char> plateJpeg(int width, int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(90, 90, 90));
  const Box red = redBox(width, height);
  cv::rectangle(image, cv::Rect(red.x, red.y, red.width, red.height), cv::Scalar(0, 0, 255), cv::FILLED);
  const cv::Rect plate = plateBox(width, height);
  if (!plate.empty()) {
    kestrova_testing::drawPlate(image, kPlateText, plate.tl(), height >= 400 ? 40 : 30);
  }
  std::vector<unsigned char> jpeg;
  // Tests re-encode with this call and compare bytes with the stored blob, so the parameters must
  // stay as they are.
  cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, 92});
  return jpeg;
}

std::string plateMeta(const PlateItem& item) {
  const cv::Rect p = plateBox(item.width, item.height);
  std::ostringstream out;
  // The coordinates run clockwise from the top-left corner of plateBox.
  out << "{\"version\":2,\"data_type\":\"ovra_results\",\"epoch_time\":" << item.time
      << ",\"img_width\":" << item.width << ",\"img_height\":" << item.height << ",\"uuid\":\""
      << item.key << "\",\"camera_id\":7,\"results\":[{\"plate\":\"" << kPlateText
      << "\",\"confidence\":91.5,\"matches_template\":1,\"coordinates\":[{\"x\":" << p.x
      << ",\"y\":" << p.y << "},{\"x\":" << p.x + p.width << ",\"y\":" << p.y << "},{\"x\":"
      << p.x + p.width << ",\"y\":" << p.y + p.height << "},{\"x\":" << p.x << ",\"y\":"
      << p.y + p.height << "}]}]}";
  return out.str();
}

bool makeClip(const std::string& path, std::string& error) {
  std::string output;
  const std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
      "testsrc=size=" + std::to_string(kClipWidth) + "x" + std::to_string(kClipHeight) +
          ":rate=" + std::to_string(kClipFps),
      "-frames:v", std::to_string(kClipFrames), "-c:v", "libx264", "-profile:v", "baseline",
      "-level", "3.0", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path};
  const int code = kestrova_testing::run_program(argv, &output, 60000, true);
  if (code != 0) {
    error = "ffmpeg exited with " + std::to_string(code) + ": " + output;
    return false;
  }
  return true;
}

std::string clipMeta(const ClipItem& clip, uint64_t fileSize) {
  // The recorder's member order.
  std::ostringstream out;
  // duration_ms 1000 is kClipFrames / kClipFps seconds (10 / 10).
  out << "{\"version\":1,\"uuid\":\"" << clip.key << "\",\"file_size\":" << fileSize
      << ",\"codec_id\":\"avc1\",\"profile_idc\":66,\"profile_compatibility\":192,\"level_idc\":30"
      << ",\"video_width\":" << kClipWidth << ",\"video_height\":" << kClipHeight
      << ",\"duration_ms\":1000,\"start_epoch_ms\":" << clip.start << ",\"num_frames\":" << kClipFrames
      << ",\"video_type\":\"mp4\",\"fps\":" << kClipFps << ".0}";
  return out.str();
}

std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file gives an empty vector, which the store writer treats as failure.
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool seedStores(const std::string& plateDir, const std::string& videoDir,
                const std::vector<unsigned char>& clip) {
  RingVault plates(plateDir, 1, false);
  RingVault video(videoDir, 1, false);
  // The first failed write returns false and leaves the items already written in the store.
  if (!plates.is_open() || !video.is_open()) return false;
  for (const PlateItem& item : plateItems()) {
    std::vector<unsigned char> blob;
    if (item.jpeg) {
      blob = plateJpeg(item.width, item.height);
    } else {
      const std::string text = "this is not a JPEG";
      blob.assign(text.begin(), text.end());
    }
    if (!plates.write_blob_at(item.key, blob, plateMeta(item), item.time)) return false;
  }
  for (const ClipItem& item : clipItems()) {
    // Every clip stores the same bytes, so file_size is the same for all of them.
    if (!video.write_blob_at(item.key, clip, clipMeta(item, clip.size()), item.time)) return false;
  }
  return true;
}

// ---- processes --------------------------------------------------------------------------

Child::~Child() {
  // Closing input first lets a child that reads until end of input, such as the store writer, exit
  // before the wait.
  closeInput();
  if (pid_ > 0) wait(5000);
  if (out_ >= 0) close(out_);
}

bool Child::start(const std::vector<std::string>& argv) {
  int inPipe[2], outPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies onto 0 and 1 do not
  // carry the flag.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // args[0] is used as a path, because posix_spawn does not search PATH.
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here so that reading out_ sees end of output once the child exits.
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool Child::readLine(std::string& line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Lines already buffered are returned before any new read; a partial line stays in pending_.
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // On a poll time-out or interruption, the loop goes back and checks the deadline again.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = read(out_, buf, sizeof buf);
    // Zero means the child closed its output: this returns false even when a partial line is
    // pending.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Child::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int Child::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const int code = kestrova_testing::wait_bounded(pid_, timeoutMs);
  // Resetting the pid keeps the destructor from waiting a second time.
  pid_ = -1;
  return code;
}

}  // namespace link_fixture
