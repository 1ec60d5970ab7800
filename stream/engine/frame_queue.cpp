/*
 * Bounded queue of camera frames between producers and consumers, each entry carrying its
 * timestamp, sequence number and motion regions. Every push overload funnels into push. push finds
 * motion under its own mutex, drops a random queued frame when the queue is full, then appends the
 * new one. When the settings enable the GPU, it also mirrors each frame into a GPU image buffer.
 * Consumers lock the queue, pop oldest first and flush the matching GPU images, while
 * processing_epoch_ms and newest_epoch_ms track the timestamp in progress and the latest pushed.
 */
#include "frame_queue.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <ovragpu/ovragpu.h>
#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrastream/stream_config.h>

#include "stream_stats.h"

namespace ovra {

FrameQueue::FrameQueue(int max_size, StreamStats* stats, StreamConfig* settings, bool use_motion)
    : settings_(settings),
      max_size_(std::min(100, std::max(1, max_size))),
      stats_(stats),
      use_motion_(use_motion) {}

FrameQueue::~FrameQueue() = default;

void FrameQueue::push_frame(cv::Mat image, int64_t epoch_ms, bool copy) {
  // The size is read before the move leaves image empty.
  const int width = image.cols;
  const int height = image.rows;
  push(std::move(image), nullptr, width, height, epoch_ms, copy);
}

void FrameQueue::push_frame(cv::Mat image, cv::Mat motion_picture, int64_t epoch_ms) {
  const int width = image.cols;
  const int height = image.rows;
  push(std::move(image), nullptr, width, height, epoch_ms, false, std::move(motion_picture));
}

void FrameQueue::push_gpu_frame(int width, int height, void* gpu_image, int64_t epoch_ms) {
  push(cv::Mat(), gpu_image, width, height, epoch_ms, false);
}

void FrameQueue::push(cv::Mat image, void* gpu_image, int width, int height, int64_t epoch_ms,
                      bool copy, cv::Mat motion_picture) {
  const bool gpu = settings_ != nullptr && settings_->gpu_enabled.load();
  if (gpu) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Created lazily on the first push after the GPU setting is on, sized to the queue's capacity.
    if (!gpu_buffer_) {
      gpu_buffer_ = std::make_unique<GpuImageBuffer>(max_size_, settings_->gpu_id.load());
    }
  }

  QueuedFrame entry;
  // A copy is taken whenever one is asked for, also in GPU mode: the caller's buffer
  // is not ours to keep after the push returns.
  entry.image = copy ? image.clone() : image;
  entry.width = width;
  entry.height = height;
  entry.frame_number = frame_counter_.fetch_add(1);
  // A negative timestamp means none was given, so the current time is used.
  entry.epoch_ms = epoch_ms < 0 ? ovrasupport::getEpochTimeMs() : epoch_ms;

  if (use_motion_) {
    std::lock_guard<std::mutex> lock(motion_mutex_);
    if (gpu && gpu_image != nullptr) {
      entry.regions = motion_detector_.detect_gpu(settings_->gpu_id.load(), gpu_image, width, height);
    } else if (!motion_picture.empty()) {
      entry.regions = motion_detector_.detect_regions(motion_picture, cv::Size(width, height));
    } else {
      entry.regions = motion_detector_.detect(entry.image);
    }
  }
  // Without motion detection the whole frame is the region. With it, an empty result becomes one
  // zero-size rectangle, so stats and consumers always get at least one region while motion below
  // stays false.
  if (!use_motion_) {
    entry.regions.assign(1, cv::Rect(0, 0, width, height));
  } else if (entry.regions.empty()) {
    entry.regions.assign(1, cv::Rect(0, 0, 0, 0));
  }

  if (stats_ != nullptr) {
    stats_->record_frame(cv::Size(width, height), entry.regions);
  }

