#include "shared_file_sink.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ovrasupport/shared_file.h"

namespace ovra {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw spdlog::spdlog_ex(what + ": " + ovrasupport::sharedFileError(error));
}

constexpr std::chrono::seconds kRotateAgain{60};
constexpr std::chrono::minutes kSayAgain{10};

// The longest line is this share of the size the file is rotated at: a few long lines
// fill a file together, none forces a rotation of its own.
constexpr size_t kLineShare = 4;
// ...but never shorter than this (or the size itself): a line's stamp and some text.
constexpr size_t kShortestCut = 256;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string kindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "a file with more than one link (a hard link)";
  return "";
}

}  // namespace

SharedFileSink::SharedFileSink(const std::string& path, size_t maxBytes, size_t files, Notice notice,
                               const std::string& ownFolder)
    : path_(path), name_(ovrasupport::lastNameOfPath(path)), ownFolder_(ownFolder), maxBytes_(maxBytes),
      files_(files), limit_(maxBytes), notice_(std::move(notice)) {
  // A file size limit below the rotation size would cut lines off at the limit and lose
  // every line after it: the file is rotated at the limit instead.
  struct rlimit fileSize {};
  if (maxBytes_ > 0 && ::getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
      fileSize.rlim_cur < maxBytes_) {
    limit_ = static_cast<size_t>(fileSize.rlim_cur);
    limitNote_ = "The file size limit of " + std::to_string(limit_) + " bytes is below the log's size of " +
                 std::to_string(maxBytes_) + " bytes: " + path_ + " is rotated at the limit";
  }
  folder_ = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path));
  if (folder_ < 0) fail("cannot open the folder of " + path, errno);
  freeNames_ = inOwnFolder();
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

bool SharedFileSink::inOwnFolder() const {
  if (ownFolder_.empty()) return false;
  const int own = ovrasupport::openSharedFolder(ownFolder_);
  if (own < 0) return false;
  struct stat ownStatus {}, open {};
  const bool same = ::fstat(own, &ownStatus) == 0 && ::fstat(folder_, &open) == 0 && sameFile(ownStatus, open);
  ::close(own);
  return same;
}

std::string SharedFileSink::takenBy(const std::string& name) const {
  struct stat st {};
  if (::fstatat(folder_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  return kindOf(st);
}

void SharedFileSink::open(bool truncate) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Never through a link (O_NOFOLLOW also with O_CREAT), never waiting for a pipe's
    // reader; truncated only once it is known to be a file of ours alone.
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Made here or found: only a file made here is ever handed to another account.
    int fd = ::openat(folder_, name_.c_str(), flags | O_EXCL, 0666);
    const bool made = fd >= 0;
    // What is found is looked at before it is opened: a pipe or a device is never opened.
    std::string taken;
    if (fd < 0 && errno == EEXIST) {
      taken = takenBy(name_);
      if (taken.empty()) fd = ::openat(folder_, name_.c_str(), flags, 0666);
    }
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (truncate && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        fail("cannot truncate " + path_, error);
      }
      // The file open until now is given up only for a new one.
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      made_ = made;
      wrote_ = false;
      torn_ = false;
      size_ = truncate ? 0 : static_cast<size_t>(st.st_size);
      return;
    }
    const int error = fd >= 0 || !taken.empty() ? 0 : errno;
    if (fd >= 0) {
      taken = kindOf(st);
      ::close(fd);
    }
    if (error != 0 && error != ELOOP && error != ENXIO && error != EISDIR) fail("cannot open " + path_, error);
    if (taken.empty()) taken = takenBy(name_);
    if (taken.empty()) continue;   // changed meanwhile: looked at again
    // A link, pipe, folder or hard link under the log's name: in the log's own folder a
    // member's plant, whose name is made free; anywhere else someone's own, never removed.
    if (!freeNames_) {
      throw spdlog::spdlog_ex("cannot open " + path_ + ": it is " + taken + ", left as it is (" +
                              (ownFolder_.empty() ? std::string("name a file")
                                                  : "a name is made free for the log only in " + ownFolder_ +
                                                        "; elsewhere name a file") +
                              ")");
    }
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

std::string SharedFileSink::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The folder too: it may have been made anew.
  const int folder = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path_));
  if (folder < 0) return "cannot open the folder of " + path_ + ": " + ovrasupport::sharedFileError(errno);
  const int previous = folder_;
  const bool previousFree = freeNames_;
  folder_ = folder;
  freeNames_ = inOwnFolder();
  try {
    open(false);
  } catch (const std::exception& e) {
    folder_ = previous;
    freeNames_ = previousFree;
    ::close(folder);
    return e.what();
  }
  ::close(previous);
  rotateFailed_ = false;
  return "";
}

