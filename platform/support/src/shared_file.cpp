#include "ovrasupport/shared_file.h"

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

int readSharedFile(const std::string& path, std::string& text, size_t maxBytes, struct stat* status) {
  text.clear();
  const int fd = openSharedFile(path, O_RDONLY, status);
  if (fd < 0) return errno;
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

std::string sharedFileError(int error) {
  switch (error) {
    case ELOOP:
      return "is a symbolic link";
    case kNotRegularFile:
      return "is not a regular file";
    case EMLINK:
      return "has more than one link";
    default:
      return std::strerror(error);
  }
}

}  // namespace ovrasupport
