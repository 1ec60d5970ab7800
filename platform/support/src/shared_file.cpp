#include "ovrasupport/shared_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

int readAdministratorFile(const std::string& path, std::string& text, size_t maxBytes) {
  text.clear();
  struct stat st {};
  const int fd = openSharedFile(path, O_RDONLY, &st);
  if (fd < 0) return errno;
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    return kWritableByOthers;
  }
  return readWhole(fd, text, maxBytes);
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

std::vector<std::string> listSharedFolder(int folderFd) {
  std::vector<std::string> names;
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
    if (name != "." && name != "..") names.push_back(name);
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
    default:
      return std::strerror(error);
  }
}

std::string sharedFileReadError(const std::string& path, int error) {
  return "cannot read " + path + ": " + sharedFileError(error);
}

}  // namespace ovrasupport
