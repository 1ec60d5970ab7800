// Whole-file analysis of a generated H.264 video with known plates in known frames,
// through the real stream (file reader, motion, batch recognition, grouping), the engine
// stand-in and real SQLite and CSV outputs.
#include <ovravideo/ovra_video.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "db_lite.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/process.h"
#include "video_test_support.h"

using video_test::EngineFiles;
using video_test::rows;
using video_test::scalar;
using video_test::TempDir;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Two plates crossing the picture, overlapping in frames 40-56; the last 40 frames hold
// no plate. The plates enter once the motion detector has learnt the background: during
// its first frames what it reports depends on how far recognition has got.
kestrova_testing::PlateVideo scene() {
  kestrova_testing::PlateVideo v;
  v.size = cv::Size(640, 360);
  v.fps = 25;
  v.frames = 130;
  v.plates = {
      {"KST4821", 12, 56, {20, 40}, {8, 1}, 36, 2},
      {"7OVR450", 40, 89, {330, 230}, {-5, 0}, 40, 3},
  };
  return v;
}

struct RunResult {
  std::string out;      // standard output of the run
  std::string db;
  std::string plate_csv;
  std::string group_csv;
  int64_t completed = 0;
  double percent = 0;
  bool complete = false;   // start()'s result
  std::string error;
};

class VideoAnalysis : public testing::Test {
protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    video = dir->file("plates.mp4");
    std::string error;
    ASSERT_TRUE(kestrova_testing::writePlateVideo(video, scene(), &error)) << error;
  }
  static void TearDownTestSuite() { delete dir; }

  RunResult analyse(int threads, const std::string& folder, bool save_frames = false) {
    return analyse(video, threads, folder, save_frames);
  }
  RunResult analyse(const std::string& file, int threads, const std::string& folder, bool save_frames = false) {
    testing::internal::CaptureStdout();
    ovra::OvraVideo v(file, "us", engine.config, engine.runtime);
    EXPECT_TRUE(v.setOutputDir(folder));
    v.setNumThreads(threads);
    v.setSaveFrames(save_frames);
    RunResult r;
    r.complete = v.start();
    r.error = v.getError();
    r.out = testing::internal::GetCapturedStdout();
    r.db = v.getSqliteFilename();
    r.plate_csv = v.getPlateCsvFilename();
    r.group_csv = v.getGroupCsvFilename();
    r.completed = v.getFramesCompleted();
    r.percent = v.getPercentComplete();
    return r;
  }

  // The scene with a camera sensor's grain at 20 Mbit/s: more than the pipe from a file's
  // demuxing process holds, so that the process is still at work partway. "" when it
  // cannot be written.
  std::string writeGrainy(const std::string& name) {
    kestrova_testing::PlateVideo grainy = scene();
    grainy.bitrate_kbps = 20000;
    grainy.sensor_noise = 8;
    const std::string file = out.file(name);
    std::string written;
    if (!kestrova_testing::writePlateVideo(file, grainy, &written)) {
      ADD_FAILURE() << written;
      return "";
    }
    if (std::filesystem::file_size(file) <= (3u << 20)) {
      ADD_FAILURE() << "the grainy scene takes only " << std::filesystem::file_size(file) << " bytes";
      return "";
    }
    return file;
  }

  static TempDir* dir;
  static std::string video;
  EngineFiles engine;
  TempDir out;
};
TempDir* VideoAnalysis::dir = nullptr;
std::string VideoAnalysis::video;

// The files' demuxing processes: children of the demuxing program this process started.
std::vector<pid_t> files_processes() {
  std::vector<pid_t> files;
  const std::vector<kestrova_testing::ProcessInfo> all = kestrova_testing::processes();
  for (const auto& program : all) {
    if (program.parent != getpid() || program.name != "ovrademux") continue;
    for (const auto& p : all) {
      if (p.parent == program.pid) files.push_back(p.pid);
    }
  }
  return files;
}

const char* const kPlates =
    "SELECT frame_num, plate_number, video_time_s, x1, y1, x2, y2, x3, y3, x4, y4, tracking_hash FROM plate "
    "ORDER BY frame_num, x1";
const char* const kGroups =
    "SELECT plate_number, plate_count, frame_start, frame_end, video_time_start_s, video_time_end_s, country "
    "FROM plate_group ORDER BY frame_start";

}  // namespace

