#include "ovrasupport/shared_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace ovrasupport {

std::string folderOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastNameOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int openSharedFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = lastNameOfPath(path);
  if (name.empty() || name == "." || name == ".." || path == "/") {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // A link in a folder only its owner may change (root's /etc) is the administrator's and
  // is followed; one in a folder the group or others may write (stream.d in
  // /etc/kestrova) may be anyone's and is not. The decision and the open use the same
  // descriptor of the parent, so nothing can be swapped in between.
  const int parent = ::open(folderOfPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return -1;
  struct stat st {};
  int fd = -1;
  if (::fstat(parent, &st) == 0) {
    const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0));
    struct stat link {};
    // O_DIRECTORY | O_NOFOLLOW on a link says ENOTDIR; name it what it is.
    if (fd < 0 && errno == ENOTDIR && ::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      errno = ELOOP;
    }
  }
  const int error = errno;
  ::close(parent);
  errno = error;
  return fd;
}

int openSharedFileAt(int folderFd, const std::string& name, int accessMode, struct stat* status) {
  if (name.empty() || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // Non-blocking, so a named pipe cannot hold the open; never O_CREAT.
  const int fd = ::openat(folderFd, name.c_str(), (accessMode & O_ACCMODE) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                                      O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = kNotRegularFile;
  } else if (st.st_nlink > 1) {
    error = EMLINK;   // another name of a file that may not be meant for us
  } else {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  if (status != nullptr) *status = st;
  return fd;
}

int openSharedFile(const std::string& path, int accessMode, struct stat* status) {
  const int folder = openSharedFolder(folderOfPath(path));
  if (folder < 0) return -1;
  const int fd = openSharedFileAt(folder, lastNameOfPath(path), accessMode, status);
  const int error = errno;
  ::close(folder);
  errno = error;
  return fd;
}

namespace {

// The whole open file, at most maxBytes; closes the descriptor.
int readWhole(int fd, std::string& text, size_t maxBytes) {
  int error = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - text.size()) {
      error = EFBIG;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error != 0) text.clear();
  return error;
}

}  // namespace

int readSharedFile(const std::string& path, std::string& text, size_t maxBytes, struct stat* status) {
  text.clear();
  const int fd = openSharedFile(path, O_RDONLY, status);
  if (fd < 0) return errno;
  return readWhole(fd, text, maxBytes);
}

namespace {

// File systems whose files the kernel or a user's program makes up as they are read: what
// such a file holds is not what its owner wrote. Mounted anywhere, not only at /proc.
bool onKernelFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
    case FUSE_SUPER_MAGIC:
    case 0x65735543UL:   // fusectl
    case 0x62656570UL:   // configfs
    case 0x19800202UL:   // mqueue
      return true;
    default:
      return false;
  }
}

bool underFolder(const std::string& path, const char* folder) {
  const size_t n = std::strlen(folder);
  return path.compare(0, n, folder) == 0 && (path.size() == n || path[n] == '/');
}

// `path` with its links resolved, split into its folder, opened from "/" down without
// following a link (one that appeared since is a change: ELOOP), and its last name. Each
// folder on the way passes `check` (0) up to the last one, which `checkLast` decides.
// The folder's descriptor, or -1 with errno set.
int walkFromRoot(const std::string& path, bool withLastName, const std::function<int(int)>& check,
                 const std::function<int(int)>& checkLast, std::string* lastName) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return -1;
  const std::string real = resolved;
  std::free(resolved);
  if (underFolder(real, "/proc") || underFolder(real, "/sys") || underFolder(real, "/dev")) {
    errno = kKernelFileSystem;
    return -1;
  }
  const std::string folder = withLastName ? folderOfPath(real) : real;
  if (lastName != nullptr) *lastName = withLastName ? lastNameOfPath(real) : std::string();
  std::vector<std::string> names;
  for (size_t at = 1; at < folder.size();) {
    const size_t slash = folder.find('/', at);
    const size_t end = slash == std::string::npos ? folder.size() : slash;
    if (end > at) names.push_back(folder.substr(at, end - at));
    at = end + 1;
  }
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0; ++i) {
    const int error = (i == names.size() ? checkLast : check)(fd);
    if (error != 0) {
      ::close(fd);
      errno = error;
      return -1;
    }
    if (i == names.size()) return fd;
    const int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    ::close(fd);
    errno = openError == ENOTDIR ? ELOOP : openError;
    fd = next;
  }
  return -1;
}

int readOwnersFile(int folderFd, const std::string& name, std::string& text, size_t maxBytes) {
  struct stat st {};
  const int fd = openSharedFileAt(folderFd, name, O_RDONLY, &st);
  if (fd < 0) return errno;
  int error = 0;
  if (onKernelFileSystem(fd)) {
    error = kKernelFileSystem;
  } else if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = kWritableByOthers;
  }
  if (error != 0) {
    ::close(fd);
    return error;
  }
  return readWhole(fd, text, maxBytes);
}

}  // namespace

