// Whole-file rewrites that never leave a partial file behind: the bytes go to a
// temporary file in the target's folder, which is flushed to disk and renamed over the
// target. Readers see either the old or the new content.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

struct AtomicWriteResult {
  bool ok = false;
  // Which step failed: "open" (temporary file), "write", "sync" or "rename".
  std::string step;
  int error = 0;   // errno of the failing step
  // A new file was given to the agent's service user (through its descriptor).
  bool givenToServiceUser = false;
};

// Writes `bytes` to `path`. A new file gets mode `mode` less the process's umask and,
// where the process may, the agent's service user as owner; an existing file keeps its
// mode reduced to `mode` (never widened) and, where the process may, its owner and group.
// Temporary files that earlier writes of the same target left behind when they were
// killed are removed first. The folder is opened as openSharedFolder opens it (no link a
// group member may have put there); every step works relative to it once opened. Owner and mode are those of the file found under the
// name (opened without following a link); a link, pipe or hard-linked file there is
// replaced as if the name were free, never written through.
//
// A rewrite of what was read gives `readFrom`, the status of the file its content came
// from (from the same descriptor): owner and mode are then taken from it and not looked
// up again, so a name swapped in between cannot lend its owner to another file's content.
// With st_mode 0 (the file was missing) it is written as a new file.
AtomicWriteResult writeFileAtomically(const std::string& path, const std::string& bytes,
                                      unsigned mode = 0640, const struct stat* readFrom = nullptr);

// 0 when this process may write `path` with writeFileAtomically as far as permissions go:
// the temporary file is created in the target's folder and renamed over the target, so
// the folder must be writable and searchable (the target's own mode does not matter).
// Otherwise the errno that stops it (EACCES, ENOENT, EROFS, ...).
int atomicWriteAccess(const std::string& path);

// Test hook: replaces rename(2) for the final step (an empty function restores it).
void setAtomicRenameHookForTesting(std::function<int(const char* from, const char* to)> hook);