void SharedFileSink::discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  struct stat open {}, named {};
  if (made_ && !wrote_ && ::fstat(fd_, &open) == 0 &&
      ::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && open.st_dev == named.st_dev &&
      open.st_ino == named.st_ino) {
    ::unlinkat(folder_, name_.c_str(), 0);
  }
  ::close(fd_);
  fd_ = -1;
}

std::string SharedFileSink::nameOf(size_t index) const {
  if (index == 0) return name_;
  const size_t dot = name_.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name_.size()) return name_ + "." + std::to_string(index);
  return name_.substr(0, dot) + "." + std::to_string(index) + name_.substr(dot);
}

void SharedFileSink::say(const std::string& warning, const std::string* status) {
  if (notice_) notice_(warning, status);
}

bool SharedFileSink::rotate() {
  std::string why;
  // Outside the log's own folder a rotation renames over nothing but a file of one link
  // (an older file of the log's): someone's link or folder under a rotated name stays.
  for (size_t i = 1; i <= files_ && why.empty() && !freeNames_; ++i) {
    const std::string taken = takenBy(nameOf(i));
    if (!taken.empty()) why = nameOf(i) + " is " + taken + ", left as it is";
  }
  // Oldest first; a name that cannot be moved stops the shift there, so no file is
  // renamed over one that was not moved on, and the file being written is never emptied.
  for (size_t i = files_; i > 0 && why.empty(); --i) {
    struct stat st {};
    if (::fstatat(folder_, nameOf(i - 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Names within the one folder: a rename moves the entry itself, whatever it is.
    if (::renameat(folder_, nameOf(i - 1).c_str(), folder_, nameOf(i).c_str()) != 0) {
      why = "renaming " + nameOf(i - 1) + " to " + nameOf(i) + ": " + ovrasupport::sharedFileError(errno);
    }
  }
  if (why.empty()) {
    try {
      open(true);
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  if (!why.empty()) {
    rotateAgain_ = std::chrono::steady_clock::now() + kRotateAgain;
    if (!rotateFailed_) {
      rotateFailed_ = true;
      const std::string text = "The log file " + path_ + " cannot be rotated (" + why + "): it is kept as it is and " +
                               "grows past " + std::to_string(limit_) + " bytes until it can";
      say(text, &text);
      notes_.push_back(text);
    }
    return false;
  }
  if (rotateFailed_) {
    rotateFailed_ = false;
    const std::string over;
    say("The log file " + path_ + " is rotated again", &over);
  }
  return true;
}

bool SharedFileSink::writeLine(const char* data, size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // A line cut earlier that could not be taken back is ended first.
  if (torn_) {
    ssize_t n;
    while ((n = ::write(fd_, "\n", 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return false;
    torn_ = false;
    ++size_;
  }
  size_t written = 0;
  int error = 0;
  while (written < size) {
    const ssize_t n = ::write(fd_, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (written == size) {
    size_ += size;
    wrote_ = true;
    return true;
  }
  if (written > 0) {
    // The part written ends the file (appended at its end): it is cut off again.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < static_cast<off_t>(written) || ::ftruncate(fd_, end - static_cast<off_t>(written)) != 0) {
      torn_ = true;
      size_ += written;
    }
  }
  errno = error;
  return false;
}

void SharedFileSink::format(const std::string& text, const spdlog::details::log_msg& like,
                            spdlog::memory_buf_t& out) {
  const spdlog::details::log_msg note(like.logger_name, spdlog::level::warn,
                                      spdlog::string_view_t(text.data(), text.size()));
  formatter_->format(note, out);
}

void SharedFileSink::cutToFit(spdlog::memory_buf_t& formatted) {
  const size_t longest = std::max(limit_ / kLineShare, std::min(limit_, kShortestCut));
  if (limit_ == 0 || formatted.size() <= longest) return;
  const std::string mark = " [cut from " + std::to_string(formatted.size()) + " bytes]\n";
  size_t keep = longest > mark.size() ? longest - mark.size() : 0;
  // Never within a character: a byte that continues one is left out with it.
  while (keep > 0 && (static_cast<unsigned char>(formatted[keep]) & 0xC0) == 0x80) --keep;
  formatted.resize(keep);
  formatted.append(mark.data(), mark.data() + mark.size());
  if (cutSaid_) return;
  cutSaid_ = true;
  const std::string text = "Lines longer than " + std::to_string(longest) + " bytes are cut to that in the log file " +
                           path_ + " (a quarter of the " + std::to_string(limit_) + " bytes it is rotated at" +
                           (limit_ < maxBytes_ ? ", its file size limit" : "") + "), each ending in \"[cut from <its size> bytes]\"";
  say(text, nullptr);
  notes_.push_back(text);
}

void SharedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  if (!limitNote_.empty()) {
    say(limitNote_, &limitNote_);
    notes_.push_back(std::move(limitNote_));
    limitNote_.clear();
  }
  cutToFit(formatted);
  if (limit_ > 0 && size_ > 0 && size_ + formatted.size() > limit_ &&
      (!rotateFailed_ || std::chrono::steady_clock::now() >= rotateAgain_)) {
    rotate();
  }
  // What was said about the file goes into it too, before the line.
  std::vector<std::string> notes;
  notes.swap(notes_);
  for (const std::string& note : notes) {
    spdlog::memory_buf_t line;
    format(note, msg, line);
    if (limit_ > 0 && size_ > 0 && size_ + line.size() + formatted.size() > limit_ && !rotateFailed_) rotate();
    static_cast<void>(writeLine(line.data(), line.size()));
  }
  if (lost_ > 0) {
    // Once lines can be written again, the first says what was lost, written together
    // with it: writing counts as working again only where both fit.
    const std::string text = std::to_string(lost_) + " line" + (lost_ == 1 ? "" : "s") +
                             " could not be written to this log (" + lostWhy_ + ") and " +
                             (lost_ == 1 ? "is" : "are") + " lost";
    spdlog::memory_buf_t both;
    format(text, msg, both);
    both.append(formatted.data(), formatted.data() + formatted.size());
    if (!writeLine(both.data(), both.size())) {
      ++lost_;
      return;
    }
    const std::string over;
    say(resumeToSay_ ? "The log file " + path_ + " is written again: " + text : std::string(), &over);
    resumeToSay_ = false;
    lost_ = 0;
    lostWhy_.clear();
    return;
  }
  if (!writeLine(formatted.data(), formatted.size())) {
    lost_ = 1;
    lostWhy_ = ovrasupport::sharedFileError(errno);
    const std::string text = "The log file " + path_ + " cannot be written (" + lostWhy_ +
                             "): its lines are lost until it can, and then counted there";
    // Said in the journal once, not at every line that fits between two that do not (a
    // disk nearly full): again only after a while. The status text says it each time.
    const auto now = std::chrono::steady_clock::now();
    const bool again = !troubleSaid_ || now - troubleSaidAt_ >= kSayAgain;
    if (again) {
      troubleSaid_ = true;
      troubleSaidAt_ = now;
      resumeToSay_ = true;
    }
    say(again ? text : std::string(), &text);
  }
}

}  // namespace ovra
