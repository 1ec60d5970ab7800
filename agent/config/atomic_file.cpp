#include "agent/config/atomic_file.h"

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

bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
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
  return ::faccessat(AT_FDCWD, ovrasupport::folderOfPath(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes,
                                      unsigned mode, const struct stat* readFrom) {
  StagedFileWrite staged;
  const AtomicWriteResult prepared = staged.prepare(path, bytes, mode, readFrom);
  if (!prepared.ok) return prepared;
  return staged.commit();
}

StagedFileWrite::~StagedFileWrite() { drop(); }

void StagedFileWrite::drop() {
  if (fd_ >= 0) {
    if (!tmp_.empty()) ::unlinkat(folderFd_, tmp_.c_str(), 0);
    ::close(fd_);
  }
  if (folderFd_ >= 0) ::close(folderFd_);
  fd_ = -1;
  folderFd_ = -1;
  tmp_.clear();
  removal_ = false;
}

AtomicWriteResult StagedFileWrite::prepare(const std::string& path, const std::string& bytes, unsigned mode,
                                           const struct stat* readFrom) {
  drop();
  // Every step works relative to the folder opened once, so neither the folder nor a
  // name in it can be swapped for a link on the way.
  const int folderFd = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path));
  if (folderFd < 0) return fail("open", errno);
  const std::string folder = ovrasupport::folderOfPath(path);
  const std::string base = ovrasupport::lastNameOfPath(path);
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
    const int targetFd = ovrasupport::openSharedFileAt(folderFd, base, O_RDONLY, &st);
    existing = targetFd >= 0;
    if (existing) ::close(targetFd);
  }
  bool givenAway = false;
  if (existing) {
    finalMode = st.st_mode & finalMode;   // never wider than it was, nor than asked
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Not permitted (not root): the file stays ours, as an in-place write would be
      // when we may not keep the owner anyway.
    }
  } else {
    // As open(2) would create it: the umask decides what the group may do (007 lets the
    // service account and desktop users in its group share the files).
    finalMode &= ~static_cast<mode_t>(ovrasupport::current_umask());
    // A new file belongs to the agent's service user where the process may give it away.
    givenAway = ovrasupport::setOwnerKestrova(fd);
  }
  AtomicWriteResult result;
  result.givenToServiceUser = givenAway;
  if (::fchmod(fd, finalMode) != 0) {
    result = fail("open", errno);
  } else if (!writeAll(fd, bytes)) {
    result = fail("write", errno);
  } else if (::fsync(fd) != 0) {
    result = fail("sync", errno);
  }
  // The descriptor, and with it the lock, is kept until the temporary name is gone.
  if (!result.step.empty()) {
    ::unlinkat(folderFd, tmp.c_str(), 0);
    ::close(fd);
    ::close(folderFd);
    return result;
  }
  folderFd_ = folderFd;
  fd_ = fd;
  folder_ = folder;
  base_ = base;
  tmp_ = tmp;
  result.ok = true;
  return result;
}

AtomicWriteResult StagedFileWrite::prepareRemoval(const std::string& path) {
  drop();
  const int folderFd = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path));
  if (folderFd < 0) return fail("open", errno);
  if (::faccessat(folderFd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    ::close(folderFd);
    return fail("open", err);
  }
  folderFd_ = folderFd;
  folder_ = ovrasupport::folderOfPath(path);
  base_ = ovrasupport::lastNameOfPath(path);
  removal_ = true;
  AtomicWriteResult result;
  result.ok = true;
  return result;
}

AtomicWriteResult StagedFileWrite::commit() {
  if (folderFd_ < 0) return fail("open", EBADF);
  AtomicWriteResult result;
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
