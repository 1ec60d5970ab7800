/*
 * Keeps rolling per-stream rates. Each StatTimeAccumulator holds a deque of timed samples with
 * running sums, and drops samples older than its window on every add and snapshot. StreamStats
 * feeds four accumulators from frame events and keeps a group counter. It combines their snapshots
 * into a StreamStatsSnapshot that is cached for 500 ms. compute takes compute_mutex_ first, then
 * each accumulator's mutex and groups_mutex_, one at a time.
 */
#include "stream_stats.h"

#include <algorithm>

#include <ovrasupport/ovrasupport.h>

namespace ovra {

namespace {

// Pixels of a width x height area in 64 bits (the int product overflows for big sides);
// a side of 0 or less counts as no area.
int64_t pixel_count(int width, int height) {
  if (width <= 0 || height <= 0) {
    return 0;
  }
  return static_cast<int64_t>(width) * static_cast<int64_t>(height);
}

}  // namespace

StatTimeAccumulator::StatTimeAccumulator(float window_seconds) : window_(window_seconds) {}

void StatTimeAccumulator::add(int64_t time_ms, int count, int64_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A zero value drops the whole sample, count included, so a frame whose regions have no area
  // never counts toward the recognised or dropped rate.
  if (value == 0) {
    return;
  }
  samples_.push_back(Sample{time_ms, count, value});
  ++sample_count_;
  value_sum_ += value;
  count_sum_ += count;
  prune();
}

void StatTimeAccumulator::prune() {
  // The cutoff follows the current clock, not the sample times: a 3 s window drops samples stamped
  // more than 3000 ms before now.
  const int64_t cutoff =
      ovrasupport::getEpochTimeMs() - static_cast<int64_t>(1000.0f * window_);
  // Pruning only from the front assumes samples arrive in time order, as they do when the callers
  // in this file stamp them at recording time.
  while (!samples_.empty() && samples_.front().time < cutoff) {
    value_sum_ -= samples_.front().value;
    count_sum_ -= samples_.front().count;
    --sample_count_;
    samples_.pop_front();
  }
}

StatTimeAccumulator::Snapshot StatTimeAccumulator::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  prune();
  Snapshot s;
  s.window = window_;
  s.value_sum = value_sum_;
  s.count_sum = count_sum_;
  // The rate divides by the full window even when the stream is younger than the window: 45 frames
  // in 3 s give 15 per second.
  s.rate = static_cast<double>(count_sum_) / static_cast<double>(window_);
  return s;
}

StreamStats::StreamStats() = default;

int64_t StreamStats::area_sum(const std::vector<cv::Rect>& regions) {
  int64_t sum = 0;
  for (const cv::Rect& r : regions) {
    sum += pixel_count(r.width, r.height);
  }
  return sum;
}

void StreamStats::record_frame(cv::Size size, const std::vector<cv::Rect>& regions) {
  const int64_t t = ovrasupport::getEpochTimeMs();
  received_.add(t, 1, pixel_count(size.width, size.height));
  // Motion counts only frames whose regions have a positive total area.
  if (!regions.empty()) {
    const int64_t area = area_sum(regions);
    if (area > 0) {
      motion_.add(t, 1, area);
    }
  }
}

void StreamStats::record_dropped_frame(cv::Size /*size*/, const std::vector<cv::Rect>& regions) {
  dropped_.add(ovrasupport::getEpochTimeMs(), 1, area_sum(regions));
}

void StreamStats::record_recognized_frame(cv::Size /*size*/, const std::vector<cv::Rect>& regions) {
  recognized_.add(ovrasupport::getEpochTimeMs(), 1, area_sum(regions));
}

void StreamStats::record_groups(int count) {
  // Counts below 1 neither add to the total nor move the last group time, which stays -1 until the
  // first group.
  if (count < 1) {
    return;
  }
  std::lock_guard<std::mutex> lock(groups_mutex_);
  total_groups_ += count;
  last_group_time_ = ovrasupport::getEpochTimeMs();
}

StreamStatsSnapshot StreamStats::compute() {
  std::lock_guard<std::mutex> lock(compute_mutex_);
  const int64_t t = ovrasupport::getEpochTimeMs();
  // last_recompute_time_ starts at 0, so the first call always recomputes.
  if (t - last_recompute_time_ < recompute_interval_) {
    return last_snapshot_;
  }
  const StatTimeAccumulator::Snapshot s0 = received_.snapshot();
  const StatTimeAccumulator::Snapshot s1 = motion_.snapshot();
  const StatTimeAccumulator::Snapshot s2 = dropped_.snapshot();
  const StatTimeAccumulator::Snapshot s3 = recognized_.snapshot();

  StreamStatsSnapshot out;
  out.window_seconds = s0.window;
  out.video_fps = static_cast<float>(s0.rate);
  out.motion_fps = static_cast<float>(s1.rate);
  out.dropped_fps = static_cast<float>(s2.rate);
  out.recognition_fps = static_cast<float>(s3.rate);
  // E.g. 45 frames of 1920x1080 in a 3 s window sum to 93,312,000 pixels, which gives 31,104,000
  // pixels per second.
  out.video_pixels_per_second = static_cast<int64_t>(static_cast<double>(s0.value_sum) / s0.window);
  out.motion_pixels_per_second = static_cast<int64_t>(static_cast<double>(s1.value_sum) / s1.window);
  out.dropped_pixels_per_second = static_cast<int64_t>(static_cast<double>(s2.value_sum) / s2.window);
  out.recognition_pixels_per_second =
      static_cast<int64_t>(static_cast<double>(s3.value_sum) / s3.window);
  {
    std::lock_guard<std::mutex> groups_lock(groups_mutex_);
    out.last_group_epoch_ms = last_group_time_;
    out.total_groups = total_groups_;
  }
  // Motion pixels over received pixels, capped at 1, and 0 when no pixels were received: 9,331,200
  // motion pixels against 93,312,000 give 0.1.
  out.motion_ratio = s0.value_sum != 0
                         ? std::min(1.0f, static_cast<float>(static_cast<double>(s1.value_sum) /
                                                             static_cast<double>(s0.value_sum)))
                         : 0.0f;
  // Recognised area is measured against motion area, not against received pixels.
  out.recognition_ratio = s1.value_sum != 0
                              ? std::min(1.0f, static_cast<float>(static_cast<double>(s3.value_sum) /
                                                                  static_cast<double>(s1.value_sum)))
                              : 0.0f;
  last_recompute_time_ = t;
  last_snapshot_ = out;
  return out;
}

}  // namespace ovra
