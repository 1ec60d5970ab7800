#include "ovrasystem/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace ovrasystem {

ProcessLock::ProcessLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    open_error_ = errno;
    return;
  }
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
}

ProcessLock::~ProcessLock() {
  if (fd_ >= 0) ::close(fd_);   // closing the only descriptor releases the lock
}

LockState holdProcessLock(const std::string& path) {
  static std::mutex mutex;
  // Locks of this process stay open until exit; a second flock from this process on a
  // new descriptor would fail against our own lock.
  static auto* locks = new std::map<std::string, std::unique_ptr<ProcessLock>>();
  std::lock_guard<std::mutex> guard(mutex);
  auto it = locks->find(path);
  if (it == locks->end()) {
    it = locks->emplace(path, std::make_unique<ProcessLock>(path)).first;
  }
  if (it->second->held()) return LockState::Held;
  const LockState state =
      it->second->openError() != 0 ? LockState::Unavailable : LockState::HeldByOther;
  locks->erase(it);   // keep nothing that is not held, so a later call tries again
  return state;
}

}  // namespace ovrasystem
