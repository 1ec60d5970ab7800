// Image-list analysis through the public facade, with the real engine stand-in, real
// JPEG files and real SQLite/CSV outputs; also the run's controls (threads, output
// folder, pause, resume, cancel, second start, engine failure).
#include <ovravideo/ovra_video.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/plate_draw.h"
#include "video_test_support.h"

using video_test::EngineFiles;
using video_test::rows;
using video_test::scalar;
using video_test::TempDir;

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string plateText(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "IMG%03d", index);
  return text;
}

// A small JPEG with one plate (or none for an empty text).
std::string writeImage(const std::string& path, const std::vector<std::string>& texts) {
  std::vector<kestrova_testing::PlatePlacement> plates;
  int y = 20;
  for (const std::string& t : texts) {
    plates.push_back({t, {30, y}, 32, 2, false, {}});
    y += 100;
  }
  const cv::Mat frame = kestrova_testing::makeFrame(cv::Size(360, std::max(120, y + 20)), plates);
  EXPECT_TRUE(cv::imwrite(path, frame, {cv::IMWRITE_JPEG_QUALITY, 90}));
  return path;
}

std::vector<std::string> writeImages(const TempDir& dir, int count, int first = 0) {
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i)
    files.push_back(writeImage(dir.file("img" + std::to_string(first + i) + ".jpg"), {plateText(first + i)}));
  return files;
}

