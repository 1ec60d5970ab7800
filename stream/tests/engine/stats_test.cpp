// Stream statistics: rates over the 3 s window from a test clock, the 500 ms recompute,
// what counts as motion, and the snapshot's field order.
#include <cstddef>

#include <gtest/gtest.h>

#include <ovrastream/stream_stats_snapshot.h>

#include "stream_stats.h"
#include "stream_test_support.h"

namespace {

using ovra::StreamStats;
using ovra::StreamStatsSnapshot;
using stream_test::TestClock;

// Every rate divides by the full 3 s window, not by the 990 ms the loop actually spans (30 steps
// of 33 ms), so 30 frames give 10 fps rather than about 30.
TEST(StreamStats, RatesAndRatiosOverTheWindow) {
  TestClock clock;
  StreamStats stats;
  const cv::Size size(640, 480);
  const std::vector<cv::Rect> half{cv::Rect(0, 0, 320, 480)};
  const std::vector<cv::Rect> still{cv::Rect(0, 0, 0, 0)};
  // 30 frames in one second: 20 with motion over half the frame, 10 still; 6 handed to
  // recognition, 3 dropped.
  for (int i = 0; i < 30; ++i) {
    // i % 3 == 2 picks i = 2, 5, …, 29: 10 still frames, leaving 20 with motion over half the
    // frame.
    stats.record_frame(size, i % 3 == 2 ? still : half);
    // i = 0, 5, …, 25 gives 6 recognized frames, so 6 / 3 s = 2 fps.
    if (i % 5 == 0) stats.record_recognized_frame(size, half);
    // i = 0, 10, 20 gives 3 dropped frames, so 1 fps.
    if (i % 10 == 0) stats.record_dropped_frame(size, half);
    clock.advance(33);
  }
  StreamStatsSnapshot s = stats.compute();
  EXPECT_FLOAT_EQ(s.window_seconds, 3.0f);
  EXPECT_FLOAT_EQ(s.video_fps, 10.0f);
  EXPECT_FLOAT_EQ(s.motion_fps, 20.0f / 3.0f);
  EXPECT_FLOAT_EQ(s.recognition_fps, 2.0f);
  EXPECT_FLOAT_EQ(s.dropped_fps, 1.0f);
  EXPECT_EQ(s.video_pixels_per_second, 30LL * 640 * 480 / 3);
  EXPECT_EQ(s.motion_pixels_per_second, 20LL * 320 * 480 / 3);
  EXPECT_EQ(s.recognition_pixels_per_second, 6LL * 320 * 480 / 3);
  EXPECT_EQ(s.dropped_pixels_per_second, 3LL * 320 * 480 / 3);
  // Motion ratio compares motion area to received area: 20 × 320 × 480 over 30 × 640 × 480 is 1/3.
  EXPECT_FLOAT_EQ(s.motion_ratio, (20.0f * 320) / (30.0f * 640));
  // Recognition ratio is taken against the motion frames' area; both use half-frame regions here,
  // so it reduces to 6 / 20 = 0.3.
  EXPECT_FLOAT_EQ(s.recognition_ratio, 6.0f / 20.0f);

  // Within 500 ms the previous snapshot is returned even though frames arrived.
  clock.advance(499);
  // The clock is now at 1489 ms, 499 ms after the snapshot computed at 990 ms, so this 31st frame
  // is not yet counted.
  stats.record_frame(size, half);
  EXPECT_FLOAT_EQ(stats.compute().video_fps, 10.0f);
  // Exactly 500 ms since the last snapshot is enough to recompute: 31 frames / 3 s.
  clock.advance(1);
  EXPECT_FLOAT_EQ(stats.compute().video_fps, 31.0f / 3.0f);

  // Samples older than the window leave it; rates fall to 0.
  clock.advance(3001);
  s = stats.compute();
  EXPECT_FLOAT_EQ(s.video_fps, 0.0f);
  EXPECT_EQ(s.motion_pixels_per_second, 0);
  // With no received area the ratio is reported as 0.
  EXPECT_FLOAT_EQ(s.motion_ratio, 0.0f);
}

// Each case records one received and one dropped frame with the same regions: a whole-frame region
// counts as motion, a zero-size region or no region counts as received but neither motion nor
// dropped, and a frame of zero area is not counted at all.
TEST(StreamStats, WhatCountsAsReceivedMotionAndDropped) {
  struct Case {
    const char* name;
    cv::Size size;
    std::vector<cv::Rect> regions;
    float received, motion, dropped;   // counts per window
  };
  const Case cases[] = {
      {"whole frame (motion off)", {100, 50}, {{0, 0, 100, 50}}, 1, 1, 1},
      {"still frame", {100, 50}, {{0, 0, 0, 0}}, 1, 0, 0},
      {"zero-area frame", {0, 50}, {{0, 0, 0, 50}}, 0, 0, 0},
      {"no regions", {100, 50}, {}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    TestClock clock;
    StreamStats stats;
    stats.record_frame(c.size, c.regions);
    stats.record_dropped_frame(c.size, c.regions);
    // 600 ms keeps this compute beyond the 500 ms recompute interval.
    clock.advance(600);
    const StreamStatsSnapshot s = stats.compute();
    EXPECT_FLOAT_EQ(s.video_fps * 3.0f, c.received) << c.name;
    EXPECT_FLOAT_EQ(s.motion_fps * 3.0f, c.motion) << c.name;
    EXPECT_FLOAT_EQ(s.dropped_fps * 3.0f, c.dropped) << c.name;
    // Motion ratio is checked only where there is motion; a whole-frame region makes it exactly 1.
    if (c.motion > 0) {
      EXPECT_FLOAT_EQ(s.motion_ratio, 1.0f) << c.name;
    }
  }
}

TEST(StreamStats, RecognitionRatioNeedsMotionAreaAndGroupsAreCounted) {
  TestClock clock;
  StreamStats stats;
  // Before anything is recorded, -1 marks that no group has been seen.
  StreamStatsSnapshot s = stats.compute();
  EXPECT_EQ(s.last_group_epoch_ms, -1);
  EXPECT_EQ(s.total_groups, 0);

  // A still frame adds no motion area, so the whole-frame recognized frame below gives 1/3 fps but
  // a recognition ratio of 0.
  stats.record_frame({100, 100}, {{0, 0, 0, 0}});
  stats.record_recognized_frame({100, 100}, {{0, 0, 100, 100}});
  // Recording zero groups leaves last_group_epoch_ms at -1.
  stats.record_groups(0);
  // 500 ms after the compute at time 0, so the next compute recomputes.
  clock.advance(500);
  s = stats.compute();
  EXPECT_FLOAT_EQ(s.recognition_fps * 3.0f, 1.0f);
  EXPECT_FLOAT_EQ(s.recognition_ratio, 0.0f);
  EXPECT_EQ(s.last_group_epoch_ms, -1);

  // Groups arrive at 500 ms and at 1500 ms: the total sums to 5 and the last time is the later
  // call's clock time.
  stats.record_groups(3);
  const int64_t popped_at = clock.now();
  clock.advance(1000);
  stats.record_groups(2);
  clock.advance(500);
  s = stats.compute();
  EXPECT_EQ(s.total_groups, 5);
  EXPECT_EQ(s.last_group_epoch_ms, popped_at + 1000);
}

TEST(StreamStats, SnapshotFieldOrder) {
  // The snapshot crosses the library's interface: its members keep this order.
  const size_t offsets[] = {
      offsetof(StreamStatsSnapshot, window_seconds),
      offsetof(StreamStatsSnapshot, motion_ratio),
      offsetof(StreamStatsSnapshot, recognition_ratio),
      offsetof(StreamStatsSnapshot, video_fps),
      offsetof(StreamStatsSnapshot, motion_fps),
      offsetof(StreamStatsSnapshot, dropped_fps),
      offsetof(StreamStatsSnapshot, recognition_fps),
      offsetof(StreamStatsSnapshot, video_pixels_per_second),
      offsetof(StreamStatsSnapshot, motion_pixels_per_second),
      offsetof(StreamStatsSnapshot, dropped_pixels_per_second),
      offsetof(StreamStatsSnapshot, recognition_pixels_per_second),
      offsetof(StreamStatsSnapshot, is_streaming),
      offsetof(StreamStatsSnapshot, last_update_ms),
      offsetof(StreamStatsSnapshot, last_group_epoch_ms),
      offsetof(StreamStatsSnapshot, total_groups),
  };
  // Comparing adjacent pairs from index 1 requires each member to sit after the one listed before
  // it.
  for (size_t i = 1; i < sizeof(offsets) / sizeof(offsets[0]); ++i) {
    EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i;
  }
  // Rising offsets alone would allow trailing padding; this requires total_groups, counted as 8
  // bytes, to end the struct exactly.
  EXPECT_EQ(sizeof(StreamStatsSnapshot), offsetof(StreamStatsSnapshot, total_groups) + sizeof(int64_t));
}

}  // namespace
