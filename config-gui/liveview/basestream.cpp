#include "liveview/basestream.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QDataStream>
#include <QIODevice>

#include <ovrasupport/ovrasupport.h>

namespace {

constexpr mode_t kFileMode = 0660;
// Set-group-id: files made in the folder by either account get the folder's group.
constexpr mode_t kFolderMode = 02770;
// The group the daemon's service account and the desktop users share, and the service
// account itself, when they exist.
constexpr const char* kSharedGroup = "kestrova";
constexpr const char* kServiceAccount = "kestrova";

// Who may own the folder and the files in it.
struct Accounts {
  bool haveGroup = false;
  gid_t group = 0;
  bool haveService = false;
  uid_t service = 0;

  static Accounts lookUp() {
    Accounts a;
    std::vector<char> buffer(16384);
    struct group g {};
    struct group* gFound = nullptr;
    if (getgrnam_r(kSharedGroup, &g, buffer.data(), buffer.size(), &gFound) == 0 && gFound) {
      a.haveGroup = true;
      a.group = g.gr_gid;
    }
    struct passwd pw {};
    struct passwd* pwFound = nullptr;
    if (getpwnam_r(kServiceAccount, &pw, buffer.data(), buffer.size(), &pwFound) == 0 && pwFound) {
      a.haveService = true;
      a.service = pw.pw_uid;
    }
    return a;
  }

  bool inGroup(uid_t uid) const {
    if (!haveGroup) return false;
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    if (pw.pw_gid == group) return true;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<size_t>(count));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  }

  // This process, root, the service account or a member of the shared group.
  bool expectedOwner(uid_t uid) const {
    return uid == geteuid() || uid == 0 || (haveService && uid == service) || inGroup(uid);
  }
};

std::mutex refusalGuard;
std::string lastRefusal;   // what the window says in place of the picture
std::string lastRemedy;    // and what a person can do about it

// The running user's name (its number when it has none).
std::string userName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return entry.pw_name;
  }
  return std::to_string(geteuid());
}

// What puts right a name in the live view's folder that is refused: it goes, and is made anew.
std::string madeAnew(const std::string& path) {
  return "As root, remove " + path + " (it is made anew), then start this program again.";
}

// One line on standard error per distinct refusal, however often the opening side retries.
// `remedy`: what puts it right, in words for the person at the window.
void refuse(const std::string& text, const std::string& remedy) {
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(refusalGuard);
  lastRefusal = text;
  lastRemedy = remedy;
  if (!said.insert(text).second) return;
  std::fprintf(stderr, "Live view refused: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string folderPath() {
  return ovrasupport::install_folder(ovrasupport::InstallFolder::Data) + "/interprocess";
}

// The interprocess folder as a descriptor, made when missing and put right when this
// process owns it; -1 (with a message) when it is a link, not a folder, owned by an
// account outside the live view, writable by others or not in the shared group. Files
// are then opened relative to the descriptor, so a folder swapped for a link after
// the checks is never followed.
int openFolder() {
  const std::string path = folderPath();
  const std::string parent = ovrasupport::install_folder(ovrasupport::InstallFolder::Data);
  if (!ovrasupport::DirectoryExists(parent.c_str())) ovrasupport::makePath(parent.c_str(), 0770);
  const bool made = ::mkdir(path.c_str(), 0770) == 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      refuse(path + " is not a folder (a symbolic link or another kind of file)", madeAnew(path));
    } else if (error == EACCES) {
      refuse(path + ": " + std::strerror(error), "Add this user to the group " + std::string(kSharedGroup) +
                                                      " (as root: adduser " + userName() + " " + kSharedGroup +
                                                      "), log in again and start this program again.");
    } else if (error != ENOENT) {
      refuse(path + ": " + std::strerror(error), "Start this program again once the folder can be read.");
    }
    return -1;
  }
  const Accounts accounts = Accounts::lookUp();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  // Its owner puts the group and mode right, whatever the umask made them.
  if (made || st.st_uid == geteuid()) {
    if (accounts.haveGroup && st.st_gid != accounts.group) {
      if (fchown(fd, static_cast<uid_t>(-1), accounts.group) != 0) {
        // Checked below.
      }
    }
    if ((st.st_mode & 07777) != kFolderMode && fchmod(fd, kFolderMode) != 0) {
      // Checked below.
    }
    fstat(fd, &st);
  }
  std::string why;
  std::string remedy = madeAnew(path);
  if (!accounts.expectedOwner(st.st_uid)) {
    why = "is owned by uid " + std::to_string(st.st_uid) + ", an account outside the live view";
  } else if (st.st_mode & S_IWOTH) {
    why = "is writable by every user";
    remedy = "As root: chmod 2770 " + path + ", then start this program again.";
  } else if (accounts.haveGroup && st.st_gid != accounts.group) {
    why = std::string("is not in the group ") + kSharedGroup;
    remedy = std::string("As root: chgrp ") + kSharedGroup + " " + path + " (or remove the folder: it is made anew), " +
             "then start this program again.";
  }
  if (!why.empty()) {
    refuse(path + " " + why, remedy);
    ::close(fd);
    return -1;
  }
  return fd;
}

