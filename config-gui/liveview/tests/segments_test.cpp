// Segments and their inter-process mutexes across real processes: file modes, the
// opening side's retry pace, a dead holder's lock, a live holder past the time-out, and
// two processes exchanging records on one segment set.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <ovrasupport/ovrasupport.h>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "liveview/records.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs `body` in a child process that exits with its result, without running any of
// the parent's destructors.
template <typename F>
pid_t child(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class SegmentsTest : public ::testing::Test {
protected:
  kestrova_testing::InstallTree tree;
};

TEST_F(SegmentsTest, FilesAreSharedWithTheGroupOnly) {
  VideoStream video(true);
  ASSERT_TRUE(video.opened());
  const std::string dir = interprocessDirectory();
  EXPECT_EQ(dir, tree.data_dir() + "/interprocess");
  EXPECT_EQ(modeOf(dir + "/kestrova-ovraconfig-video"), 0660u);
  EXPECT_EQ(modeOf(dir + "/kestrova-ovraconfig-mutexvideo"), 0660u);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/kestrova-ovraconfig-video").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, liveview::kVideoSegmentSize);
}

TEST_F(SegmentsTest, OpeningSideRetriesAtMostEveryFiveSeconds) {
  kestrova_testing::ScopedTestClock clock(1700000000000);
  PlateStream daemon(false);
  EXPECT_FALSE(daemon.opened());
  PlateStream gui(true);
  clock.advance(5000);
  EXPECT_FALSE(daemon.lock()) << "the next attempt only after more than 5000 ms";
  clock.advance(1);
  ASSERT_TRUE(daemon.lock());
  daemon.unlock();
  EXPECT_TRUE(daemon.opened());
}

TEST_F(SegmentsTest, CreationFailureMeansClosedForGood) {
  // The data folder is a file: the interprocess folder cannot be made.
  tree.write_file("var/lib/kestrova/interprocess", "not a folder");
  testing::internal::CaptureStdout();
  TokenStream token(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Caught exception trying to create shared memory\n");
  const auto start = Clock::now();
  EXPECT_FALSE(token.read().watching);
  EXPECT_LT(secondsSince(start), 0.5) << "no wait on a segment that does not exist";
}

TEST_F(SegmentsTest, DeadHolderIsRecoveredAtOnce) {
  VideoStream gui(true);
  const pid_t pid = child([] {
    VideoStream daemon(false);
    if (!daemon.lock()) return 1;
    raise(SIGKILL);   // dies holding the lock
    return 2;
  });
  ASSERT_EQ(kestrova_testing::wait_bounded(pid, 10000), 128 + SIGKILL);
  const auto start = Clock::now();
  EXPECT_TRUE(gui.lock());
  EXPECT_LT(secondsSince(start), 0.5);
  gui.unlock();
  // And the mutex works normally afterwards.
  EXPECT_TRUE(gui.lock());
  gui.unlock();
}

TEST_F(SegmentsTest, LiveHolderPastTheTimeoutIsNeverForcedFree) {
  VideoStream gui(true);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = child([&] {
    VideoStream daemon(false);
    if (!daemon.lock()) return 1;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 2;
    ovrasupport::sleep_ms(1500);
    // Still ours: a forced release by the other side would make this fail.
    if (!daemon.opened()) return 3;
    daemon.unlock();
    return 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const auto start = Clock::now();
  EXPECT_FALSE(gui.lock()) << "skipped, not taken from a live holder";
  const double waited = secondsSince(start);
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 2.0);
  EXPECT_TRUE(gui.lock()) << "the holder releases within the next second";
  gui.unlock();
  EXPECT_EQ(kestrova_testing::wait_bounded(pid, 10000), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(SegmentsTest, TwoProcessesExchangeWholeRecords) {
  VideoStream gui(true);
  TokenStream token(true);
  token.write(TokenInfo(true, "cam_1"));
  // The writer fills each frame with one byte value and names it in the camera id, so
  // a torn record shows as a mismatch.
  const pid_t pid = child([] {
    VideoStream daemon(false);
    TokenStream tokens(false);
    if (tokens.read().cameraId != "cam_1") return 1;
    for (int i = 1; i <= 300; ++i) {
      VideoInfo v;
      v.valid = true;
      v.jpeg = QByteArray(200000 + (i % 7) * 1000, static_cast<char>(i % 251));
      v.cameraId = QString::number(i % 251);
      v.frameEpochMs = i;
      daemon.write(v);
      ovrasupport::sleep_ms(1);
    }
    return 0;
  });
  int frames = 0;
  qint64 last = 0;
  const auto start = Clock::now();
  while (secondsSince(start) < 20) {
    const VideoInfo v = gui.read();
    if (v.valid) {
      ++frames;
      const char expected = static_cast<char>(v.cameraId.toInt());
      EXPECT_EQ(v.jpeg.count(expected), v.jpeg.size()) << "frame " << v.frameEpochMs;
      EXPECT_GT(v.frameEpochMs, last);
      last = v.frameEpochMs;
      if (v.frameEpochMs == 300) break;
    }
  }
  EXPECT_EQ(kestrova_testing::wait_bounded(pid, 20000), 0);
  EXPECT_GT(frames, 1);
}

}  // namespace