TEST_F(VideoAnalysis, SamePlatesAndGroupsWithOneThreeAndEightThreads) {
  const kestrova_testing::PlateVideo v = scene();
  std::map<int, Rows> plates, groups;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const RunResult r = analyse(threads, out.file("t" + std::to_string(threads)), threads == 3);
    EXPECT_NE(r.out.find("frame count 130\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Video is 130 total frames\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Processing 130 video frames (5 total seconds)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.percent, 100.0);
    EXPECT_EQ(r.completed, 129);   // the highest frame number: frames count from 0
    EXPECT_EQ(rows(r.db, "SELECT version, video_name, fps, num_threads, topn FROM info"),
              (Rows{{"1", "plates.mp4", "25", std::to_string(threads), "10"}}));

    // Each read is one of the drawn plates, where it was drawn in that frame, at the
    // frame's time in the file; most frames of each plate are read.
    plates[threads] = rows(r.db, kPlates);
    std::map<std::string, std::set<int>> frames_read;
    for (const auto& row : plates[threads]) {
      const int f = std::stoi(row[0]);
      const kestrova_testing::MovingPlate* drawn = nullptr;
      for (const auto& p : v.plates)
        if (p.text == row[1]) drawn = &p;
      ASSERT_NE(drawn, nullptr) << "read " << row[1] << " in frame " << f;
      EXPECT_GE(f, drawn->first_frame);
      EXPECT_LE(f, drawn->last_frame);
      const cv::Point at = kestrova_testing::plateCorner(*drawn, f);
      EXPECT_NEAR(std::stoi(row[3]), at.x, 3) << row[1] << " frame " << f;
      EXPECT_NEAR(std::stoi(row[4]), at.y, 3) << row[1] << " frame " << f;
      EXPECT_EQ(row[2], ovra::format_number(f * 40 / 1000.0)) << "frame " << f;
      EXPECT_TRUE(frames_read[row[1]].insert(f).second) << row[1] << " twice in frame " << f;
    }
    for (const auto& p : v.plates) {
      std::string missed;
      for (int f = p.first_frame; f <= p.last_frame; ++f)
        if (!frames_read[p.text].count(f)) missed += " " + std::to_string(f);
      EXPECT_GE(frames_read[p.text].size(), (p.last_frame - p.first_frame + 1) * 9 / 10) << p.text << " missed" << missed;
    }

    // One group per plate; every read belongs to its plate's group.
    groups[threads] = rows(r.db, kGroups);
    ASSERT_EQ(groups[threads].size(), 2u) << testing::PrintToString(groups[threads]);
    for (const auto& g : rows(r.db, "SELECT id, plate_number, plate_count, frame_start, frame_end, best_plate_id "
                                    "FROM plate_group")) {
      EXPECT_EQ(scalar(r.db, "SELECT count(*) FROM plate WHERE group_id = " + g[0] + " AND plate_number = '" + g[1] + "'"),
                g[2]);
      EXPECT_EQ(scalar(r.db, "SELECT min(frame_num) || '-' || max(frame_num) FROM plate WHERE group_id = " + g[0]),
                g[3] + "-" + g[4]);
      EXPECT_EQ(g[2], std::to_string(frames_read[g[1]].size()));
      EXPECT_TRUE(frames_read[g[1]].count(std::stoi(g[5]))) << "best plate " << g[5];
    }
    EXPECT_EQ(scalar(r.db, "SELECT count(*) FROM plate WHERE group_id IS NULL"), "0");

    // The CSV files, read by a standard CSV reader, hold the database's rows (their
    // writing does not depend on the threads, one run is enough).
    if (threads == 8) {
      const auto plate_csv = video_test::parseCsvWithPython(r.plate_csv);
      const auto plate_rows = rows(r.db, ovra::DbLite::kPlateCsvQuery);
      ASSERT_EQ(plate_csv.size(), plate_rows.size() + 1);
      for (size_t i = 0; i < plate_rows.size(); ++i) EXPECT_EQ(plate_csv[i + 1], plate_rows[i]);
      const auto group_csv = video_test::parseCsvWithPython(r.group_csv);
      const auto group_rows = rows(r.db, ovra::DbLite::kGroupCsvQuery);
      ASSERT_EQ(group_csv.size(), group_rows.size() + 1);
      EXPECT_EQ(group_csv[0], (std::vector<std::string>{"id", "country", "plate_number", "matches_pattern", "plate_count",
                                                        "frame_start", "frame_end", "video_time_start_s",
                                                        "video_time_end_s", "best_plate_id", "confidence", "region",
                                                        "region_confidence"}));
      for (size_t i = 0; i < group_rows.size(); ++i) EXPECT_EQ(group_csv[i + 1], group_rows[i]);
    }

    if (threads == 3) {
      // Each group's best image, named by its last frame.
      for (const auto& g : groups[threads]) {
        const std::string jpeg = video_test::readFile(out.file("t3/frames-plates/" + g[3] + ".jpg"));
        ASSERT_GT(jpeg.size(), 2u) << g[0];
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8") << g[0];
      }
    }
  }
  EXPECT_EQ(plates[3], plates[1]);
  EXPECT_EQ(plates[8], plates[1]);
  EXPECT_EQ(groups[3], groups[1]);
  EXPECT_EQ(groups[8], groups[1]);
}

TEST_F(VideoAnalysis, CancelledRunKeepsItsRowsButWritesNoInfoNorCsv) {
  ovra::OvraVideo v(video, "us", engine.config, engine.runtime);
  ASSERT_TRUE(v.setOutputDir(out.path()));
  v.setNumThreads(2);
  testing::internal::CaptureStdout();
  v.start_async();
  v.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(v.getPercentComplete(), 98.0);
  v.cancel();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(v.getPercentComplete(), 100.0);
  EXPECT_LT(v.getFramesCompleted(), 129);
  EXPECT_EQ(scalar(v.getSqliteFilename(), "SELECT count(*) FROM info"), "0");
  EXPECT_FALSE(video_test::exists(v.getPlateCsvFilename()));
  EXPECT_FALSE(video_test::exists(v.getGroupCsvFilename()));
}

TEST_F(VideoAnalysis, FrameRateBelowOneStillRuns) {
  // Half a frame per second truncates to a rate of 0: the run goes on and says 0 seconds.
  const std::string slow = out.file("slow.avi");
  {
    cv::VideoWriter writer("appsrc ! videoconvert ! jpegenc ! avimux ! filesink location=" + slow, cv::CAP_GSTREAMER,
                           0, 0.5, cv::Size(320, 240), true);
    ASSERT_TRUE(writer.isOpened());
    for (int f = 0; f < 12; ++f) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(20 * f, 90, 90)));
  }
  const RunResult r = analyse(slow, 2, out.file("slow"));
  EXPECT_TRUE(r.complete) << r.error;
  EXPECT_NE(r.out.find("Processing 12 video frames (0 total seconds)\n"), std::string::npos) << r.out;
  EXPECT_EQ(rows(r.db, "SELECT fps, num_threads FROM info"), (Rows{{"0", "2"}}));
  EXPECT_EQ(r.percent, 100.0);
}

