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
#include <functional>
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
    OvraLog::instance().setFileStatusHook(nullptr);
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

// Runs `body` in a process of its own (a file size limit holds for the whole process)
// with its standard error into `err` and `fileSize` bytes as its file size limit (0: none,
// `body` may lift it again); true when it ended by itself with status 0.
bool in_child(const std::string& err, rlim_t fileSize, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    std::signal(SIGXFSZ, SIG_IGN);
    if (fileSize > 0) {
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = fileSize;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    body();
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
// lost) and says so once, in the file and on standard error at warning priority: in the
// log's own folder where a folder that is not empty takes the rotated name (no rename can
// replace it), and anywhere else where anything but a file of one link takes it (someone's
// link or folder is never renamed over).
TEST_F(OvraLogTest, AFailedRotationKeepsTheFileAndSaysSoOnce) {
  OvraLog& log = OvraLog::instance();
  const struct {
    const char* what;
    bool own;
    std::string taken;   // "": a folder with something in it
    std::string notice;
  } cases[] = {
      {"own folder", true, "", "cannot be rotated (renaming stuck.log to stuck.1.log: "},
      {"elsewhere, a folder", false, "", "cannot be rotated (stuck.1.log is a folder, left as it is)"},
      {"elsewhere, a link", false, "link", "cannot be rotated (stuck.1.log is a symbolic link, left as it is)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = tree.log_dir() + "/" + (c.own ? "own" : "other");
    const std::string path = folder + "/stuck.log";
    if (c.taken.empty()) {
      fs::create_directories(folder + "/stuck.1.log/kept");
    } else {
      fs::create_directories(folder);
      tree.write_file("var/log/target", "someone's\n");
      fs::create_symlink(tree.log_dir() + "/target", folder + "/stuck.1.log");
    }
    const std::string said = standardErrorOf(tree.log_dir() + "/stderr.txt", [&] {
      log.setParameters("ovrastuck", true, path, 2048, 1, c.own ? folder : "");
      log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR);
      for (int i = 0; i < 200; ++i) OvraLogEntry().info() << "line " << i << " " << std::string(60, 'x');
      log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR + 1);
      log.setParameters("ovra", false, "", 0, 0);
    });
    const std::string written = read_all(path);
    EXPECT_TRUE(all_whole(written));
    for (int i : {0, 1, 100, 199}) EXPECT_NE(written.find("line " + std::to_string(i) + " "), std::string::npos) << i;
    const std::string notice = "The log file " + path + " " + c.notice;
    EXPECT_EQ(count_of(said, "warning: " + notice), 1u) << said;
    EXPECT_EQ(count_of(written, notice), 1u);
    if (c.taken.empty()) {
      EXPECT_TRUE(fs::is_directory(folder + "/stuck.1.log/kept"));
    } else {
      EXPECT_TRUE(fs::is_symlink(folder + "/stuck.1.log"));
      EXPECT_EQ(read_all(tree.log_dir() + "/target"), "someone's\n");
    }
    fs::remove_all(folder);
  }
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
    ASSERT_TRUE(in_child(err, 3000, [&] {
      OvraLog& log = OvraLog::instance();
      log.setParameters("ovralimit", true, path, c.max_bytes, 1);
      log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR);
      // About 115 bytes a line: the limit falls within a line.
      for (int i = 0; i < 40; ++i) OvraLogEntry().info() << "line " << i << " " << std::string(50, 'x');
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_FSIZE, &limit);
      OvraLogEntry().info() << "after the limit";
      log.flush();
    }));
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

namespace {

// What a name of the folder is, as lstat sees it: its kind, inode and (for a link) target.
std::string entryOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string entry = std::to_string(st.st_mode & S_IFMT) + "/" + std::to_string(st.st_ino) + "/" +
                      std::to_string(st.st_nlink);
  if (S_ISLNK(st.st_mode)) entry += "->" + fs::read_symlink(path).string();
  return entry;
}

std::set<std::string> namesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

