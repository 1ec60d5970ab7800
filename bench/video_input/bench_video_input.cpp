// Frames per second through the file puller into a frame queue (a consumer thread takes
// them as fast as they come) for a 1280x720 H.264 file, against gst-launch-1.0 decoding
// the same file to BGR into a fakesink, in the same run. Prints both rates and the ratio
// (puller / gst-launch; 1.0 means as fast).
//   bench_video_input [frames=600] [runs=3]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <ovrastream/stream_config.h>

#include "frame_queue.h"
#include "kestrova_testing/temp_dir.h"
#include "video_file_puller.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool write_clip(const std::string& path, int frames) {
  const cv::Size size(1280, 720);
  cv::VideoWriter writer("appsrc ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=veryfast "
                         "key-int-max=50 ! h264parse ! mp4mux ! filesink location=" + path,
                         cv::CAP_GSTREAMER, 0, 25.0, size, true);
  if (!writer.isOpened()) return false;
  cv::Mat background(size, CV_8UC3);
  cv::randu(background, cv::Scalar::all(60), cv::Scalar::all(160));
  cv::GaussianBlur(background, background, cv::Size(9, 9), 3);
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame = background.clone();
    cv::rectangle(frame, cv::Rect((i * 11) % 1100, 300, 180, 120), cv::Scalar(30, 30, 200), cv::FILLED);
    cv::putText(frame, "ABC" + std::to_string(1000 + i), cv::Point((i * 11) % 1100 + 10, 380),
                cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(255, 255, 255), 2);
    writer.write(frame);
  }
  writer.release();
  return std::filesystem::exists(path);
}

// Frames per second of the file puller, and the frame count it delivered.
double run_puller(const std::string& path, int& frames) {
  ovra::StreamConfig settings;
  ovra::FrameQueue queue(8, nullptr, &settings, false);
  ovra::VideoFilePuller puller(&queue, &settings, 0);
  frames = 0;
  const auto t0 = Clock::now();
  puller.connect(path);
  for (;;) {
    bool got = false;
    queue.lock();
    if (queue.size() > 0) {
      queue.pop();
      got = true;
    }
    queue.unlock();
    if (got) {
      ++frames;
      continue;
    }
    if (!puller.is_connected()) {
      queue.lock();
      const bool empty = queue.size() == 0;
      queue.unlock();
      if (empty) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double s = seconds_since(t0);
  puller.disconnect();
  return frames / s;
}

// Seconds gst-launch-1.0 takes to decode the file to BGR; negative when it fails.
double run_gst_launch(const std::string& path) {
  const std::string location = "location=" + path;
  std::vector<std::string> args = {"gst-launch-1.0", "-q", "filesrc", location, "!", "decodebin", "!",
                                   "videoconvert", "!", "video/x-raw,format=BGR", "!", "fakesink"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) != 0) return -1.0;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // A fresh folder of this process's own: the clip is written by name.
  const kestrova_testing::TempDir dir;
  const std::string clip = dir.file("clip720p.mp4");
  if (!write_clip(clip, frames)) {
    std::fprintf(stderr, "cannot write the H.264 test clip\n");
    return 1;
  }
  double best_puller = 0.0;
  double best_gst = 0.0;
  int delivered = 0;
  for (int r = 0; r < runs; ++r) {
    best_puller = std::max(best_puller, run_puller(clip, delivered));
    const double s = run_gst_launch(clip);
    if (s <= 0.0) {
      std::fprintf(stderr, "gst-launch-1.0 failed\n");
      return 1;
    }
    best_gst = std::max(best_gst, frames / s);
  }
  std::printf("file: 1280x720 H.264, %d frames (puller delivered %d)\n", frames, delivered);
  std::printf("file puller into the queue: %8.1f frames/s\n", best_puller);
  std::printf("gst-launch-1.0 to BGR:      %8.1f frames/s\n", best_gst);
  std::printf("ratio puller / gst-launch:  %8.2f (target 0.9 or better)\n", best_puller / best_gst);
  return delivered == frames ? 0 : 2;
}
