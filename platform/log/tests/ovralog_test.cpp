#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "kestrova_testing/install_tree.h"
#include "ovralog/ovralog.h"

namespace fs = std::filesystem;
using kestrova_testing::InstallTree;
using ovra::OvraLog;
using ovra::OvraLogEntry;

namespace {
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets its own tree and a logger writing into it, and leaves the process-wide
// logger as it found it: console, info, capture off.
class OvraLogTest : public testing::Test {
protected:
  void SetUp() override {
    log_file = tree.log_dir() + "/ovra.log";
    OvraLog::instance().setParameters("ovratest", true, log_file, 10 * 1024 * 1024, 1);
    OvraLog::instance().setLogLevel(ovra::OVRA_LOG_DEBUG);
    OvraLog::instance().setCapture(false);
    OvraLog::instance().clearCapture();
    OvraLog::instance().clearRecent();
  }
  void TearDown() override {
    OvraLog::instance().setCapture(false);
    OvraLog::instance().clearCapture();
    OvraLog::instance().setLogLevel(ovra::OVRA_LOG_INFO);
    OvraLog::instance().setParameters("ovra", false, "", 0, 0);
  }
  InstallTree tree;
  std::string log_file;
};
}  // namespace

// Several threads log while capture is on: every line arrives whole, once, whatever its
// level and whatever the level filter.
TEST_F(OvraLogTest, CaptureHoldsExactlyWhatWasLoggedFromSeveralThreads) {
  OvraLog& log = OvraLog::instance();
  log.setLogLevel(ovra::OVRA_LOG_ERROR);
  log.setCapture(true);
  ASSERT_TRUE(log.capture());
  std::multiset<std::string> expected;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 250; ++i) {
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) +
                      " of a reasonably long text");
    }
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        OvraLogEntry entry;
        std::ostream& out = i % 4 == 0 ? entry.debug()
                            : i % 4 == 1 ? entry.info()
                            : i % 4 == 2 ? entry.warn()
                                         : entry.error();
        out << "thread " << t << " line " << i << " of a reasonably long text";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = log.captureText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto lines = lines_of(text);
  EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), expected);

  log.clearCapture();
  EXPECT_EQ(log.captureText(), "");
  OvraLogEntry().warn() << "after clearing";
  EXPECT_EQ(log.captureText(), "after clearing\n");
}

TEST_F(OvraLogTest, CaptureOffCapturesNothing) {
  OvraLog& log = OvraLog::instance();
  OvraLogEntry().info() << "before capture";
  log.setCapture(true);
  OvraLogEntry().info() << "during capture";
  log.setCapture(false);
  OvraLogEntry().error() << "after capture";
  { OvraLogEntry unused; }  // an entry nobody wrote to emits nothing
  EXPECT_EQ(log.captureText(), "during capture\n");
  const auto recent = log.recent(10);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0], std::make_pair(int(ovra::OVRA_LOG_INFO), std::string("before capture")));
  EXPECT_EQ(recent[2], std::make_pair(int(ovra::OVRA_LOG_ERROR), std::string("after capture")));
  EXPECT_EQ(log.recent(1).size(), 1u);
  EXPECT_EQ(log.recent(1)[0].second, "after capture");
}