// A name taken by a folder, a link, a pipe or a hard link: in the log's own folder a
// member's plant, replaced by the log's file (a folder only when empty: what is in it is
// not the log's to go through); anywhere else someone's own thing, left as it is (nothing
// removed, made or written), the file refused with the reason and the log on standard
// error instead.
TEST_F(OvraLogTest, ANameTakenBySomethingElseIsFreedOnlyInTheOwnFolder) {
  OvraLog& log = OvraLog::instance();
  const std::string target = tree.log_dir() + "/target.log";
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* kind;
    bool freed = true;   // in the own folder
  } takers[] = {
      {"empty folder", [](const std::string& at) { fs::create_directory(at); }, "a folder"},
      {"folder with a file", [](const std::string& at) { fs::create_directories(at + "/kept"); }, "a folder", false},
      {"link to a file", [&](const std::string& at) { fs::create_symlink(target, at); }, "a symbolic link"},
      {"dangling link", [&](const std::string& at) { fs::create_symlink(tree.log_dir() + "/made.log", at); },
       "a symbolic link"},
      {"named pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a named pipe"},
      {"hard link", [&](const std::string& at) { ASSERT_EQ(::link(target.c_str(), at.c_str()), 0); },
       "a file with more than one link (a hard link)"},
  };
  for (const bool own : {false, true}) {
    for (const auto& t : takers) {
      SCOPED_TRACE(std::string(t.what) + (own ? " in the own folder" : " elsewhere"));
      const std::string folder = tree.log_dir() + "/logs";
      const std::string path = folder + "/taken.log";
      fs::create_directory(folder);
      tree.write_file("var/log/target.log", "someone's\n");
      t.make(path);
      const std::string before = entryOf(path);
      const std::set<std::string> names = namesOf(folder);
      log.setParameters("ovrataken", true, path, 4096, 2, own ? folder : tree.log_dir() + "/elsewhere");
      OvraLogEntry().info() << "a line of the log";
      log.setParameters("ovra", false, "", 0, 0);
      EXPECT_EQ(read_all(target), "someone's\n");
      EXPECT_FALSE(fs::exists(tree.log_dir() + "/made.log"));
      if (own && !t.freed) {
        EXPECT_EQ(entryOf(path), before);
        EXPECT_EQ(log.recent(2).front().second,
                  "Unable to open log file " + path + ": cannot replace " + path + ": Directory not empty");
      } else if (own) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        EXPECT_NE(read_all(path).find("a line of the log"), std::string::npos);
      } else {
        EXPECT_EQ(entryOf(path), before);
        EXPECT_EQ(namesOf(folder), names);
        const auto said = log.recent(2);
        ASSERT_EQ(said.size(), 2u);
        EXPECT_EQ(said[0].first, ovra::OVRA_LOG_ERROR);
        EXPECT_EQ(said[0].second, "Unable to open log file " + path + ": cannot open " + path + ": it is " + t.kind +
                                      ", left as it is (a name is made free for the log only in " + tree.log_dir() +
                                      "/elsewhere; elsewhere name a file)");
        EXPECT_EQ(said[1].second, "a line of the log");
      }
      fs::remove_all(folder);
    }
  }
}

