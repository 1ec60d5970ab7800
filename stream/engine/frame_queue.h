// The bounded frame buffer of one stream between the frame sources (puller thread,
// caller pushes) and recognition (caller threads). Every frame gets a number, a capture
// time and its regions of interest; a full queue drops one randomly chosen frame.
//
// Locks: the queue mutex (frame list, drop, marks) and the motion mutex (detector) are
// never held together; the sticky-region mutex is taken inside the motion mutex, the
// statistics accumulators' mutexes inside the queue mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "motion_detector.h"

namespace ovra {

class StreamConfig;
class StreamStats;
class GpuImageBuffer;

struct QueuedFrame {
  cv::Mat image;                 // empty for frames pushed as GPU images
  int width = 0;
  int height = 0;
  uint64_t gpu_slot = 0;         // GPU buffer handle; unset (0) on the CPU path
  int64_t epoch_ms = 0;
  int64_t frame_number = 0;
  std::vector<cv::Rect> regions; // never empty; {0,0,0,0} marks a frame without motion
};

class FrameQueue {
public:
  FrameQueue(int max_size, StreamStats* stats, StreamConfig* settings, bool use_motion);
  virtual ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // Capture time of the frame most recently popped (before the first pop: of the first
  // frame pushed) and of the newest frame; -1 when unset. Read without the lock by the
  // result filter's expiry.
  std::atomic<int64_t> processing_epoch_ms{-1};
  std::atomic<int64_t> newest_epoch_ms{-1};

  void push_frame(cv::Mat image, int64_t epoch_ms, bool copy);
  // A frame whose motion is measured on `motion_picture` (MotionDetector's working size,
  // made by the source from the picture's luma) instead of on the BGR image.
  void push_frame(cv::Mat image, cv::Mat motion_picture, int64_t epoch_ms);
  bool uses_motion() const { return use_motion_; }
  void push_gpu_frame(int width, int height, void* gpu_image, int64_t epoch_ms);
  void push(cv::Mat image, void* gpu_image, int width, int height, int64_t epoch_ms, bool copy,
            cv::Mat motion_picture = cv::Mat());
  // Counts frames the source received but did not queue.
  void add_skipped_frames(int width, int height, int count);

  bool has_motion() const { return has_motion_.load(); }
  bool is_full();
  // Callers hold the queue mutex (lock/unlock) around size, pop and gpu_flush.
  uint64_t size() const;
  void lock();
  void unlock();
  // Precondition: the caller holds the lock and size() >= 1.
  QueuedFrame pop();
  void reset();
  // Frames popped by a consumer whose reads have not yet reached the grouping. The
  // consumer adds them while it holds the lock with the pops and removes them once done,
  // so that under the lock a frame is always either queued or counted here.
  void add_in_flight(int64_t n) { in_flight_ += n; }
  void remove_in_flight(int64_t n) { in_flight_ -= n; }
  int64_t in_flight() const { return in_flight_.load(); }

  void set_detection_mask(cv::Mat mask);
  void set_motion_stickiness(float stickiness);
  // Keeps motion reported around a recognised plate (its four corners) for a while.
  void add_plate_feedback(const std::vector<cv::Point>& corners);
  void gpu_flush();
  // The same after a batch took the `taken` oldest frames: only their images leave the
  // GPU buffer, so the frames still queued keep theirs for the next batch.
  void gpu_flush(size_t taken);
  void debug_print();

  int max_size() const { return max_size_; }
  int64_t frame_counter() const { return frame_counter_.load(); }

private:
  std::atomic<bool> has_motion_{false};
  std::unique_ptr<GpuImageBuffer> gpu_buffer_;
  StreamConfig* settings_;
  std::mutex queue_mutex_;
  std::mutex motion_mutex_;
  int max_size_;
  std::atomic<int64_t> frame_counter_{0};
  std::atomic<int64_t> in_flight_{0};
  StreamStats* stats_;
  bool use_motion_;
  MotionDetector motion_detector_;
  std::deque<QueuedFrame> frames_;
};

}  // namespace ovra
