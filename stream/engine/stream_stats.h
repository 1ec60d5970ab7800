// Rolling statistics of one stream: received, motion, dropped and recognised frames over
// a 3 s window, and the completed groups handed out.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include <ovrastream/stream_stats_snapshot.h>

namespace ovra {

// A sliding window of timed samples (count and value each). Sample times are the
// support library's epoch clock at recording time.
class StatTimeAccumulator {
public:
  struct Sample {
    int64_t time = 0;
    int count = 0;
    int64_t value = 0;
  };
  struct Snapshot {
    float window = 0.0f;
    int64_t value_sum = 0;
    int64_t count_sum = 0;
    double rate = 0.0;      // counts per second
  };

  explicit StatTimeAccumulator(float window_seconds);
  virtual ~StatTimeAccumulator() = default;

  // A value of 0 adds nothing.
  void add(int64_t time_ms, int count, int64_t value);
  Snapshot snapshot();

private:
  void prune();   // caller holds mutex_

  float window_;
  std::mutex mutex_;
  std::deque<Sample> samples_;
  uint64_t sample_count_ = 0;
  int64_t value_sum_ = 0;
  int64_t count_sum_ = 0;
};

class StreamStats {
public:
  StreamStats();
  virtual ~StreamStats() = default;

  void record_frame(cv::Size size, const std::vector<cv::Rect>& regions);
  void record_dropped_frame(cv::Size size, const std::vector<cv::Rect>& regions);
  void record_recognized_frame(cv::Size size, const std::vector<cv::Rect>& regions);
  void record_groups(int count);
  // Recomputed at most every 500 ms; in between the previous snapshot is returned.
  StreamStatsSnapshot compute();

  // Sum of the regions' areas (each in 32 bits, summed in 64).
  static int64_t area_sum(const std::vector<cv::Rect>& regions);

private:
  StatTimeAccumulator received_{3.0f};
  StatTimeAccumulator motion_{3.0f};
  StatTimeAccumulator dropped_{3.0f};
  StatTimeAccumulator recognized_{3.0f};
  std::mutex groups_mutex_;             // last group time and total
  int64_t last_group_time_ = -1;
  int64_t total_groups_ = 0;
  int recompute_interval_ = 500;
  std::mutex compute_mutex_;            // last snapshot and recompute time
  StreamStatsSnapshot last_snapshot_;
  int64_t last_recompute_time_ = 0;
};

}  // namespace ovra
