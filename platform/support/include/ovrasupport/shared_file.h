// Files in folders that other accounts may change: on an install the configuration
// folder and its stream.d are writable by every member of the group, so a program run by
// root or by the service account must not let a name there lead it elsewhere. The file
// is opened relative to its folder without following a symbolic link and without
// waiting on a named pipe, only a regular file with a single link is accepted, and what
// is read (content, owner, mode) comes from that one descriptor.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovrasupport {

// The error for a name that is another kind of file than a regular one (a named pipe, a
// device, a folder); a symbolic link gives ELOOP and a file with more links EMLINK.
constexpr int kNotRegularFile = 1000;

// The folder of a shared file as a descriptor (close-on-exec). The folders above it are
// taken as named; the folder itself may be a symbolic link only where its own parent is
// writable by nobody but its owner (root's link /etc/kestrova, but not a link a member
// put in place of stream.d: ELOOP). -1 with errno set.
int openSharedFolder(const std::string& folder);

// `name` (a plain name) in the folder `folderFd`, opened with `accessMode` (O_RDONLY or
// O_RDWR), never created. On success the descriptor (blocking again, close-on-exec) and
// its status in *status; -1 with errno set (ELOOP, kNotRegularFile, EMLINK, or the
// open's own error such as ENOENT or EACCES) otherwise.
int openSharedFileAt(int folderFd, const std::string& name, int accessMode, struct stat* status);

// The same for a path: its folder by openSharedFolder, then its last name.
int openSharedFile(const std::string& path, int accessMode, struct stat* status);

// Reads the whole file at `path` as openSharedFile opens it, at most `maxBytes`. 0 on
// success; EFBIG when it is larger; otherwise the error of opening or reading.
int readSharedFile(const std::string& path, std::string& text, size_t maxBytes,
                   struct stat* status = nullptr);

// The error for a file that an account other than root and the running user may have
// written: it belongs to another account, or its group or others may write it.
constexpr int kWritableByOthers = 1001;

// The error for a file on a file system whose files the kernel or another program makes
// up as they are read (/proc, /sys, /dev, FUSE): a process's arguments in /proc belong
// to root when the process runs a set-user-id program, yet whoever started it chose them.
constexpr int kKernelFileSystem = 1002;

// readSharedFile for a file whose content decides whom the program trusts, at a name the
// program chose (registration.conf in the configuration folder): only a file that belongs
// to root or to the running user, that no one else may write and that lies on a disk's
// file system; otherwise kWritableByOthers or kKernelFileSystem and nothing read.
int readAdministratorFile(const std::string& path, std::string& text, size_t maxBytes);

// Run as root, a value read from a file that another account may write (its owner when
// not root, its group or everyone when the mode lets them: `namedIn` is that file's status
// as it was read) is the choice of whoever wrote it, not root's. These two decide whether
// such a value may steer a run as root; for other runs, and for a value of a file only
// root may write, they add nothing to the system's own rights.

// Whether, run as root, a value of the file of status `namedIn` is another account's
// choice (the file's owner is not root, or its group or everyone may write it): such a
// value never decides whom root trusts (tls_ca_file, tls_verify_peer). False for other runs.
bool chosenByOthersAsRoot(const struct stat& namedIn);

// Whether, run as root, the folder that such a value names (a store, the data folder) may
// be used: every account that may write the naming file could itself reach the folder and
// read it (with `write`, also make files in it), so that root does there nothing for them
// that they could not do; a folder on a kernel file system never. 0, or
// kOutsideWritersRights, kKernelFileSystem, or the error of reaching it (ENOENT).
int checkFolderForWriters(const std::string& folder, bool write, const struct stat& namedIn);

// The same for a file such a value names (a picture to show), given its status as it was
// opened (`file`): every account that may write the naming file could search its way to
// the file's folder and read the file itself. 0, or kOutsideWritersRights,
// kKernelFileSystem, or the error of reaching the folder.
int checkFileForWriters(const std::string& path, const struct stat& file, const struct stat& namedIn);

// The error for a folder that an account which may write the naming file could not
// reach, read or (where needed) write itself.
constexpr int kOutsideWritersRights = 1004;

// Removes the entry `name` of the folder at `path` as openSharedFolder opens it (never
// through a link a member put in place of the folder); the entry itself, whatever it is
// but a folder, is removed, never what it may link to. 0 or the errno.
int removeSharedFile(const std::string& path);

// The names in the open folder `folderFd` (without "." and ".."), read from that
// descriptor: what a name of the folder is later swapped for does not matter. Empty when
// it cannot be read. At most `maxNames` in the folder's own order; *more (when given)
// tells whether the folder holds more (the rest is not read).
std::vector<std::string> listSharedFolder(int folderFd, size_t maxNames = SIZE_MAX, bool* more = nullptr);

// The error of those functions as words: "is a symbolic link", "is not a regular file",
// "has more than one link", "may be written by another account", "is on a kernel file
// system", "is not open to every account that may name it", or strerror's text.
std::string sharedFileError(int error);
// The same as the rest of a sentence about a file: "it is a symbolic link", or the
// system's words ("No such file or directory").
std::string sharedFileReason(int error);
// "cannot read <path>: <sharedFileError>", what every program says of a file it refused.
std::string sharedFileReadError(const std::string& path, int error);

// The folder part and the last name of a path ("." and the path without a slash).
std::string folderOfPath(const std::string& path);
std::string lastNameOfPath(const std::string& path);

}  // namespace ovrasupport