// <folder>/<name> opened read-write without following a link, made when `create` and
// missing. Only a regular file with a single link, owned by an account of the live
// view, is accepted; the creating side gives it mode 0660 and the shared group.
int openFile(int folder, const std::string& name, bool create) {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::openat(folder, name.c_str(), flags, kFileMode);
  const std::string path = folderPath() + "/" + name;
  if (fd < 0) {
    if (errno == ELOOP) refuse(path + " is a symbolic link", madeAnew(path));
    return -1;
  }
  const Accounts accounts = Accounts::lookUp();
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_nlink != 1) {
    why = "has more than one link";
  } else if (!accounts.expectedOwner(st.st_uid)) {
    why = "is owned by uid " + std::to_string(st.st_uid) + ", an account outside the live view";
  }
  if (!why.empty()) {
    refuse(path + " " + why, madeAnew(path));
    ::close(fd);
    return -1;
  }
  if (create) {
    // Whatever the umask left; a file of another account keeps what its owner gave it.
    if ((st.st_mode & 07777) != kFileMode && fchmod(fd, kFileMode) != 0) {
      // Not this account's file: its mode stays.
    }
    if (accounts.haveGroup && st.st_gid != accounts.group &&
        fchown(fd, static_cast<uid_t>(-1), accounts.group) != 0) {
      // Not permitted for this account: the file keeps its group.
    }
  }
  return fd;
}

}  // namespace

std::string liveViewRefusal() {
  std::lock_guard<std::mutex> lock(refusalGuard);
  return lastRefusal;
}

std::string liveViewRemedy() {
  std::lock_guard<std::mutex> lock(refusalGuard);
  return lastRefusal.empty() ? std::string() : lastRemedy;
}

namespace {

void clearRefusal() {
  std::lock_guard<std::mutex> lock(refusalGuard);
  lastRefusal.clear();
}

}  // namespace

std::string interprocessDirectory() {
  const int fd = openFolder();
  if (fd >= 0) ::close(fd);
  return folderPath();
}

