#include "liveview/basestream.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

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

// One line on standard error per distinct refusal, however often the opening side retries.
void refuse(const std::string& text) {
  static std::mutex guard;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> lock(guard);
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
      refuse(path + " is not a folder (a symbolic link or another kind of file)");
    } else if (error != ENOENT) {
      refuse(path + ": " + std::strerror(error));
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
  if (!accounts.expectedOwner(st.st_uid)) {
    why = "is owned by uid " + std::to_string(st.st_uid) + ", an account outside the live view";
  } else if (st.st_mode & S_IWOTH) {
    why = "is writable by every user";
  } else if (accounts.haveGroup && st.st_gid != accounts.group) {
    why = std::string("is not in the group ") + kSharedGroup;
  }
  if (!why.empty()) {
    refuse(path + " " + why);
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
    if (errno == ELOOP) refuse(path + " is a symbolic link");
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
    refuse(path + " " + why);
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

std::string interprocessDirectory() {
  const int fd = openFolder();
  if (fd >= 0) ::close(fd);
  return folderPath();
}

// The mutex file: a 16-byte header whose first word says the mutex behind it was
// initialised, then a robust, process-shared pthread mutex.
class InterprocessMutex {
public:
  static constexpr size_t kHeader = 16;
  static constexpr uint32_t kReady = 0x4b4d5458;   // "KMTX"

  enum class Lock { Taken, TakenFromDeadHolder, Failed };

  // Creating side: makes or reuses the file; a file from an earlier run keeps its mutex,
  // whose robustness clears a lock its last holder died with.
  static std::unique_ptr<InterprocessMutex> create(int folder, const std::string& name) {
    const int fd = openFile(folder, name, true);
    if (fd < 0) return nullptr;
    // Serialises initialisation against another creator starting at the same moment.
    flock(fd, LOCK_EX);
    std::unique_ptr<InterprocessMutex> m;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    const bool fresh = ok && static_cast<size_t>(st.st_size) < kBytes;
    if (fresh) ok = ftruncate(fd, kBytes) == 0;
    if (ok) {
      m = map(fd);
      if (m && (fresh || m->header()->load() != kReady)) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        const int rc = pthread_mutex_init(m->mutex(), &attr);
        pthread_mutexattr_destroy(&attr);
        if (rc == 0) {
          m->header()->store(kReady);
        } else {
          m.reset();
        }
      }
    }
    flock(fd, LOCK_UN);
    ::close(fd);
    return m;
  }

  // Opening side: the file must exist and hold an initialised mutex.
  static std::unique_ptr<InterprocessMutex> open(int folder, const std::string& name) {
    const int fd = openFile(folder, name, false);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::unique_ptr<InterprocessMutex> m;
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kBytes) m = map(fd);
    ::close(fd);
    if (m && m->header()->load() != kReady) m.reset();
    return m;
  }

  ~InterprocessMutex() { munmap(base_, kBytes); }

  // Waits until `timeoutMs` has passed. A holder that died leaves the mutex to us in
  // its owner-died state: the caller deals with what it may have left half written,
  // then calls consistent().
  Lock timedLock(int timeoutMs) {
    timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    do {
      rc = pthread_mutex_timedlock(mutex(), &deadline);
    } while (rc == EINTR);
    if (rc == EOWNERDEAD) return Lock::TakenFromDeadHolder;
    return rc == 0 ? Lock::Taken : Lock::Failed;
  }

  void consistent() { pthread_mutex_consistent(mutex()); }
  void unlock() { pthread_mutex_unlock(mutex()); }

private:
  static constexpr size_t kBytes = kHeader + sizeof(pthread_mutex_t);

  static std::unique_ptr<InterprocessMutex> map(int fd) {
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    return std::unique_ptr<InterprocessMutex>(new InterprocessMutex(static_cast<char*>(p)));
  }

  explicit InterprocessMutex(char* base) : base_(base) {}
  std::atomic<uint32_t>* header() { return reinterpret_cast<std::atomic<uint32_t>*>(base_); }
  pthread_mutex_t* mutex() { return reinterpret_cast<pthread_mutex_t*>(base_ + kHeader); }

  char* base_;
};

static_assert(sizeof(std::atomic<uint32_t>) == 4, "the header word is 32 bits");

namespace {

// Maps exactly `size` bytes of the file; nullptr when it cannot.
char* mapSegment(int fd, qint64 size) {
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// Closes a descriptor when leaving the scope.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

BaseStream::BaseStream(bool create_, qint64 size_, std::string mutexName_, std::string segmentName_)
    : size(size_), create(create_), mutexName(std::move(mutexName_)), segmentName(std::move(segmentName_)) {
  if (!create) {
    isOpen = open();
    return;
  }
  try {
    const FdGuard folder{openFolder()};
    if (folder.fd < 0) throw std::runtime_error("folder");
    mutex = InterprocessMutex::create(folder.fd, mutexName);
    if (!mutex) throw std::runtime_error("mutex");
    const FdGuard segment{openFile(folder.fd, segmentName, true)};
    if (segment.fd < 0) throw std::runtime_error("segment");
    // Exactly `size` bytes: growing adds zeros, bytes below `size` keep an earlier record.
    if (ftruncate(segment.fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("resize");
    data = mapSegment(segment.fd, size);
    if (!data) throw std::runtime_error("map");
    isOpen = true;
  } catch (...) {
    std::printf("Caught exception trying to create shared memory\n");
    std::fflush(stdout);
    release();
  }
}

BaseStream::~BaseStream() { release(); }

void BaseStream::release() {
  if (data) munmap(data, static_cast<size_t>(size));
  mutex.reset();
  data = nullptr;
  isOpen = false;
}

bool BaseStream::open() {
  const qint64 now = ovrasupport::getEpochTimeMs();
  if (now - lastOpenAttemptMs <= 5000) return false;
  lastOpenAttemptMs = now;
  const FdGuard folder{openFolder()};
  if (folder.fd < 0) return false;
  mutex = InterprocessMutex::open(folder.fd, mutexName);
  const FdGuard segment{mutex ? openFile(folder.fd, segmentName, false) : -1};
  struct stat st {};
  // A shorter file would fault on access beyond its end.
  if (segment.fd >= 0 && fstat(segment.fd, &st) == 0 && st.st_size >= size) data = mapSegment(segment.fd, size);
  if (!data) {
    release();
    return false;
  }
  return true;
}

bool BaseStream::lock() {
  if (!isOpen) {
    if (create) return false;
    isOpen = open();
    if (!isOpen) return false;
  }
  switch (mutex->timedLock(1000)) {
    case InterprocessMutex::Lock::Taken:
      return true;
    case InterprocessMutex::Lock::TakenFromDeadHolder:
      // The holder died, perhaps in the middle of copying a record: what the segment
      // holds may be half of one record over another that decodes cleanly. Zeros at
      // its start read as no frame, no plates and no watched camera, until the next
      // whole record is written.
      std::memset(data, 0, static_cast<size_t>(std::min<qint64>(size, kRecordHeadBytes)));
      mutex->consistent();
      return true;
    case InterprocessMutex::Lock::Failed:
      break;
  }
  return false;
}

void BaseStream::unlock() {
  if (isOpen) mutex->unlock();
}
