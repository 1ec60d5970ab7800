#include "sharedimage.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <cstring>

#include "ovrasupport/shared_file.h"
#include "ovrasupport/still_image.h"

namespace {

// Qt's name of the decoder for the bytes' format (by their leading bytes); nullptr for a
// format Qt is never asked to decode. PNG, BMP and PNM are built into Qt (its PNM decoder
// reads P1-P6 whichever of its names it is asked by), JPEG is a plugin of Qt's own package,
// TIFF and WebP are plugins of qt5-image-formats-plugins.
const char* qtFormat(const std::string& bytes) {
  const char* format = ovrasupport::stillImageFormat(bytes.data(), bytes.size());
  if (format == nullptr) return nullptr;
  static const struct {
    const char* format;
    const char* qt;
  } names[] = {{"JPEG", "jpeg"}, {"PNG", "png"}, {"BMP", "bmp"}, {"PNM", "ppm"}, {"TIFF", "tiff"}, {"WebP", "webp"}};
  for (const auto& name : names) {
    if (std::strcmp(format, name.format) == 0) return name.qt;
  }
  return nullptr;
}

}  // namespace

QImage readSharedImage(const std::string& path, std::string* why, const struct stat* namedIn) {
  std::string bytes;
  struct stat st {};
  int error = ovrasupport::readSharedFile(path, bytes, kMaxSharedImageBytes, &st);
  if (error == 0 && namedIn != nullptr) error = ovrasupport::checkFileForWriters(path, st, *namedIn);
  if (error != 0) {
    if (why != nullptr) *why = ovrasupport::sharedFileError(error);
    return QImage();
  }
  QImage image;
  const char* format = qtFormat(bytes);
  if (format != nullptr && ovrasupport::stillImageWithinLimits(bytes.data(), bytes.size())) {
    // Only the decoder of the format the leading bytes name: Qt guesses nothing, so no
    // other of its decoders ever sees these bytes.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<int>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    image = reader.read();
  }
  if (image.isNull()) {
    if (why != nullptr) *why = "is not a picture of a known format within 8192 x 8192 pixels";
    return QImage();
  }
  // Opaque where the file has no alpha; straight (not premultiplied) alpha where it has.
  return image.convertToFormat(QImage::Format_ARGB32);
}
