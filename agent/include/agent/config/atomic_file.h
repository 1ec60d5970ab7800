// The agent's whole-file rewrites: the support library's atomic writer (never a partial
// file, never written through a name), with the agent's new files given to its service
// user where the process may.
#pragma once

#include <sys/stat.h>

#include <string>

#include "ovrasupport/atomic_file.h"

using ovrasupport::AtomicWriteResult;
using ovrasupport::atomicWriteAccess;
using ovrasupport::setAtomicRenameHookForTesting;

// Writes `bytes` to `path` as ovrasupport::AtomicFileWrite does; a new file gets the
// agent's service user as owner where the process may give it away.
inline AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes,
                                             unsigned mode = 0640, const struct stat* readFrom = nullptr) {
  return ovrasupport::writeFileAtomically(path, bytes, mode, readFrom, true);
}

// A rewrite in two steps, for a change of several files that must land together or not
// at all: prepare() does all that writeFileAtomically does but the rename (the new
// content is whole and on disk under a temporary name, the target still unchanged), so
// that every file can be prepared before any is replaced; commit() then renames it over
// the target. prepareRemoval() stands for the removal of the name, done by commit(). What
// is prepared and never committed is removed when the object goes.
class StagedFileWrite {
public:
  AtomicWriteResult prepare(const std::string& path, const std::string& bytes, unsigned mode = 0640,
                            const struct stat* readFrom = nullptr) {
    return write_.prepare(path, bytes, mode, readFrom, true);
  }
  // Checks that the folder allows the removal ("open" with the errno when it does not).
  AtomicWriteResult prepareRemoval(const std::string& path) { return write_.prepareRemoval(path); }
  // A missing name counts as removed.
  AtomicWriteResult commit() { return write_.commit(); }

private:
  ovrasupport::AtomicFileWrite write_;
};
