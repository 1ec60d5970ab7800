#include "video_file_puller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>

#include <ovragpu/ovragpu.h>
#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrastream/stream_config.h>
#include <ovrastream/video_file_reader.h>
#include <ovrastream/video_rate.h>

#include "frame_queue.h"
#include "ovrasupport/url_mask.h"

namespace ovra {

namespace {

// A full queue holds only a few frames' worth of recognition: a long wait here would leave
// the decoder idle after the consumers have emptied it.
constexpr int kFullQueueSleepMs = 1;
constexpr int kDrainPollMs = 10;

// The device copy of the file's frames when the stream works on the GPU: one pitched
// buffer, sized by the frames and reallocated when their size changes.
class DeviceFrame {
public:
  explicit DeviceFrame(int gpu_id) : gpu_(OvraGpuSupport::getInstance(gpu_id)) {}
  ~DeviceFrame() { release(); }
  DeviceFrame(const DeviceFrame&) = delete;
  DeviceFrame& operator=(const DeviceFrame&) = delete;

  // The device buffer holding `frame`; null when there is none (no GPU).
  void* upload(cv::Mat& frame) {
    if (buffer_ == nullptr || size_ != frame.size()) {
      release();
      size_t pitch = 0;
      buffer_ = gpu_->memory_allocate_gpu_pitched_buffer(frame.cols, frame.rows, 3, pitch);
      size_ = frame.size();
    }
    if (buffer_ == nullptr || !gpu_->copy_image_to_gpu(frame, buffer_)) {
      return nullptr;
    }
    return buffer_;
  }

  void release() {
    if (buffer_ != nullptr) {
      gpu_->memory_free_gpu_buffer(buffer_);
      buffer_ = nullptr;
    }
  }

private:
  OvraGpuSupport* gpu_;
  void* buffer_ = nullptr;
  cv::Size size_;
};

// Longest position taken as a real one (about 31 years): beyond it, or negative or not a
// number, the reader could not tell the position.
constexpr double kMaxPositionMs = 1e12;

// Above this no camera or file runs; such a rate is a time base, not a frame rate.
constexpr double kMaxFrameRate = 1000.0;
constexpr double kRawStreamFrameRate = 25.0;

}  // namespace

double usable_video_rate(double reported) {
  return std::isfinite(reported) && reported > 0.0 && reported <= kMaxFrameRate ? reported : kRawStreamFrameRate;
}

int64_t file_time_ms(double position, int64_t index, double frame_ms, double& last_position) {
  // Streams without time stamps (raw MJPEG) report a huge negative position: the frame's
  // index and the rate tell its time then.
  if (!std::isfinite(position) || position < 0.0 || position > kMaxPositionMs) {
    position = static_cast<double>(index) * frame_ms;
  }
  // The reader reports position 0 for the frames it drains from the decoder at the end of
  // some files; a position that does not advance is the previous one plus a frame.
  if (last_position >= 0.0 && position <= last_position) {
    position = last_position + frame_ms;
  }
  // Keeps the conversion below defined even after a very long run of repaired positions.
  position = std::min(position, kMaxPositionMs);
  last_position = position;
  return static_cast<int64_t>(position);
}

namespace {

// Images the reader decodes into. A fresh image per frame costs a large allocation and
// the zeroing of its pages every frame; an image that the stream has let go of (the pool
// holds its only reference) is decoded into again instead.
class FramePool {
public:
  // The image to decode the next frame into; the caller takes its own reference to it.
  cv::Mat& next() {
    for (cv::Mat& image : images_) {
      if (image.u != nullptr && CV_XADD(&image.u->refcount, 0) == 1) {
        return image;
      }
    }
    if (images_.size() < kMaxImages) {
      images_.emplace_back();   // empty: the reader allocates it
      return images_.back();
    }
    spare_.release();
    return spare_;
  }

private:
  // Enough for a full queue, frames being recognised and best images held by groups;
  // the deque keeps references to its images valid as it grows.
  static constexpr size_t kMaxImages = 64;
  std::deque<cv::Mat> images_;
  cv::Mat spare_;
};

// No frame queued, and none taken whose reads are still on their way to the grouping.
bool queue_drained(FrameQueue& queue) {
  queue.lock();
  const bool drained = queue.size() == 0 && queue.in_flight() == 0;
  queue.unlock();
  return drained;
}

void log_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const cv::Exception& e) {
    OvraLogEntry().error() << "VideoFilePuller OpenCV exception " << e.what();
  } catch (const std::runtime_error& e) {
    OvraLogEntry().error() << "VideoFilePuller exception " << e.what();
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "VideoFilePuller Generic exception " << e.what();
  } catch (...) {
    OvraLogEntry().error() << "VideoFilePuller Generic exception (unknown)";
  }
}

