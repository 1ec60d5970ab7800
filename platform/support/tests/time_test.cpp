#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "ovrasupport/ovrasupport.h"

namespace {
bool may_raise_priority() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      if (caps & (1ULL << 23)) return true;  // CAP_SYS_NICE
    }
  }
  rlimit limit{};
  return getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 30;  // nice -10 allowed
}
}  // namespace

TEST(Clock, WallClockIsEpochMilliseconds) {
  const auto system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_NEAR(static_cast<double>(ovrasupport::getEpochTimeMs()), static_cast<double>(system_ms),
              1000.0);
}

// Readers on other threads see only values the test set, never a torn or real time.
TEST(Clock, TestClockOverridesEpochTimeAcrossThreads) {
  ovrasupport::set_test_clock(1000);
  ASSERT_TRUE(ovrasupport::test_clock_active());
  std::atomic<bool> stop{false};
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!stop.load()) {
        const int64_t now = ovrasupport::getEpochTimeMs();
        if (now < 1000 || now > 1000 + 4 * 1000 || now < last) bad = true;
        last = now;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([] {
      for (int k = 0; k < 1000; ++k) ovrasupport::advance_test_clock(1);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(ovrasupport::getEpochTimeMs(), 5000);

  // Sleeping stays real while the clock is held.
  timeval start{}, end{};
  ovrasupport::getTimeMonotonic(start);
  ovrasupport::sleep_ms(30);
  ovrasupport::getTimeMonotonic(end);
  EXPECT_GE(ovrasupport::diffclock(end, start), 29.0);
  EXPECT_EQ(ovrasupport::getEpochTimeMs(), 5000);

  ovrasupport::clear_test_clock();
  EXPECT_FALSE(ovrasupport::test_clock_active());
  EXPECT_GT(ovrasupport::getEpochTimeMs(), 1600000000000LL);
}

TEST(Clock, MonotonicDifferenceAndNegativeSleep) {
  timeval a{10, 500000}, b{12, 250000};
  EXPECT_DOUBLE_EQ(ovrasupport::diffclock(b, a), 1750.0);
  EXPECT_DOUBLE_EQ(ovrasupport::diffclock(a, b), -1750.0);
  timeval start{}, end{};
  ovrasupport::getTimeMonotonic(start);
  ovrasupport::sleep_ms(-5);
  ovrasupport::sleep_ms(0);
  ovrasupport::getTimeMonotonic(end);
  EXPECT_LT(ovrasupport::diffclock(end, start), 1000.0);   // no wait; a busy machine may still preempt
}

TEST(Thread, HighPriorityOnlyWhenPermitted) {
  bool result = true;
  std::thread worker([&] { result = ovrasupport::set_current_thread_high_priority(); });
  worker.join();
  EXPECT_EQ(result, may_raise_priority());
}

TEST(Profiler, ScopesBalanceAndAccumulateTime) {
  auto& profiler = ovrasupport::Profiler::Get();
  profiler.reset();
  EXPECT_EQ(&profiler, &ovrasupport::Profiler::Get());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        profiler.ScopeStart("process_batch", "(none)", 0);
        profiler.ScopeStart("encode", "(none)", 0);
        profiler.ScopeEnd("encode");
        profiler.ScopeEnd("process_batch");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(profiler.started("process_batch"), 400);
  EXPECT_EQ(profiler.open_scopes("process_batch"), 0);
  EXPECT_EQ(profiler.open_scopes("encode"), 0);
  profiler.ScopeStart("sleepy", "(none)", 0);
  EXPECT_EQ(profiler.open_scopes("sleepy"), 1);
  ovrasupport::sleep_ms(20);
  profiler.ScopeEnd("sleepy");
  EXPECT_GE(profiler.total_ms("sleepy"), 19.0);
  profiler.ScopeEnd("never-started");
  EXPECT_EQ(profiler.open_scopes("never-started"), -1);
  profiler.reset();
  EXPECT_EQ(profiler.started("process_batch"), 0);
}
