// A soak's verdict: growth from the window after warm-up to the last three minutes, and no
// verdict at all when the program stood still for a minute, since a stalled program's
// memory is as flat as a sound one's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soak_support.h"

namespace {

struct Case {
  const char* name;
  std::vector<double> medians;   // MB, one a minute
  std::vector<long> work;        // frames shown each minute
  bool met;
  std::vector<int> stalled;
  double grown;
};

// Twelve minutes flat at 100 MB, 1,400 frames a minute, changed where a case says.
std::vector<double> flat(std::vector<std::pair<int, double>> changes = {}) {
  std::vector<double> m(12, 100.0);
  for (const auto& c : changes) m[static_cast<size_t>(c.first - 1)] = c.second;
  return m;
}
std::vector<long> steady(std::vector<std::pair<int, long>> changes = {}) {
  std::vector<long> w(12, 1400);
  for (const auto& c : changes) w[static_cast<size_t>(c.first - 1)] = c.second;
  return w;
}

TEST(SoakVerdict, JudgesGrowthOnlyOverMinutesInWhichTheProgramKeptWorking) {
  const std::vector<Case> cases = {
      {"flat and working", flat(), steady(), true, {}, 0.0},
      {"grown in the last minutes", flat({{10, 104}, {11, 104}, {12, 104}}), steady(), false, {}, 4.0},
      {"one inflated minute in the last window", flat({{12, 140}}), steady(), true, {}, 0.0},
      {"a slow start-up minute", flat(), steady({{1, 100}}), true, {}, 0.0},
      {"a slower minute, not a stall", flat(), steady({{7, 800}}), true, {}, 0.0},
      {"stalled at the end, memory flat", flat(), steady({{10, 300}, {11, 0}, {12, 650}}), false, {10, 11, 12},
       0.0},
      {"stalled in the baseline window", flat(), steady({{3, 20}}), false, {3}, 0.0},
      {"never worked", flat(), std::vector<long>(12, 0), false, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const soak::Verdict v = soak::judge(c.medians, c.work, 2, 2.0);
    ASSERT_TRUE(v.growth.valid);
    EXPECT_DOUBLE_EQ(v.growth.grown, c.grown);
    EXPECT_EQ(v.stalled, c.stalled);
    EXPECT_EQ(v.met, c.met);
    const std::string text = soak::describe(v, "frames shown");
    if (!c.stalled.empty()) {
      EXPECT_NE(text.find("not judged: the program stalled in minutes " + std::to_string(c.stalled.front())),
                std::string::npos)
          << text;
    } else {
      EXPECT_NE(text.find(c.met ? ": met" : ": NOT met"), std::string::npos) << text;
    }
  }
}

TEST(SoakVerdict, ARunTooShortForBothWindowsIsNotMet) {
  const soak::Verdict v = soak::judge(std::vector<double>(6, 100.0), std::vector<long>(6, 1400), 2, 2.0);
  EXPECT_FALSE(v.growth.valid);
  EXPECT_FALSE(v.met);
  EXPECT_NE(soak::describe(v, "frames shown").find("too short"), std::string::npos);
}

}  // namespace
