// Why a camera test got no frame, in a person's words: from the first error the pipeline
// reported, how far the test came, and for a camera on the network whether its address
// takes a TCP connection at all (GStreamer says "Internal data stream error" for an HTTP
// camera that refused the connection, and the same for one that did not answer).
#pragma once

#include <string>

#include "gstreamer_wrapper.h"

namespace ovra {

enum class Reachability {
  NotNetwork,    // a file, a webcam or a custom pipeline: nothing to connect to
  Connected,
  Refused,
  NoAnswer,
  Unreachable,   // no route to the host or network
  UnknownHost,   // the name does not resolve
};

// Tries one TCP connection to the host and port of a network URL (rtsp, rtsps, http,
// https; the scheme's port when the URL names none) and closes it at once; at most
// `timeout_ms` for the connection, plus the name lookup of a host given by name.
Reachability reach_camera(const std::string& url, int timeout_ms);

struct CameraTestFailure {
  std::string url;
  StreamFailure error;        // the pipeline's first error, if any
  bool played = false;        // video played, but no frame could be taken
  bool timed_out = false;     // the time-out passed without a frame
  float timeout_seconds = 0;
  Reachability reach = Reachability::NotNetwork;
};

// True when the reason depends on whether the camera's address takes a connection, that
// is when nothing more telling (wrong credentials, not found, a refused picture) is known.
bool needs_reachability(const CameraTestFailure& failure);

// One sentence for the person: "The camera refused the connection." and the like. A
// message of GStreamer's that no rule knows is quoted (one line, bounded).
std::string failure_reason(const CameraTestFailure& failure);

}  // namespace ovra