// Decoded frames on their way from the decoding thread to the thread that pushes them
// into the stream, where motion detection runs: the two work side by side instead of
// one after the other.
class Handoff {
public:
  struct Frame {
    cv::Mat image;
    cv::Mat motion;   // the picture's luma at motion detection's working size; empty: none
    int64_t epoch_ms = 0;
  };

  // Waits for room; false when the pushing side is gone or the puller stops.
  bool put(cv::Mat image, cv::Mat motion, int64_t epoch_ms, const std::atomic<bool>& running) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (frames_.size() >= kFrames && !closed_ && running.load()) {
      changed_.wait_for(lock, std::chrono::milliseconds(kFullQueueSleepMs));
    }
    if (closed_ || !running.load()) {
      return false;
    }
    frames_.push_back({std::move(image), std::move(motion), epoch_ms});
    changed_.notify_all();
    return true;
  }
  // The next frame in file order; false once the decoding has finished and all are taken.
  bool take(Frame& out, const std::atomic<bool>& running) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (frames_.empty() && !finished_ && running.load()) {
      changed_.wait_for(lock, std::chrono::milliseconds(kFullQueueSleepMs));
    }
    if (frames_.empty() || !running.load()) {
      return false;
    }
    out = std::move(frames_.front());
    frames_.pop_front();
    changed_.notify_all();
    return true;
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

private:
  static constexpr size_t kFrames = 4;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> frames_;
  bool finished_ = false;
  bool closed_ = false;
};

// The pushing thread: waits while the queue is full (a file never loses frames) and
// pushes each frame with its time.
void push_frames(VideoFilePuller::State& state, Handoff& handoff) {
  try {
    std::unique_ptr<DeviceFrame> device;
    Handoff::Frame frame;
    while (handoff.take(frame, state.running)) {
      while (state.queue->is_full() && state.running.load()) {
        ovrasupport::sleep_ms(kFullQueueSleepMs);
      }
      if (state.settings != nullptr && state.settings->gpu_enabled.load()) {
        if (!device) {
          device = std::make_unique<DeviceFrame>(state.settings->gpu_id.load());
        }
        if (void* gpu_image = device->upload(frame.image)) {
          state.queue->push_gpu_frame(frame.image.cols, frame.image.rows, gpu_image, frame.epoch_ms);
          continue;
        }
        // Without a device buffer the queue uploads the image itself.
      }
      state.queue->push_frame(std::move(frame.image), std::move(frame.motion), frame.epoch_ms);
      frame.image = cv::Mat();
      frame.motion = cv::Mat();
    }
  } catch (...) {
    log_exception(std::current_exception());
  }
  handoff.close();
}

void set_error(VideoFilePuller::State& state, const std::string& error) {
  std::lock_guard<std::mutex> lock(state.error_mutex);
  if (state.error.empty()) state.error = error;
}

