// Cost of the video analysis library around the engine, measured in one run:
//   1. a 1280x720 H.264 file analysed with the engine in its find-nothing mode (file
//      reading, motion detection, batch flow, database) with 1 and 4 threads, against
//      decoding the same file to BGR alone: frames per second and their ratio (target:
//      0.8 or better). Also decoding with motion detection on the same thread, the file
//      reader's work for every frame done one after the other (the reader runs the two
//      side by side);
//      Then the figure a user of the read mode feels: 4 threads against what 4 threads
//      could reach at best, min(decode alone, 4 x the engine's rate on one thread on the
//      file's frames) (target: 0.8 or better);
//   2. rows per second of the database writer, each call one transaction, for a few
//      batch sizes (plates with 10 candidates each).
//   bench_video_analysis [frames=1000] [repeats=3]
// Each rate is the best of `repeats` runs, so that a busy machine disturbs it less.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/videoio.hpp>

#include <kestrova/ovra.h>
#include <ovravideo/ovra_video.h>

#include "db_lite.h"
#include "motion_detector.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

kestrova_testing::PlateVideo scene(int frames) {
  kestrova_testing::PlateVideo v;
  v.size = cv::Size(1280, 720);
  v.fps = 25;
  v.frames = frames;
  v.bitrate_kbps = 3000;
  // Cars pass one after another, two at a time, all through the file.
  const char* texts[] = {"KST4821", "7OVR450", "B8S5Z2", "MTR2290", "QX51ZZ8", "HN4J7R2"};
  for (int k = 0; k * 40 < frames; ++k) {
    const int first = k * 40;
    const bool down = k % 2 == 0;
    v.plates.push_back({texts[k % 6], first, std::min(first + 79, frames - 1), {40, down ? 120 : 430},
                        {11, down ? 1 : -1}, 40, 2});
  }
  return v;
}

double decode_fps(const std::string& path) {
  const Clock::time_point t0 = Clock::now();
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  cv::Mat frame;
  int n = 0;
  while (capture.read(frame)) ++n;
  return n / seconds_since(t0);
}

double decode_motion_fps(const std::string& path) {
  const Clock::time_point t0 = Clock::now();
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  ovra::MotionDetector motion;
  int n = 0;
  for (cv::Mat frame; capture.read(frame); frame = cv::Mat()) {
    motion.detect(frame);
    ++n;
  }
  return n / seconds_since(t0);
}

double analysis_fps(const std::string& path, const std::string& config, const std::string& runtime,
                    const std::string& out, int threads) {
  ovra::OvraVideo video(path, "us", config, runtime);
  video.setNumThreads(threads);
  video.setOutputDir(out);
  const int64_t frames = video.getFrameCount();
  const Clock::time_point t0 = Clock::now();
  video.start();
  return static_cast<double>(frames) / seconds_since(t0);
}

// Frames per second of one engine on one thread recognising the file's frames (the first
// 50, decoded beforehand, used in turn), whole frames as the analysis hands them over.
double engine_fps(const std::string& path, const std::string& config, const std::string& runtime, int frames) {
  std::vector<cv::Mat> images;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  for (cv::Mat frame; images.size() < 50 && capture.read(frame); frame = cv::Mat()) images.push_back(frame);
  if (images.empty()) return 0;
  ovra::Ovra engine("us", config, runtime);
  engine.setDetectRegion(true);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const cv::Mat& image = images[static_cast<size_t>(i) % images.size()];
    const unsigned char* pixels[] = {image.data};
    std::vector<std::vector<ovra::OvraRegionOfInterest>> regions(1);
    regions[0].emplace_back(0, 0, image.cols, image.rows);
    engine.recognize_batch(pixels, 3, image.cols, image.rows, 1, regions);
  }
  return frames / seconds_since(t0);
}

