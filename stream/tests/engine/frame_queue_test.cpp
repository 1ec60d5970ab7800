// Frame queue and motion detection: numbering, capture times, the random drop, regions
// of interest inside the detection mask, sticky plate regions.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <ovrastream/stream_config.h>

#include "frame_queue.h"
#include "stream_stats.h"
#include "stream_test_support.h"

namespace {

using ovra::FrameQueue;
using ovra::QueuedFrame;
using stream_test::TestClock;

// Pops every queued frame in order while holding the queue's own lock, so the size check and the
// pops see the same queue even if another thread is pushing.
std::vector<QueuedFrame> drain(FrameQueue& queue) {
  std::vector<QueuedFrame> out;
  queue.lock();
  while (queue.size() > 0) out.push_back(queue.pop());
  queue.unlock();
  return out;
}

// A 64 by 48 three-channel image filled with (1, 2, 3), so a copied pixel can still be checked
// after the source image is overwritten.
cv::Mat small_frame() { return cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)); }

// For each requested size, pushing three frames more than the clamped capacity leaves exactly the
// capacity queued and records three drops; requests of 0 or less become 1, and 150 becomes 100.
TEST(FrameQueue, SizeIsClampedAndAFullQueueDropsOneFramePerPush) {
  struct Case { int requested; int expected; };
  for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{7, 7}, Case{150, 100}}) {
    TestClock clock;
    ovra::StreamStats stats;
    ovra::StreamConfig settings;
    FrameQueue queue(c.requested, &stats, &settings, false);
    const int pushes = c.expected + 3;
    for (int i = 0; i < pushes; ++i) queue.push_frame(small_frame(), 1000 + i, true);
    queue.lock();
    EXPECT_EQ(queue.size(), static_cast<uint64_t>(c.expected)) << "requested " << c.requested;
    queue.unlock();
    EXPECT_TRUE(queue.is_full());
    clock.advance(1000);
    const ovra::StreamStatsSnapshot s = stats.compute();
    // The snapshot rates are multiplied by three to compare them with counts: three drops give a
    // dropped rate of 1, and for the requested 7, the ten pushes give a video rate of 10/3.
    EXPECT_FLOAT_EQ(s.dropped_fps * 3.0f, 3.0f) << "requested " << c.requested;
    EXPECT_FLOAT_EQ(s.video_fps * 3.0f, static_cast<float>(pushes));
  }
}

// Frame numbers start at 0 and follow push order. A negative epoch is replaced by the test clock's
// time at push, while 0 and positive epochs are kept as given.
TEST(FrameQueue, NumbersFramesAndStampsNegativeTimesWithNow) {
  TestClock clock(1700000000000LL);
  ovra::StreamConfig settings;
  FrameQueue queue(10, nullptr, &settings, false);
  EXPECT_EQ(queue.processing_epoch_ms.load(), -1);
  EXPECT_EQ(queue.newest_epoch_ms.load(), -1);

  // Epoch 0 is a real time (video files start there); only negative means "now".
  const int64_t pushed[] = {0, -1, 1234, -7};
  for (int64_t t : pushed) queue.push_frame(small_frame(), t, true);
  // Before any pop, the processing mark already holds the oldest queued frame's time, here 0. The
  // newest mark holds the last push's time, which was -7 and so became now.
  EXPECT_EQ(queue.processing_epoch_ms.load(), 0) << "the first frame's time until a pop";
  EXPECT_EQ(queue.newest_epoch_ms.load(), clock.now());

  queue.lock();
  QueuedFrame first = queue.pop();
  queue.unlock();
  EXPECT_EQ(first.epoch_ms, 0);
  EXPECT_EQ(first.frame_number, 0);
  EXPECT_EQ(queue.processing_epoch_ms.load(), 0);

  std::vector<QueuedFrame> rest = drain(queue);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].epoch_ms, clock.now());
  EXPECT_EQ(rest[1].epoch_ms, 1234);
  EXPECT_EQ(rest[2].epoch_ms, clock.now());
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].frame_number, static_cast<int64_t>(i + 1));
  // The processing mark follows the popped frame, not the newest one.
  EXPECT_EQ(queue.processing_epoch_ms.load(), clock.now());

  // reset: marks unset, numbering from 0, queued frames kept.
  queue.push_frame(small_frame(), 50, true);
  // reset clears both marks and restarts numbering but keeps the frame pushed at 50 queued. The
  // drain therefore returns that frame first, then the frame pushed at 60 as number 0.
  queue.reset();
  EXPECT_EQ(queue.processing_epoch_ms.load(), -1);
  EXPECT_EQ(queue.newest_epoch_ms.load(), -1);
  queue.push_frame(small_frame(), 60, true);
  std::vector<QueuedFrame> after = drain(queue);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].epoch_ms, 50);
  EXPECT_EQ(after[1].frame_number, 0);
  // After the drain, the processing mark holds 60, the time of the last frame popped.
  EXPECT_EQ(queue.processing_epoch_ms.load(), 60);
}

