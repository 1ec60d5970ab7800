/*
 * Checks the load readers: CPU tick totals parsed from a stat-format file or from the live one, a
 * busy percentage between two readings, and memory and uptime read from the running system.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "ovrasystem/system_load.h"

namespace {

TEST(SystemLoad, CpuTimesFromAStatFile) {
  char path[] = "/tmp/kestrova-stat-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream(path) << "cpu  100 10 50 800 40 5 5 0 0 0\ncpu0 1 2 3 4\nintr 1\n";
  }
  ovrasystem::CpuTimes t;
  ASSERT_TRUE(ovrasystem::readCpuTimes(t, path));
  EXPECT_EQ(t.user, 110u);
  EXPECT_EQ(t.idle, 840u);
  EXPECT_EQ(t.kernel, 900u);   // system + irq + softirq + idle
  {
    std::ofstream(path) << "intr 1\n";
  }
  ovrasystem::CpuTimes untouched{1, 2, 3};
  EXPECT_FALSE(ovrasystem::readCpuTimes(untouched, path));
  // A file without a cpu line fails and leaves the struct as it was: kernel, its second field,
  // still holds 2.
  EXPECT_EQ(untouched.kernel, 2u);
  std::remove(path);
  EXPECT_FALSE(ovrasystem::readCpuTimes(untouched, path));

  const struct {
    ovrasystem::CpuTimes before, after;
    int percent;
  } loads[] = {
      {{100, 200, 100}, {150, 300, 200}, 75},   // 200 ticks, 50 idle
      {{100, 200, 100}, {200, 300, 100}, 0},    // all idle
      {{0, 0, 0}, {0, 30, 70}, 100},
      {{5, 5, 5}, {5, 5, 5}, 0},                // no time passed
      {{0, 0, 0}, {1, 1, 1}, 50},
  };
  // The braces list idle, kernel, user: in the first case idle grows by 50 and kernel plus user by
  // 200, so 150 of the 200 ticks are busy, which is 75.
  for (const auto& l : loads) EXPECT_EQ(ovrasystem::cpuLoadPercent(l.before, l.after), l.percent);

  ovrasystem::CpuTimes real;
  ASSERT_TRUE(ovrasystem::readCpuTimes(real));
  EXPECT_GE(real.kernel, real.idle);
}

TEST(SystemLoad, MemoryAndUptime) {
  ovrasystem::MemoryStatus m;
  ASSERT_TRUE(ovrasystem::readMemoryStatus(m));
  EXPECT_GT(m.total_physical, 64u << 20);
  EXPECT_LE(m.available_physical, m.total_physical);
  EXPECT_LE(m.available_swap, m.total_swap);
  EXPECT_GT(ovrasystem::uptimeSeconds(), 0u);
}

}  // namespace
