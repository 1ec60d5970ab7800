// The ordered frame queue: time order, the drop of the earliest frame when full, the
// display delay against the test clock, and the per-camera reset.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kestrova_testing/install_tree.h"
#include "liveview/orderedframequeue.h"

namespace {

LiveFrame frame(qint64 t, const std::string& camera = "1") {
  LiveFrame f;
  f.epochMs = t;
  f.cameraId = camera;
  f.jpeg.assign(3, static_cast<char>(t));
  return f;
}

std::vector<qint64> drain(OrderedFrameQueue& q) {
  std::vector<qint64> times;
  while (!q.isEmpty()) {
    times.push_back(q.front().epochMs);
    q.pop();
  }
  return times;
}

TEST(OrderedFrameQueue, OrderAndLimit) {
  struct Case {
    int limit;
    std::vector<qint64> pushed;
    std::vector<qint64> left;
  };
  const Case cases[] = {
      {10, {30, 10, 20}, {10, 20, 30}},
      {2, {10, 20, 5}, {10, 20}},    // the new frame is the earliest and goes
      {2, {10, 20, 30}, {20, 30}},
      {10, {-1, 5}, {5, -1}},        // times compare unsigned
      {10, {50, 40, 30, 20, 10, 60, 15, 45}, {10, 15, 20, 30, 40, 45, 50, 60}},
  };
  for (const Case& c : cases) {
    OrderedFrameQueue q(0, c.limit);
    EXPECT_EQ(q.oldestTime(), -1);
    EXPECT_FALSE(q.isReady());
    for (qint64 t : c.pushed) q.push(frame(t));
    EXPECT_EQ(q.oldestTime(), c.left.front());
    EXPECT_EQ(drain(q), c.left);
  }
}

TEST(OrderedFrameQueue, DelayFollowsTheClock) {
  kestrova_testing::ScopedTestClock clock(1000000);
  OrderedFrameQueue q(1500, 121);
  q.push(frame(1000000 - 1499));
  EXPECT_FALSE(q.isReady());
  clock.advance(1);
  EXPECT_TRUE(q.isReady());

  OrderedFrameQueue future(1500, 121);
  future.push(frame(clock.now() + 1000));   // stamped ahead of the clock: ready at once
  EXPECT_TRUE(future.isReady());

  OrderedFrameQueue lowered(5000, 121);
  lowered.push(frame(clock.now() - 2000));
  EXPECT_FALSE(lowered.isReady());
  lowered.setDelay(2000);
  EXPECT_EQ(lowered.delay(), 2000);
  EXPECT_TRUE(lowered.isReady());
}

TEST(OrderedFrameQueue, ResetKeepsOneCamera) {
  OrderedFrameQueue q(0, 121);
  for (qint64 t : {40, 10, 30, 20, 50}) q.push(frame(t, t % 20 == 0 ? "7" : "8"));
  q.push(frame(25, "77"));   // an id that only starts alike
  q.reset("7");
  EXPECT_EQ(drain(q), (std::vector<qint64>{20, 40}));

  for (qint64 t : {1, 2}) q.push(frame(t, "8"));
  q.reset("9");
  EXPECT_TRUE(q.isEmpty());
}

TEST(OrderedFrameQueue, TakeFrontAgainstConcurrentProducers) {
  OrderedFrameQueue q(0, 10);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < 2000; ++i) q.push(frame(p * 100000 + i));
    });
  }
  int taken = 0;
  LiveFrame f;
  for (int i = 0; i < 4000; ++i) {
    if (q.takeFront(f)) {
      ++taken;
      EXPECT_EQ(f.jpeg.size(), 3u);   // a whole frame, never half of one
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_LE(q.size(), 10);
  EXPECT_GT(taken + q.size(), 0);
}

}  // namespace