namespace {

// Two plates still in view in the last frame: the grouping's final flush decides their
// groups, so it must wait for every thread's last reads.
kestrova_testing::PlateVideo endingScene() {
  kestrova_testing::PlateVideo v;
  v.size = cv::Size(640, 360);
  v.fps = 25;
  v.frames = 60;
  v.plates = {
      {"KST4821", 14, 59, {20, 40}, {6, 1}, 36, 2},
      {"7OVR450", 20, 59, {330, 230}, {-5, 0}, 40, 3},
  };
  return v;
}

// Every plate row in a group, each group spanning exactly its rows; the rows of both.
std::pair<Rows, Rows> checkedRows(const std::string& db) {
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM plate WHERE group_id IS NULL"), "0");
  for (const auto& g : rows(db, "SELECT id, plate_count, frame_start, frame_end FROM plate_group")) {
    EXPECT_EQ(scalar(db, "SELECT count(*) || ' ' || min(frame_num) || ' ' || max(frame_num) FROM plate "
                         "WHERE group_id = " + g[0]),
              g[1] + " " + g[2] + " " + g[3]);
  }
  return {rows(db, kPlates), rows(db, kGroups)};
}

}  // namespace

TEST_F(VideoAnalysis, PlatesInViewAtTheEndGetTheSameGroupsWithAnyThreadCount) {
  const kestrova_testing::PlateVideo v = endingScene();
  const std::string file = dir->file("ending.mp4");
  std::string error;
  ASSERT_TRUE(kestrova_testing::writePlateVideo(file, v, &error)) << error;

  const RunResult first = analyse(file, 1, out.file("one"));
  const auto [plates, groups] = checkedRows(first.db);
  ASSERT_EQ(groups.size(), 2u) << testing::PrintToString(groups);
  for (const auto& g : groups) EXPECT_EQ(g[3], "59") << testing::PrintToString(g);

  // The fault showed in some runs only: several runs per thread count.
  for (int threads : {4, 8}) {
    for (int run = 0; run < 6; ++run) {
      SCOPED_TRACE(std::to_string(threads) + " threads, run " + std::to_string(run));
      const RunResult r = analyse(file, threads, out.file("r" + std::to_string(threads) + "-" + std::to_string(run)));
      const auto [p, g] = checkedRows(r.db);
      EXPECT_EQ(p, plates);
      EXPECT_EQ(g, groups);
    }
  }
}

