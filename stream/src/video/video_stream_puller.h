// Reads a live source (camera URL) through a GStreamer pipeline into the stream's frame
// queue on its own thread, and keeps it connected: a source that fails to open is
// retried every second, a pipeline that ends is restarted (unless the option "loop" is
// "false" or "0"), and one silent for more than 90 s is restarted too. A live frame's
// time is the epoch time just before it was read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pipeline_template.h"
#include "video_puller.h"

namespace ovra {

class GStreamerWrapper;

class VideoStreamPuller : public VideoPuller {
public:
  static constexpr int64_t kInactivityRestartMs = 90000;

  VideoStreamPuller(FrameQueue* queue, StreamConfig* settings);
  VideoStreamPuller(FrameQueue* queue, StreamConfig* settings, std::string gstreamer_format,
                    StreamOptions options);
  ~VideoStreamPuller() override;

  void connect(std::string url) override;
  void disconnect() override;
  bool is_connected() override;        // a connection's pipeline is playing
  int64_t get_last_update() override;  // connect time, then each frame's capture time
  std::string get_url() override;
  void set_int_option(int value) override;   // kept; nothing reads it
  double get_fps() override;           // always 0

  // Shared with the thread.
  struct State {
    std::string url;
    std::string gstreamer_format;
    StreamOptions options;
    std::atomic<bool> running{true};
    StreamConfig* settings = nullptr;
    std::atomic<int64_t> last_update{0};
    std::atomic<bool> connected{false};
    FrameQueue* queue = nullptr;
  };

private:
  std::string gstreamer_format_;
  StreamOptions options_;
  int int_option_ = -1;
  PullThread<State> pull_;
};

}  // namespace ovra
