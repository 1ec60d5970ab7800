#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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

namespace {

// Standard error as written while `body` runs (the log says its trouble there).
template <typename Body>
std::string standardErrorOf(const std::string& file, Body body) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  body();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return read_all(file);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every line of a log file as the log writes it: "[date time] [name] [level] [thread] text".
bool all_whole(const std::string& text) {
  if (!text.empty() && text.back() != '\n') return false;
  for (const std::string& line : lines_of(text)) {
    if (line.size() < 26 || line[0] != '[' || line[24] != ']' || line.find("] [", 24) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

// Whatever a text holds, it reaches the file as one line without a control character, an
// invisible format character or a byte that is not UTF-8 (each entry one line of the file).
TEST_F(OvraLogTest, HostileTextsReachTheFileAsOneFilteredLineEach) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"GET /x\xc2\x9b" "2J\xe2\x80\xae" "evil", "GET /x2Jevil"},                 // CSI U+009B, U+202E
      {"forged\n[2026-01-01 00:00:00.000] [ovralink] [error] [1] gone", "forged [2026-01-01 00:00:00.000] [ovralink] [error] [1] gone"},
      {"cr\rover\x1b[2K" + std::string("nul\0x", 5), "cr over[2Knulx"},
      {"bare\x9b" "c1\x85" "and\xff\xfe" "bytes", "barec1andbytes"},
      {"zero\xe2\x80\x8bwidth\xef\xbb\xbf" "bom\xe2\x81\xa6" "iso", "zerowidthbomiso"},
      {"caf\xc3\xa9 \xe6\x9d\xb1", "caf\xc3\xa9 \xe6\x9d\xb1"},
  };
  for (const auto& c : cases) OvraLogEntry().warn() << c.text;
  OvraLog::instance().flush();
  const std::string written = read_all(log_file);
  EXPECT_TRUE(all_whole(written)) << written;
  const auto lines = lines_of(written);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(lines[i].size() - cases[i].shown.size()), cases[i].shown) << lines[i];
  }
  for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae", "\x1b", "\r", "\x9b", "\xff", "\xe2\x80\x8b"}) {
    EXPECT_EQ(written.find(raw), std::string::npos) << "raw bytes in the log";
  }
}

// A rotation that cannot rename the file away keeps it whole (nothing emptied, nothing
// lost) and says so once, in the file and on standard error at warning priority.
TEST_F(OvraLogTest, AFailedRotationKeepsTheFileAndSaysSoOnce) {
  OvraLog& log = OvraLog::instance();
  const std::string path = tree.log_dir() + "/stuck.log";
  // A folder with something in it under the rotated name: no rename can replace it.
  fs::create_directories(tree.log_dir() + "/stuck.1.log/kept");
  const std::string said = standardErrorOf(tree.log_dir() + "/stderr.txt", [&] {
    log.setParameters("ovrastuck", true, path, 2048, 1);
    log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR);
    for (int i = 0; i < 200; ++i) OvraLogEntry().info() << "line " << i << " " << std::string(60, 'x');
    log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR + 1);
  });
  const std::string written = read_all(path);
  EXPECT_TRUE(all_whole(written));
  for (int i : {0, 1, 100, 199}) EXPECT_NE(written.find("line " + std::to_string(i) + " "), std::string::npos) << i;
  const std::string notice = "The log file " + path + " cannot be rotated (renaming stuck.log to stuck.1.log: ";
  EXPECT_EQ(count_of(said, "warning: " + notice), 1u) << said;
  EXPECT_TRUE(fs::is_directory(tree.log_dir() + "/stuck.1.log/kept"));
}

