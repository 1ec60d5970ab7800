// Reads a video file with VideoFileReader (within the picture size limit) into the stream's
// frame queue, in file order: each frame's time is the start epoch plus its position in the
// file. One thread decodes (and scales the picture's luma for motion detection), a second
// pushes (motion detection runs in the push, on that luma) and waits
// while the queue is full (a file never loses frames); both end at the end of the file, or
// where the reader refuses or fails (get_error() says why).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "video_puller.h"

namespace ovra {

class VideoFileReader;

class VideoFilePuller : public VideoPuller {
public:
  VideoFilePuller(FrameQueue* queue, StreamConfig* settings, int64_t start_epoch_ms);
  ~VideoFilePuller() override;

  void connect(std::string path) override;
  // As connect(), reading with `opened`, a reader open on `path` from which nothing has
  // been read yet: the file is not opened a second time (one that is not open is replaced
  // by opening the path).
  void connect(std::unique_ptr<VideoFileReader> opened, std::string path);
  // Resets the queue's counters and marks (also when no file is being read), then stops
  // and joins the thread.
  void disconnect() override;
  bool is_connected() override;        // reading, not yet finished
  int64_t get_last_update() override;  // connect time, epoch ms
  std::string get_url() override;
  void set_int_option(int value) override;   // no effect
  double get_fps() override;           // 0 until the file is open
  std::string get_error() override;

  // Shared with the reading thread.
  struct State {
    std::string path;
    std::unique_ptr<VideoFileReader> opened;   // taken by the reading thread; none: it opens the path
    std::atomic<bool> running{true};
    int64_t connect_time = 0;
    int64_t start_epoch = 0;
    std::atomic<double> fps{0.0};
    std::atomic<bool> finished{false};
    FrameQueue* queue = nullptr;
    StreamConfig* settings = nullptr;
    std::mutex error_mutex;
    std::string error;   // set before `finished`
  };

private:
  int64_t start_epoch_ms_;
  PullThread<State> pull_;
};

// The time in the file, in whole ms, of the frame at `index` (from 0) whose reported
// position is `position`: usable positions as they are, others from the index and
// `frame_ms`; one that does not advance past the previous frame's (`last_position`, -1
// before the first frame, updated here) is that one plus `frame_ms`.
int64_t file_time_ms(double position, int64_t index, double frame_ms, double& last_position);

}  // namespace ovra