// A line longer than a quarter of the room a file has (its rotation size, or a lower file
// size limit) is cut to that once, marked, and said once: three long lines under a limit
// of 4096 bytes neither rotate the files three times nor push the history out.
TEST_F(OvraLogTest, LongLinesAreCutToFitNotRotatedEach) {
  const struct {
    const char* what;
    unsigned long long max_bytes;
    rlim_t file_size;   // 0: no limit
    const char* said;
  } cases[] = {
      {"rotation size", 4096, 0,
       "Lines longer than 1024 bytes are cut to that in the log file PATH (a quarter of the 4096 bytes it is rotated "
       "at), each ending in \"[cut from <its size> bytes]\""},
      {"file size limit", 10 << 20, 4096,
       "Lines longer than 1024 bytes are cut to that in the log file PATH (a quarter of the 4096 bytes it is rotated "
       "at, its file size limit), each ending in \"[cut from <its size> bytes]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = tree.log_dir() + "/long.log";
    const std::string err = tree.log_dir() + "/long.err";
    for (const char* name : {"long.log", "long.1.log", "long.2.log", "long.3.log"}) fs::remove(tree.log_dir() + "/" + name);
    ASSERT_TRUE(in_child(err, c.file_size, [&] {
      OvraLog& log = OvraLog::instance();
      log.setParameters("ovralong", true, path, c.max_bytes, 3);
      log.setStandardErrorLevel(ovra::OVRA_LOG_ERROR);
      OvraLogEntry().info() << "history";
      for (int i = 0; i < 3; ++i) OvraLogEntry().info() << "long " << i << " " << std::string(6000, 'x');
      // A character of two bytes is never cut in two (one of the two lines would be).
      std::string wide;
      for (int i = 0; i < 3000; ++i) wide += "\xc3\xa9";
      OvraLogEntry().info() << "wide " << wide;
      OvraLogEntry().info() << "wide2 " << wide;
      OvraLogEntry().info() << "after";
      log.flush();
    }));
    const std::string written = read_all(path);
    const std::string older = read_all(tree.log_dir() + "/long.1.log");
    const std::string all = older + written;
    EXPECT_TRUE(all_whole(written)) << written;
    EXPECT_TRUE(all_whole(older)) << older;
    // One rotation at most: the history is still there.
    EXPECT_FALSE(fs::exists(tree.log_dir() + "/long.2.log"));
    EXPECT_EQ(count_of(all, "] history"), 1u);
    EXPECT_EQ(count_of(all, "] after"), 1u);
    EXPECT_EQ(all.find("could not be written"), std::string::npos);
    for (int i = 0; i < 3; ++i) {
      const std::string start = "] long " + std::to_string(i) + " ";
      ASSERT_EQ(count_of(all, start), 1u) << i;
      const size_t begin = all.rfind('\n', all.find(start)) + 1;
      const std::string line = all.substr(begin, all.find('\n', begin) - begin + 1);
      EXPECT_EQ(line.size(), 1024u);
      EXPECT_NE(line.find(" [cut from "), std::string::npos) << line;
    }
    for (const char* start : {"] wide ", "] wide2 "}) {
      const size_t wide = all.find(start);
      ASSERT_NE(wide, std::string::npos);
      const size_t mark = all.find(" [cut from ", wide);
      ASSERT_NE(mark, std::string::npos);
      EXPECT_NE(static_cast<unsigned char>(all[mark - 1]) & 0xC0, 0xC0) << "a character cut in two";
    }
    std::string notice = c.said;
    notice.replace(notice.find("PATH"), 4, path);
    EXPECT_EQ(count_of(read_all(err), "warning: " + notice + "\n"), 1u) << read_all(err);
    EXPECT_EQ(count_of(all, notice), 1u);
  }
}

// A reopen that fails (the log's folder removed) is said at warning priority on standard
// error and as the status text, for each failed reopen; the lines go on into the file open
// so far; the status clears once a reopen succeeds.
TEST_F(OvraLogTest, AFailedReopenIsSaidWhereTheServiceLooks) {
  OvraLog& log = OvraLog::instance();
  const std::string folder = tree.log_dir() + "/gone";
  const std::string path = folder + "/ovra.log";
  fs::create_directory(folder);
  static std::vector<std::string> statuses;
  statuses.clear();
  std::string said = standardErrorOf(tree.log_dir() + "/reopen.err", [&] {
    log.setParameters("ovrareopen", true, path, 1 << 20, 1);
    log.setFileStatusHook([](const std::string& status) { statuses.push_back(status); });
    OvraLogEntry().info() << "before";
    fs::rename(folder, folder + ".moved");
    log.reopenFile();
    OvraLogEntry().info() << "while it cannot";
  });
  const std::string notice = "The log file " + path + " cannot be opened anew (cannot open the folder of " + path +
                             ": No such file or directory): its lines go on into the file it had open, which may no "
                             "longer be at that name, until it can (another hangup signal, or a restart)";
  EXPECT_EQ(said, "warning: " + notice + "\n");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], notice);
  const std::string moved = read_all(folder + ".moved/ovra.log");
  EXPECT_NE(moved.find("[warning] [" ), std::string::npos);
  EXPECT_NE(moved.find(notice), std::string::npos);
  EXPECT_NE(moved.find("while it cannot"), std::string::npos);

  fs::create_directory(folder);
  said = standardErrorOf(tree.log_dir() + "/reopen.err", [&] {
    log.reopenFile();
    OvraLogEntry().info() << "opened anew";
  });
  EXPECT_EQ(said, "warning: The log file " + path + " is opened anew\n");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1], "");
  EXPECT_NE(read_all(path).find("opened anew"), std::string::npos);
  log.setFileStatusHook(nullptr);
}
