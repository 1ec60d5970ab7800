#include "liveview/basestream.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <ovrasupport/ovrasupport.h>

namespace bip = boost::interprocess;

namespace {

constexpr mode_t kFileMode = 0660;
constexpr mode_t kFolderMode = 0770;
// The group the daemon's service account and the desktop user share, when it exists.
constexpr const char* kSharedGroup = "kestrova";

void shareWithAgentGroup(int fd) {
  if (fchmod(fd, kFileMode) != 0) {
    // The mode stays whatever umask left; the owner can still use the file.
  }
  if (const struct group* g = getgrnam(kSharedGroup)) {
    if (fchown(fd, static_cast<uid_t>(-1), g->gr_gid) != 0) {
      // Not permitted for this user: keep the owner's group.
    }
  }
}

std::string pathIn(const std::string& name) { return interprocessDirectory() + "/" + name; }

}  // namespace

std::string interprocessDirectory() {
  const std::string path = ovrasupport::install_folder(ovrasupport::InstallFolder::Data) + "/interprocess";
  if (!ovrasupport::DirectoryExists(path.c_str())) {
    ovrasupport::makePath(path.c_str(), kFolderMode);
  }
  return path;
}

// The mutex file: a 16-byte header whose first word says the mutex behind it was
// initialised, then a robust, process-shared pthread mutex.
class InterprocessMutex {
public:
  static constexpr size_t kHeader = 16;
  static constexpr uint32_t kReady = 0x4b4d5458;   // "KMTX"

  // Creating side: makes or reuses the file; a file from an earlier run keeps its mutex,
  // whose robustness clears a lock its last holder died with.
  static std::unique_ptr<InterprocessMutex> create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return nullptr;
    shareWithAgentGroup(fd);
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
  static std::unique_ptr<InterprocessMutex> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    std::unique_ptr<InterprocessMutex> m;
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kBytes) m = map(fd);
    ::close(fd);
    if (m && m->header()->load() != kReady) m.reset();
    return m;
  }

  ~InterprocessMutex() { munmap(base_, kBytes); }

  // Waits until `timeoutMs` has passed. A holder that died leaves EOWNERDEAD: the
  // record it was writing may be torn, but readers bound every decode, so the lock is
  // marked consistent and taken.
  bool timedLock(int timeoutMs) {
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
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(mutex());
      return true;
    }
    return rc == 0;
  }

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

BaseStream::BaseStream(bool create_, qint64 size_, std::string mutexName_, std::string segmentName_)
    : size(size_), create(create_), mutexName(std::move(mutexName_)), segmentName(std::move(segmentName_)) {
  if (!create) {
    isOpen = open();
    return;
  }
  try {
    mutex = InterprocessMutex::create(pathIn(mutexName));
    if (!mutex) throw std::runtime_error("mutex");
    const std::string path = pathIn(segmentName);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) throw std::runtime_error("segment");
    shareWithAgentGroup(fd);
    // Exactly `size` bytes: growing adds zeros, bytes below `size` keep an earlier record.
    const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!sized) throw std::runtime_error("resize");
    shm.reset(new bip::file_mapping(path.c_str(), bip::read_write));
    mappedRegion.reset(new bip::mapped_region(*shm, bip::read_write, 0, static_cast<std::size_t>(size)));
    data = static_cast<char*>(mappedRegion->get_address());
    isOpen = true;
  } catch (...) {
    std::printf("Caught exception trying to create shared memory\n");
    std::fflush(stdout);
    release();
  }
}

BaseStream::~BaseStream() { release(); }

void BaseStream::release() {
  mappedRegion.reset();
  shm.reset();
  mutex.reset();
  data = nullptr;
  isOpen = false;
}

bool BaseStream::open() {
  const qint64 now = ovrasupport::getEpochTimeMs();
  if (now - lastOpenAttemptMs <= 5000) return false;
  lastOpenAttemptMs = now;
  try {
    mutex = InterprocessMutex::open(pathIn(mutexName));
    if (!mutex) throw std::runtime_error("mutex");
    const std::string path = pathIn(segmentName);
    struct stat st {};
    // A shorter file would fault on access beyond its end.
    if (::stat(path.c_str(), &st) != 0 || st.st_size < size) throw std::runtime_error("segment");
    shm.reset(new bip::file_mapping(path.c_str(), bip::read_write));
    mappedRegion.reset(new bip::mapped_region(*shm, bip::read_write, 0, static_cast<std::size_t>(size)));
    data = static_cast<char*>(mappedRegion->get_address());
    return true;
  } catch (...) {
    release();
    return false;
  }
}

bool BaseStream::lock() {
  if (!isOpen) {
    if (create) return false;
    isOpen = open();
    if (!isOpen) return false;
  }
  return mutex->timedLock(1000);
}

void BaseStream::unlock() {
  if (isOpen) mutex->unlock();
}
