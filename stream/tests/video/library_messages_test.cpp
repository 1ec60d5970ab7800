// What FFmpeg, GLib and GStreamer say on their own reaches the process's log at the
// project's level for it, named and as plain text, and nothing of it reaches standard
// error: in a process that has only loaded the stream library (nothing was installed by
// hand), also once GStreamer's FFmpeg plugin took FFmpeg's messages over, and for a real
// file whose H.264 header scan makes FFmpeg's parser complain. A binary of its own: the
// other video tests load GStreamer's plugins before any test runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gst/gst.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <ovralog/ovralog.h>
#include <ovrastream/video_file_reader.h>

#include "video_test_support.h"

namespace {

using video_test::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error goes to a file while the object lives.
class StandardErrorToFile {
public:
  explicit StandardErrorToFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StandardErrorToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string text() const {
    std::fflush(stderr);
    return read_file(path_);
  }

private:
  std::string path_;
  int saved_ = -1;
};

// The log goes to a file at the debug level for the test, and back to the console after.
class LibraryMessagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ovra::OvraLog::instance().setParameters("library-messages", true, dir.file("test.log"), 1 << 20, 1);
    ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_DEBUG);
    ovra::OvraLog::instance().clearRecent();
  }
  void TearDown() override {
    ovra::OvraLog::instance().setParameters("ovra", false, "", 0, 0);
    ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_INFO);
  }
  // The level of the first logged line holding `text`, or -1.
  static int logged_level(const std::string& text) {
    for (const auto& [level, line] : ovra::OvraLog::instance().recent()) {
      if (line.find(text) != std::string::npos) return level;
    }
    return -1;
  }
  static std::string logged_line(const std::string& text) {
    for (const auto& [level, line] : ovra::OvraLog::instance().recent()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  TempDir dir;
};

struct Said {
  const char* name;
  std::function<void()> say;
  int level;          // the project's level it is logged at
  std::string line;   // the whole logged line, or a part of it when `whole` is false
  bool whole;
};

TEST_F(LibraryMessagesTest, EachLibraryMessageIsLoggedAtItsLevelAndNoneReachesStandardError) {
  static GstDebugCategory* category = nullptr;
  gst_init(nullptr, nullptr);
  if (category == nullptr) GST_DEBUG_CATEGORY_INIT(category, "kestrovatest", 0, "library messages test");
  gst_debug_category_set_threshold(category, GST_LEVEL_WARNING);

  const std::vector<Said> cases = {
      {"an FFmpeg error (a parser reading a damaged header)",
       [] { av_log(nullptr, AV_LOG_ERROR, "missing picture in access unit with size %d\n", 6); },
       ovra::OVRA_LOG_DEBUG, "FFmpeg: missing picture in access unit with size 6", true},
      {"an FFmpeg warning", [] { av_log(nullptr, AV_LOG_WARNING, "stream %d: no timestamps\n", 0); },
       ovra::OVRA_LOG_DEBUG, "FFmpeg: stream 0: no timestamps", true},
      {"an FFmpeg fatal message", [] { av_log(nullptr, AV_LOG_FATAL, "out of resources\n"); },
       ovra::OVRA_LOG_WARN, "FFmpeg: out of resources", true},
      {"an FFmpeg line said in pieces",
       [] {
         av_log(nullptr, AV_LOG_ERROR, "first half, ");
         av_log(nullptr, AV_LOG_ERROR, "second half\n");
       },
       ovra::OVRA_LOG_DEBUG, "FFmpeg: first half, second half", true},
      {"an FFmpeg line with terminal controls from a file",
       [] { av_log(nullptr, AV_LOG_ERROR, "title \x1b[2Jcleared\a\n"); },
       ovra::OVRA_LOG_DEBUG, "FFmpeg: title [2Jcleared", true},
      {"a GLib warning", [] { g_log("Kestrova-Test", G_LOG_LEVEL_WARNING, "property %s unknown", "x"); },
       ovra::OVRA_LOG_WARN, "Kestrova-Test: property x unknown", true},
      {"a GLib message", [] { g_log("Kestrova-Test", G_LOG_LEVEL_MESSAGE, "plain news"); },
       ovra::OVRA_LOG_INFO, "Kestrova-Test: plain news", true},
      {"a GStreamer critical through GStreamer's own GLib handler",
       [] { gst_object_unref(nullptr); }, ovra::OVRA_LOG_WARN, "GStreamer: gst_object_unref: assertion", false},
      {"a GStreamer debug-log error",
       [] { GST_CAT_ERROR(category, "element %s failed", "src"); },
       ovra::OVRA_LOG_WARN, "GStreamer kestrovatest: element src failed", true},
      {"a GStreamer debug-log warning",
       [] { GST_CAT_WARNING(category, "late buffer"); }, ovra::OVRA_LOG_INFO, "GStreamer kestrovatest: late buffer",
       true},
  };
  for (const Said& c : cases) {
    SCOPED_TRACE(c.name);
    ovra::OvraLog::instance().clearRecent();
    std::string written;
    {
      StandardErrorToFile standard_error(dir.file("stderr.txt"));
      c.say();
      written = standard_error.text();
    }
    EXPECT_EQ(written, "");
    const std::string line = logged_line(c.line);
    if (c.whole) {
      EXPECT_EQ(line, c.line);
    } else {
      EXPECT_NE(line, "");
    }
    EXPECT_EQ(logged_level(c.line), c.level);
  }
  // GStreamer's debug-log lines below its threshold are not made at all.
  ovra::OvraLog::instance().clearRecent();
  GST_CAT_INFO(category, "below the threshold");
  EXPECT_EQ(logged_level("below the threshold"), -1);

  // GStreamer's FFmpeg plugin takes FFmpeg's messages over once it is loaded (a camera's
  // H.264 decoder): they still reach the log as FFmpeg's, and nothing standard error.
  if (GstElementFactory* factory = gst_element_factory_find("avdec_h264")) {
    if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) gst_object_unref(loaded);
    gst_object_unref(factory);
    ovra::OvraLog::instance().clearRecent();
    std::string written;
    {
      StandardErrorToFile standard_error(dir.file("stderr.txt"));
      av_log(nullptr, AV_LOG_ERROR, "missing picture in access unit with size %d\n", 7);
      written = standard_error.text();
    }
    EXPECT_EQ(written, "");
    EXPECT_EQ(logged_line("with size 7"), "FFmpeg: missing picture in access unit with size 7");
    EXPECT_EQ(logged_level("with size 7"), ovra::OVRA_LOG_DEBUG);
  } else {
    std::cout << "GStreamer's FFmpeg plugin is not installed: that case is left out\n";
  }
  // The log file names the level.
  const std::string log = read_file(dir.file("test.log"));
  EXPECT_NE(log.find("[debug] "), std::string::npos);
  EXPECT_NE(log.find("missing picture in access unit with size 6"), std::string::npos);
}