int readAdministratorFile(const std::string& path, std::string& text, size_t maxBytes) {
  text.clear();
  const int folder = openSharedFolder(folderOfPath(path));
  if (folder < 0) return errno;
  const int error = readOwnersFile(folder, lastNameOfPath(path), text, maxBytes);
  ::close(folder);
  return error;
}

namespace {

// Who besides root may have written a file of this status: its owner, its group, anyone.
struct Writers {
  bool owner = false;
  uid_t uid = 0;
  bool group = false;
  gid_t gid = 0;
  bool everyone = false;
  bool any() const { return owner || group || everyone; }
};

Writers writersOf(const struct stat& st) {
  Writers w;
  w.owner = st.st_uid != 0;
  w.uid = st.st_uid;
  w.group = (st.st_mode & S_IWGRP) != 0;
  w.gid = st.st_gid;
  w.everyone = (st.st_mode & S_IWOTH) != 0;
  return w;
}

// Whether an account (a user in the group `gid`, the group alone, or anyone) has the
// rights `bits` (4 read, 2 write, 1 search) on a file of status `st`.
bool granted(const struct stat& st, bool hasUid, uid_t uid, bool hasGid, gid_t gid, unsigned bits) {
  unsigned mode = st.st_mode & 07;
  if (hasUid && st.st_uid == uid) {
    mode = (st.st_mode >> 6) & 07;
  } else if (hasGid && st.st_gid == gid) {
    mode = (st.st_mode >> 3) & 07;
  }
  return (mode & bits) == bits;
}

// The rights `bits` for every writer of `w` on a folder of status `st`.
bool grantedToWriters(const Writers& w, const struct stat& st, unsigned bits) {
  if (w.owner && !granted(st, true, w.uid, true, w.gid, bits)) return false;
  if (w.group && !granted(st, false, 0, true, w.gid, bits)) return false;
  if (w.everyone && !granted(st, false, 0, false, 0, bits)) return false;
  return true;
}

}  // namespace

bool chosenByOthersAsRoot(const struct stat& namedIn) { return ::geteuid() == 0 && writersOf(namedIn).any(); }

namespace {

// The folder reached from "/" with search rights for every writer on the way and `bits`
// on the folder itself.
int checkWalkForWriters(const Writers& writers, const std::string& folder, unsigned bits) {
  auto check = [&writers](unsigned wanted) {
    return [&writers, wanted](int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return errno;
      if (onKernelFileSystem(fd)) return kKernelFileSystem;
      return grantedToWriters(writers, st, wanted) ? 0 : kOutsideWritersRights;
    };
  };
  const int fd = walkFromRoot(folder, false, check(1), check(bits), nullptr);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

}  // namespace

int checkFolderForWriters(const std::string& folder, bool write, const struct stat& namedIn) {
  const Writers writers = writersOf(namedIn);
  if (::geteuid() != 0 || !writers.any()) return 0;
  return checkWalkForWriters(writers, folder, write ? 07 : 05);
}

int checkFileForWriters(const std::string& path, const struct stat& file, const struct stat& namedIn) {
  const Writers writers = writersOf(namedIn);
  if (::geteuid() != 0 || !writers.any()) return 0;
  const int error = checkWalkForWriters(writers, folderOfPath(path), 01);
  if (error != 0) return error;
  return grantedToWriters(writers, file, 04) ? 0 : kOutsideWritersRights;
}

int removeSharedFile(const std::string& path) {
  const int folder = openSharedFolder(folderOfPath(path));
  if (folder < 0) return errno;
  const std::string name = lastNameOfPath(path);
  int error = 0;
  if (name.empty() || name == "." || name == "..") {
    error = EINVAL;
  } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
    error = errno;
  }
  ::close(folder);
  return error;
}

std::vector<std::string> listSharedFolder(int folderFd, size_t maxNames, bool* more) {
  std::vector<std::string> names;
  if (more != nullptr) *more = false;
  // fdopendir takes the descriptor it is given: a copy, so the caller's stays open.
  const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir);   // the copy shares its position with the caller's descriptor
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() >= maxNames) {
      if (more != nullptr) *more = true;
      break;
    }
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string sharedFileError(int error) {
  switch (error) {
    case ELOOP:
      return "is a symbolic link";
    case kNotRegularFile:
      return "is not a regular file";
    case EMLINK:
      return "has more than one link";
    case kWritableByOthers:
      return "may be written by another account";
    case kKernelFileSystem:
      return "is on a kernel file system";
    case kOutsideWritersRights:
      return "is not open to every account that may name it";
    default:
      return std::strerror(error);
  }
}

std::string sharedFileReason(int error) {
  const std::string said = sharedFileError(error);
  const bool phrase = !said.empty() && said[0] >= 'a' && said[0] <= 'z';
  return (phrase ? "it " : "") + said;
}

std::string sharedFileReadError(const std::string& path, int error) {
  return "cannot read " + path + ": " + sharedFileError(error);
}

}  // namespace ovrasupport
