#include "sharedimage.h"

#include <algorithm>

#include "agent/work/jobs.h"
#include "ovrasupport/jpeg.h"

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

QImage decodeShown(const QByteArray& jpeg, const std::function<QSize(QSize)>& shownFor, std::string* why) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.constData());
  const auto length = static_cast<size_t>(jpeg.size());
  int width = 0;
  int height = 0;
  QSize shown;
  if (ovrasupport::jpegDeclaredSize(bytes, length, width, height)) shown = shownFor(QSize(width, height));
  // The same decoding in the helper (run as root) as here: the picture is the same whoever runs.
  return imageOf(agentwork::decodeFrame(bytes, length, cv::Size(std::max(shown.width(), 0), std::max(shown.height(), 0)), why));
}

QImage readSharedImage(const std::string& path, std::string* why, const struct stat* namedIn) {
  return imageOf(agentwork::readPicture(path, namedIn, why));
}
