// Logging library: one process-wide logger on spdlog with four levels, console or
// size-rotated files, and an in-memory capture of the text logged while capture is on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace ovra {

// The level enumeration; setLogLevel(2) keeps warnings and errors.
enum OvraLogLevel : int {
  OVRA_LOG_DEBUG = 0,
  OVRA_LOG_INFO = 1,
  OVRA_LOG_WARN = 2,
  OVRA_LOG_ERROR = 3,
};

class OvraLog {
public:
  static OvraLog& instance();
  ~OvraLog();

  // Names the logger and chooses its output: toFile true writes `path`, rotated at
  // maxBytes keeping `files` older files; false writes to standard error. `ownFolder` is
  // the log's own folder (an account's log folder that the group's members may write):
  // only there is the name of the log or of its rotated files made free when it is taken
  // by something else (a member's link, pipe, folder or hard link is removed). Anywhere
  // else such a name is someone's own: left as it is, and the file refused with the
  // reason (the log then goes to standard error, as for a file that cannot be opened).
  // Lines longer than a quarter of the rotation size (or of a lower file size limit) are
  // cut to that, marked "[cut from <n> bytes]", said once.
  void setParameters(const std::string& name, bool toFile, std::string path,
                     unsigned long long maxBytes, int files, const std::string& ownFolder = "");
  void setLogLevel(int level);
  int logLevel() const;
  // While the log is a file, lines at `level` or above are written to standard error as
  // well (where a service's journal and `systemctl status` look), as
  // "<level>: <text>" or, where standard error is the journal, with the journal's own
  // priority prefix. A level above OVRA_LOG_ERROR turns it off (the default). Kept over
  // setParameters.
  void setStandardErrorLevel(int level);
  // "DEBUG", "INFO", "WARN"/"WARNING", "ERROR" (any case) to a level; unknown -> info.
  static int levelFromName(const std::string& name);

  // In-memory capture. While on, the text of every entry (one line each, "\n"-ended,
  // whatever its level, filtered as written) is appended to the capture text.
  void setCapture(bool on);
  bool capture() const;
  void clearCapture();
  std::string captureText() const;

  // Gives the log file being written, when root's, to the account `uid`:`gid`, for a
  // program started as root that goes on as that account and must rotate its own log:
  // only a file the log made, or one in a folder of that account's (its log folder).
  // True when it is the account's now, or there is no log file; false when it could not
  // be given or is not the log's to give (another file of root's it was pointed at).
  bool giveFileTo(uid_t uid, gid_t gid);

  // The log file is not kept (a program started as root that will not hand it on): no
  // line goes to it from now on, and a file the log made and wrote nothing to is
  // removed. Lines at the standard error level still go there.
  void dropFile();
  // Opens the log file's name anew, as after it was renamed or removed (logrotate), and
  // says so in the log. A name that cannot be opened is said in the log, at warning
  // priority on standard error and as the status text (setFileStatusHook) until a later
  // reopen succeeds, and the file open until then stays in use. Nothing without a log file.
  void reopenFile();
  // From now on a hangup signal (SIGHUP) reopens the log file (reopenFile) instead of
  // ending the program: a signal handler that only wakes a thread of the log's own.
  void reopenFileAtHangup();
  // Where trouble with the log file itself (a full disk, a file size limit, a rotation
  // that cannot rename, a reopen that fails) is said besides standard error at warning
  // priority: `status` gets
  // the text while the trouble lasts and "" once it is over (a service's status text).
  // Called while a line is logged: it must not log.
  void setFileStatusHook(std::function<void(const std::string& status)> status);

  // Emits one line: its text through the filter for outside text (one line, no control
  // or invisible format characters), so no text logged can forge or hide lines. Thread-safe.
  void write(int level, const std::string& text);
  // Flushes the file or console output.
  void flush();
  // The text of the first error written since the program started, "" when none: the
  // reason a program that gives up at its start tells whoever started it.
  std::string firstError() const;

  // Test hook: the last `n` lines written (level, text), whatever the level filter,
  // kept in a bounded ring.
  std::vector<std::pair<int, std::string>> recent(size_t n = 1000) const;
  void clearRecent();

private:
  OvraLog();
  void write(int level, const std::string& text, bool toStandardError);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One log line under construction, emitted when the entry is destroyed:
//   ovra::OvraLogEntry().info() << "Connected to " << url;
class OvraLogEntry {
public:
  OvraLogEntry() = default;
  ~OvraLogEntry();
  OvraLogEntry(const OvraLogEntry&) = delete;
  OvraLogEntry& operator=(const OvraLogEntry&) = delete;

  std::ostream& debug();
  std::ostream& info();
  std::ostream& warn();
  std::ostream& error();

private:
  std::ostringstream text_;
  int level_ = OVRA_LOG_INFO;
  bool used_ = false;
};

}  // namespace ovra