// Lines that cannot be written (here past the file size limit, as on a full disk) are
// lost whole, never torn, said once; once writing works again the first line counts
// them. Below the rotation size, the limit becomes the rotation size and nothing is lost.
TEST_F(OvraLogTest, LinesPastAFileSizeLimitAreCountedNeverTorn) {
  const struct {
    const char* what;
    unsigned long long max_bytes;   // 0: never rotated
    bool lost;
  } cases[] = {
      {"no rotation: lines are lost", 0, true},
      {"rotated at the limit", 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tree.log_dir() + "/limited.log";
    const std::string err = tree.log_dir() + "/limited.err";
    for (const char* name : {"limited.log", "limited.1.log", "limited.err"}) fs::remove(tree.log_dir() + "/" + name);
    // In a process of its own: the limit holds for the whole process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      const rlim_t hard = limit.rlim_max;
      limit.rlim_cur = 3000;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      OvraLog& log = OvraLog::instance();
      log.setParameters("ovralimit", true, path, c.max_bytes, 1);
      log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR);
      // About 115 bytes a line: the limit falls within a line.
      for (int i = 0; i < 40; ++i) OvraLogEntry().info() << "line " << i << " " << std::string(50, 'x');
      limit.rlim_cur = hard;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      OvraLogEntry().info() << "after the limit";
      log.flush();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string written = read_all(path);
    const std::string said = read_all(err);
    EXPECT_TRUE(all_whole(written)) << written;
    EXPECT_NE(written.find("after the limit"), std::string::npos);
    if (c.lost) {
      EXPECT_LE(fs::file_size(path), 3000u + 200u);
      const size_t kept = count_of(written, "] line ");
      const std::string counted = std::to_string(40 - kept) + " lines could not be written to this log (File too large) and are lost";
      EXPECT_EQ(count_of(written, counted), 1u) << written;
      EXPECT_EQ(count_of(said, "warning: The log file " + path + " cannot be written (File too large)"), 1u) << said;
      EXPECT_EQ(count_of(said, "warning: The log file " + path + " is written again: " + counted), 1u) << said;
    } else {
      const std::string older = read_all(tree.log_dir() + "/limited.1.log");
      EXPECT_TRUE(all_whole(older));
      EXPECT_EQ(count_of(written + older, "] line "), 40u);
      EXPECT_EQ(written.find("could not be written"), std::string::npos);
      EXPECT_EQ(count_of(said, "warning: The file size limit of 3000 bytes is below the log's size of 1048576 bytes"), 1u)
          << said;
    }
  }
}

// The file's name opened anew (after logrotate renamed the file): lines go to a new file
// under the name, those before stay in the renamed one; a hangup signal does the same
// and the program goes on.
TEST_F(OvraLogTest, ReopenedAtItsNameAfterARenameAndAtAHangup) {
  OvraLog& log = OvraLog::instance();
  OvraLogEntry().info() << "before the rename";
  fs::rename(log_file, log_file + ".old");
  OvraLogEntry().info() << "still the renamed file";
  log.reopenFile();
  OvraLogEntry().info() << "after reopening";
  EXPECT_NE(read_all(log_file + ".old").find("still the renamed file"), std::string::npos);
  std::string now = read_all(log_file);
  EXPECT_NE(now.find("Reopened the log file " + log_file), std::string::npos);
  EXPECT_NE(now.find("after reopening"), std::string::npos);
  EXPECT_EQ(now.find("before the rename"), std::string::npos);

  log.reopenFileAtHangup();
  fs::remove(log_file);
  ASSERT_EQ(::raise(SIGHUP), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(log_file) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(fs::exists(log_file)) << "no new file after the hangup";
  OvraLogEntry().info() << "after the hangup";
  now = read_all(log_file);
  EXPECT_NE(now.find("after the hangup"), std::string::npos);
}

// A log file that is not kept gets nothing: one the log made is removed, one it found
// keeps its bytes; what follows goes to standard error only.
TEST_F(OvraLogTest, ADroppedFileGetsNothing) {
  OvraLog& log = OvraLog::instance();
  const std::string made = tree.log_dir() + "/made.log";
  const std::string found = tree.log_dir() + "/found.log";
  tree.write_file("var/log/found.log", "someone's\n");
  for (const std::string& path : {made, found}) {
    SCOPED_TRACE(path);
    const std::string said = standardErrorOf(tree.log_dir() + "/dropped.err", [&] {
      log.setParameters("ovradrop", true, path, 4096, 1);
      log.setStandardErrorLevel(ovra::OVRA_LOG_WARN);
      log.dropFile();
      OvraLogEntry().error() << "not kept";
      log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR + 1);
    });
    EXPECT_EQ(said, "error: not kept\n");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(read_all(found), "someone's\n");
}
