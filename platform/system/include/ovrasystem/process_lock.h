// A lock that at most one process holds at a time: an exclusive, non-blocking flock on
// a lock file. The kernel drops it when the holder exits, however it exits. The file may
// be in a folder other accounts may write: it is opened without following links and
// without waiting on a pipe, and only its owner may open it (mode 0600), so no one else
// can take the lock first.
#pragma once

#include <string>

namespace ovrasystem {

class ProcessLock {
public:
  // Tries to take the lock on `path`, a regular file of one link and mode 0600 owned by
  // the running user or by the folder's owner (root's run makes it the folder owner's).
  // Anything else under that name (a link, pipe, hard link, another user's file) is
  // removed, a folder with something in it renamed to "<name>.planted-<pid>-<n>", and the
  // file made anew; the folder must exist. Never blocks.
  explicit ProcessLock(const std::string& path);
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // True when this object holds the lock.
  bool held() const { return fd_ >= 0 && held_; }
  // errno of the failure to open the lock file; 0 when it opened.
  int openError() const { return open_error_; }
  // True when something else than a lock file holds the name and could be neither
  // removed nor moved aside.
  bool blocked() const { return blocked_; }

private:
  int fd_ = -1;
  bool held_ = false;
  int open_error_ = 0;
  bool blocked_ = false;
};

// Unavailable: the lock file cannot be opened or made (a folder that is missing or not
// writable). Blocked: its name is taken by something that could not be cleared.
enum class LockState { Held, HeldByOther, Unavailable, Blocked };

// Takes the lock on `path` for the rest of the process's life. Once held, later calls
// with the same path answer Held; a call that did not get it keeps nothing, so a later
// call tries again. Unavailable when the lock file cannot be opened (`openError`, when
// given, gets the errno).
LockState holdProcessLock(const std::string& path, int* openError = nullptr);

}  // namespace ovrasystem