TEST(FrameQueue, PushCopiesTheImage) {
  ovra::StreamConfig settings;
  FrameQueue queue(2, nullptr, &settings, false);
  cv::Mat image = small_frame();
  queue.push_frame(image, 1, true);
  // Overwriting the caller's image after the push must not change the queued frame, so push_frame
  // has to keep its own pixels.
  image.setTo(cv::Scalar(9, 9, 9));
  std::vector<QueuedFrame> frames = drain(queue);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].image.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
}

TEST(FrameQueue, FullQueueDropsARandomFrameNotAlwaysTheOldest) {
  std::set<int64_t> dropped_positions;
  // Each run is seeded differently with std::srand. Across 40 seeds, the frame removed to make
  // room for the fifth push should land on at least three of the four older positions.
  for (unsigned seed = 1; seed <= 40; ++seed) {
    std::srand(seed);
    ovra::StreamConfig settings;
    FrameQueue queue(4, nullptr, &settings, false);
    for (int i = 0; i < 5; ++i) queue.push_frame(small_frame(), 100 + i, true);
    std::vector<QueuedFrame> frames = drain(queue);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames.back().epoch_ms, 104) << "the pushed frame always stays";
    EXPECT_EQ(frames.back().frame_number, 4);
    std::set<int64_t> kept;
    for (const QueuedFrame& f : frames) kept.insert(f.epoch_ms);
    for (int64_t t = 100; t < 104; ++t) {
      // Positions count from the oldest queued frame: epoch 100 is position 0 and epoch 103 is
      // position 3.
      if (kept.count(t) == 0) dropped_positions.insert(t - 100);
    }
    // Whatever is dropped, the kept frames stay in increasing frame-number order.
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end(),
                               [](const QueuedFrame& a, const QueuedFrame& b) {
                                 return a.frame_number < b.frame_number;
                               }));
  }
  EXPECT_GE(dropped_positions.size(), 3u) << "drops should spread over the queued frames";
}

TEST(FrameQueue, WithoutMotionEveryFrameIsWholeAndNothingMoves) {
  ovra::StreamConfig settings;
  // Motion detection is off here (last constructor argument false), so each frame carries one
  // region covering the whole 320 by 240 image and the queue reports no motion.
  FrameQueue queue(5, nullptr, &settings, false);
  queue.push_frame(stream_test::scene(320, 240), 1, true);
  EXPECT_FALSE(queue.has_motion());
  std::vector<QueuedFrame> frames = drain(queue);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].regions.size(), 1u);
  EXPECT_EQ(frames[0].regions[0], cv::Rect(0, 0, 320, 240));
}

// Pushes `frame` and returns the single region it was queued with.
cv::Rect push_and_region(FrameQueue& queue, const cv::Mat& frame) {
  // Time -1 makes the queue stamp the frame with now. Draining right away leaves an empty queue
  // for the next call.
  queue.push_frame(frame, -1, true);
  std::vector<QueuedFrame> frames = drain(queue);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.back().regions.size(), 1u);
  return frames.back().regions.front();
}

// A still frame's region reads as an empty rectangle. kWhole is the full 1280 by 720 frame that
// results from stream_test::scene() are compared against.
const cv::Rect kStill(0, 0, 0, 0);
const cv::Rect kWhole(0, 0, 1280, 720);

