// Segments and their inter-process mutexes across real processes: file modes, the
// opening side's retry pace, a dead holder's lock, a live holder past the time-out, two
// processes exchanging records on one segment set, files cut under both sides, and
// writers killed mid-write.
#include <gtest/gtest.h>

#include <QBuffer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <random>

#include <ovrasupport/ovrasupport.h>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "liveview/basestream.h"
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

  // A writer made before the files existed maps them in its first write after that.
  VideoStream lateWriter(false);
  VideoStream reader(true);
  clock.advance(5001);
  VideoInfo v;
  v.valid = true;
  v.cameraId = "1";
  lateWriter.write(v);
  EXPECT_TRUE(reader.read().valid);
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

// A refused folder is kept as the reason the window shows for its black picture, until
// the files are made again.
TEST_F(SegmentsTest, ARefusedFolderIsKeptAsTheReasonUntilTheFilesAreMade) {
  // A file where the folder belongs.
  const std::string folder = tree.write_file("var/lib/kestrova/interprocess", "not a folder");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  {
    TokenStream token(true);
    EXPECT_FALSE(token.opened());
  }
  testing::internal::GetCapturedStdout();
  const std::string said = testing::internal::GetCapturedStderr();
  const std::string refusal = liveViewRefusal();
  EXPECT_EQ(refusal, folder + " is not a folder (a symbolic link or another kind of file)");
  EXPECT_NE(said.find(refusal), std::string::npos) << said;
  ASSERT_TRUE(std::filesystem::remove(folder));
  TokenStream token(true);
  EXPECT_TRUE(token.opened());
  EXPECT_EQ(liveViewRefusal(), "");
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

// A record whose decoding throws (memory running out, say) leaves the lock free: the other
// side takes it at once, and the same stream reads again.
TEST_F(SegmentsTest, LockIsFreeAgainWhenDecodingThrows) {
  struct Probe : BaseStream {
    explicit Probe(bool create)
        : BaseStream(create, liveview::kTokenSegmentSize, "kestrova-ovraconfig-mutextoken", "kestrova-ovraconfig-token") {}
    using BaseStream::readRecord;
  };
  Probe gui(true);
  ASSERT_TRUE(gui.opened());
  EXPECT_THROW(gui.readRecord([](QDataStream&) { throw std::bad_alloc(); }), std::bad_alloc);
  Probe daemon(false);
  ASSERT_TRUE(daemon.opened());
  EXPECT_TRUE(daemon.lock()) << "the lock was left held";
  daemon.unlock();
  EXPECT_TRUE(gui.readRecord([](QDataStream&) {}));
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

// Both sides open while each file in turn is cut to nothing under them (by anyone who
// may write it): the next access reads no record instead of ending in a bus error, and
// the record after that goes through. Run in a child, so a bus error shows as its exit.
TEST_F(SegmentsTest, FileCutUnderBothSidesCostsARecordNotTheProcess) {
  const char* const files[] = {"kestrova-ovraconfig-video", "kestrova-ovraconfig-mutexvideo",
                               "kestrova-ovraconfig-plate", "kestrova-ovraconfig-mutexplate",
                               "kestrova-ovraconfig-token", "kestrova-ovraconfig-mutextoken"};
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const pid_t pid = child([file] {
      VideoStream guiVideo(true);
      PlateStream guiPlates(true);
      TokenStream guiToken(true);
      VideoStream video(false);
      PlateStream plates(false);
      TokenStream token(false);
      auto round = [&](const char* text) {
        guiToken.write(TokenInfo(true, text));
        VideoInfo v;
        v.valid = true;
        v.cameraId = text;
        video.write(v);
        PlateList list(180);
        PlateInfo p;
        p.valid = true;
        p.plateText = text;
        list.add(p);
        plates.write(list);
        const PlateList shown = guiPlates.read();
        return token.read().cameraId == text && guiVideo.read().cameraId == text && shown.plates.size() == 1 &&
               shown.plates.first().plateText == text;
      };
      if (!round("first")) return 1;
      if (truncate((interprocessDirectory() + "/" + file).c_str(), 0) != 0) return 2;
      if (guiVideo.read().valid) return 3;
      guiPlates.read();
      guiToken.read();
      token.read();
      // A frame counts as new only when written in a later millisecond.
      for (const qint64 first = ovrasupport::getEpochTimeMs(); ovrasupport::getEpochTimeMs() == first;) {
      }
      return round("second") ? 0 : 4;
    });
    EXPECT_EQ(kestrova_testing::wait_bounded(pid, 30000), 0) << "128 + 7 is a bus error";
  }
}

// Sends the milliseconds since `began` down the pipe.
bool tellDuration(int fd, Clock::time_point began) {
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
  return ::write(fd, &ms, sizeof ms) == sizeof ms;
}

// Writers of one channel killed at random moments of a tight write loop: whatever the
// moment, a reader never takes what a dead writer left half written for a record. Each
// record is built from one generation number, with the same layout in every
// generation, so half of one over another still decodes and only the mix shows it.
TEST_F(SegmentsTest, RecordOfAWriterKilledMidWriteIsNeverRead) {
  struct Channel {
    const char* name;
    // In the writer, forever; after the first whole record it tells `written` how long
    // that record took.
    std::function<void(int generation, int written)> write;
    std::function<bool(std::string* mixed)> readWhole;   // in the reader: false on a torn record
  };
  const Channel channels[] = {
      {"plate list",
       [](int generation, int written) {
         PlateStream daemon(false);
         const QByteArray crop(2000, 'c');   // shared: the writer's time goes into writing
         for (int g = generation;; ++g) {
           PlateList list(180);
           for (int i = 0; i < 181; ++i) {
             PlateInfo p;
             p.valid = true;
             p.cameraId = "cam_1";
             p.plateText = QString("G%1").arg(g, 9, 10, QChar('0'));
             p.epochMs = g;
             p.cropJpeg = crop;
             list.plates.append(p);
           }
           const auto began = Clock::now();
           daemon.write(list);
           if (g == generation && !tellDuration(written, began)) return;
         }
       },
       [](std::string* mixed) {
         PlateStream gui(true);
         const PlateList list = gui.read();
         for (const PlateInfo& p : list.plates) {
           const PlateInfo& first = list.plates.first();
           if (p.plateText != first.plateText || p.epochMs != first.epochMs) {
             *mixed = first.plateText.toStdString() + " with " + p.plateText.toStdString();
             return false;
           }
         }
         return true;
       }},
      {"video frame",
       [](int generation, int written) {
         VideoStream daemon(false);
         for (int g = generation;; ++g) {
           VideoInfo v;
           v.valid = true;
           v.jpeg = QByteArray(400000, static_cast<char>(g % 251));
           v.cameraId = QString("G%1").arg(g, 9, 10, QChar('0'));
           v.frameEpochMs = g;
           const auto began = Clock::now();
           daemon.write(v);
           if (g == generation && !tellDuration(written, began)) return;
         }
       },
       [](std::string* mixed) {
         VideoStream gui(true);
         const VideoInfo v = gui.read();
         if (v.valid && (v.cameraId.mid(1).toLongLong() != v.frameEpochMs ||
                         v.jpeg.count(static_cast<char>(v.frameEpochMs % 251)) != v.jpeg.size())) {
           *mixed = v.cameraId.toStdString() + " with another frame's bytes";
           return false;
         }
         return true;
       }},
  };
  std::mt19937 random(12345);
  for (const Channel& c : channels) {
    SCOPED_TRACE(c.name);
    { VideoStream v(true); PlateStream p(true); }   // the files exist before the writers start
    int torn = 0;
    std::string example;
    const auto start = Clock::now();
    int kills = 0;
    // 40 writers; the time limit only ends a run that hangs.
    for (; kills < 40 && secondsSince(start) < 90; ++kills) {
      int written[2];
      ASSERT_EQ(pipe(written), 0);
      const int generation = 1 + kills * 1000000;
      const pid_t pid = child([&] {
        c.write(generation, written[1]);
        return 0;
      });
      close(written[1]);   // a writer that dies first ends the read
      int writeMs = 0;
      const bool wrote = read(written[0], &writeMs, sizeof writeMs) == sizeof writeMs;
      close(written[0]);
      // Somewhere in the next write or the one after: the copy into the segment, under
      // the lock, is one part of each.
      ovrasupport::sleep_ms(static_cast<int>(random() % static_cast<unsigned>(std::max(2, 2 * writeMs))));
      kill(pid, SIGKILL);
      ASSERT_EQ(kestrova_testing::wait_bounded(pid, 10000), 128 + SIGKILL);
      ASSERT_TRUE(wrote) << "the writer never wrote";
      std::string mixed;
      if (!c.readWhole(&mixed)) {
        ++torn;
        example = mixed;
      }
    }
    EXPECT_EQ(torn, 0) << "torn records read as whole ones after " << kills << " kills, e.g. " << example;
  }
}

// The same at a chosen moment: a writer stopped halfway through copying a new record
// over a whole older one. A file-size limit of half the record makes the kernel end the
// writer (SIGXFSZ) at that point, lock held. Half a frame, half a plate list or half a
// token must not come out as a record.
template <typename Record>
QByteArray encoded(const Record& r) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  r.serialize(&buffer);
  return bytes;
}

