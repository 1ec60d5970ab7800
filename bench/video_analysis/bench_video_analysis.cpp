// Cost of the video analysis library around the engine:
//   1. a 1280x720 H.264 file analysed with the engine in its find-nothing mode (file
//      reading, motion detection, batch flow, database) with 1 and 4 threads, against
//      decoding the same file to BGR alone (target: 0.8 or better); also decoding with
//      motion detection on one thread, the file reader's work for every frame done one
//      after the other (the reader runs the two side by side). Each side runs in a process
//      of its own, the two in turn run by run (bench_paired): the median ratio and its
//      spread;
//   2. the video file reader the analysis reads with (its decoder keeps the picture size
//      bound) against OpenCV's FFmpeg reader, decoding the same H.264 and MJPEG files to
//      BGR (target: 0.95 or better), with a sum over all pictures' pixels from each side
//      that must be equal;
//   3. rows per second of the database writer, each call one transaction, for a few
//      batch sizes (plates with 10 candidates each);
//   4. the analysis (4 threads, the engine finding nothing) of single-slice 1280x720 and
//      1920x1080 H.264 (the flat scene, which the encoder codes in about 0.1 Mbit/s whatever
//      rate it is asked for, and the same scene with a camera sensor's grain, coded at the
//      3 and 6 Mbit/s asked for) and of 1280x720 MJPEG against FFmpeg's decoding of the same
//      file with 4 threads of its own and each picture converted to BGR (bench_ffmpeg_decode
//      --bgr --threads 4, a program of its own; what `ffmpeg -threads 4 -i FILE -pix_fmt bgr24
//      -f null -` does): frames per second (target 0.9 or better for H.264) and CPU time per
//      frame (target 1.1 or less for H.264), each a median ratio of alternated runs with its
//      spread; beside them the same against that decoding without the conversion, and what
//      the conversion costs by itself. Run under taskset -c 0-3 to give all sides the same
//      four cores.
//   5. with --slices, the analysis as cameras code their files: H.264 and H.265, each in one
//      and in four slices a picture (without B pictures), at 1280x720 (3 Mbit/s), 1920x1080
//      (6 Mbit/s) and 3840x2160 (16 Mbit/s), with a camera sensor's grain, and 1920x1080
//      H.264 in four slices with two B pictures between the others: the analysis with
//      `threads` engine threads (the engine finding nothing) against
//      a) the OpenCV loop, OpenCV's FFmpeg reader decoding the file to BGR: the analysis's
//         wall time over the loop's (target 1.05 or less) and CPU time per frame over the
//         loop's; and FFmpeg's decoding with as many threads, each picture converted to BGR
//         (bench_ffmpeg_decode --bgr, what `ffmpeg -threads N -i FILE -pix_fmt bgr24 -f null
//         -` does): the analysis's frame rate over its rate (target 0.95 or more). The three
//         each timed inside a process of their own, each first in turn;
//      b) the ffmpeg program itself, `ffmpeg -nostdin -loglevel error -threads <threads> -i
//         FILE -pix_fmt bgr24 -f null -`, against the analysis in bench_analysis_run, each a
//         whole process timed from its start to its end (wall, and CPU of the process and
//         its threads): the analysis's frame rate over the program's (its loading and
//         opening included) and CPU time per frame over the program's; alternated;
//      c) the OpenCV loop as a whole process (bench_opencv_loop_run, loading only OpenCV's
//         core and video reading) against bench_analysis_run, alternated: the analysis's
//         wall time over the loop's (target 1.05 or less), both sides' library loading
//         included, as the analysis's demuxing program loads FFmpeg's libraries within a)'s
//         time where the loop's process has loaded them before its clock starts.
//      Run under taskset -c on two cores.
//   bench_video_analysis [frames=1000] [runs=7]
//   bench_video_analysis --slices [frames=300] [runs=5] [threads=2] [frames4k=150] [only]
//     (only: the codings whose name holds one of its ';'-separated parts, e.g.
//     "H.264 1280x720;H.264 1920x1080" for the H.264 files of those sizes)
//   bench_video_analysis --write-files <dir> [frames=300]   (the files alone, for a profiler)

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/videoio.hpp>

