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
#include <vector>

#include "ovrasupport/ovrasupport.h"

namespace {

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
std::function<int(const char*, const char*)>& renameHook() {
  static std::function<int(const char*, const char*)> hook;
  return hook;
}

int doRename(const char* from, const char* to) {
  std::function<int(const char*, const char*)> hook;
  {
    std::lock_guard<std::mutex> guard(hookMutex());
    hook = renameHook();
  }
  return hook ? hook(from, to) : std::rename(from, to);
}

AtomicWriteResult fail(const char* step, int error) {
  AtomicWriteResult r;
  r.step = step;
  r.error = error;
  return r;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

// Temporary files of earlier writes of the same target whose writer is gone (killed
// mid-write): a writer holds a lock on its temporary file until it is renamed or removed,
// and the lock dies with the process, so a file that can be locked is an orphan.
void removeStaleTemporaries(const std::string& folder, const std::string& prefix) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Unlink only the very file that was locked, not one that replaced it meanwhile.
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
        ::unlink(path.c_str());
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Creates and locks the temporary file; -1 with errno set on failure.
int openLockedTemporary(const std::string& tmpl, std::string& tmp) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    tmp = name.data();
    // Another writer's clean-up may have taken the file between its creation and the
    // lock: then the name no longer leads to this file, and a new one is made.
    struct stat mine {};
    struct stat named {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &mine) == 0 && ::lstat(tmp.c_str(), &named) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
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
  return ::faccessat(AT_FDCWD, folderOf(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes,
                                      unsigned mode) {
  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A hidden name that does not end like the target, so folder listings that pick files
  // by their ending never take a temporary file for a real one.
  const std::string prefix = "." + base + ".tmp-";
  removeStaleTemporaries(folder, prefix);
  std::string tmp;
  const int fd = openLockedTemporary(folder + "/" + prefix + "XXXXXX", tmp);
  if (fd < 0) return fail("open", errno);

  mode_t finalMode = static_cast<mode_t>(mode & 07777);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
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
    ovrasupport::setOwnerKestrova(tmp);
  }
  AtomicWriteResult result;
  if (::fchmod(fd, finalMode) != 0) {
    result = fail("open", errno);
  } else if (!writeAll(fd, bytes)) {
    result = fail("write", errno);
  } else if (::fsync(fd) != 0) {
    result = fail("sync", errno);
  }
  // The descriptor, and with it the lock, is kept until the temporary name is gone.
  if (!result.step.empty()) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return result;
  }
  if (doRename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return fail("rename", err);
  }
  ::close(fd);
  // Make the rename itself durable.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  result.ok = true;
  return result;
}
