// Pictures named in files every member of the group may write (the branding file's logo
// and icon, a camera's detection mask): read as shared files (no link, no pipe to wait
// on, bounded) and decoded only as the still-image formats within their size limits, by
// Qt's decoder of the format their leading bytes name. Safe to call off the window's
// thread, where it belongs: it reads and decodes a file.
#pragma once

#include <QImage>

#include <sys/stat.h>

#include <cstddef>
#include <string>

// The most read of such a picture.
constexpr size_t kMaxSharedImageBytes = 32u << 20;

// The picture at `path` as a 32-bit ARGB image (opaque where the file has no alpha); a
// null image when it cannot be read or decoded. `why` (when not null) says why not.
// `namedIn`: the status of the file whose value named the picture (ovradconfig.conf, a
// camera file); run as root, a picture the accounts that may write that file could not
// read themselves is not used (checkFileForWriters of ovrasupport/shared_file.h).
QImage readSharedImage(const std::string& path, std::string* why = nullptr, const struct stat* namedIn = nullptr);
