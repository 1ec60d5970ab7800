// Lines a peer causes once per request: a burst of them is written in a bounded number of
// lines that still say how many there were and why.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ovralog/ovralog.h"
#include "ovralog/limited_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The lines logged since the last clear that start with `prefix`.
std::vector<std::string> linesOf(const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& entry : ovra::OvraLog::instance().recent()) {
    if (entry.second.rfind(prefix, 0) == 0) lines.push_back(entry.second);
  }
  return lines;
}

// Waits (at most `ms`) until `count` lines start with `prefix`.
bool waitForLines(const std::string& prefix, size_t count, int ms) {
  const auto by = Clock::now() + std::chrono::milliseconds(ms);
  while (linesOf(prefix).size() < count) {
    if (Clock::now() > by) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LimitedLog, ABurstIsWrittenInAFewLinesThatCountItAndKeepTheFirstReasonLeftOut) {
  ovra::OvraLog::instance().clearRecent();
  ovra::LimitedLog refusals(ovra::OVRA_LOG_WARN, "refusals", 3, 300);
  // From four threads at once, as the server's workers log.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&refusals, t] {
      for (int i = 0; i < 250; ++i) refusals.note("refused: request " + std::to_string(t * 1000 + i));
    });
  }
  for (std::thread& t : senders) t.join();
  // The summary comes when the interval is over, though no line follows.
  ASSERT_TRUE(waitForLines("refus", 4, 10000)) << linesOf("refus").size();
  const std::vector<std::string> lines = linesOf("refus");
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].rfind("refused: request ", 0), 0u) << lines[i];
  const std::string summary = lines[3];
  EXPECT_EQ(summary.rfind("refusals: 997 more such lines in 0.3 s, not written one by one (the first: refused: request ",
                          0),
            0u)
      << summary;
  for (const auto& entry : ovra::OvraLog::instance().recent()) {
    if (entry.second == summary) {
      EXPECT_EQ(entry.first, ovra::OVRA_LOG_WARN);
    }
  }
  // A new interval writes its first lines as they are again.
  refusals.note("refused: later");
  EXPECT_EQ(linesOf("refus").back(), "refused: later");
}

TEST(LimitedLog, WhatIsStillCountedIsWrittenWhenTheKindEnds) {
  ovra::OvraLog::instance().clearRecent();
  {
    ovra::LimitedLog missing(ovra::OVRA_LOG_INFO, "missing items", 1, 3600000);
    missing.note("could not find: a");
    missing.note("could not find: b");
    missing.note("could not find: c");
    EXPECT_EQ(linesOf("missing items").size(), 0u);
  }
  EXPECT_EQ(linesOf("could not find: ").size(), 1u);
  const std::vector<std::string> summary = linesOf("missing items");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0], "missing items: 2 more such lines in 3600 s, not written one by one (the first: could not "
                        "find: b)");
}

}  // namespace
