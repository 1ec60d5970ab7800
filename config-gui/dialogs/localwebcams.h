// The video capture devices of this machine, as the camera page offers them: asked of the
// kernel's video devices directly, so the program needs no multimedia framework (and loads
// none at start-up) for this one list.
#pragma once

#include <QList>
#include <QString>

struct LocalWebcam {
  QString description;   // the driver's name for the device, control characters removed
  QString deviceName;    // its path, such as /dev/video0
};

// Devices named video<N> in `folder` that capture video, in number order. Anything else
// there (other nodes, plain files, FIFOs) is skipped without waiting on it.
QList<LocalWebcam> localWebcams(const QString& folder = "/dev");