TEST_F(VideoAnalysis, FilesWithoutTimeStampsTakeTimesFromFrameIndexAndRate) {
  // Raw MJPEG has no container and no time stamps: the reader reports no frame count, an
  // unusable position and often an unusable rate for it. MP4 is the reference.
  const kestrova_testing::PlateVideo v = scene();
  const std::string mjpeg = dir->file("plates.mjpeg");
  std::string output;
  ASSERT_EQ(kestrova_testing::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", video, "-c:v",
                                           "mjpeg", "-q:v", "3", "-f", "mjpeg", mjpeg},
                                          &output, 120000, true),
            0)
      << output;

  struct Case {
    std::string file;
    int threads;
  };
  for (const Case& c : {Case{video, 1}, Case{mjpeg, 1}, Case{mjpeg, 4}}) {
    SCOPED_TRACE(c.file + " with " + std::to_string(c.threads) + " threads");
    const RunResult r = analyse(c.file, c.threads, out.file("ts" + std::to_string(c.threads) +
                                                            (c.file == video ? "mp4" : "mjpeg")));
    EXPECT_NE(r.out.find("Video is 130 total frames\n"), std::string::npos) << r.out;
    EXPECT_EQ(scalar(r.db, "SELECT fps FROM info"), "25");
    const Rows plates = rows(r.db, "SELECT frame_num, video_time_s FROM plate ORDER BY frame_num");
    ASSERT_GT(plates.size(), 40u);
    for (const auto& row : plates) {
      EXPECT_EQ(row[1], ovra::format_number(std::stoi(row[0]) * 40 / 1000.0)) << "frame " << row[0];
    }
    const Rows groups = rows(r.db, "SELECT frame_start, frame_end, video_time_start_s, video_time_end_s FROM plate_group");
    ASSERT_EQ(groups.size(), v.plates.size());
    for (const auto& g : groups) {
      EXPECT_EQ(g[2], ovra::format_number(std::stoi(g[0]) * 40 / 1000.0));
      EXPECT_EQ(g[3], ovra::format_number(std::stoi(g[1]) * 40 / 1000.0));
    }
  }
}

namespace {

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

}  // namespace

