// Pictures from outside the program: JPEGs the agent hands over (plate crops, vehicle
// pictures, camera test frames) and pictures named in files every member of the group may
// write (the branding file's logo and icon, a camera's detection mask). Decoded only as JPEG
// or PNG by the support library's decoders, which keep the size limit on the header they
// read themselves (ovrasupport/still_image.h); never by Qt's image readers. Run as root with
// a service account, the helper reads and decodes them with that account's rights
// (agent/work/jobs.h). Safe to call off the window's thread, where reading and decoding a
// file belongs.
#pragma once

#include <QByteArray>
#include <QImage>

#include <sys/stat.h>

#include <cstddef>
#include <string>

// The JPEG or PNG as a 32-bit ARGB image (opaque where it has no alpha); a null image when
// it does not decode whole within the limits.
QImage decodePicture(const void* bytes, size_t length);
QImage decodePicture(const QByteArray& bytes);

// The picture at `path` read as a shared file (no link followed, no pipe waited on, at
// most agentwork::kMaxPictureFileBytes) and decoded by decodePicture; a null image when it cannot be read or decoded.
// `why` (when not null) says why not. `namedIn`: the status of the file whose value named
// the picture (ovradconfig.conf, a camera file); run as root without a service account, a
// picture the accounts that may write that file could not read themselves is not used
// (checkFileForWriters of ovrasupport/shared_file.h).
QImage readSharedImage(const std::string& path, std::string* why = nullptr, const struct stat* namedIn = nullptr);