#include <kestrova/ovra.h>
#include <ovrastream/video_file_reader.h>
#include <ovravideo/ovra_video.h>

#include "analysis_run.h"
#include "opencv_loop.h"
#include "db_lite.h"
#include "paired.h"
#include "motion_detector.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/process.h"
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

// The scene at 1920x1080 and 6 Mbit/s.
kestrova_testing::PlateVideo full_hd_scene(int frames) {
  kestrova_testing::PlateVideo v = scene(frames);
  v.size = cv::Size(1920, 1080);
  v.bitrate_kbps = 6000;
  return v;
}

// A scene as a camera gives it: its sensor's grain makes the encoder spend the bit rate.
kestrova_testing::PlateVideo grainy(kestrova_testing::PlateVideo v) {
  v.sensor_noise = 6;
  return v;
}

// The scene coded in four slices a picture, in H.264 or H.265.
kestrova_testing::PlateVideo sliced(kestrova_testing::PlateVideo v, bool h265) {
  v.slices = 4;
  v.h265 = h265;
  return v;
}

// Pictures decoded to BGR per second by the video file reader; with `sum`, the sum of
// every picture's pixels (the same as the OpenCV loop's when they decode alike).
double reader_fps(const std::string& path, double* sum = nullptr) {
  const Clock::time_point t0 = Clock::now();
  ovra::VideoFileReader reader;
  if (!reader.open(path)) return -1;
  cv::Mat frame;
  int n = 0;
  while (reader.read(frame) || !reader.ended()) {
    if (frame.empty()) continue;
    if (sum != nullptr) *sum += cv::sum(frame)[0] + cv::sum(frame)[1] + cv::sum(frame)[2];
    ++n;
  }
  return n / seconds_since(t0);
}

// An MJPEG copy of the scene, written by OpenCV's FFmpeg writer.
bool write_mjpeg(const std::string& path, const kestrova_testing::PlateVideo& video) {
  return kestrova_testing::writeVideoFile(path, [&video](const std::string& file, std::string* error) {
    cv::VideoWriter writer(file, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), video.fps, video.size,
                           true);
    if (!writer.isOpened()) {
      if (error) *error = "no MJPEG video writer available";
      return false;
    }
    for (int i = 0; i < video.frames; ++i) writer.write(kestrova_testing::drawFrame(video, i));
    writer.release();
    return true;
  });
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

// User and system CPU seconds of this process's children that have ended and been waited for.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a program as a whole process and times it from its start to its end: the frames per
// second of `frames` pictures (-1 when it fails), its CPU time per frame into `cpu_ms`.
double whole_process_fps(const std::vector<std::string>& argv, int frames, double& cpu_ms) {
  const double cpu0 = children_cpu_seconds();
  const Clock::time_point t0 = Clock::now();
  const int rc = kestrova_testing::run_program(argv, nullptr, 600 * 1000);
  const double seconds = seconds_since(t0);
  cpu_ms = (children_cpu_seconds() - cpu0) * 1000.0 / frames;
  if (rc != 0) {
    std::fprintf(stderr, "%s ended with %d\n", argv.front().c_str(), rc);
    return -1;
  }
  return frames / seconds;
}

