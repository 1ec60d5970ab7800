#include "ovrasystem/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "ovrasupport/shared_file.h"

namespace ovrasystem {

namespace {

// The lock file may sit in a folder a whole group may write (the link's data folder). A
// member must neither take the lock (a lock file the member may open is one the member
// may flock) nor make the lock lead elsewhere (a link, a pipe, a hard link planted under
// its name). So the lock is a regular file of one link that only its owner may open,
// owned by the running user or by the folder's owner; anything else under its name is
// removed and the file made anew.
bool isOwnLockFile(const struct stat& st, uid_t folderOwner) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == folderOwner) &&
         (st.st_mode & 077) == 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames the entry `name` of the folder to a fresh "<name>.planted-<pid>-<n>" beside it;
// errno set when it could not.
bool moveAside(int folder, const std::string& name) {
  for (unsigned n = 0; n < 16; ++n) {
    const std::string aside = name + ".planted-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    if (::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

ProcessLock::ProcessLock(const std::string& path) {
  const int folder = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path));
  if (folder < 0) {
    open_error_ = errno;
    return;
  }
  const std::string name = ovrasupport::lastNameOfPath(path);
  struct stat folderStatus {};
  if (::fstat(folder, &folderStatus) != 0) open_error_ = errno;
  // A few rounds: each one either ends or saw the name change under it.
  for (int round = 0; round < 8 && fd_ < 0 && open_error_ == 0; ++round) {
    struct stat st {};
    int fd = ovrasupport::openSharedFileAt(folder, name, O_RDWR, &st);
    const int openError = fd < 0 ? errno : 0;
    if (fd >= 0 && !isOwnLockFile(st, folderStatus.st_uid)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0 && openError != ENOENT) {
      struct stat found {};
      if (::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) open_error_ = errno;
        continue;
      }
      if (isOwnLockFile(found, folderStatus.st_uid)) {
        // A lock file as this code makes them that this process may not open (another
        // user's run of the program): not ours to remove.
        open_error_ = openError != 0 ? openError : EACCES;
        continue;
      }
      // Planted or left by something else: removed, never opened or followed. A folder
      // with something in it is moved aside instead (its content is not this code's to
      // go through); what can be neither removed nor moved keeps the lock from being
      // taken, never from being required.
      if (::unlinkat(folder, name.c_str(), S_ISDIR(found.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        if ((errno != ENOTEMPTY && errno != EEXIST) || !moveAside(folder, name)) {
          open_error_ = errno;
          blocked_ = true;
        }
      }
      continue;
    }
    if (fd < 0) {
      fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno != EEXIST) open_error_ = errno;   // made meanwhile: look again
        continue;
      }
      // Root's run gives the file to the folder's owner (the service account), whose own
      // runs must be able to open it; no one else may.
      if (::geteuid() == 0 && ::fchown(fd, folderStatus.st_uid, folderStatus.st_gid) != 0) {
        // Not possible here: the file stays root's, which every run as root accepts.
      }
      ::fchmod(fd, 0600);
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // The lock counts only on the file that still carries the name: one swapped or removed
    // between the open and the lock is no one's lock.
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(opened, named)) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    held_ = rc == 0;
  }
  if (fd_ < 0 && open_error_ == 0) open_error_ = EAGAIN;   // the name kept changing
  ::close(folder);
}

ProcessLock::~ProcessLock() {
  if (fd_ >= 0) ::close(fd_);   // closing the only descriptor releases the lock
}

LockState holdProcessLock(const std::string& path, int* openError) {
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
  const LockState state = it->second->blocked()       ? LockState::Blocked
                          : it->second->openError() != 0 ? LockState::Unavailable
                                                         : LockState::HeldByOther;
  if (openError != nullptr) *openError = it->second->openError();
  locks->erase(it);   // keep nothing that is not held, so a later call tries again
  return state;
}

}  // namespace ovrasystem
