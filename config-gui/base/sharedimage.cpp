#include "sharedimage.h"

#include "ovrasupport/shared_file.h"
#include "ovrasupport/still_image.h"

QImage readSharedImage(const std::string& path, std::string* why) {
  std::string bytes;
  const int error = ovrasupport::readSharedFile(path, bytes, kMaxSharedImageBytes);
  if (error != 0) {
    if (why != nullptr) *why = ovrasupport::sharedFileError(error);
    return QImage();
  }
  const cv::Mat bgra = ovrasupport::decodeStillImage(bytes.data(), bytes.size(), true);
  if (bgra.empty()) {
    if (why != nullptr) *why = "is not a picture of a known format within 8192 x 8192 pixels";
    return QImage();
  }
  // B,G,R,A bytes are ARGB32 on this little-endian machine; the copy owns its pixels.
  return QImage(bgra.data, bgra.cols, bgra.rows, static_cast<int>(bgra.step), QImage::Format_ARGB32).copy();
}
