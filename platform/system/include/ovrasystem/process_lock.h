// A lock that at most one process holds at a time: an exclusive, non-blocking flock on
// a lock file. The kernel drops it when the holder exits, however it exits.
#pragma once

#include <string>

namespace ovrasystem {

class ProcessLock {
public:
  // Tries to take the lock on `path` (created with mode 0644 when missing; its folder
  // must exist). Never blocks.
  explicit ProcessLock(const std::string& path);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // True when this object holds the lock.
  bool held() const { return fd_ >= 0 && held_; }
  // errno of the failure to open the lock file; 0 when it opened.
  int openError() const { return open_error_; }

private:
  int fd_ = -1;
  bool held_ = false;
  int open_error_ = 0;
};

enum class LockState { Held, HeldByOther, Unavailable };

// Takes the lock on `path` for the rest of the process's life. Once held, later calls
// with the same path answer Held; a call that did not get it keeps nothing, so a later
// call tries again. Unavailable when the lock file cannot be opened.
LockState holdProcessLock(const std::string& path);

}  // namespace ovrasystem
