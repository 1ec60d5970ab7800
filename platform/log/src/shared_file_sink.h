// The log file sink. Logs lie in a folder that other accounts may write (the group's log
// folder of an install), so the file is opened relative to its folder without following
// a link and without waiting on a pipe, and only a regular file of one link is written;
// anything else under the name is removed and the file made anew. Rotation renames within
// that folder: "<base>.log" becomes "<base>.1.log" and so on.
#pragma once

#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace ovra {

class SharedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Appends to `path`; with `maxBytes` > 0 the file is rotated before it would grow past
  // that, keeping `files` older files. Throws spdlog::spdlog_ex when it cannot be opened.
  SharedFileSink(const std::string& path, size_t maxBytes, size_t files);
  ~SharedFileSink() override;
  SharedFileSink(const SharedFileSink&) = delete;
  SharedFileSink& operator=(const SharedFileSink&) = delete;

  // Gives the file being written, when it is root's, to `uid`:`gid` (later files of a
  // rotation are then made by that account): only a file this sink made, or one in a
  // folder of that account's, never another file of root's it was pointed at. True when
  // it is theirs now.
  bool giveTo(uid_t uid, gid_t gid);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  void open(bool truncate);
  void rotate();
  std::string nameOf(size_t index) const;

  std::string path_, name_;
  size_t maxBytes_, files_;
  size_t size_ = 0;
  int folder_ = -1;
  int fd_ = -1;
  bool made_ = false;   // the file being written was made by this sink
};

}  // namespace ovra
