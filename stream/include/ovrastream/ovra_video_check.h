// The camera test: opens a camera URL through the same pipelines a live stream uses,
// waits for video, takes one frame and hands back the result with the log of the test.
//
//   OvraVideoCheck check("rtsp://10.0.0.5/live", 12.0f, "rtsph264");
//   check.connect();               // blocks; bounded by the time-out
//   if (check.success) use(check.frame);
//   show(check.log);               // passwords in URLs appear as "***"
//   else tell(check.reason);       // "The camera refused the connection."
//
// connect() runs on the caller's thread. Tests in one process run one at a time (a
// second caller waits), because the log capture and LIBVA_DRIVER_NAME, which the test
// sets to "fakedriver" while it runs, are process-wide; both are restored afterwards.
// The waiting phase ends after the time-out without a first frame; once video plays,
// the frame is taken after about one second, and given up after the time-out (at
// least 2 s) without one. A test object serves one call.
#pragma once

#include <string>

#include <opencv2/core.hpp>

// The reason a test gives where the camera asked for a user name and password that the
// address does not carry (a caller may then offer to ask for them).
inline constexpr char kCameraAsksForCredentials[] = "The camera asks for a user name and password.";

class OvraVideoCheck {
public:
  // gstreamer_format: a connection strategy name, "" to detect it from the URL, or a
  // custom pipeline containing "!".
  OvraVideoCheck(std::string url, float timeout_seconds, std::string gstreamer_format);
  virtual ~OvraVideoCheck();

  void connect();

  // Read directly by the calling programs; order and types are part of the interface.
  bool success;                   // a frame with a size was captured
  std::string log;                // what was logged while connect() ran
  cv::Mat frame;                  // the captured 8-bit BGR frame (own copy); empty unless success
  std::string url;
  std::string gstreamer_format;
  float timeout_seconds;          // for the first frame
  // Why no frame came, in a person's words ("The camera refused the connection."); empty
  // after success. For a camera on the network whose failure says nothing more telling,
  // the test tries one TCP connection to its address (at most 3 s more).
  std::string reason;
};