ovra::OvraPlateResult bench_plate(int i) {
  ovra::OvraPlateResult p;
  p.country = "us";
  p.bestPlate = {"KST" + std::to_string(1000 + i % 9000), 91.25f, true};
  for (int c = 0; c < 10; ++c) p.topNPlates.push_back({p.bestPlate.characters + char('A' + c), 90.0f - c, false});
  for (int k = 0; k < 4; ++k) p.plate_points[k] = {100 + 10 * k, 200 + 5 * k};
  p.region = "ca";
  p.regionConfidence = 100;
  return p;
}

void database_rows(const std::string& dir) {
  std::printf("\ndatabase writer (plate + 10 candidate rows per plate, one transaction per call):\n");
  for (int frames_per_call : {1, 4, 16}) {
    ovra::DbLite db(dir + "/rows-" + std::to_string(frames_per_call) + ".sqlite");
    db.create_tables();
    long long rows = 0, calls = 0;
    const Clock::time_point t0 = Clock::now();
    while (seconds_since(t0) < 2.0) {
      std::vector<ovra::StreamFrameResult> batch(frames_per_call);
      for (int f = 0; f < frames_per_call; ++f) {
        batch[f].no_frame = false;
        batch[f].epoch_ms = calls * 40;
        batch[f].results.frame_number = calls * frames_per_call + f;
        batch[f].results.uuid = std::to_string(batch[f].results.frame_number);
        batch[f].results.plates = {bench_plate(f), bench_plate(f + 1)};
      }
      db.insert_plates(batch, "");
      rows += frames_per_call * 2 * 11;
      ++calls;
    }
    const double s = seconds_since(t0);
    std::printf("  %2d frames (2 plates each) per call: %9.0f rows/s, %7.0f calls/s\n", frames_per_call,
                rows / s, calls / s);
  }
}

template <typename F>
double best_of(int repeats, F&& measure) {
  double best = 0;
  for (int i = 0; i < repeats; ++i) best = std::max(best, measure(i));
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const kestrova_testing::TempDir dir;
  const std::string path = dir / "bench720p.mp4";
  std::string error;
  if (!kestrova_testing::writePlateVideo(path, scene(frames), &error)) {
    std::fprintf(stderr, "cannot write the test video: %s\n", error.c_str());
    return 1;
  }
  const std::string config = dir.write("kestrova.conf", "mode = nothing\n");
  const std::string runtime = dir.mkdir("runtime_data");

  std::printf("1280x720 H.264, %d frames; engine finds nothing\n", frames);
  // The rounds interleave the measurements, so that a load that comes and goes on the
  // machine weighs on the baseline and on the analysis alike.
  double decode = 0, reader = 0, one_thread = 0, four_threads = 0;
  for (int i = 0; i < repeats; ++i) {
    decode = std::max(decode, decode_fps(path));
    reader = std::max(reader, decode_motion_fps(path));
    one_thread = std::max(one_thread, analysis_fps(path, config, runtime, dir / ("out1-" + std::to_string(i)), 1));
    four_threads = std::max(four_threads, analysis_fps(path, config, runtime, dir / ("out4-" + std::to_string(i)), 4));
  }
  std::printf("  decode to BGR alone: %7.1f frames/s\n", decode);
  std::printf("  decode + motion detection: %7.1f frames/s  ratio %.2f (decode and motion in turn)\n", reader,
              reader / decode);
  for (const auto& [threads, analysed] : {std::pair<int, double>{1, one_thread}, {4, four_threads}}) {
    std::printf("  analysis, %d thread%s: %7.1f frames/s  ratio %.2f (target >= 0.80)\n", threads,
                threads == 1 ? " " : "s", analysed, analysed / decode);
  }
  const double engine = best_of(repeats, [&](int) { return engine_fps(path, config, runtime, frames); });
  const double ceiling = std::min(decode, 4 * engine);
  std::printf("  engine alone, 1 thread: %7.1f frames/s\n", engine);
  std::printf("  read mode, 4 threads against min(decode, 4 x engine) = %.1f frames/s: ratio %.2f (target >= 0.80)\n",
              ceiling, four_threads / ceiling);
  database_rows(dir.path());
  return 0;
}
