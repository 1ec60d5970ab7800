// One named shared segment and its named inter-process lock, both files in the data
// folder's "interprocess" folder. The segment file is read and written with pread and
// pwrite, never mapped: a group member who shrinks or replaces a file then costs the
// other side a record, never a bus error. The lock is a kernel lock on the whole mutex
// file (an open-file-description lock), which the kernel drops when its holder dies, so
// a dead holder's lock is free at once; the file's bytes are not used. A record is
// written with its leading bytes last, so one a writer died in the middle of reads as
// empty.
//
// Before each access the files are checked: a segment shorter than its size is put
// back to its size (its bytes then read as no record) and a file removed or replaced
// by another (its name leading to another file, even while a second link keeps the old
// one) is opened again by name.
//
// The folder and its files are shared by the daemon's service account and the desktop
// users of the group "kestrova": the folder is 2770 in that group and the files 0660.
// Nothing in it is reached through a symbolic link, and a folder or file that is not
// what it should be (a link, another kind of file, a file with other hard links, an
// owner outside those accounts, a folder writable by others) is refused with a line on
// standard error.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>
#include <mutex>
#include <string>

class QDataStream;

// <data folder>/interprocess, created when missing (mode 2770 and the group "kestrova"
// when it exists, whatever the umask).
std::string interprocessDirectory();

// The last refusal of the folder or a file (as said on standard error: the path and why),
// until the files are created or opened again; "" when there is none.
std::string liveViewRefusal();
// What a person can do about that refusal, in a sentence or two ("" when there is none).
std::string liveViewRemedy();

class BaseStream {
public:
  // The creating side (the configuration program) creates or reuses the files; the
  // opening side (the daemon) makes one open attempt now and later ones from lock().
  BaseStream(bool create, qint64 size, std::string mutexName, std::string segmentName);
  virtual ~BaseStream();
  BaseStream(const BaseStream&) = delete;
  BaseStream& operator=(const BaseStream&) = delete;

  // Takes the segment's lock within one second. False when the segment is not
  // available or another live process (or thread) holds the lock past that time: the
  // caller skips this one access. A holder that died has already lost the lock.
  bool lock();
  void unlock();
  // Opening side only: at most one attempt per 5000 ms.
  bool open();

  bool opened() const { return isOpen; }
  qint64 segmentSize() const { return size; }

protected:
  // Takes the lock (false, with nothing read, when lock() fails) and decodes from the
  // segment's bytes, read on demand from offset 0; the data ends at the segment's size
  // or at the end of the file, whichever comes first. The lock is released on every
  // way out, `decode` throwing included.
  bool readRecord(const std::function<void(QDataStream&)>& decode);
  // Copies a serialised record to offset 0 under the lock, its leading bytes last; a
  // record larger than the segment is refused with "<word><n> > buffer size (<size>)"
  // on standard output.
  void writeRecord(const QByteArray& bytes, const char* word);

  qint64 size;
  qint64 lastOpenAttemptMs = 0;
  bool create;
  bool isOpen = false;
  std::string mutexName;
  std::string segmentName;

private:
  // Holds the lock for its scope when lock() succeeded.
  class Held {
  public:
    explicit Held(BaseStream& stream);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit operator bool() const { return held_; }

  private:
    BaseStream& stream_;
    bool held_;
  };

  // Enough leading zero bytes for every record to read as empty (a video record's time
  // and valid flag, a plate count, a token's flag, id and time).
  static constexpr qint64 kRecordHeadBytes = 16;
  bool createFiles();
  // False when a file was removed or replaced; puts a shrunk segment back to its size.
  bool filesIntact();
  void release();

  std::string mutexPath;
  std::string segmentPath;
  int mutexFd = -1;
  int segmentFd = -1;
  // The kernel lock belongs to the open file, shared by every thread: this keeps the
  // threads of one process apart.
  std::timed_mutex threadLock;
  bool held = false;
};