// Runs the warm-up and lets the background model settle on the still scene.
void settle(FrameQueue& queue) {
  // During the detector's warm-up every frame is reported as whole-frame motion. Five more still
  // frames then let the background settle, so the next still frame yields the empty region.
  for (int i = 0; i < ovra::MotionDetector::kWarmupFrames; ++i) {
    EXPECT_EQ(push_and_region(queue, stream_test::scene()), kWhole) << "warm-up frame " << i;
    EXPECT_TRUE(queue.has_motion());
  }
  for (int i = 0; i < 5; ++i) push_and_region(queue, stream_test::scene());
  EXPECT_EQ(push_and_region(queue, stream_test::scene()), kStill);
  EXPECT_FALSE(queue.has_motion());
}

TEST(MotionDetection, WarmUpThenStillThenAMovingBlock) {
  TestClock clock;
  ovra::StreamConfig settings;
  FrameQueue queue(5, nullptr, &settings, true);
  settle(queue);
  // Without a mask, a block appearing in the settled scene reports the whole frame, not the
  // block's own box.
  EXPECT_EQ(push_and_region(queue, stream_test::scene_with_block(300, 300)), kWhole);
  EXPECT_TRUE(queue.has_motion());
  // The warm-up is once per detector: a reset does not repeat it.
  for (int i = 0; i < 5; ++i) push_and_region(queue, stream_test::scene());
  queue.reset();
  EXPECT_EQ(push_and_region(queue, stream_test::scene()), kStill);
}

