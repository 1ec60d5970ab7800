// Whole-file rewrites that never leave a partial file behind and never write through a
// name: the bytes go to a temporary file in the target's folder, which is flushed to disk
// and renamed over the target. Readers see either the old or the new content.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>

namespace ovrasupport {

struct AtomicWriteResult {
  bool ok = false;
  // Which step failed: "open" (temporary file), "write", "sync" or "rename".
  std::string step;
  int error = 0;   // errno of the failing step
  // A new file was given to the agent's service user (through its descriptor).
  bool givenToServiceUser = false;
};

// A rewrite in steps. open() makes the temporary file; write() adds to it piece by piece
// (a large file need not be held in memory); finish() puts it whole on disk under its
// temporary name, the target still unchanged, so that every file of a change that must
// land together can be made before any is replaced; commit() renames it over the target.
// prepare() is open, write and finish of one piece. prepareRemoval() stands for the
// removal of the name, done by commit(). What is not committed is removed when the
// object goes.
//
// A new file gets mode `mode` less the process's umask and, with `giveToServiceUser`
// where the process may, the agent's service user as owner; an existing file keeps its
// mode reduced to `mode` (never widened) and, where the process may, its owner and group.
// Temporary files that earlier writes of the same target left behind when they were
// killed are removed first. The folder is opened as openSharedFolder opens it (no link a
// group member may have put there); every step works relative to it once opened. Owner
// and mode are those of the file found under the name (opened without following a link);
// a link, pipe or hard-linked file there is replaced as if the name were free, never
// written through.
//
// A rewrite of what was read gives `readFrom`, the status of the file its content came
// from (from the same descriptor): owner and mode are then taken from it and not looked
// up again, so a name swapped in between cannot lend its owner to another file's content.
// With st_mode 0 (the file was missing) it is written as a new file.
class AtomicFileWrite {
public:
  AtomicFileWrite() = default;
  ~AtomicFileWrite();
  AtomicFileWrite(const AtomicFileWrite&) = delete;
  AtomicFileWrite& operator=(const AtomicFileWrite&) = delete;

  AtomicWriteResult open(const std::string& path, unsigned mode = 0640, const struct stat* readFrom = nullptr,
                         bool giveToServiceUser = false);
  // False once a write has failed (the rest is not written; finish() and commit() say why).
  bool write(const void* data, size_t size);
  bool write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }
  AtomicWriteResult finish();

  AtomicWriteResult prepare(const std::string& path, const std::string& bytes, unsigned mode = 0640,
                            const struct stat* readFrom = nullptr, bool giveToServiceUser = false);
  // Checks that the folder allows the removal ("open" with the errno when it does not).
  AtomicWriteResult prepareRemoval(const std::string& path);
  // Finishes first when that is not done yet. A missing name counts as removed.
  AtomicWriteResult commit();

private:
  void drop();

  int folderFd_ = -1;
  int fd_ = -1;
  bool removal_ = false;
  bool finished_ = false;
  AtomicWriteResult state_;   // the failure of a write, or the open's outcome
  std::string folder_, base_, tmp_;
};

// Writes `bytes` to `path` as AtomicFileWrite does.
AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes, unsigned mode = 0640,
                                      const struct stat* readFrom = nullptr, bool giveToServiceUser = false);

// 0 when this process may write `path` atomically as far as permissions go: the temporary
// file is created in the target's folder and renamed over the target, so the folder must
// be writable and searchable (the target's own mode does not matter). Otherwise the errno
// that stops it (EACCES, ENOENT, EROFS, ...).
int atomicWriteAccess(const std::string& path);

// Test hook: replaces rename(2) for the final step (an empty function restores it).
void setAtomicRenameHookForTesting(std::function<int(const char* from, const char* to)> hook);

}  // namespace ovrasupport
