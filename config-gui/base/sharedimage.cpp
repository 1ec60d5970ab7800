#include "sharedimage.h"

#include "agent/work/jobs.h"

namespace {

QImage imageOf(const cv::Mat& bgra) {
  if (bgra.empty()) return QImage();
  // B,G,R,A bytes are the memory layout of ARGB32 on this platform; straight alpha.
  return QImage(bgra.data, bgra.cols, bgra.rows, static_cast<int>(bgra.step[0]), QImage::Format_ARGB32).copy();
}

}  // namespace

QImage decodePicture(const void* bytes, size_t length) { return imageOf(agentwork::decodePicture(bytes, length)); }

QImage decodePicture(const QByteArray& bytes) {
  return decodePicture(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QImage readSharedImage(const std::string& path, std::string* why, const struct stat* namedIn) {
  return imageOf(agentwork::readPicture(path, namedIn, why));
}
