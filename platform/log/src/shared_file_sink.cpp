#include "shared_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ovrasupport/shared_file.h"

namespace ovra {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw spdlog::spdlog_ex(what + ": " + ovrasupport::sharedFileError(error));
}

}  // namespace

SharedFileSink::SharedFileSink(const std::string& path, size_t maxBytes, size_t files)
    : path_(path), name_(ovrasupport::lastNameOfPath(path)), maxBytes_(maxBytes), files_(files) {
  folder_ = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path));
  if (folder_ < 0) fail("cannot open the folder of " + path, errno);
  try {
    open(false);
  } catch (...) {
    ::close(folder_);
    throw;
  }
}

SharedFileSink::~SharedFileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (folder_ >= 0) ::close(folder_);
}

void SharedFileSink::open(bool truncate) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Never through a link (O_NOFOLLOW also with O_CREAT), never waiting for a pipe's
    // reader; truncated only once it is known to be a file of ours alone.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Made here or found: only a file made here is ever handed to another account.
    int fd = ::openat(folder_, name_.c_str(), flags | O_EXCL, 0666);
    const bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::openat(folder_, name_.c_str(), flags, 0666);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (truncate && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot truncate " + path_, error);
      }
      fd_ = fd;
      made_ = made;
      size_ = truncate ? 0 : static_cast<size_t>(st.st_size);
      return;
    }
    const int error = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    if (error != 0 && error != ELOOP && error != ENXIO && error != EISDIR) fail("cannot open " + path_, error);
    // A link, pipe, folder or hard link under the log's name: the name is made free.
    if (::unlinkat(folder_, name_.c_str(), 0) != 0 && errno != ENOENT &&
        ::unlinkat(folder_, name_.c_str(), AT_REMOVEDIR) != 0) {
      fail("cannot replace " + path_, errno);
    }
  }
  fail("cannot open " + path_, EAGAIN);
}

bool SharedFileSink::giveTo(uid_t uid, gid_t gid) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  if (st.st_uid == uid) return true;
  if (st.st_uid != 0) return false;
  struct stat folder {};
  const bool accountsFolder = ::fstat(folder_, &folder) == 0 && folder.st_uid == uid;
  return (made_ || accountsFolder) && ::fchown(fd_, uid, gid) == 0;
}

std::string SharedFileSink::nameOf(size_t index) const {
  if (index == 0) return name_;
  const size_t dot = name_.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name_.size()) return name_ + "." + std::to_string(index);
  return name_.substr(0, dot) + "." + std::to_string(index) + name_.substr(dot);
}

void SharedFileSink::rotate() {
  for (size_t i = files_; i > 0; --i) {
    struct stat st {};
    if (::fstatat(folder_, nameOf(i - 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Names within the one folder: a rename moves the entry itself, whatever it is.
    ::renameat(folder_, nameOf(i - 1).c_str(), folder_, nameOf(i).c_str());
  }
  open(true);
}

void SharedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (maxBytes_ > 0 && size_ > 0 && size_ + formatted.size() > maxBytes_) rotate();
  const char* data = formatted.data();
  size_t left = formatted.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path_, errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  size_ += formatted.size();
}

}  // namespace ovra
