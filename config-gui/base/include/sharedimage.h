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
#include <QSize>

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>

// The JPEG or PNG as a 32-bit ARGB image (opaque where it has no alpha); a null image when
// it does not decode whole within the limits.
QImage decodePicture(const void* bytes, size_t length);
QImage decodePicture(const QByteArray& bytes);

// A JPEG at the size it is shown: `shownFor` gives the device pixels it takes for the size
// its header declares (read here; nothing is decoded for it). Decoded at exactly that size
// when it is smaller in both sides (each pixel the average of the picture under it; the
// decoder reduces the picture while decoding it, so a thumbnail never costs the whole
// picture), else at its own size; bounded as decodePicture is. A null image when it does
// not decode; `why` (when given) then says why the helper could not decode it ("" for a
// picture that does not decode within the bounds). Never on a window's thread.
QImage decodeShown(const QByteArray& jpeg, const std::function<QSize(QSize)>& shownFor, std::string* why = nullptr);

// The picture at `path` read as a shared file (no link followed, no pipe waited on, at
// most agentwork::kMaxPictureFileBytes) and decoded by decodePicture; a null image when it cannot be read or decoded.
// `why` (when not null) says why not, as the rest of a sentence about the picture
// (agentwork::readPicture: "it is a symbolic link", or the helper's failure). `namedIn`: the status of the file whose value named
// the picture (ovradconfig.conf, a camera file); run as root without a service account, a
// picture the accounts that may write that file could not read themselves is not used
// (checkFileForWriters of ovrasupport/shared_file.h).
QImage readSharedImage(const std::string& path, std::string* why = nullptr, const struct stat* namedIn = nullptr);