// A real file, damaged in the middle as a broken copy or a bad disk leaves it: FFmpeg's
// demuxer and decoder complain, into the log only, and the reader still reads it.
TEST_F(LibraryMessagesTest, ComplaintsAboutADamagedFileStayInTheLog) {
  const std::string path = dir.file("damaged.mp4");
  cv::VideoWriter writer;
  writer.open("appsrc ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast key-int-max=10 ! "
              "h264parse ! mp4mux ! filesink location=" + path,
              cv::CAP_GSTREAMER, 0, 10, cv::Size(320, 240), true);
  ASSERT_TRUE(writer.isOpened());
  for (int i = 0; i < 30; ++i) writer.write(video_test::labelled_frame(i, cv::Size(320, 240)));
  writer.release();
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    ASSERT_GT(size, 20000);
    file.seekp(size / 2);
    const std::string noise(4096, '\xff');
    file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
  }

  std::string written;
  {
    StandardErrorToFile standard_error(dir.file("stderr.txt"));
    ovra::VideoFileReader reader;
    ASSERT_TRUE(reader.open(path)) << reader.error();
    cv::Mat image;
    for (int reads = 0; reads < 100 && !reader.ended(); ++reads) reader.read(image);
    written = standard_error.text();
  }
  EXPECT_EQ(written, "");
  EXPECT_EQ(logged_level("FFmpeg"), ovra::OVRA_LOG_DEBUG) << "FFmpeg said nothing of the damage";
}

}  // namespace

namespace {

// A library caught in a loop (a streaming server's assertion on a closed connection was
// seen 50,000 times a second): a bounded number of its lines, then one that counts them.
TEST_F(LibraryMessagesTest, ALibraryRepeatingItselfIsLoggedInBoundedLinesThatCountIt) {
  const std::string text = "g_pollable_input_stream_read_nonblocking: assertion failed (flood test)";
  for (int i = 0; i < 20000; ++i) g_log("Kestrova-Flood", G_LOG_LEVEL_WARNING, "%s", text.c_str());
  const auto lines = [&](const std::string& part) {
    int n = 0;
    for (const auto& [level, line] : ovra::OvraLog::instance().recent()) n += line.find(part) != std::string::npos;
    return n;
  };
  EXPECT_GE(lines("Kestrova-Flood: " + text), 1);
  EXPECT_LE(lines("Kestrova-Flood: " + text), 200);
  // The count comes once the interval is over, without another line to bring it.
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lines("the codec libraries' warnings: ") == 0 && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(lines("the codec libraries' warnings: "), 1);
  EXPECT_GE(lines("more such lines in 10 s, not written one by one (the first: Kestrova-Flood: " + text), 1);
}

}  // namespace