void read_file(VideoFilePuller::State& state) {
  OvraLogEntry().info() << "Opening video: " << ovrasupport::mask_url_passwords(state.path);
  std::unique_ptr<VideoFileReader> given = std::move(state.opened);
  if (given && !given->is_open()) given.reset();
  VideoFileReader own;
  VideoFileReader& reader = given ? *given : own;
  if (!given && !reader.open(state.path)) {
    // Not a finished file: the caller must not take it for one.
    OvraLogEntry().error() << reader.error() << ": " << ovrasupport::mask_url_passwords(state.path);
    OvraLogEntry().error() << "Unable to open video: " << ovrasupport::mask_url_passwords(state.path);
    set_error(state, reader.error());
    state.queue->reset();
    state.finished = true;
    return;
  }
  const double fps = reader.fps();
  state.fps = fps;
  const double frame_ms = 1000.0 / usable_video_rate(fps);

  Handoff handoff;
  std::thread pusher(push_frames, std::ref(state), std::ref(handoff));
  // However the decoding ends (also by an exception), the pushing thread ends with it.
  struct JoinPusher {
    Handoff& handoff;
    std::thread& thread;
    ~JoinPusher() {
      handoff.finish();
      if (thread.joinable()) thread.join();
    }
  } join_pusher{handoff, pusher};

  FramePool frames;
  double last_position = -1.0;
  int64_t index = 0;
  while (state.running.load()) {
    cv::Mat& image = frames.next();
    // The reader passes over damaged pictures itself, as the file analysis's count does.
    if (!reader.read(image) || image.empty()) {
      break;
    }
    // Motion is measured on the decoder's own luma, scaled here: a third of the pixels of
    // the BGR image for the scaling and the background model.
    cv::Mat motion;
    if (state.queue->uses_motion()) {
      const cv::Mat luma = reader.luma();
      if (!luma.empty()) MotionDetector::scale_to_working_size(luma, motion);
    }
    const int64_t t = file_time_ms(reader.position_ms(), index++, frame_ms, last_position) + state.start_epoch;
    if (!handoff.put(image, std::move(motion), t, state.running)) {
      break;
    }
  }
  // Every frame is in the queue before the file counts as finished.
  handoff.finish();
  pusher.join();
  if (!reader.error().empty()) {
    // The frames before the refused or failed picture are in the queue; the rest of the
    // file is not read.
    OvraLogEntry().error() << reader.error() << ": " << ovrasupport::mask_url_passwords(state.path);
    set_error(state, reader.error());
  } else if (!state.running.load()) {
    OvraLogEntry().info() << "Video processing stopped: " << ovrasupport::mask_url_passwords(state.path);
  } else {
    OvraLogEntry().info() << "Video processing complete: " << ovrasupport::mask_url_passwords(state.path);
  }
  state.finished = true;
  // The queue's time marks are the grouping's clock: resetting them while frames of the
  // file are still queued, or taken but not yet grouped by another consumer thread, would
  // expire the last groups by the wall clock and split them. So the reset waits until the
  // consumers have grouped every frame (or a disconnect, which resets the queue itself).
  while (state.running.load() && !queue_drained(*state.queue)) {
    ovrasupport::sleep_ms(kDrainPollMs);
  }
  state.queue->reset();
}

void file_pull_thread(VideoFilePuller::State* state) {
  try {
    read_file(*state);
  } catch (const std::exception& e) {
    log_exception(std::current_exception());
    set_error(*state, std::string("Reading stopped: ") + e.what());
  } catch (...) {
    log_exception(std::current_exception());
    set_error(*state, "Reading stopped");
  }
  state->finished = true;
}

}  // namespace

VideoFilePuller::VideoFilePuller(FrameQueue* queue, StreamConfig* settings, int64_t start_epoch_ms)
    : VideoPuller(queue, settings), start_epoch_ms_(start_epoch_ms) {}

VideoFilePuller::~VideoFilePuller() { disconnect(); }

void VideoFilePuller::connect(std::string path) { connect(nullptr, std::move(path)); }

void VideoFilePuller::connect(std::unique_ptr<VideoFileReader> opened, std::string path) {
  if (pull_.state()) {
    disconnect();
  }
  auto state = std::make_unique<State>();
  state->path = std::move(path);
  state->opened = std::move(opened);
  state->connect_time = ovrasupport::getEpochTimeMs();
  state->start_epoch = start_epoch_ms_;
  state->queue = queue;
  state->settings = settings;
  pull_.start(std::move(state), file_pull_thread);
}

void VideoFilePuller::disconnect() {
  queue->reset();
  pull_.stop();
}

bool VideoFilePuller::is_connected() { return pull_.state() && !pull_.state()->finished.load(); }

int64_t VideoFilePuller::get_last_update() { return pull_.state() ? pull_.state()->connect_time : 0; }

std::string VideoFilePuller::get_url() { return pull_.state() ? pull_.state()->path : std::string(); }

void VideoFilePuller::set_int_option(int /*value*/) {}

double VideoFilePuller::get_fps() { return pull_.state() ? pull_.state()->fps.load() : 0.0; }

std::string VideoFilePuller::get_error() {
  State* state = pull_.state();
  if (state == nullptr) return std::string();
  std::lock_guard<std::mutex> lock(state->error_mutex);
  return state->error;
}

}  // namespace ovra
