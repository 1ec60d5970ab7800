// The file puller: every frame of a file reaches the queue once, in file order, stamped
// start + position, also through a small queue with a slow consumer; unreadable files
// are errors; disconnect resets the queue and stops the thread.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <utility>
#include <thread>
#include <vector>

#include <ovrastream/ovra_stream.h>
#include <ovrastream/stream_config.h>
#include <ovrastream/video_rate.h>

#include "frame_queue.h"
#include "stream_test_support.h"
#include "video_file_puller.h"
#include "video_test_support.h"
#include "gstreamer_warm_up.h"

namespace {

using video_test::VideoKind;
using stream_test::wait_until;

constexpr int kFrames = 40;
constexpr double kFps = 25.0;
const cv::Size kSize(640, 360);

struct Popped {
  int64_t epoch_ms;
  int64_t frame_number;
  cv::Mat image;
  int64_t newest_mark;   // the queue's newest mark when the frame was taken
};

// Pops everything the puller delivers, with a pause per frame, until it has finished
// and the queue is empty (or the deadline passes).
std::vector<Popped> drain(ovra::FrameQueue& queue, ovra::VideoPuller& puller, int pause_ms,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::vector<Popped> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool got = false;
    Popped p;
    queue.lock();
    if (queue.size() > 0) {
      ovra::QueuedFrame f = queue.pop();
      p = {f.epoch_ms, f.frame_number, f.image, queue.newest_epoch_ms.load()};
      got = true;
    }
    queue.unlock();
    if (got) {
      out.push_back(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      continue;
    }
    if (!puller.is_connected()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

class FilePuller : public ::testing::TestWithParam<VideoKind> {};

TEST_P(FilePuller, QueuesEveryFrameOnceInOrderWithFileTimes) {
  video_test::TempDir dir;
  const std::string path = dir.file(std::string("clip.") + video_test::kind_name(GetParam()));
  ASSERT_TRUE(video_test::write_video(path, GetParam(), kFrames, kSize, kFps));
  video_test::Engine engine;
  ASSERT_TRUE(engine.loaded());

  ovra::StreamConfig settings;
  ovra::FrameQueue queue(2, nullptr, &settings, false);   // small: the puller must wait
  const int64_t start = 1700000000000LL;
  stream_test::LogWatch log;
  ovra::VideoFilePuller puller(&queue, &settings, start);
  EXPECT_DOUBLE_EQ(puller.get_fps(), 0.0);
  const int64_t before = ovrasupport::getEpochTimeMs();
  puller.connect(path);
  EXPECT_EQ(puller.get_url(), path);
  EXPECT_GE(puller.get_last_update(), before);
  EXPECT_LE(puller.get_last_update(), ovrasupport::getEpochTimeMs());

  const std::vector<Popped> frames = drain(queue, puller, 15);
  ASSERT_EQ(static_cast<int>(frames.size()), kFrames);
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].epoch_ms, start + static_cast<int64_t>(i * 1000 / kFps));
    EXPECT_EQ(frames[i].frame_number, i);
    EXPECT_EQ(frames[i].image.size(), kSize);
    EXPECT_EQ(engine.read_one(frames[i].image), video_test::frame_label(i));
    // The marks are the grouping's clock: they must not be reset while frames of the
    // file are still queued, or the last groups expire by the wall clock.
    EXPECT_GE(frames[i].newest_mark, start);
  }

  // Finished: once the last frame was taken the queue's counter and newest mark are
  // reset, the file counts as done.
  EXPECT_FALSE(puller.is_connected());
  EXPECT_TRUE(wait_until([&] { return queue.newest_epoch_ms.load() == -1; }, std::chrono::seconds(5)));
  EXPECT_EQ(queue.frame_counter(), 0);
  EXPECT_DOUBLE_EQ(puller.get_fps(), kFps);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video processing complete: " + path), 1);

  puller.disconnect();
  EXPECT_EQ(puller.get_url(), "");
  EXPECT_DOUBLE_EQ(puller.get_fps(), 0.0);
  EXPECT_EQ(puller.get_last_update(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FilePuller, ::testing::Values(VideoKind::H264Mp4, VideoKind::MjpgAvi),
                         [](const auto& info) {
                           return std::string(info.param == VideoKind::H264Mp4 ? "H264Mp4" : "MjpgAvi");
                         });

TEST(FilePullerErrors, FileThatCannotBeOpenedIsAnError) {
  video_test::TempDir dir;
  const std::string missing = dir.file("missing.mp4");
  const std::string garbage = dir.file("garbage.mp4");
  {
    std::FILE* f = std::fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a video at all", f);
    std::fclose(f);
  }
  for (const std::string& path : {missing, garbage}) {
    SCOPED_TRACE(path);
    ovra::StreamConfig settings;
    ovra::FrameQueue queue(4, nullptr, &settings, false);
    stream_test::LogWatch log;
    ovra::VideoFilePuller puller(&queue, &settings, 0);
    puller.connect(path);
    ASSERT_TRUE(wait_until([&] { return !puller.is_connected(); }, std::chrono::seconds(10)));
    EXPECT_EQ(log.count(ovra::OVRA_LOG_ERROR, "Unable to open video: " + path), 1);
    EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Video processing complete"), 0);
    EXPECT_DOUBLE_EQ(puller.get_fps(), 0.0);
    EXPECT_EQ(puller.get_url(), path);
  }
}

TEST(FilePullerErrors, DisconnectStopsAWaitingThreadAndResetsTheQueue) {
  video_test::TempDir dir;
  const std::string path = dir.file("clip.avi");
  ASSERT_TRUE(video_test::write_video(path, VideoKind::MjpgAvi, 20, kSize, kFps));

  ovra::StreamConfig settings;
  ovra::FrameQueue queue(3, nullptr, &settings, false);

  // Without a thread, disconnect still resets the counter and the marks.
  ovra::VideoFilePuller idle(&queue, &settings, 0);
  queue.push_frame(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)), 5000, true);
  ASSERT_EQ(queue.frame_counter(), 1);
  idle.disconnect();
  EXPECT_EQ(queue.frame_counter(), 0);
  EXPECT_EQ(queue.newest_epoch_ms.load(), -1);

  // Nobody pops: the thread fills the queue, then waits; no frame is dropped meanwhile.
  ovra::VideoFilePuller puller(&queue, &settings, 0);
  puller.connect(path);
  ASSERT_TRUE(wait_until([&] { return queue.is_full(); }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(puller.is_connected());
  // The hand-pushed frame is still queued (a reset keeps frames): two of the file's.
  EXPECT_EQ(queue.frame_counter(), 2);

  const auto t0 = std::chrono::steady_clock::now();
  puller.disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(puller.is_connected());
  EXPECT_EQ(puller.get_url(), "");
  EXPECT_EQ(queue.frame_counter(), 0);
}

TEST(FilePullerFacade, StreamReadsAFileThroughItsPuller) {
  video_test::TempDir dir;
  const std::string first = dir.file("first.avi");
  const std::string second = dir.file("second.avi");
  ASSERT_TRUE(video_test::write_video(first, VideoKind::MjpgAvi, 30, kSize, kFps));
  ASSERT_TRUE(video_test::write_video(second, VideoKind::MjpgAvi, 12, kSize, 10.0));

  ovra::OvraStream stream(100, false);
  // Connecting twice leaves one reader, on the second file.
  stream.connect_video_file(first, 0);
  stream.connect_video_file(second, 0);
  EXPECT_EQ(stream.get_stream_url(), second);
  ASSERT_TRUE(wait_until([&] { return !stream.video_file_active(); }, std::chrono::seconds(20)));
  EXPECT_DOUBLE_EQ(stream.get_video_file_fps(), 10.0);
  // The first file was stopped early (possibly with a few frames queued); the second
  // one arrived whole.
  EXPECT_GE(stream.get_queue_size(), 12);
  EXPECT_LE(stream.get_queue_size(), 12 + 30);
  stream.disconnect_video_file();
  EXPECT_EQ(stream.get_stream_url(), "");
  EXPECT_FALSE(stream.video_file_active());
}

}  // namespace

TEST(FilePullerTimes, PositionsTheReaderCannotTellComeFromIndexAndRate) {
  // Raw streams without time stamps report positions like -3.7e20 or NaN; the time
  // then is index x frame length, and never runs backwards.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double position;
    int64_t index;
    double last;
    int64_t expected;
  };
  const Case cases[] = {
      {"a real position", 1240.0, 31, 1200.0, 1240},
      {"the first frame at 0", 0.0, 0, -1.0, 0},
      {"no time stamps", -3.68935e20, 12, 440.0, 480},
      {"no time stamps, first frame", -3.68935e20, 0, -1.0, 0},
      {"not a number", nan, 5, -1.0, 200},
      {"infinite", inf, 7, 240.0, 280},
      {"beyond any file", 1e300, 3, 80.0, 120},
      {"0 for frames drained at the end", 0.0, 99, 3920.0, 3960},
      {"not advancing", 3920.0, 99, 3920.0, 3960},
  };
  for (const Case& c : cases) {
    double last = c.last;
    EXPECT_EQ(ovra::file_time_ms(c.position, c.index, 40.0, last), c.expected) << c.what;
    EXPECT_EQ(last, static_cast<double>(c.expected)) << c.what;
  }
  // A whole raw file: one frame length apart from 0 on.
  double last = -1.0;
  for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(ovra::file_time_ms(-3.68935e20, i, 40.0, last), i * 40);
}

TEST(FilePullerTimes, RatesThatAreTimeBasesOrMissingTakeTheRawStreamRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, double> cases[] = {{25.0, 25.0}, {29.97, 29.97}, {0.5, 0.5},   {1000.0, 1000.0},
                                             {1.2e6, 25.0}, {0.0, 25.0},    {-1.0, 25.0}, {nan, 25.0}};
  for (const auto& [reported, usable] : cases) EXPECT_EQ(ovra::usable_video_rate(reported), usable) << reported;
}
