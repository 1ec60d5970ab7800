#include "ovrasupport/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"

namespace ovrasupport {

namespace {

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
std::function<int(const char*, const char*)>& renameHook() {
  static std::function<int(const char*, const char*)> hook;
  return hook;
}

int doRename(int folderFd, const std::string& folder, const std::string& from, const std::string& to) {
  std::function<int(const char*, const char*)> hook;
  {
    std::lock_guard<std::mutex> guard(hookMutex());
    hook = renameHook();
  }
  if (hook) return hook((folder + "/" + from).c_str(), (folder + "/" + to).c_str());
  return ::renameat(folderFd, from.c_str(), folderFd, to.c_str());
}

AtomicWriteResult fail(const char* step, int error) {
  AtomicWriteResult r;
  r.step = step;
  r.error = error;
  return r;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// Temporary files of earlier writes of the same target whose writer is gone (killed
// mid-write): a writer holds a lock on its temporary file until it is renamed or removed,
// and the lock dies with the process, so a file that can be locked is an orphan.
void removeStaleTemporaries(int folderFd, const std::string& prefix) {
  const int listFd = ::dup(folderFd);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Unlink only the very file that was locked, not one that replaced it meanwhile.
      struct stat now {};
      if (::fstatat(folderFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, st)) {
        ::unlinkat(folderFd, name.c_str(), 0);
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Creates (never through a link: O_EXCL) and locks the temporary file in the folder; -1
// with errno set on failure.
int openLockedTemporary(int folderFd, const std::string& prefix, std::string& tmp) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const int fd =
        ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    tmp = name;
    // Another writer's clean-up may have taken the file between its creation and the
    // lock: then the name no longer leads to this file, and a new one is made.
    struct stat mine {};
    struct stat named {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 &&
        ::fstatat(folderFd, tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, named)) {
      return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

void setAtomicRenameHookForTesting(std::function<int(const char*, const char*)> hook) {
  std::lock_guard<std::mutex> guard(hookMutex());
  renameHook() = std::move(hook);
}

int atomicWriteAccess(const std::string& path) {
  return ::faccessat(AT_FDCWD, folderOfPath(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode,
                                      const struct stat* readFrom, bool giveToServiceUser) {
  AtomicFileWrite staged;
  const AtomicWriteResult prepared = staged.prepare(path, bytes, mode, readFrom, giveToServiceUser);
  if (!prepared.ok) return prepared;
  return staged.commit();
}

AtomicFileWrite::~AtomicFileWrite() { drop(); }

void AtomicFileWrite::drop() {
  if (fd_ >= 0) {
    if (!tmp_.empty()) ::unlinkat(folderFd_, tmp_.c_str(), 0);
    ::close(fd_);
  }
  if (folderFd_ >= 0) ::close(folderFd_);
  fd_ = -1;
  folderFd_ = -1;
  tmp_.clear();
  removal_ = false;
  finished_ = false;
  state_ = AtomicWriteResult();
}

AtomicWriteResult AtomicFileWrite::open(const std::string& path, unsigned mode, const struct stat* readFrom,
                                        bool giveToServiceUser) {
  drop();
  // Every step works relative to the folder opened once, so neither the folder nor a
  // name in it can be swapped for a link on the way.
  const int folderFd = openSharedFolder(folderOfPath(path));
  if (folderFd < 0) return fail("open", errno);
  const std::string base = lastNameOfPath(path);
  // A hidden name that does not end like the target, so folder listings that pick files
  // by their ending never take a temporary file for a real one.
  const std::string prefix = "." + base + ".tmp-";
  removeStaleTemporaries(folderFd, prefix);
  std::string tmp;
  const int fd = openLockedTemporary(folderFd, prefix, tmp);
  if (fd < 0) {
    const int err = errno;
    ::close(folderFd);
    return fail("open", err);
  }

  mode_t finalMode = static_cast<mode_t>(mode & 07777);
  // Owner and mode come from the very file that is replaced, opened without following a
  // link; a link, pipe or other odd thing in its place is replaced like a missing file.
  struct stat st {};
  bool existing = false;
  if (readFrom != nullptr) {
    st = *readFrom;
    existing = st.st_mode != 0;
  } else {
    const int targetFd = openSharedFileAt(folderFd, base, O_RDONLY, &st);
    existing = targetFd >= 0;
    if (existing) ::close(targetFd);
  }
  AtomicWriteResult result;
  if (existing) {
    finalMode = st.st_mode & finalMode;   // never wider than it was, nor than asked
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not permitted (not root): the file stays ours, as an in-place write would be
      // when we may not keep the owner anyway.
    }
  } else {
    // As open(2) would create it: the umask decides what the group may do (007 lets the
    // service account and desktop users in its group share the files).
    finalMode &= ~static_cast<mode_t>(current_umask());
    // A new file of the agent's belongs to its service user where the process may give it away.
    if (giveToServiceUser) result.givenToServiceUser = setOwnerKestrova(fd);
  }
  // The descriptor, and with it the lock, is kept until the temporary name is gone.
  folderFd_ = folderFd;
  fd_ = fd;
  folder_ = folderOfPath(path);
  base_ = base;
  tmp_ = tmp;
  if (::fchmod(fd, finalMode) != 0) {
    const int err = errno;
    drop();
    return fail("open", err);
  }
  result.ok = true;
  state_ = result;
  return result;
}

bool AtomicFileWrite::write(const void* data, size_t size) {
  if (fd_ < 0 || removal_ || finished_ || !state_.ok) {
    if (state_.ok) state_ = fail("write", EBADF);
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      state_ = fail("write", errno);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

AtomicWriteResult AtomicFileWrite::finish() {
  if (fd_ < 0 && !removal_) return state_.step.empty() ? fail("open", EBADF) : state_;
  if (!state_.ok || finished_ || removal_) return state_;
  if (::fsync(fd_) != 0) {
    state_ = fail("sync", errno);
  } else {
    finished_ = true;
  }
  return state_;
}

AtomicWriteResult AtomicFileWrite::prepare(const std::string& path, const std::string& bytes, unsigned mode,
                                           const struct stat* readFrom, bool giveToServiceUser) {
  const AtomicWriteResult opened = open(path, mode, readFrom, giveToServiceUser);
  if (!opened.ok) return opened;
  write(bytes);
  const AtomicWriteResult result = finish();
  // A failed preparation leaves nothing behind.
  if (!result.ok) drop();
  return result;
}

AtomicWriteResult AtomicFileWrite::prepareRemoval(const std::string& path) {
  drop();
  const int folderFd = openSharedFolder(folderOfPath(path));
  if (folderFd < 0) return fail("open", errno);
  if (::faccessat(folderFd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    ::close(folderFd);
    return fail("open", err);
  }
  folderFd_ = folderFd;
  folder_ = folderOfPath(path);
  base_ = lastNameOfPath(path);
  removal_ = true;
  state_.ok = true;
  return state_;
}

AtomicWriteResult AtomicFileWrite::commit() {
  if (folderFd_ < 0) return fail("open", EBADF);
  AtomicWriteResult result = finish();
  if (!result.ok) {
    drop();
    return result;
  }
  if (removal_) {
    // The name goes, whatever it is now (a link a member put there included: the link
    // itself goes, never what it leads to).
    if (::unlinkat(folderFd_, base_.c_str(), 0) != 0 && errno != ENOENT) result = fail("rename", errno);
  } else if (doRename(folderFd_, folder_, tmp_, base_) != 0) {
    result = fail("rename", errno);
  } else {
    tmp_.clear();   // it is the target now
  }
  if (result.step.empty()) {
    // Make the rename itself durable.
    ::fsync(folderFd_);
    result.ok = true;
  }
  drop();
  return result;
}

}  // namespace ovrasupport
