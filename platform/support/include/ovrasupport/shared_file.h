// Files in folders that other accounts may change: on an install the configuration
// folder and its stream.d are writable by every member of the group, so a program run by
// root or by the service account must not let a name there lead it elsewhere. The file
// is opened relative to its folder without following a symbolic link and without
// waiting on a named pipe, only a regular file with a single link is accepted, and what
// is read (content, owner, mode) comes from that one descriptor.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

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

// The error of those functions as words: "is a symbolic link", "is not a regular file",
// "has more than one link", or strerror's text.
std::string sharedFileError(int error);

// The folder part and the last name of a path ("." and the path without a slash).
std::string folderOfPath(const std::string& path);
std::string lastNameOfPath(const std::string& path);

}  // namespace ovrasupport