// A run cut short partway (the reader refuses the file's later pictures) is a failure that
// the caller is told through the result and the state, and leaves no output that reads as
// whole: no info row, no CSV file, and none of an earlier run under the same names.
TEST_F(VideoAnalysis, AnAnalysisCutShortIsAFailure) {
  const std::string hostile = cut_short_mp4(out.path());
  ASSERT_FALSE(hostile.empty());
  const std::string folder = out.file("cut");

  struct Case {
    const char* name;
    bool async;
  };
  for (const Case& c : {Case{"start", false}, Case{"start_async", true}}) {
    SCOPED_TRACE(c.name);
    ovra::OvraVideo v(hostile, "us", engine.config, engine.runtime);
    ASSERT_TRUE(v.setOutputDir(folder));
    ASSERT_EQ(v.getFrameCount(), 80);
    // CSV files of an earlier run under the same names.
    std::ofstream(v.getPlateCsvFilename()) << "earlier\n";
    std::ofstream(v.getGroupCsvFilename()) << "earlier\n";
    v.setNumThreads(2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool complete = true;
    if (c.async) {
      v.start_async();
      ASSERT_TRUE(video_test::wait_until([&] { return v.getPercentComplete() >= 100.0; }, std::chrono::seconds(120)));
      v.cancel();
      complete = v.getError().empty();
    } else {
      complete = v.start();
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(complete);
    EXPECT_EQ(v.getError(), "Picture of 4096 x 4096 pixels with 16 reference pictures refused: decoding it needs "
                            "more than the 512 MiB a video file may take");
    EXPECT_NE(err.find(v.getError() + ": " + hostile), std::string::npos) << err;
    EXPECT_EQ(v.getPercentComplete(), 100.0);
    EXPECT_LE(v.getFramesCompleted(), 60);
    EXPECT_EQ(scalar(v.getSqliteFilename(), "SELECT count(*) FROM info"), "0");
    EXPECT_FALSE(video_test::exists(v.getPlateCsvFilename()));
    EXPECT_FALSE(video_test::exists(v.getGroupCsvFilename()));
  }
}

// The file's demuxing process killed (as the system kills a process for memory), partway or
// while its opening is kept between the count and the start: the analysis fails and says so,
// the frames before it analysed, never another opening of the file read as if it were the
// one counted, nothing written as whole.
TEST_F(VideoAnalysis, AnAnalysisWhoseDemuxingProcessIsKilledIsAFailure) {
  // The process stays until it is killed: it has more to read on than its pipe holds.
  const std::string file = writeGrainy("grainy.mp4");
  ASSERT_FALSE(file.empty());
  for (const bool before_start : {false, true}) {
    SCOPED_TRACE(before_start ? "killed before the start" : "killed partway");
    ovra::OvraVideo v(file, "us", engine.config, engine.runtime);
    ASSERT_TRUE(v.setOutputDir(out.file(before_start ? "kept" : "killed")));
    v.setNumThreads(2);
    if (before_start) {
      ASSERT_EQ(v.getFrameCount(), 130);
      std::vector<pid_t> files;
      ASSERT_TRUE(video_test::wait_until([&] { return (files = files_processes()).size() == 1; },
                                         std::chrono::seconds(30)))
          << files.size();
      ASSERT_EQ(kill(files.front(), SIGKILL), 0);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool complete = true;
    std::thread analysis([&] { complete = v.start(); });
    if (!before_start) {
      pid_t demuxing = -1;
      EXPECT_TRUE(video_test::wait_until(
          [&] {
            const std::vector<pid_t> files = files_processes();
            if (!files.empty()) demuxing = files.front();
            return v.getFramesCompleted() >= 5 && demuxing > 0;
          },
          std::chrono::seconds(120)));
      if (demuxing > 0) kill(demuxing, SIGKILL);
    }
    analysis.join();
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(complete);
    EXPECT_EQ(v.getError().rfind("Video file refused: the process reading its container was ended by signal 9", 0),
              0u)
        << v.getError();
    EXPECT_NE(err.find(v.getError() + ": " + file), std::string::npos) << err;
    EXPECT_LT(v.getFramesCompleted(), scene().frames);
    EXPECT_EQ(v.getPercentComplete(), 100.0);
    EXPECT_EQ(scalar(v.getSqliteFilename(), "SELECT count(*) FROM info"), "0");
    EXPECT_FALSE(video_test::exists(v.getPlateCsvFilename()));
    EXPECT_FALSE(video_test::exists(v.getGroupCsvFilename()));
    EXPECT_TRUE(video_test::wait_until([&] { return files_processes().empty(); }, std::chrono::seconds(30)))
        << files_processes().size();
  }
}

// The file is opened once, by the frame count: another file put under its name before the
// analysis starts is not the one analysed, and the count is what is read.
TEST_F(VideoAnalysis, TheAnalysisReadsTheFileItCounted) {
  const std::string file = out.file("renamed.mp4");
  std::filesystem::copy_file(video, file);
  ovra::OvraVideo v(file, "us", engine.config, engine.runtime);
  ASSERT_TRUE(v.setOutputDir(out.file("renamed")));
  v.setNumThreads(2);
  ASSERT_EQ(v.getFrameCount(), 130);
  kestrova_testing::PlateVideo other = scene();
  other.frames = 40;
  other.plates = {{"ZZX9051", 5, 35, {60, 60}, {4, 1}, 36, 2}};
  const std::string replacement = out.file("replacement.mp4");
  std::string error;
  ASSERT_TRUE(kestrova_testing::writePlateVideo(replacement, other, &error)) << error;
  ASSERT_EQ(std::rename(replacement.c_str(), file.c_str()), 0);
  testing::internal::CaptureStdout();
  const bool complete = v.start();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(complete) << v.getError();
  EXPECT_EQ(v.getFramesCompleted(), 129);
  EXPECT_EQ(rows(v.getSqliteFilename(), "SELECT DISTINCT plate_number FROM plate_group ORDER BY plate_number"),
            (Rows{{"7OVR450"}, {"KST4821"}}));
}

// A program that makes many analyses before it starts them keeps at most 8 files open from
// their counts to their starts; the others open theirs again, and every one analyses its
// file.
TEST_F(VideoAnalysis, ManyAnalysesMadeBeforeTheyStartKeepABoundedNumberOfFilesOpen) {
  // Each kept file's process stays: it has more to read on than its pipe holds.
  const std::string file = writeGrainy("many.mp4");
  ASSERT_FALSE(file.empty());
  std::vector<std::unique_ptr<ovra::OvraVideo>> analyses;
  for (int i = 0; i < 10; ++i) {
    analyses.push_back(std::make_unique<ovra::OvraVideo>(file, "us", engine.config, engine.runtime));
    ASSERT_EQ(analyses.back()->getFrameCount(), 130);
  }
  EXPECT_TRUE(video_test::wait_until([&] { return files_processes().size() == 8; }, std::chrono::seconds(30)))
      << files_processes().size();
  for (size_t i = 0; i < analyses.size(); ++i) {
    SCOPED_TRACE(i);
    ovra::OvraVideo& v = *analyses[i];
    ASSERT_TRUE(v.setOutputDir(out.file("many" + std::to_string(i))));
    v.setNumThreads(2);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(v.start()) << v.getError();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(v.getFramesCompleted(), 129);
    EXPECT_EQ(scalar(v.getSqliteFilename(), "SELECT count(*) FROM info"), "1");
  }
  analyses.clear();
  EXPECT_TRUE(video_test::wait_until([&] { return files_processes().empty(); }, std::chrono::seconds(30)))
      << files_processes().size();
}

// A damaged picture is passed over alike by the frame count and by the reading: the count
// is what is read, and progress stays within its figures.
TEST_F(VideoAnalysis, ADamagedPictureIsCountedAsItIsRead) {
  std::string bytes;
  for (int i = 0; i < 10; ++i) {
    std::vector<uchar> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(120, 160, CV_8UC3, cv::Scalar(20 * i, 90, 90)), jpeg));
    std::string picture(jpeg.begin(), jpeg.end());
    // The second picture states a width of 0.
    if (i == 1) {
      ASSERT_EQ(claim_in_jpegs(picture, 0, 0, 120), 1);
    }
    bytes += picture;
  }
  const std::string file = out.write("damaged.mjpeg", bytes);
  ovra::OvraVideo v(file, "us", engine.config, engine.runtime);
  ASSERT_TRUE(v.setOutputDir(out.file("damaged")));
  v.setNumThreads(3);
  EXPECT_EQ(v.getFrameCount(), 9);
  testing::internal::CaptureStdout();
  v.start_async();
  double highest = 0;
  ASSERT_TRUE(video_test::wait_until(
      [&] {
        const double percent = v.getPercentComplete();
        if (percent < 100.0) highest = std::max(highest, percent);
        return percent >= 100.0;
      },
      std::chrono::seconds(60)));
  v.cancel();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(v.getError(), "");
  EXPECT_LE(highest, 98.0);
  EXPECT_LE(v.getFramesCompleted(), v.getFrameCount());
  EXPECT_EQ(scalar(v.getSqliteFilename(), "SELECT count(*) FROM info"), "1");
}

TEST_F(VideoAnalysis, AFileClaimingPicturesBeyondTheLimitIsRefusedWithoutOutputs) {
  // The generated video with its sample description claiming 65535 x 65535.
  std::ifstream in(video, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t entry = bytes.find("avc1");
  ASSERT_NE(entry, std::string::npos);
  for (size_t at : {entry + 28, entry + 30}) bytes.replace(at, 2, "\xFF\xFF");
  const std::string hostile = out.write("hostile.mp4", bytes);

  testing::internal::CaptureStderr();
  const RunResult r = analyse(hostile, 2, out.file("hostile"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Picture of 65535 x 65535 pixels refused: beyond the limit of 8192 x 8192 pixels (no side "
                     "above 16384): " + hostile),
            std::string::npos)
      << err;
  EXPECT_EQ(r.completed, 0);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.error, "Picture of 65535 x 65535 pixels refused: beyond the limit of 8192 x 8192 pixels (no side "
                     "above 16384)");
  EXPECT_FALSE(std::filesystem::exists(r.db));
}

// An output that cannot be written (a folder where a file goes, a full disk) makes the run
// a failure whose reason names the file, as a run cut short is, and leaves no output that
// reads as whole: no info row and no CSV file.
TEST_F(VideoAnalysis, AnAnalysisWhoseOutputsCannotBeWrittenIsAFailure) {
  struct Case {
    const char* name;
    std::function<void(ovra::OvraVideo&)> block;   // spoils one output before the run
    bool save_frames;
    std::function<std::string(ovra::OvraVideo&)> reason_start;
    std::string reason_end;
    bool file_size_limit;   // the database may not grow beyond 48 KB: as a full disk
  };
  auto folder_at = [](std::string (ovra::OvraVideo::*name)()) {
    return [name](ovra::OvraVideo& v) { std::filesystem::create_directories((v.*name)()); };
  };
  auto frames_folder = [](ovra::OvraVideo& v) {
    return std::filesystem::path(v.getSqliteFilename()).parent_path().string() + "/frames-plates";
  };
  const Case cases[] = {
      {"plate CSV", folder_at(&ovra::OvraVideo::getPlateCsvFilename), false,
       [](ovra::OvraVideo& v) { return "Unable to create CSV file " + v.getPlateCsvFilename(); }, ": Is a directory",
       false},
      {"group CSV", folder_at(&ovra::OvraVideo::getGroupCsvFilename), false,
       [](ovra::OvraVideo& v) { return "Unable to create CSV file " + v.getGroupCsvFilename(); }, ": Is a directory",
       false},
      {"frame pictures", [&](ovra::OvraVideo& v) { std::ofstream(frames_folder(v)) << "a file\n"; }, true,
       [&](ovra::OvraVideo& v) { return "Unable to write frame file " + frames_folder(v) + "/"; },
       ": Not a directory", false},
      {"full disk", [](ovra::OvraVideo&) {}, false,
       [](ovra::OvraVideo& v) { return "Unable to write the database " + v.getSqliteFilename() + ": "; }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    ovra::OvraVideo v(video, "us", engine.config, engine.runtime);
    ASSERT_TRUE(v.setOutputDir(work.path()));
    c.block(v);
    v.setSaveFrames(c.save_frames);
    v.setNumThreads(2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*was)(int) = SIG_DFL;
    if (c.file_size_limit) {
      // Writes beyond the limit fail with EFBIG rather than ending the process.
      was = std::signal(SIGXFSZ, SIG_IGN);
      rlimit small = before;
      small.rlim_cur = 48 * 1024;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    const bool complete = v.start();
    if (c.file_size_limit) {
      ::setrlimit(RLIMIT_FSIZE, &before);
      std::signal(SIGXFSZ, was);
    }
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(complete);
    const std::string error = v.getError();
    const std::string start = c.reason_start(v);
    EXPECT_EQ(error.substr(0, start.size()), start) << error;
    EXPECT_TRUE(error.size() >= start.size() + c.reason_end.size() &&
                error.compare(error.size() - c.reason_end.size(), c.reason_end.size(), c.reason_end) == 0)
        << error;
    EXPECT_NE(err.find(error), std::string::npos) << err;
    EXPECT_EQ(v.getPercentComplete(), 100.0);
    EXPECT_EQ(scalar(v.getSqliteFilename(), "SELECT count(*) FROM info"), "0");
    for (const std::string& csv : {v.getPlateCsvFilename(), v.getGroupCsvFilename()})
      EXPECT_FALSE(std::filesystem::is_regular_file(csv)) << csv;
  }
}
