#include "sharedimage.h"

#include "ovrasupport/shared_file.h"
#include "ovrasupport/still_image.h"

QImage decodePicture(const void* bytes, size_t length) {
  const cv::Mat bgra = ovrasupport::decodeStillImage(bytes, length, true);
  if (bgra.empty()) return QImage();
  // B,G,R,A bytes are the memory layout of ARGB32 on this platform; straight alpha.
  return QImage(bgra.data, bgra.cols, bgra.rows, static_cast<int>(bgra.step[0]), QImage::Format_ARGB32).copy();
}

QImage decodePicture(const QByteArray& bytes) {
  return decodePicture(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QImage readSharedImage(const std::string& path, std::string* why, const struct stat* namedIn) {
  std::string bytes;
  struct stat st {};
  int error = ovrasupport::readSharedFile(path, bytes, kMaxSharedImageBytes, &st);
  if (error == 0 && namedIn != nullptr) error = ovrasupport::checkFileForWriters(path, st, *namedIn);
  if (error != 0) {
    if (why != nullptr) *why = ovrasupport::sharedFileError(error);
    return QImage();
  }
  QImage image = decodePicture(bytes.data(), bytes.size());
  if (image.isNull() && why != nullptr) *why = "is not a JPEG or PNG picture within 8192 x 8192 pixels";
  return image;
}
