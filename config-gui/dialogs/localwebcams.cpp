/*
 * Lists video capture devices by scanning a folder for video<N> entries and asking each character
 * device for its V4L2 capabilities. It keeps those that capture video, each with its cleaned card
 * name.
 */
#include "localwebcams.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cstring>

#include <ovrasupport/ovrasupport.h>

QList<LocalWebcam> localWebcams(const QString& folder) {
  static const QRegularExpression videoNode("^video(\\d+)$");
  QList<QPair<int, QString>> nodes;
  for (const QString& name : QDir(folder).entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
    const QRegularExpressionMatch m = videoNode.match(name);
    if (m.hasMatch()) nodes.append({m.captured(1).toInt(), name});
  }
  // Pairs sort by number first, so video2 comes before video10, unlike a text sort.
  std::sort(nodes.begin(), nodes.end());
  QList<LocalWebcam> cameras;
  for (const auto& node : nodes) {
    const QString path = folder + "/" + node.second;
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    // Only character devices are opened. Another entry with the same name is dropped here.
    if (stat(native.constData(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    const int fd = open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    v4l2_capability caps {};
    const bool asked = ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0;
    close(fd);
    if (!asked) continue;
    // When DEVICE_CAPS is set, device_caps describes this node alone rather than the whole
    // physical device.
    const uint32_t device = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
    if (!(device & V4L2_CAP_VIDEO_CAPTURE)) continue;
    // The card field need not end in a NUL, so its length is bounded by the array size.
    const std::string card(reinterpret_cast<const char*>(caps.card), strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card));
    cameras.append({QString::fromStdString(ovrasupport::withoutControlCharacters(card)), path});
  }
  return cameras;
}