namespace {

// Closes a descriptor when leaving the scope.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// All of [data, data + n) at `offset`; false on an error (a short write is continued).
bool writeFully(int fd, const char* data, qint64 n, qint64 offset) {
  while (n > 0) {
    const ssize_t done = ::pwrite(fd, data, static_cast<size_t>(n), static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= done;
    offset += done;
  }
  return true;
}

// As much of [offset, offset + n) as the file holds; -1 on an error.
qint64 readFully(int fd, char* data, qint64 n, qint64 offset) {
  qint64 got = 0;
  while (got < n) {
    const ssize_t done = ::pread(fd, data + got, static_cast<size_t>(n - got), static_cast<off_t>(offset + got));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return got > 0 ? got : -1;
    if (done == 0) break;   // the end of the file
    got += done;
  }
  return got;
}

// The segment from offset 0 as a read-only device, read with pread in windows of 64 KB
// (larger reads go straight to the caller); its data ends at `limit` or at the end of
// the file.
class SegmentDevice : public QIODevice {
public:
  SegmentDevice(int fd, qint64 limit) : fd_(fd), limit_(limit) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
  bool isSequential() const override { return false; }
  qint64 size() const override { return limit_; }
  bool seek(qint64 pos) override {
    offset_ = pos;
    return QIODevice::seek(pos);
  }

protected:
  qint64 readData(char* out, qint64 max) override {
    const qint64 want = std::min(max, limit_ - offset_);
    if (want <= 0) return 0;
    qint64 got;
    if (want >= kWindow) {
      got = readFully(fd_, out, want, offset_);
    } else {
      if (offset_ < windowStart_ || offset_ + want > windowStart_ + windowLength_) {
        windowStart_ = offset_;
        windowLength_ = std::max<qint64>(0, readFully(fd_, window_.data(), std::min(kWindow, limit_ - offset_), offset_));
      }
      got = std::min(want, windowStart_ + windowLength_ - offset_);
      if (got > 0) std::memcpy(out, window_.data() + (offset_ - windowStart_), static_cast<size_t>(got));
    }
    if (got < 0) return -1;
    offset_ += got;
    return got;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

private:
  static constexpr qint64 kWindow = 65536;
  int fd_;
  qint64 limit_;
  qint64 offset_ = 0;
  std::vector<char> window_ = std::vector<char>(kWindow);
  qint64 windowStart_ = 0;
  qint64 windowLength_ = 0;
};

}  // namespace

BaseStream::BaseStream(bool create_, qint64 size_, std::string mutexName_, std::string segmentName_)
    : size(size_),
      create(create_),
      mutexName(std::move(mutexName_)),
      segmentName(std::move(segmentName_)),
      mutexPath(folderPath() + "/" + mutexName),
      segmentPath(folderPath() + "/" + segmentName) {
  isOpen = create ? createFiles() : open();
}

BaseStream::~BaseStream() { release(); }

bool BaseStream::createFiles() {
  const FdGuard folder{openFolder()};
  mutexFd = folder.fd >= 0 ? openFile(folder.fd, mutexName, true) : -1;
  segmentFd = mutexFd >= 0 ? openFile(folder.fd, segmentName, true) : -1;
  // Exactly `size` bytes: growing adds zeros, bytes below `size` keep an earlier record.
  if (segmentFd < 0 || ftruncate(segmentFd, static_cast<off_t>(size)) != 0) {
    std::printf("Caught exception trying to create shared memory\n");
    std::fflush(stdout);
    release();
    return false;
  }
  clearRefusal();
  return true;
}

void BaseStream::release() {
  if (mutexFd >= 0) ::close(mutexFd);
  if (segmentFd >= 0) ::close(segmentFd);
  mutexFd = -1;
  segmentFd = -1;
  isOpen = false;
}

bool BaseStream::open() {
  const qint64 now = ovrasupport::getEpochTimeMs();
  if (now - lastOpenAttemptMs <= 5000) return false;
  lastOpenAttemptMs = now;
  const FdGuard folder{openFolder()};
  if (folder.fd < 0) return false;
  mutexFd = openFile(folder.fd, mutexName, false);
  segmentFd = mutexFd >= 0 ? openFile(folder.fd, segmentName, false) : -1;
  struct stat st {};
  // A segment the creating side has not sized yet is not there.
  if (segmentFd < 0 || fstat(segmentFd, &st) != 0 || st.st_size < size) {
    release();
    return false;
  }
  clearRefusal();
  return true;
}

namespace {

// The name leads to the open file (not to one renamed over it, nor through a link).
bool nameLeadsTo(const std::string& path, const struct stat& open) {
  struct stat named {};
  return ::fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

}  // namespace

bool BaseStream::filesIntact() {
  struct stat segment {};
  struct stat mutex {};
  if (fstat(segmentFd, &segment) != 0 || fstat(mutexFd, &mutex) != 0) return false;
  // The name now leads to another file (or none), which the other side uses: whether the
  // open file lost its last link, or another link (one a group member made) still keeps it.
  if (segment.st_nlink == 0 || mutex.st_nlink == 0) return false;
  if (!nameLeadsTo(segmentPath, segment) || !nameLeadsTo(mutexPath, mutex)) return false;
  if (segment.st_size < size && ftruncate(segmentFd, static_cast<off_t>(size)) != 0) {
    // Not put back: reads stop at the end of the file and read no record.
  }
  return true;
}

bool BaseStream::lock() {
  if (isOpen && !filesIntact()) {
    release();
    if (create) {
      isOpen = createFiles();
    } else {
      lastOpenAttemptMs = 0;   // the file went, not the other side: look again now
    }
  }
  if (!isOpen) {
    if (create) return false;
    isOpen = open();
    if (!isOpen) return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  if (!threadLock.try_lock_until(deadline)) return false;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(mutexFd, F_OFD_SETLK, &whole) == 0) {
      held = true;
      return true;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Holders keep the lock for one copy of a record: a short nap is enough.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  threadLock.unlock();
  return false;
}

void BaseStream::unlock() {
  if (!held) return;
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  fcntl(mutexFd, F_OFD_SETLK, &whole);
  held = false;
  threadLock.unlock();
}

BaseStream::Held::Held(BaseStream& stream) : stream_(stream), held_(stream.lock()) {}

BaseStream::Held::~Held() {
  if (held_) stream_.unlock();
}

bool BaseStream::readRecord(const std::function<void(QDataStream&)>& decode) {
  const Held held(*this);
  if (!held) return false;
  SegmentDevice device(segmentFd, size);
  QDataStream in(&device);
  decode(in);
  return true;
}

void BaseStream::writeRecord(const QByteArray& bytes, const char* word) {
  const qint64 n = bytes.size();
  if (n > size) {
    std::printf("%s%lld > buffer size (%lld)\n", word, static_cast<long long>(n), static_cast<long long>(size));
    std::fflush(stdout);
    return;
  }
  const Held held(*this);
  if (!held) return;
  // Zeros over the head first, the head last: a writer that dies in between leaves a
  // record that reads as none, never the start of one record over the rest of another.
  static const char zeros[kRecordHeadBytes] = {};
  const qint64 head = std::min(n, kRecordHeadBytes);
  if (writeFully(segmentFd, zeros, kRecordHeadBytes, 0) && writeFully(segmentFd, bytes.constData() + head, n - head, head)) {
    writeFully(segmentFd, bytes.constData(), head, 0);
  }
}
