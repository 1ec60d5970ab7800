// The frame source of one stream: one thread reading a live URL or a video file and
// pushing stamped frames into the stream's frame queue.
#pragma once

#include <cstdint>
#include <string>

namespace ovra {

class FrameQueue;
class StreamConfig;

class VideoPuller {
public:
  VideoPuller(FrameQueue* queue, StreamConfig* settings) : settings(settings), queue(queue) {}
  virtual ~VideoPuller() = default;
  VideoPuller(const VideoPuller&) = delete;
  VideoPuller& operator=(const VideoPuller&) = delete;

  virtual void connect(std::string url) = 0;
  virtual void disconnect() = 0;               // stops and joins the thread
  virtual bool is_connected() = 0;
  virtual int64_t get_last_update() = 0;       // epoch ms
  virtual std::string get_url() = 0;           // "" when not connected
  virtual void set_int_option(int value) = 0;
  virtual double get_fps() = 0;

protected:
  StreamConfig* settings;   // not owned
  FrameQueue* queue;        // not owned
};

}  // namespace ovra