// A colour mask over the right half whose channels differ: green-only in the top half,
// red-only in the bottom half. Any non-zero channel marks the pixel.
cv::Mat right_half_colour_mask() {
  cv::Mat mask(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  mask(cv::Rect(640, 0, 640, 360)).setTo(cv::Scalar(0, 255, 0));
  mask(cv::Rect(640, 360, 640, 360)).setTo(cv::Scalar(0, 0, 255));
  return mask;
}

// With the mask set, a block in the unmasked left half leaves the frame still. A block in either
// the green or the red part of the mask reports the mask's bounding box rather than the block's.
TEST(MotionDetection, MotionCountsOnlyInsideTheMaskAndReportsTheMaskBox) {
  TestClock clock;
  ovra::StreamConfig settings;
  FrameQueue queue(5, nullptr, &settings, true);
  queue.set_detection_mask(right_half_colour_mask());
  settle(queue);
  // The mask's box at the 120-pixel working width, scaled back: x 60 and width 60 of
  // 120 give 640, the 67 working rows give 714.
  const cv::Rect mask_box(640, 0, 640, 714);
  struct Case { const char* where; cv::Point block; cv::Rect expected; };
  const Case cases[] = {
      {"left half, outside the mask", {200, 100}, kStill},
      {"right half, top (green mask)", {900, 100}, mask_box},
      {"right half, bottom (red mask)", {900, 500}, mask_box},
      {"left half again", {100, 500}, kStill},
  };
  for (const Case& c : cases) {
    // Five still frames before each block let the previous block fade out of the background model,
    // so each case starts from a still scene.
    for (int i = 0; i < 5; ++i) push_and_region(queue, stream_test::scene());
    EXPECT_EQ(push_and_region(queue, stream_test::scene_with_block(c.block.x, c.block.y)), c.expected)
        << c.where;
  }
}

TEST(MotionDetection, PlateFeedbackKeepsMotionReportedForFourSeconds) {
  TestClock clock;
  ovra::StreamConfig settings;
  FrameQueue queue(5, nullptr, &settings, true);
  settle(queue);
  // A plate box fed back after settling keeps even still frames reported as whole-frame motion.
  // Exactly 4000 ms later this still holds; one millisecond more returns the region to still.
  queue.add_plate_feedback({{600, 400}, {699, 400}, {699, 439}, {600, 439}});
  EXPECT_EQ(push_and_region(queue, stream_test::scene()), kWhole);
  clock.advance(4000);
  EXPECT_EQ(push_and_region(queue, stream_test::scene()), kWhole) << "expiry is inclusive";
  clock.advance(1);
  EXPECT_EQ(push_and_region(queue, stream_test::scene()), kStill);
}

TEST(MotionDetection, PlateFeedbackIsIgnoredWithoutMotionDetection) {
  TestClock clock;
  ovra::StreamConfig settings;
  FrameQueue queue(5, nullptr, &settings, false);
  // With detection off, plate feedback changes nothing: the region stays whole, as for every
  // frame, and has_motion stays false.
  queue.add_plate_feedback({{600, 400}, {699, 400}, {699, 439}, {600, 439}});
  EXPECT_EQ(push_and_region(queue, stream_test::scene()), kWhole);
  EXPECT_FALSE(queue.has_motion());
}

TEST(MotionDetection, StickyRegionGeometryAndStickinessTable) {
  TestClock clock;
  struct Box { cv::Point at; cv::Rect expected; };
  // For a 100 by 40 plate the sticky region is 135 by 54. At (200, 300) it starts at (182, 292);
  // at (5, 5) it is clamped to the origin with its size kept.
  for (const Box b : {Box{{200, 300}, {182, 292, 135, 54}}, Box{{5, 5}, {0, 0, 135, 54}}}) {
    ovra::StickyRegions sticky;
    const cv::Point p = b.at;   // a 100 x 40 plate box
    sticky.add({p, {p.x + 99, p.y}, {p.x + 99, p.y + 39}, {p.x, p.y + 39}});
    std::vector<ovra::StickyRegion> entries = sticky.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(cv::Rect(entries[0].x, entries[0].y, entries[0].width, entries[0].height), b.expected);
    // Each sticky region expires 4000 ms after it is added, the same window the feedback test
    // observes.
    EXPECT_EQ(entries[0].expiry, clock.now() + 4000);
  }
  struct Stickiness { float value; float rate; };
  // The table fits a learning rate of 0.1 × (1 − stickiness / 100), with stickiness clamped to
  // 0..100: 60 gives 0.04, 101 gives 0 like 100, and -1 gives 0.1 like 0.
  for (const Stickiness s : {Stickiness{0, 0.1f}, Stickiness{60, 0.04f}, Stickiness{100, 0.0f},
                             Stickiness{101, 0.0f}, Stickiness{-1, 0.1f}}) {
    ovra::MotionDetector detector;
    detector.set_stickiness(s.value);
    EXPECT_FLOAT_EQ(detector.learning_rate(), s.rate) << "stickiness " << s.value;
  }
}

TEST(FrameQueue, ConcurrentPushersAndPoppersLoseNoFrame) {
  TestClock clock;   // fixed time: nothing leaves the statistics window
  ovra::StreamStats stats;
  ovra::StreamConfig settings;
  FrameQueue queue(8, &stats, &settings, false);
  constexpr int kPushers = 3;
  constexpr int kFramesEach = 300;
  std::atomic<int> pushers_done{0};
  std::vector<int64_t> popped_numbers[2];
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kFramesEach; ++i) queue.push_frame(small_frame(), 1, true);
      ++pushers_done;
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      for (;;) {
        // The done flag is read before locking. When it already shows all pushers finished, the
        // drain that follows under the lock sees every frame they pushed, so the loop can stop
        // without leaving frames behind.
        const bool finished = pushers_done.load() == kPushers;
        queue.lock();
        while (queue.size() > 0) popped_numbers[c].push_back(queue.pop().frame_number);
        queue.unlock();
        if (finished) break;
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<int64_t> unique(popped_numbers[0].begin(), popped_numbers[0].end());
  unique.insert(popped_numbers[1].begin(), popped_numbers[1].end());
  const size_t popped = popped_numbers[0].size() + popped_numbers[1].size();
  // A frame popped by both consumers would shrink the set below the popped count.
  EXPECT_EQ(unique.size(), popped) << "a frame was handed out twice";
  clock.advance(600);
  const ovra::StreamStatsSnapshot s = stats.compute();
  const int dropped = static_cast<int>(std::lround(s.dropped_fps * 3.0f));
  // Each of the 900 pushes is either popped or dropped. The dropped rate times three gives back
  // the drop count, rounded because it is a float.
  EXPECT_EQ(static_cast<int>(popped) + dropped, kPushers * kFramesEach);
  // frame_counter counts every push, dropped frames included.
  EXPECT_EQ(queue.frame_counter(), kPushers * kFramesEach);
}

}  // namespace