bool waitFinished(ovra::OvraVideo& video, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (video.getPercentComplete() < 100.0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Images shared by the tests of this file (drawing and coding them takes a moment).
class ImageAnalysis : public testing::Test {
protected:
  static void SetUpTestSuite() {
    images_dir = new TempDir();
    images = new std::vector<std::string>(writeImages(*images_dir, 40));
  }
  static void TearDownTestSuite() {
    delete images;
    delete images_dir;
  }
  static std::vector<std::string> firstImages(size_t n) {
    return std::vector<std::string>(images->begin(), images->begin() + static_cast<long>(n));
  }
  static TempDir* images_dir;
  static std::vector<std::string>* images;
  EngineFiles engine;
  TempDir out;
};
TempDir* ImageAnalysis::images_dir = nullptr;
std::vector<std::string>* ImageAnalysis::images = nullptr;

}  // namespace

TEST_F(ImageAnalysis, WritesPlatesOfEveryImageAndThePlateCsv) {
  TempDir dir;
  const std::vector<std::string> files = {
      writeImage(dir.file("a.jpg"), {"KST4821"}),
      writeImage(dir.file("it's, b.jpg"), {"TWO1234", "TWO5678"}),
      writeImage(dir.file("c.jpg"), {}),
      dir.file("missing.jpg"),
  };
  ovra::OvraVideo video(files, "us", engine.config, engine.runtime);
  EXPECT_EQ(video.getSqliteFilename(), dir.file("4-image-batch.sqlite"));
  EXPECT_EQ(video.getPlateCsvFilename(), dir.file("4-image-batch-plate.csv"));
  EXPECT_EQ(video.getGroupCsvFilename(), dir.file("4-image-batch-group.csv"));
  EXPECT_EQ(video.getVideoFilename(), "");
  EXPECT_EQ(video.getFrameCount(), 4);
  EXPECT_EQ(video.getPercentComplete(), 0.0);
  video.setNumThreads(3);
  video.setTopN(3);
  testing::internal::CaptureStdout();
  video.start();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Processing 4 video frames (4 total seconds)\n"), std::string::npos) << said;
  EXPECT_EQ(video.getPercentComplete(), 100.0);
  EXPECT_EQ(video.getFramesCompleted(), 4);   // the missing file counts as done

  const std::string db = video.getSqliteFilename();
  EXPECT_EQ(rows(db, "SELECT tracking_hash, plate_number, frame_num, video_time_s, img_name FROM plate ORDER BY tracking_hash"),
            (Rows{{"0-0", "KST4821", "0", "0", "a.jpg"},
                  {"1-0", "TWO1234", "1", "0.001", "it's, b.jpg"},
                  {"1-1", "TWO5678", "1", "0.001", "it's, b.jpg"}}));
  EXPECT_EQ(scalar(db, "SELECT max(n) FROM (SELECT count(*) AS n FROM candidate GROUP BY plate_id)"), "3");
  EXPECT_EQ(rows(db, "SELECT version, video_name, fps, num_threads, topn FROM info"), (Rows{{"1", "", "1", "3", "3"}}));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM plate_group"), "0");
  EXPECT_FALSE(video_test::exists(video.getGroupCsvFilename()));

  const auto csv = video_test::parseCsvWithPython(video.getPlateCsvFilename());
  const auto stored = rows(db, "SELECT id,group_id,country,plate_number,confidence,frame_num,video_time_s,"
                               "matches_pattern,x1,y1,x2,y2,x3,y3,x4,y4,img_name,region,region_confidence "
                               "FROM plate ORDER BY frame_num, id");
  ASSERT_EQ(csv.size(), stored.size() + 1);
  EXPECT_EQ(csv[0].size(), 19u);
  for (size_t r = 0; r < stored.size(); ++r) EXPECT_EQ(csv[r + 1], stored[r]);
}

TEST_F(ImageAnalysis, SplitsTheImagesAmongThreads) {
  struct Case {
    const char* name;
    size_t images;
    int threads;
    const char* config;
    int used;                            // threads recorded in the info row
    std::multiset<std::string> ranges;   // "<first> - <last>" of each thread
  };
  const Case cases[] = {
      {"more threads than images", 5, 8, "", 5, {"0 - 0", "1 - 1", "2 - 2", "3 - 3", "4 - 4"}},
      {"uneven split", 10, 3, "", 3, {"0 - 2", "3 - 5", "6 - 9"}},
      {"one thread", 4, 1, "", 1, {"0 - 3"}},
      {"no thread", 4, 0, "", 0, {}},
      {"negative", 4, -2, "", -2, {}},
      {"hardware acceleration", 4, 3, "hardware_acceleration = 1\n", 1, {"0 - 3"}},
      {"empty list", 0, 4, "", 1, {"0 - 18446744073709551615"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFiles files(std::string("mode = read\n") + c.config);
    ovra::OvraVideo video(firstImages(c.images), "us", files.config, files.runtime);
    ASSERT_TRUE(video.setOutputDir(out.file(std::string("case ") + c.name)));
    video.setNumThreads(c.threads);
    video.setDebug(true);
    EXPECT_EQ(video.getPercentComplete(), 0.0);   // also with no images at all
    testing::internal::CaptureStdout();
    video.start();
    const std::string said = testing::internal::GetCapturedStdout();
    std::multiset<std::string> ranges;
    for (const std::string& line : linesStartingWith(said, "Thread ")) {
      const size_t at = line.find(" starting processing frames ");
      ASSERT_NE(at, std::string::npos) << line;
      ranges.insert(line.substr(at + 28));
    }
    EXPECT_EQ(ranges, c.ranges) << said;
    EXPECT_EQ(linesStartingWith(said, "Initializing analysis thread # ").size(), c.ranges.size());

    const std::string db = video.getSqliteFilename();
    EXPECT_EQ(scalar(db, "SELECT num_threads FROM info"), std::to_string(c.used));
    // Every image read exactly once when any thread ran.
    Rows want;
    if (!c.ranges.empty())
      for (size_t i = 0; i < c.images; ++i) want.push_back({std::to_string(i), plateText(static_cast<int>(i))});
    EXPECT_EQ(rows(db, "SELECT frame_num, plate_number FROM plate ORDER BY frame_num"), want);
    EXPECT_EQ(video.getFramesCompleted(), c.ranges.empty() ? 0 : static_cast<int64_t>(c.images));
    EXPECT_EQ(video.getPercentComplete(), 100.0);
  }
}

// An image whose JPEG header claims more than the JPEG size check allows (here a side over
// 16384 pixels) is not decoded and so gives no plate, while the same plate in a picture
// within the check is read.
TEST_F(ImageAnalysis, JpegsBeyondTheSizeCheckAreNotDecoded) {
  TempDir dir;
  auto wide = [&](const std::string& name, int width, const std::string& text) {
    const cv::Mat frame = kestrova_testing::makeFrame(cv::Size(width, 120), {{text, {30, 20}, 32, 2, false, {}}});
    EXPECT_TRUE(cv::imwrite(dir.file(name), frame, {cv::IMWRITE_JPEG_QUALITY, 90}));
    return dir.file(name);
  };
  const std::vector<std::string> files = {wide("beyond.jpg", 16400, "WID1111"), wide("within.jpg", 16000, "WID2222")};
  ovra::OvraVideo video(files, "us", engine.config, engine.runtime);
  video.setNumThreads(1);
  testing::internal::CaptureStdout();
  video.start();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(video.getFramesCompleted(), 2);
  EXPECT_EQ(rows(video.getSqliteFilename(), "SELECT plate_number, img_name FROM plate"),
            (Rows{{"WID2222", "within.jpg"}}));
}

// Images are decoded only as JPEG or PNG, by decoders that keep the size limit on the
// header they read, and handed to the engine as pixels: a PNG claiming more is not decoded,
// nor is a picture of another format, however readable (other decoders take a header their
// own way: the hostile TIFFs and PNMs claimed 16384x16384 or a side of 16385 to them while
// a check beside them saw a small picture; and the system's image libraries carry codecs
// that abort on crafted input).
TEST_F(ImageAnalysis, ImagesOfOtherFormatsOrBeyondTheSizeCheckAreNotDecoded) {
  TempDir dir;
  auto write = [&](const std::string& name, int width, const std::string& text) {
    const cv::Mat frame = kestrova_testing::makeFrame(cv::Size(width, 120), {{text, {30, 20}, 32, 2, false, {}}});
    EXPECT_TRUE(cv::imwrite(dir.file(name), frame)) << name;
    return dir.file(name);
  };
  auto hostile = [&](const std::string& name) {
    const std::vector<unsigned char> bytes = kestrova_testing::hostilePicture(name);
    return dir.write(name, std::string(bytes.begin(), bytes.end()));
  };
  const std::vector<std::string> files = {write("beyond.png", 16400, "PNG1111"), write("within.png", 360, "PNG2222"),
                                          write("raster.ras", 360, "RAS3333"), write("plate.tiff", 360, "TIF4444"),
                                          write("plate.bmp", 360, "BMP5555"), hostile("pnm-side-after-hash.pgm"),
                                          hostile("tiff-huge-tile.tif"), hostile("pnm-height-after-hash.ppm"),
                                          hostile("tiff-size-twice.tif")};
  ovra::OvraVideo video(files, "us", engine.config, engine.runtime);
  video.setNumThreads(1);
  testing::internal::CaptureStdout();
  video.start();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(video.getFramesCompleted(), static_cast<int64_t>(files.size()));
  EXPECT_EQ(rows(video.getSqliteFilename(), "SELECT plate_number, img_name FROM plate"),
            (Rows{{"PNG2222", "within.png"}}));
}

TEST_F(ImageAnalysis, OutputFolderIsTakenAsAFolder) {
  TempDir dir;
  const std::vector<std::string> two = {writeImage(dir.file("x.jpg"), {"OUT1234"}), writeImage(dir.file("y.jpg"), {})};
  struct Case {
    std::string folder;
    bool ok;
    std::string where;   // folder of the outputs afterwards
  };
  const Case cases[] = {
      {dir.file("new/deeper"), true, dir.file("new/deeper/")},
      {dir.file("slash/"), true, dir.file("slash/")},
      {dir.file("x.jpg/below"), false, dir.path() + "/"},   // under a file: refused, names kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ovra::OvraVideo video(two, "us", engine.config, engine.runtime);
    EXPECT_EQ(video.setOutputDir(c.folder), c.ok);
    EXPECT_EQ(video.getSqliteFilename(), c.where + "2-image-batch.sqlite");
    EXPECT_EQ(video.getPlateCsvFilename(), c.where + "2-image-batch-plate.csv");
    EXPECT_EQ(video.getGroupCsvFilename(), c.where + "2-image-batch-group.csv");
  }
  // The frames folder follows the outputs and exists wherever they go.
  ovra::OvraVideo video(two, "us", engine.config, engine.runtime);
  video.setSaveFrames(true);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("frames-2-image-batch")));
  ASSERT_TRUE(video.setOutputDir(dir.file("later")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("later/frames-2-image-batch")));
}

TEST_F(ImageAnalysis, PauseHoldsTheThreadsAndResumeFinishesTheRun) {
  ovra::OvraVideo video(*images, "us", engine.config, engine.runtime);
  ASSERT_TRUE(video.setOutputDir(out.path()));
  video.setNumThreads(2);
  testing::internal::CaptureStdout();
  video.start_async();
  video.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t held = video.getFramesCompleted();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(video.getFramesCompleted(), held);
  EXPECT_LT(held, static_cast<int64_t>(images->size()));
  EXPECT_DOUBLE_EQ(video.getPercentComplete(), static_cast<double>(held) / images->size() * 98.0);
  video.resume();
  ASSERT_TRUE(waitFinished(video));
  video.cancel();   // waits for the finished thread; nothing is left to stop
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(video.getFramesCompleted(), static_cast<int64_t>(images->size()));
  EXPECT_EQ(scalar(video.getSqliteFilename(), "SELECT count(DISTINCT frame_num) FROM plate"),
            std::to_string(images->size()));
  EXPECT_EQ(scalar(video.getSqliteFilename(), "SELECT count(*) FROM info"), "1");
  EXPECT_TRUE(video_test::exists(video.getPlateCsvFilename()));
}

TEST_F(ImageAnalysis, CancelStopsWithoutInfoRowOrCsv) {
  ovra::OvraVideo video(*images, "us", engine.config, engine.runtime);
  ASSERT_TRUE(video.setOutputDir(out.path()));
  video.setNumThreads(2);
  testing::internal::CaptureStdout();
  video.start_async();
  video.pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t held = video.getFramesCompleted();
  video.cancel();   // leaves the pause at once; each thread does at most one more image
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(video.getPercentComplete(), 100.0);
  EXPECT_LE(video.getFramesCompleted(), held + 2);
  const std::string db = video.getSqliteFilename();
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM info"), "0");
  // The rows written before the stop stay: one plate per image done.
  EXPECT_EQ(scalar(db, "SELECT count(DISTINCT frame_num) FROM plate"), std::to_string(video.getFramesCompleted()));
  EXPECT_FALSE(video_test::exists(video.getPlateCsvFilename()));
  EXPECT_FALSE(video_test::exists(video.getGroupCsvFilename()));
}

TEST_F(ImageAnalysis, SecondStartsAndDestructionNeverRunTwiceNorAbort) {
  {
    // Synchronous: the second start returns at once and leaves the first run's results.
    ovra::OvraVideo video(firstImages(2), "us", engine.config, engine.runtime);
    ASSERT_TRUE(video.setOutputDir(out.file("sync")));
    testing::internal::CaptureStdout();
    video.start();
    video.start();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(scalar(video.getSqliteFilename(), "SELECT count(*) FROM info"), "1");
  }
  {
    // A second start_async stops the first run and reports it finished.
    ovra::OvraVideo video(*images, "us", engine.config, engine.runtime);
    ASSERT_TRUE(video.setOutputDir(out.file("async")));
    testing::internal::CaptureStdout();
    video.start_async();
    video.pause();
    video.start_async();
    EXPECT_EQ(video.getPercentComplete(), 100.0);
    video.cancel();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(scalar(video.getSqliteFilename(), "SELECT count(*) FROM info"), "0");
  }
  {
    // Destroyed while running: stopped and waited for.
    testing::internal::CaptureStdout();
    auto video = std::make_unique<ovra::OvraVideo>(*images, "us", engine.config, engine.runtime);
    ASSERT_TRUE(video->setOutputDir(out.file("destroyed")));
    video->start_async();
    video.reset();
    testing::internal::GetCapturedStdout();
  }
}

TEST_F(ImageAnalysis, EngineThatDoesNotLoadStopsTheRunAndSaysSo) {
  ovra::OvraVideo video(firstImages(6), "us", engine.dir.file("absent.conf"), engine.runtime);
  ASSERT_TRUE(video.setOutputDir(out.path()));
  video.setNumThreads(3);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  video.start();
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  // Told once, however many threads found the engine unusable (the engine adds its reason).
  EXPECT_EQ(linesStartingWith(err, "Recognition engine failed to load"),
            std::vector<std::string>{"Recognition engine failed to load"}) << err;
  EXPECT_EQ(video.getPercentComplete(), 100.0);
  EXPECT_EQ(video.getFramesCompleted(), 0);
  EXPECT_EQ(scalar(video.getSqliteFilename(), "SELECT count(*) FROM info"), "0");
  EXPECT_EQ(scalar(video.getSqliteFilename(), "SELECT count(*) FROM plate"), "0");
  EXPECT_FALSE(video_test::exists(video.getPlateCsvFilename()));
}

TEST_F(ImageAnalysis, VideoThatDoesNotOpenWritesNothing) {
  ovra::OvraVideo video(out.file("no such video.mp4"), "us", engine.config, engine.runtime);
  EXPECT_EQ(video.getSqliteFilename(), out.file("no such video.sqlite"));
  EXPECT_EQ(video.getFrameCount(), 0);
  testing::internal::CaptureStdout();
  video.start();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(video.getPercentComplete(), 100.0);
  EXPECT_FALSE(video_test::exists(video.getSqliteFilename()));
}
