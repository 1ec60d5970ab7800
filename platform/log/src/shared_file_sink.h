// The log file sink. Logs may lie in a folder that other accounts may write (the group's
// log folder of an install), so the file is opened relative to its folder without following
// a link and without waiting on a pipe, and only a regular file of one link is written.
// Anything else under the name (a link, pipe, folder or hard link) is removed and the file
// made anew only in the log's own folder, where it is a member's plant; anywhere else it
// is someone's own thing, left as it is and refused with the reason. Rotation renames
// within that folder: "<base>.log" becomes "<base>.1.log" and so on (elsewhere never over
// anything but a file of one link).
//
// A line is written whole or not at all: a write cut short (a full disk, a file size
// limit) is taken back, the line counted as lost, and once lines can be written again the
// first says how many were lost and why. A line longer than a quarter of the size the file
// is rotated at is cut to that, marked so (a file size limit far below the usual size
// would otherwise have each such line rotate the files and push the history out). A
// rotation that cannot rename keeps the file as it is (never emptied) and is tried again a
// minute later. Each such trouble is said once through the notice callback (where the
// service's journal and status look).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace ovra {

class SharedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Said about the log file itself: a warning for the journal ("" for none), and the
  // service's status text while the trouble lasts ("" once it is over; null: the status
  // stays as it is). Called while a line is logged, so it must not log.
  using Notice = std::function<void(const std::string& warning, const std::string* status)>;

  // Appends to `path`; with `maxBytes` > 0 the file is rotated before it would grow past
  // that (or past the process's file size limit, when lower), keeping `files` older
  // files. `ownFolder` is the log's own folder ("" none): only when `path` lies in it is
  // a name taken by something else made free. Throws spdlog::spdlog_ex when it cannot be
  // opened, with the reason (also what is under the name, left as it is).
  SharedFileSink(const std::string& path, size_t maxBytes, size_t files, Notice notice = nullptr,
                 const std::string& ownFolder = "");
  ~SharedFileSink() override;
  SharedFileSink(const SharedFileSink&) = delete;
  SharedFileSink& operator=(const SharedFileSink&) = delete;

  // Gives the file being written, when it is root's, to `uid`:`gid` (later files of a
  // rotation are then made by that account): only a file this sink made, or one in a
  // folder of that account's, never another file of root's it was pointed at. True when
  // it is theirs now.
  bool giveTo(uid_t uid, gid_t gid);
  // Opens the log's name anew (after it was renamed or removed from outside: a hangup
  // signal). "" when done, else why not: the file open so far stays in use.
  std::string reopen();
  // The file will not be kept: removed when this sink made it and wrote nothing to it.
  void discard();

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  void open(bool truncate);
  // Whether the folder open is the log's own folder (looked up anew with the folder).
  bool inOwnFolder() const;
  // What takes `name` in the folder other than a file of one link or nothing ("a folder",
  // "a symbolic link"...); "" for those two.
  std::string takenBy(const std::string& name) const;
  // `formatted` cut to the longest line the file takes, the cut marked; said the first time.
  void cutToFit(spdlog::memory_buf_t& formatted);
  // False (and said) when the current file could not be renamed away.
  bool rotate();
  std::string nameOf(size_t index) const;
  // Writes one whole formatted line; on failure nothing of it stays and errno says why.
  bool writeLine(const char* data, size_t size);
  void say(const std::string& warning, const std::string* status);
  void format(const std::string& text, const spdlog::details::log_msg& like, spdlog::memory_buf_t& out);

  std::string path_, name_, ownFolder_;
  size_t maxBytes_, files_;
  size_t limit_ = 0;   // the size the file is rotated at (0: never)
  Notice notice_;
  size_t size_ = 0;
  int folder_ = -1;
  int fd_ = -1;
  bool freeNames_ = false;   // the folder open is the log's own: names taken there are made free
  bool made_ = false;   // the file being written was made by this sink
  bool wrote_ = false;  // this sink wrote to the file being written
  // Lines lost while the file could not be written, and the first reason.
  long long lost_ = 0;
  std::string lostWhy_;
  bool torn_ = false;   // a cut line could not be taken back: the next begins a new line
  // When lines that cannot be written were last said in the journal, and whether their
  // end is still to be said there.
  bool troubleSaid_ = false;
  std::chrono::steady_clock::time_point troubleSaidAt_{};
  bool resumeToSay_ = false;
  // A rotation that failed is tried again only after this.
  std::chrono::steady_clock::time_point rotateAgain_{};
  bool rotateFailed_ = false;
  // Said with the first line: the file size limit is below the rotation size.
  std::string limitNote_;
  bool cutSaid_ = false;   // a line was cut (said once)
  // Written into the file before the next line: what was said about it.
  std::vector<std::string> notes_;
};

}  // namespace ovra