template <typename Stream, typename Record>
int dieHalfwayThrough(const Record& newer) {
  Stream daemon(false);
  if (!daemon.opened()) return 1;
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const rlim_t half = static_cast<rlim_t>(encoded(newer).size() / 2);
  const rlimit limit{half, half};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  daemon.write(newer);
  return 3;   // the whole record went in after all
}

TEST_F(SegmentsTest, HalfWrittenRecordOfADeadWriterIsCleared) {
  VideoStream video(true);
  PlateStream plates(true);
  TokenStream token(true);
  auto frameOf = [](char fill, const char* camera) {
    VideoInfo v;
    v.valid = true;
    v.jpeg = QByteArray(100000, fill);
    v.cameraId = camera;
    return v;
  };
  auto listOf = [](const char* text) {
    PlateList list(180);
    for (int i = 0; i < 20; ++i) {
      PlateInfo p;
      p.valid = true;
      p.cameraId = "cam_1";
      p.plateText = text;
      p.cropJpeg = QByteArray(1000, text[0]);
      list.plates.append(p);
    }
    return list;
  };
  struct Case {
    const char* what;
    std::function<void()> writeOlder;
    std::function<int()> dieWritingNewer;
    std::function<bool()> readsNothing;
  };
  const Case cases[] = {
      {"video frame", [&] { video.write(frameOf('a', "cam_1")); },
       [&] { return dieHalfwayThrough<VideoStream>(frameOf('b', "cam_1")); },
       [&] { return !VideoStream(true).read().valid; }},
      {"plate list", [&] { plates.write(listOf("OLD")); },
       [&] { return dieHalfwayThrough<PlateStream>(listOf("NEW")); },
       [&] { return plates.read().plates.isEmpty(); }},
      {"token", [&] { token.write(TokenInfo(true, "camera-with-a-long-name-1")); },
       [&] { return dieHalfwayThrough<TokenStream>(TokenInfo(true, "camera-with-a-long-name-2")); },
       [&] { return !token.read().watching; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.writeOlder();
    const pid_t pid = child(c.dieWritingNewer);
    ASSERT_EQ(kestrova_testing::wait_bounded(pid, 10000), 128 + SIGXFSZ);
    EXPECT_TRUE(c.readsNothing());
    EXPECT_TRUE(c.readsNothing()) << "and not on a later read either";
    // The next whole record reads as usual.
    c.writeOlder();
    EXPECT_FALSE(c.readsNothing());
  }
}

}  // namespace
