// One named shared-memory segment and its named inter-process mutex, both files in the
// data folder's "interprocess" folder. The segment file is mapped once; the mutex file
// holds a robust process-shared mutex after a 16-byte initialisation header, so a lock
// left by a process that died is recovered at once instead of being forced free.
//
// The folder and its files are shared by the daemon's service account and the desktop
// users of the group "kestrova": the folder is 2770 in that group and the files 0660.
// Nothing in it is reached through a symbolic link, and a folder or file that is not
// what it should be (a link, another kind of file, a file with other hard links, an
// owner outside those accounts, a folder writable by others) is refused with a line on
// standard error.
#pragma once

#include <QtGlobal>

#include <memory>
#include <string>

// <data folder>/interprocess, created when missing (mode 2770 and the group "kestrova"
// when it exists, whatever the umask).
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
  // this one access. A holder that died is recovered immediately, and the record it
  // may have left half written is cleared, so it is never read as a whole one.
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

private:
  // Enough leading zero bytes for every record to read as empty (a video record's time
  // and valid flag, a plate count, a token's flag, id and time).
  static constexpr qint64 kRecordHeadBytes = 16;
  void release();
};