// The analysis against the OpenCV loop and the ffmpeg program on files coded as cameras
// code them, in one and in four slices a picture (section 5 above).
int slices_benchmark(int frames, int runs, int threads, int frames4k, const std::string& only) {
  bench_paired::loadNote();
  const kestrova_testing::TempDir dir;
  const std::string config = dir.write("kestrova.conf", "mode = nothing\n");
  const std::string runtime = dir.mkdir("runtime_data");
  const std::string self = bench_paired::selfPath();
  const std::string threads_arg = std::to_string(threads);
  const int limit = 600;
  struct Coding {
    std::string name;
    kestrova_testing::PlateVideo video;
  };
  std::vector<Coding> codings;
  const struct {
    cv::Size size;
    int kbps;
  } sizes[] = {{{1280, 720}, 3000}, {{1920, 1080}, 6000}, {{3840, 2160}, 16000}};
  for (const bool h265 : {false, true}) {
    for (const auto& size : sizes) {
      if (size.size.width > 1920 && frames4k == 0) continue;
      for (const int slices : {1, 4}) {
        kestrova_testing::PlateVideo v = grainy(scene(size.size.width > 1920 ? frames4k : frames));
        v.size = size.size;
        v.bitrate_kbps = size.kbps;
        v.h265 = h265;
        v.slices = slices;
        codings.push_back({std::string(h265 ? "H.265 " : "H.264 ") + std::to_string(size.size.width) + "x" +
                               std::to_string(size.size.height) + ", " + std::to_string(slices) + " slice" +
                               (slices == 1 ? "" : "s"),
                           v});
      }
    }
  }
  {
    kestrova_testing::PlateVideo v = grainy(full_hd_scene(frames));
    v.slices = 4;
    v.b_frames = 2;
    codings.push_back({"H.264 1920x1080, 4 slices, B pictures", v});
  }
  if (!only.empty()) {
    std::vector<std::string> parts;
    for (size_t from = 0; from <= only.size();) {
      const size_t to = std::min(only.find(';', from), only.size());
      if (to > from) parts.push_back(only.substr(from, to - from));
      from = to + 1;
    }
    codings.erase(std::remove_if(codings.begin(), codings.end(),
                                 [&](const Coding& c) {
                                   return std::none_of(parts.begin(), parts.end(), [&](const std::string& part) {
                                     return c.name.find(part) != std::string::npos;
                                   });
                                 }),
                  codings.end());
  }
  std::printf("The analysis (%d engine threads, finding nothing) against the OpenCV loop (decoding to BGR) and "
              "`ffmpeg -threads %d -pix_fmt bgr24 -f null`, each side a process of its own, in turn\n",
              threads, threads);
  std::vector<std::string> lines;
  int out = 0;
  for (const Coding& c : codings) {
    const std::string path = dir / ("coded-" + std::to_string(out) + ".mp4");
    std::string error;
    if (!kestrova_testing::writePlateVideo(path, c.video, &error)) {
      std::fprintf(stderr, "cannot write %s: %s\n", c.name.c_str(), error.c_str());
      return 1;
    }
    const int count = c.video.frames;
    // The loop, FFmpeg's decoding and the analysis, each timed inside its process, each
    // first in turn.
    std::printf("%s (%d frames): the OpenCV loop, FFmpeg's decoding (-threads %d, to BGR), the analysis:\n",
                c.name.c_str(), count, threads);
    std::vector<double> loop_s, loop_cpu, decode_fps, decode_cpu, analysis_s, analysis_fps, analysis_cpu;
    const std::function<void()> sides[] = {
        [&] {
          std::map<std::string, double> named;
          const double fps = bench_paired::figureOf({self, "--side", "decode", path}, limit, false, &named);
          loop_s.push_back(fps > 0 ? count / fps : -1);
          loop_cpu.push_back(named["cpu_ms"]);
        },
        [&] {
          std::map<std::string, double> named;
          decode_fps.push_back(bench_paired::figureOf({BENCH_FFMPEG_DECODE, "--bgr", "--threads", threads_arg, path},
                                                      limit, false, &named));
          decode_cpu.push_back(named["cpu_ms"]);
        },
        [&] {
          std::map<std::string, double> named;
          const double fps = bench_paired::figureOf({self, "--side", "analysis", path, config, runtime,
                                                     dir / ("out-" + std::to_string(++out)), threads_arg},
                                                    limit, false, &named);
          analysis_fps.push_back(fps);
          analysis_s.push_back(fps > 0 ? count / fps : -1);
          analysis_cpu.push_back(named["cpu_ms"]);
        },
    };
    for (int run = 0; run < runs; ++run) {
      for (int side = 0; side < 3; ++side) sides[(run + side) % 3]();
      std::printf("  run %d: loop %.2f s, FFmpeg's decoding %.1f frames/s, analysis %.2f s (%.1f frames/s)\n", run + 1,
                  loop_s.back(), decode_fps.back(), analysis_s.back(), analysis_fps.back());
      std::fflush(stdout);
    }
    bench_paired::Pairs wall, cpu, rate, rate_cpu;
    wall.a = loop_s;
    wall.b = analysis_s;
    cpu.a = loop_cpu;
    cpu.b = analysis_cpu;
    rate.a = decode_fps;
    rate.b = analysis_fps;
    rate_cpu.a = decode_cpu;
    rate_cpu.b = analysis_cpu;
    lines.push_back(c.name + ": analysis / OpenCV loop, wall time " + bench_paired::describe(wall, "s") +
                    "; CPU per frame " + bench_paired::describe(cpu, "ms") + "; target <= 1.05: " +
                    (wall.ratio().median <= 1.05 ? "met" : "NOT met"));
    lines.push_back("  analysis / FFmpeg's decoding with " + threads_arg + " threads to BGR (bench_ffmpeg_decode), frame rate " +
                    bench_paired::describe(rate, "frames/s") + "; CPU per frame " +
                    bench_paired::describe(rate_cpu, "ms") + "; target >= 0.95: " +
                    (rate.ratio().median >= 0.95 ? "met" : "NOT met"));
    // The analysis in bench_analysis_run, a whole process: frames per second, its CPU time
    // per frame into `cpu_ms`.
    const auto analysis_run = [&](double& cpu_ms) {
      return whole_process_fps({BENCH_ANALYSIS_RUN, path, config, runtime, dir / ("out-" + std::to_string(++out)),
                                threads_arg},
                               count, cpu_ms);
    };
    std::printf("%s, against the ffmpeg program (whole processes):\n", c.name.c_str());
    std::vector<double> ffmpeg_cpu, run_cpu;
    const bench_paired::Pairs whole = bench_paired::alternate(
        runs,
        [&] {
          double cpu_ms = 0;
          const double fps = whole_process_fps({"ffmpeg", "-nostdin", "-loglevel", "error", "-threads", threads_arg,
                                                "-i", path, "-pix_fmt", "bgr24", "-f", "null", "-"},
                                               count, cpu_ms);
          ffmpeg_cpu.push_back(cpu_ms);
          return fps;
        },
        [&] {
          double cpu_ms = 0;
          const double fps = analysis_run(cpu_ms);
          run_cpu.push_back(cpu_ms);
          return fps;
        },
        "frames/s");
    bench_paired::Pairs process_cpu;
    process_cpu.a = ffmpeg_cpu;
    process_cpu.b = run_cpu;
    lines.push_back("  whole processes, analysis (bench_analysis_run) / ffmpeg -threads " + threads_arg + ", frame rate " +
                    bench_paired::describe(whole, "frames/s") + "; CPU per frame " +
                    bench_paired::describe(process_cpu, "ms") + "; target >= 0.95: " +
                    (whole.ratio().median >= 0.95 ? "met" : "NOT met"));
    // The loop's clock starts after its process has loaded FFmpeg's libraries, the
    // analysis's before its demuxing program loads them: as whole processes both sides
    // load them in the time measured.
    std::printf("%s, against the OpenCV loop (whole processes):\n", c.name.c_str());
    const auto seconds_of = [count](double fps) { return fps > 0 ? count / fps : -1; };
    const bench_paired::Pairs whole_loop = bench_paired::alternate(
        runs,
        [&] {
          double cpu_ms = 0;
          return seconds_of(whole_process_fps({BENCH_OPENCV_LOOP_RUN, path}, count, cpu_ms));
        },
        [&] {
          double cpu_ms = 0;
          return seconds_of(analysis_run(cpu_ms));
        },
        "s");
    lines.push_back("  whole processes, analysis (bench_analysis_run) / OpenCV loop (bench_opencv_loop_run), wall time " +
                    bench_paired::describe(whole_loop, "s") + "; target <= 1.05: " +
                    (whole_loop.ratio().median <= 1.05 ? "met" : "NOT met"));
    std::remove(path.c_str());
  }
  std::printf("\n");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  return 0;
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
      if (!db.insert_plates(batch, "")) {
        std::fprintf(stderr, "%s\n", db.failure().c_str());
        std::exit(1);
      }
      rows += frames_per_call * 2 * 11;
      ++calls;
    }
    const double s = seconds_since(t0);
    std::printf("  %2d frames (2 plates each) per call: %9.0f rows/s, %7.0f calls/s\n", frames_per_call,
                rows / s, calls / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A side of the comparison, run as a process of its own by the run below.
  if (argc >= 4 && std::string(argv[1]) == "--side") {
    const std::string side = argv[2], path = argv[3];
    if (side == "decode") {
      const double cpu0 = bench_analysis::cpu_seconds();
      int frames = 0;
      const double fps = bench_analysis::opencv_loop_fps(path, nullptr, &frames);
      bench_paired::printFigure(frames > 0 ? (bench_analysis::cpu_seconds() - cpu0) * 1000.0 / frames : 0, "cpu_ms");
      bench_paired::printFigure(fps);
    } else if (side == "opencv-sum" || side == "reader-sum") {
      double sum = 0;
      const double fps = side == "reader-sum" ? reader_fps(path, &sum) : bench_analysis::opencv_loop_fps(path, &sum);
      bench_paired::printFigure(sum, "sum");
      bench_paired::printFigure(fps);
    } else if (side == "reader") {
      bench_paired::printFigure(reader_fps(path));
    } else if (side == "motion") {
      bench_paired::printFigure(decode_motion_fps(path));
    } else if (side == "analysis" && argc == 8) {
      double cpu_ms = 0;
      const double fps = bench_analysis::analysis_fps(path, argv[4], argv[5], argv[6], std::atoi(argv[7]), &cpu_ms);
      bench_paired::printFigure(cpu_ms, "cpu_ms");
      bench_paired::printFigure(fps);
    } else {
      return 2;
    }
    return 0;
  }
  // The benchmark's files alone, for a profiler run on one side:
  //   bench_video_analysis --write-files <dir> [frames=300]
  if (argc >= 3 && std::string(argv[1]) == "--write-files") {
    const std::string out = argv[2];
    const int n = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;
    std::string error;
    if (!kestrova_testing::writePlateVideo(out + "/bench720p.mp4", scene(n), &error) ||
        !kestrova_testing::writePlateVideo(out + "/bench1080p.mp4", full_hd_scene(n), &error) ||
        !kestrova_testing::writePlateVideo(out + "/bench720p-grain.mp4", grainy(scene(n)), &error) ||
        !kestrova_testing::writePlateVideo(out + "/bench1080p-grain.mp4", grainy(full_hd_scene(n)), &error) ||
        !write_mjpeg(out + "/bench720p.avi", scene(n)) ||
        !kestrova_testing::writePlateVideo(out + "/bench720p-grain-4slices.mp4", sliced(grainy(scene(n)), false), &error) ||
        !kestrova_testing::writePlateVideo(out + "/bench1080p-grain-4slices.mp4", sliced(grainy(full_hd_scene(n)), false),
                                           &error) ||
        !kestrova_testing::writePlateVideo(out + "/bench1080p-grain-4slices-h265.mp4",
                                           sliced(grainy(full_hd_scene(n)), true), &error)) {
      std::fprintf(stderr, "cannot write the test videos: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "--slices") {
    return slices_benchmark(argc > 2 ? std::max(1, std::atoi(argv[2])) : 300, argc > 3 ? std::max(1, std::atoi(argv[3])) : 5,
                            argc > 4 ? std::max(1, std::atoi(argv[4])) : 2, argc > 5 ? std::max(0, std::atoi(argv[5])) : 150,
                            argc > 6 ? std::string(argv[6]) : std::string());
  }
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  bench_paired::loadNote();
  const kestrova_testing::TempDir dir;
  const std::string path = dir / "bench720p.mp4";
  std::string error;
  if (!kestrova_testing::writePlateVideo(path, scene(frames), &error)) {
    std::fprintf(stderr, "cannot write the test video: %s\n", error.c_str());
    return 1;
  }
  const std::string mjpeg = dir / "bench720p.avi";
  if (!write_mjpeg(mjpeg, scene(frames))) {
    std::fprintf(stderr, "cannot write the MJPEG test video\n");
    return 1;
  }
  const std::string config = dir.write("kestrova.conf", "mode = nothing\n");
  const std::string runtime = dir.mkdir("runtime_data");
  const std::string self = bench_paired::selfPath();
  const int limit = 600;

  std::printf("1280x720 H.264, %d frames; engine finds nothing; baseline: decoding the file to BGR alone "
              "(OpenCV's FFmpeg reader), each side a process of its own, in turn\n", frames);
  auto decode = [&] { return bench_paired::figureOf({self, "--side", "decode", path}, limit); };
  std::vector<std::string> lines;
  for (const std::string& file : {path, mjpeg}) {
    const std::string kind = file == path ? "H.264" : "MJPEG";
    std::map<std::string, double> opencv_sum, reader_sum;
    bench_paired::figureOf({self, "--side", "opencv-sum", file}, limit, false, &opencv_sum);
    bench_paired::figureOf({self, "--side", "reader-sum", file}, limit, false, &reader_sum);
    const bool same = opencv_sum.count("sum") == 1 && reader_sum.count("sum") == 1 &&
                      opencv_sum["sum"] == reader_sum["sum"];
    std::printf("%s, video file reader against OpenCV's reader (pixel sums %.0f and %.0f):\n", kind.c_str(),
                opencv_sum["sum"], reader_sum["sum"]);
    const bench_paired::Pairs pairs = bench_paired::alternate(
        runs, [&] { return bench_paired::figureOf({self, "--side", "decode", file}, limit); },
        [&] { return bench_paired::figureOf({self, "--side", "reader", file}, limit); }, "frames/s");
    lines.push_back(kind + ", video file reader (size bound) / OpenCV's reader: " +
                    bench_paired::describe(pairs, "frames/s") + "; target >= 0.95: " +
                    (pairs.ratio().median >= 0.95 ? "met" : "NOT met") + "; pictures " +
                    (same ? "identical" : "DIFFER"));
  }
  std::printf("decode + motion detection on one thread:\n");
  const bench_paired::Pairs motion = bench_paired::alternate(
      runs, decode, [&] { return bench_paired::figureOf({self, "--side", "motion", path}, limit); }, "frames/s");
  lines.push_back("decode + motion detection / decode alone: " + bench_paired::describe(motion, "frames/s"));
  int out = 0;
  for (int threads : {1, 4}) {
    std::printf("analysis on %d thread%s:\n", threads, threads == 1 ? "" : "s");
    const bench_paired::Pairs pairs = bench_paired::alternate(
        runs, decode,
        [&] {
          return bench_paired::figureOf({self, "--side", "analysis", path, config, runtime,
                                         dir / ("out-" + std::to_string(++out)), std::to_string(threads)},
                                        limit);
        },
        "frames/s");
    const double ratio = pairs.ratio().median;
    lines.push_back("analysis, " + std::to_string(threads) + " thread" + (threads == 1 ? "" : "s") +
                    " / decode alone: " + bench_paired::describe(pairs, "frames/s") + "; target >= 0.80: " +
                    (ratio >= 0.8 ? "met" : "NOT met"));
  }
  // Single-slice H.264 (one slice per picture, as most cameras and encoders write it) and
  // MJPEG: the analysis against decoding alone with FFmpeg's own threads.
  const std::string full_hd = dir / "bench1080p.mp4";
  const std::string grain = dir / "bench720p-grain.mp4";
  const std::string full_hd_grain = dir / "bench1080p-grain.mp4";
  if (!kestrova_testing::writePlateVideo(full_hd, full_hd_scene(frames), &error) ||
      !kestrova_testing::writePlateVideo(grain, grainy(scene(frames)), &error) ||
      !kestrova_testing::writePlateVideo(full_hd_grain, grainy(full_hd_scene(frames)), &error)) {
    std::fprintf(stderr, "cannot write the test videos: %s\n", error.c_str());
    return 1;
  }
  struct Threaded {
    std::string name, file;
    bool h264;
  };
  for (const Threaded& t :
       {Threaded{"1280x720 H.264", path, true}, Threaded{"1920x1080 H.264", full_hd, true},
        Threaded{"1280x720 H.264 with a camera's grain (3 Mbit/s)", grain, true},
        Threaded{"1920x1080 H.264 with a camera's grain (6 Mbit/s)", full_hd_grain, true},
        Threaded{"1280x720 MJPEG", mjpeg, false}}) {
    std::printf("%s, analysis on 4 threads against FFmpeg's threaded decoding to BGR:\n", t.name.c_str());
    std::vector<double> base_fps, base_cpu, analysis_cpu, bgr_cpu;
    const bench_paired::Pairs pairs = bench_paired::alternate(
        runs,
        [&] {
          // Beside it, in a process of its own, the same decoding without the conversion:
          // what the BGR pictures the engine reads cost by themselves.
          std::map<std::string, double> named;
          base_fps.push_back(
              bench_paired::figureOf({BENCH_FFMPEG_DECODE, "--threads", "4", t.file}, limit, false, &named));
          base_cpu.push_back(named["cpu_ms"]);
          std::map<std::string, double> bgr;
          const double fps =
              bench_paired::figureOf({BENCH_FFMPEG_DECODE, "--bgr", "--threads", "4", t.file}, limit, false, &bgr);
          bgr_cpu.push_back(bgr["cpu_ms"]);
          return fps;
        },
        [&] {
          std::map<std::string, double> named;
          const double fps = bench_paired::figureOf({self, "--side", "analysis", t.file, config, runtime,
                                                     dir / ("out-" + std::to_string(++out)), "4"},
                                                    limit, false, &named);
          analysis_cpu.push_back(named["cpu_ms"]);
          return fps;
        },
        "frames/s");
    bench_paired::Pairs cpu;
    cpu.a = bgr_cpu;
    cpu.b = analysis_cpu;
    const double ratio = pairs.ratio().median;
    const double cpu_ratio = cpu.ratio().median;
    lines.push_back(t.name + ", analysis (4 threads) / FFmpeg's threaded decoding to BGR: " +
                    bench_paired::describe(pairs, "frames/s") + "; CPU per frame " +
                    bench_paired::describe(cpu, "ms") +
                    (t.h264 ? std::string("; targets >= 0.9 and <= 1.1: ") +
                                  (ratio >= 0.9 && cpu_ratio <= 1.1 ? "met" : "NOT met")
                            : std::string()));
    bench_paired::Pairs plain_pairs, plain_cpu_pairs, bgr_share;
    plain_pairs.a = base_fps;
    plain_pairs.b = pairs.b;
    plain_cpu_pairs.a = base_cpu;
    plain_cpu_pairs.b = analysis_cpu;
    bgr_share.a = base_cpu;
    bgr_share.b = bgr_cpu;
    lines.push_back("  the same against FFmpeg's threaded decoding alone (no conversion): " +
                    bench_paired::describe(plain_pairs, "frames/s") + "; CPU per frame " +
                    bench_paired::describe(plain_cpu_pairs, "ms") +
                    "; the conversion alone makes the decoding's CPU " + bench_paired::describe(bgr_share, "ms"));
  }
  std::printf("\n");
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("machine: %s\n", bench_paired::loadNote().c_str());
  database_rows(dir.path());
  return 0;
}
