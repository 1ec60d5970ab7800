// A local RTSP server for tests, in the test's own process: it listens on 127.0.0.1
// only, on a free port chosen at the first start and kept for every later start, and
// serves one stream at rtsp://127.0.0.1:<port><mount> to any number of clients (one
// shared media).
//
// The pictures come from videotestsrc (a moving ball by default) or from a function of
// the test (for example frames with plates drawn by kestrova_testing/plate_draw.h),
// encoded as H.264, H.265 or JPEG. The served size can change while clients watch
// (set_size), and the server can be stopped and started again on the same port, also
// with other settings (restart), to test reconnection.
//
//   kestrova_testing::RtspServer server;              // 640x480 at 25 fps, H.264
//   ASSERT_TRUE(server.start());
//   connect(server.url());
//
// Not copyable; all members may be called from any one test thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "kestrova_testing/plate_video.h"

namespace kestrova_testing {

// Frame `index` (0, 1, 2, ...) of the stream as an 8-bit BGR image of `size`. Called on
// a GStreamer streaming thread, once per frame, paced at the configured rate.
using RtspFrameSource = std::function<cv::Mat(int index, cv::Size size)>;

struct RtspStreamConfig {
  int width = 640;
  int height = 480;
  int fps = 25;
  std::string encoding = "h264";   // "h264", "h265" or "jpeg"
  std::string pattern = "ball";    // videotestsrc pattern, when there is no frame source
  RtspFrameSource frames;          // the test's own frames instead of videotestsrc
  // A whole media description instead of all the above, e.g.
  // "( videotestsrc ! x264enc ! rtph264pay name=pay0 pt=96 )".
  std::string launch;
  // When set, the stream is served only to a client that logs in with these (Basic
  // authentication); every other request is answered 401.
  std::string user;
  std::string password;
};

class RtspServer {
public:
  explicit RtspServer(RtspStreamConfig config = RtspStreamConfig(), std::string mount = "/test");
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Starts listening; false when the port cannot be bound. Starting a running server
  // does nothing.
  bool start();
  // Closes every client connection and the listening socket; the port stays reserved
  // for the next start only by convention (another process could take it meanwhile).
  void stop();
  // stop, then start on the same port, optionally with other settings.
  bool restart();
  bool restart(const RtspStreamConfig& config);

  bool running() const;
  int port() const;          // 0 before the first start
  std::string url() const;   // rtsp://127.0.0.1:<port><mount>
  // The launch description the media is built from.
  std::string media_launch() const;

  // Changes the size of the pictures while they are served: the media renegotiates and
  // clients see the new size mid-stream (no new session). Also used by later starts.
  // False when no media is playing (the size is still kept for later starts).
  bool set_size(int width, int height);

  // Frames handed out so far by the test's frame source (all media together).
  int frames_served() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A camera showing `video` (its size and rate) over and over.
RtspStreamConfig loopingPlateCamera(const PlateVideo& video);

}  // namespace kestrova_testing
