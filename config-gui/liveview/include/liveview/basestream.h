// One named shared-memory segment and its named inter-process mutex, both files in the
// data folder's "interprocess" folder. The segment file is mapped once; the mutex file
// holds a robust process-shared mutex after a 16-byte initialisation header, so a lock
// left by a process that died is recovered at once instead of being forced free.
#pragma once

#include <QtGlobal>

#include <memory>
#include <string>

namespace boost {
namespace interprocess {
class file_mapping;
class mapped_region;
}  // namespace interprocess
}  // namespace boost

// <data folder>/interprocess, created (mode 0770) when missing.
std::string interprocessDirectory();

class InterprocessMutex;

class BaseStream {
public:
  // The creating side (the configuration program) creates or reuses the files; the
  // opening side (the daemon) makes one open attempt now and later ones from lock().
  BaseStream(bool create, qint64 size, std::string mutexName, std::string segmentName);
  virtual ~BaseStream();
  BaseStream(const BaseStream&) = delete;
  BaseStream& operator=(const BaseStream&) = delete;

  // Takes the segment's mutex within one second. False when the segment is not
  // available or another live process holds the lock past that time: the caller skips
  // this one access. A holder that died is recovered immediately.
  bool lock();
  void unlock();
  // Opening side only: at most one attempt per 5000 ms.
  bool open();

  bool opened() const { return isOpen; }
  qint64 segmentSize() const { return size; }

protected:
  qint64 size;
  char* data = nullptr;
  qint64 lastOpenAttemptMs = 0;
  bool create;
  bool isOpen = false;
  std::string mutexName;
  std::string segmentName;
  std::unique_ptr<InterprocessMutex> mutex;
  std::unique_ptr<boost::interprocess::file_mapping> shm;
  std::unique_ptr<boost::interprocess::mapped_region> mappedRegion;

private:
  void release();
};