  bool motion = false;
  if (use_motion_) {
    for (const cv::Rect& r : entry.regions) {
      if (r.width > 0 || r.height > 0) {
        motion = true;
        break;
      }
    }
  }
  has_motion_ = motion;

  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // A full queue drops a random frame, not the oldest. The GPU buffer indexes frames from the
    // other end, so queue index k maps to buffer index count-1-k: with 5 queued and k = 1, buffer
    // slot 3 goes.
    if (!frames_.empty() && frames_.size() >= static_cast<size_t>(max_size_)) {
      const int count = static_cast<int>(frames_.size());
      const int k = std::rand() % count;
      if (gpu_buffer_) {
        gpu_buffer_->remove_at(count - 1 - k);
      }
      frames_.erase(frames_.begin() + k);
      if (stats_ != nullptr) {
        stats_->record_dropped_frame(cv::Size(width, height), entry.regions);
      }
    }
  }

  const int64_t epoch = entry.epoch_ms;
  {
    // The lock is released between dropping and appending, so a consumer may pop in between. The
    // first frame ever pushed also becomes the processing timestamp.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    newest_epoch_ms = epoch;
    if (processing_epoch_ms.load() < 0) {
      processing_epoch_ms = epoch;
    }
    frames_.push_back(std::move(entry));
    if (gpu_buffer_) {
      QueuedFrame& added = frames_.back();
      if (gpu_image != nullptr) {
        gpu_buffer_->push(gpu_image, width, height, 3);
      } else {
        gpu_buffer_->push(added.image);
      }
      // The slot ties the queued frame to its image in the GPU buffer.
      added.gpu_slot = gpu_buffer_->newest();
    }
  }

  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (frames_.empty()) {
      // A consumer already took this frame.
      newest_epoch_ms = epoch;
      processing_epoch_ms = epoch;
    }
  }
}

void FrameQueue::add_skipped_frames(int width, int height, int count) {
  if (stats_ == nullptr) {
    return;
  }
  // Each skipped frame is counted as a full-frame region; a count of zero or less records nothing.
  const std::vector<cv::Rect> whole(1, cv::Rect(0, 0, width, height));
  for (int i = 0; i < count; ++i) {
    stats_->record_frame(cv::Size(width, height), whole);
  }
}

bool FrameQueue::is_full() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return frames_.size() >= static_cast<size_t>(max_size_);
}

// Reads without the lock; callers needing an exact count hold lock() first.
uint64_t FrameQueue::size() const { return frames_.size(); }

void FrameQueue::lock() { queue_mutex_.lock(); }

void FrameQueue::unlock() { queue_mutex_.unlock(); }

// Takes no lock and needs a non-empty queue: callers hold lock() and check size() first. The
// popped frame's time becomes the processing timestamp.
QueuedFrame FrameQueue::pop() {
  QueuedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  processing_epoch_ms = frame.epoch_ms;
  return frame;
}

// Restarts counters and timestamps but leaves queued frames and the GPU buffer in place.
void FrameQueue::reset() {
  processing_epoch_ms = -1;
  newest_epoch_ms = -1;
  has_motion_ = false;
  frame_counter_ = 0;
}

void FrameQueue::set_detection_mask(cv::Mat mask) {
  std::lock_guard<std::mutex> lock(motion_mutex_);
  motion_detector_.set_mask(mask);
}

void FrameQueue::set_motion_stickiness(float stickiness) {
  std::lock_guard<std::mutex> lock(motion_mutex_);
  motion_detector_.set_stickiness(stickiness);
}

void FrameQueue::add_plate_feedback(const std::vector<cv::Point>& corners) {
  // Sticky regions only matter when motion detection runs.
  if (use_motion_) {
    motion_detector_.add_sticky_region(corners);
  }
}

void FrameQueue::gpu_flush() {
  if (gpu_buffer_) {
    gpu_buffer_->upload();
    gpu_buffer_->clear();
  } else if (frame_counter_.load() > 0) {
    OvraLogEntry().warn() << "GPU flush requested on Stream but GPU image buffer not available";
  }
}

void FrameQueue::gpu_flush(size_t taken) {
  if (!gpu_buffer_) {
    gpu_flush();
    return;
  }
  // The buffer mirrors the queue, oldest first after the upload; clearing it all would
  // leave the frames still queued without images (the next batch would read others).
  gpu_buffer_->upload();
  // Removes taken images from the buffer's end, stopping early when it empties: taken 3 with 2
  // left removes 2.
  for (size_t i = 0; i < taken && gpu_buffer_->size() > 0; ++i) {
    gpu_buffer_->remove_at(gpu_buffer_->size() - 1);
  }
}

void FrameQueue::debug_print() {
  std::cout << "List:" << std::endl;
  int index = 0;
  for (const QueuedFrame& f : frames_) {
    std::cout << index++ << ": " << f.epoch_ms << std::endl;
  }
}

}  // namespace ovra