TEST_F(OvraLogTest, LevelFilterDecidesWhatReachesTheFile) {
  OvraLog& log = OvraLog::instance();
  log.setLogLevel(2);
  EXPECT_EQ(log.logLevel(), ovra::OVRA_LOG_WARN);
  OvraLogEntry().debug() << "debug text";
  OvraLogEntry().info() << "info text";
  OvraLogEntry().warn() << "warn text";
  OvraLogEntry().error() << "error text";
  log.flush();
  const auto lines = lines_of(read_all(log_file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[ovratest] [warning]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("warn text"), std::string::npos);
  EXPECT_NE(lines[1].find("[error]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("error text"), std::string::npos);
  EXPECT_EQ(log.recent(4).size(), 4u);  // the ring keeps every level

  const std::pair<const char*, int> names[] = {
      {"DEBUG", 0}, {"info", 1}, {"Warn", 2}, {"WARNING", 2}, {"error", 3}, {"loud", 1}, {"", 1}};
  for (const auto& [name, level] : names) EXPECT_EQ(OvraLog::levelFromName(name), level) << name;
}

TEST_F(OvraLogTest, FilesRotateAtTheSize) {
  OvraLog& log = OvraLog::instance();
  const std::string path = tree.log_dir() + "/rot.log";
  const unsigned long long max_bytes = 2048;
  log.setParameters("ovrarot", true, path, max_bytes, 2);
  const std::string filler(80, 'x');
  for (int i = 0; i < 300; ++i) OvraLogEntry().info() << "line " << i << " " << filler;
  log.flush();
  for (const char* name : {"rot.log", "rot.1.log", "rot.2.log"}) {
    const std::string file = tree.log_dir() + "/" + name;
    ASSERT_TRUE(fs::exists(file)) << name;
    EXPECT_LE(fs::file_size(file), max_bytes) << name;
    // Rotated files were filled up to the size; the current one is filling.
    if (std::string(name) != "rot.log") {
      EXPECT_GT(fs::file_size(file), max_bytes / 2) << name;
    }
  }
  EXPECT_FALSE(fs::exists(tree.log_dir() + "/rot.3.log"));
  const auto newest = lines_of(read_all(path));
  ASSERT_FALSE(newest.empty());
  EXPECT_NE(newest.back().find("line 299 "), std::string::npos);
}

TEST_F(OvraLogTest, UnwritableFileFallsBackToConsoleAndSaysWhy) {
  OvraLog& log = OvraLog::instance();
  tree.write_file("var/log/blocker", "a file where a folder should be");
  log.setParameters("ovrabad", true, tree.log_dir() + "/blocker/sub/x.log", 4096, 1);
  const auto recent = log.recent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].first, ovra::OVRA_LOG_ERROR);
  EXPECT_NE(recent[0].second.find("Unable to open log file"), std::string::npos);
  OvraLogEntry().info() << "still logging";
  EXPECT_EQ(log.recent(1)[0].second, "still logging");
}

// A daemon logging to its file says its warnings and errors on standard error too (the
// journal), once, as plain single lines; with the journal's priority where standard error
// is the journal's stream; nothing below the level, nothing once it is turned off.
TEST_F(OvraLogTest, LinesAtTheStandardErrorLevelAreSaidThereToo) {
  OvraLog& log = OvraLog::instance();
  const std::string err_file = tree.log_dir() + "/stderr.txt";
  std::ofstream(err_file).close();
  struct stat st {};
  ASSERT_EQ(::stat(err_file.c_str(), &st), 0);
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const struct {
    const char* what;
    const char* journal_stream;   // JOURNAL_STREAM, nullptr: unset
    std::string said;             // all that reaches standard error
  } cases[] = {
      {"a file log", nullptr, "warning: port[2J taken here\nerror: cannot start\n"},
      {"a file log, standard error the journal", journal.c_str(), "<4>port[2J taken here\n<3>cannot start\n"},
      {"a file log, JOURNAL_STREAM of another stream", "1:2",
       "warning: port[2J taken here\nerror: cannot start\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.journal_stream) ::setenv("JOURNAL_STREAM", c.journal_stream, 1);
    else ::unsetenv("JOURNAL_STREAM");
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    log.setParameters("ovratest", true, log_file, 10 * 1024 * 1024, 1);
    log.setStandardErrorLevel(ovra::OVRA_LOG_WARN);
    OvraLogEntry().info() << "an ordinary line";
    OvraLogEntry().warn() << "port\x1b[2J taken\nhere";
    OvraLogEntry().error() << "cannot start";
    log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR + 1);
    OvraLogEntry().error() << "after it was turned off";
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(read_all(err_file), c.said);
  }
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_NE(read_all(log_file).find("an ordinary line"), std::string::npos);
}
