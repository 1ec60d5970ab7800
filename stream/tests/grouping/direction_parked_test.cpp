// Travel direction of timed positions, and the parked-car filter.
#include <gtest/gtest.h>

#include <ovrastream/direction_calculator.h>
#include <ovrastream/parked_car_filter.h>

#include "stream_test_support.h"

namespace {

using ovra::DirectionCalculator;
using ovra::OvraCoordinate;
using ovra::ParkedCarFilter;
using stream_test::LogWatch;

// A position in pixels at time t in milliseconds, passed to add_point in the order listed.
struct Timed {
  uint64_t t;
  int x;
  int y;
};

// Bearings are degrees clockwise from up in image coordinates, where y grows downward: +x is 90
// and +y is 180; points given out of time order still give the forward bearing.
TEST(Direction, Bearings) {
  const struct {
    const char* name;
    std::vector<Timed> points;
    float expected;
  } cases[] = {
      {"right", {{0, 0, 0}, {1000, 100, 0}}, 90.0f},
      {"down", {{0, 0, 0}, {1000, 0, 100}}, 180.0f},
      {"up", {{0, 0, 100}, {1000, 0, 0}}, 0.0f},
      {"left", {{0, 100, 0}, {1000, 0, 0}}, 270.0f},
      {"right and down", {{0, 0, 0}, {1000, 50, 50}}, 135.0f},
      {"added out of time order", {{1000, 100, 0}, {0, 0, 0}}, 90.0f},
      {"the fast step dominates", {{0, 0, 0}, {1000, 10, 0}, {1010, 10, 10}}, 179.43f},
  };
  // In the last case 10 px right over 1000 ms and then 10 px down over 10 ms: the expected 179.43
  // matches summing step velocities, (0.01, 1) px/ms, which lies 0.57° off straight down.
  for (const auto& c : cases) {
    DirectionCalculator calc;
    for (const Timed& p : c.points) calc.add_point(p.t, p.x, p.y);
    const float d = calc.compute();
    EXPECT_NEAR(d, c.expected, 0.01f) << c.name;
    // Computing again gives the same bearing, so compute() does not consume the points.
    EXPECT_NEAR(calc.compute(), d, 1e-6f) << c.name << ": repeatable";
  }
}

// Zero is also the bearing for up, so the NaN warning is what marks these cases: no step, zero
// displacement, zero elapsed time, or steps whose velocities cancel.
TEST(Direction, NoDirectionGivesZeroWithAWarning) {
  const struct {
    const char* name;
    std::vector<Timed> points;
  } cases[] = {
      {"no point", {}},
      {"one point", {{0, 5, 5}}},
      {"one place", {{0, 5, 5}, {1000, 5, 5}}},
      {"one time, two places", {{1000, 5, 5}, {1000, 50, 5}}},
      {"steps that cancel", {{0, 0, 0}, {1000, 100, 0}, {2000, 0, 0}}},
  };
  for (const auto& c : cases) {
    LogWatch log;
    DirectionCalculator calc;
    for (const Timed& p : c.points) calc.add_point(p.t, p.x, p.y);
    EXPECT_EQ(calc.compute(), 0.0f) << c.name;
    EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Direction calculator computed a NaN value"), 1) << c.name;
  }
}

TEST(Direction, APlateCountsByTheCentreOfItsCorners) {
  DirectionCalculator calc;
  const OvraCoordinate plate[4] = {{0, 0}, {40, 0}, {40, 10}, {0, 10}};
  calc.add_point(7, plate);
  ASSERT_EQ(calc.points.size(), 1u);
  // A plate adds one point at its corners' mean: (0 + 40 + 40 + 0) / 4 = 20 and (0 + 0 + 10 + 10)
  // / 4 = 5.
  EXPECT_FLOAT_EQ(calc.points[0].x, 20.0f);
  EXPECT_FLOAT_EQ(calc.points[0].y, 5.0f);
}

// Fills the corners clockwise from the top-left of a w × h box at (x, y).
void corners(OvraCoordinate out[4], int x, int y, int w, int h) {
  out[0] = {x, y};
  out[1] = {x + w, y};
  out[2] = {x + w, y + h};
  out[3] = {x, y + h};
}

TEST(ParkedCar, SamePlaceAndSimilarTextWithinTheWindow) {
  ParkedCarFilter filter;
  OvraCoordinate at[4];
  corners(at, 100, 200, 100, 50);   // size ~111.8, centre (150, 225)
  // While disabled, check returns false and records nothing.
  EXPECT_FALSE(filter.check("ABC123", 1000, at)) << "a new filter is disabled";
  EXPECT_TRUE(filter.entries.empty());

  // The third argument scales the plate's corner diagonal, √(100² + 50²) ≈ 111.8, into a distance
  // limit of about 134.16 px; with the last argument 1, one changed character still matches and
  // two do not.
  filter.set_params(true, 180000, 1.2f, 1);
  // The first sighting is stored at its centre and is never reported as parked.
  EXPECT_FALSE(filter.check("ABC123", 1000, at)) << "first sighting is recorded";
  ASSERT_EQ(filter.entries.size(), 1u);
  EXPECT_FLOAT_EQ(filter.entries.front().x, 150.0f);
  EXPECT_FLOAT_EQ(filter.entries.front().y, 225.0f);

  const struct {
    const char* name;
    const char* text;
    int dx;
    bool parked;
  } cases[] = {
      {"same text, same place", "ABC123", 0, true},
      {"one edit", "ABC128", 0, true},
      {"two edits", "ABD128", 0, false},
      {"134 px away (limit ~134.16)", "ABC123", 134, true},
      {"135 px away", "ABC123", 135, false},
  };
  for (const auto& c : cases) {
    ParkedCarFilter f;
    f.set_params(true, 180000, 1.2f, 1);
    f.check("ABC123", 1000, at);
    OvraCoordinate later[4];
    corners(later, 100 + c.dx, 200, 100, 50);
    EXPECT_EQ(f.check(c.text, 5000, later), c.parked) << c.name;
    // A match refreshes the stored entry's time instead of adding one; a miss adds a new entry.
    EXPECT_EQ(f.entries.size(), c.parked ? 1u : 2u) << c.name;
    if (c.parked) {
      EXPECT_EQ(f.entries.front().epoch_ms, 5000) << c.name << ": refreshed";
    }
  }

  // Disabling makes check return false but keeps the stored entries.
  filter.set_params(false, 180000, 1.2f, 1);
  EXPECT_FALSE(filter.check("ABC123", 2000, at)) << "disabled again";
  EXPECT_EQ(filter.entries.size(), 1u) << "entries stay";
}

TEST(ParkedCar, WindowAndDoubleMatches) {
  OvraCoordinate at[4];
  corners(at, 100, 200, 100, 50);
  // The window is inclusive: exactly 180000 ms later still matches, one millisecond more does not.
  for (int64_t age : {180000, 180001}) {
    ParkedCarFilter f;
    f.set_params(true, 180000, 1.2f, 1);
    f.check("ABC123", 1000, at);
    EXPECT_EQ(f.check("ABC123", 1000 + age, at), age == 180000) << age;
  }

  ParkedCarFilter f;
  f.set_params(true, 180000, 1.2f, 1);
  OvraCoordinate far_away[4];
  corners(far_away, 700, 200, 100, 50);
  f.check("ABC123", 1000, at);
  // The same text 600 px away is past the limit, so it becomes a second entry.
  f.check("ABC123", 1000, far_away);
  ASSERT_EQ(f.entries.size(), 2u);
  // Between the two and close enough to both.
  f.set_params(true, 180000, 4.0f, 1);
  OvraCoordinate middle[4];
  corners(middle, 400, 200, 100, 50);
  LogWatch log;
  EXPECT_TRUE(f.check("ABC124", 2000, middle));
  EXPECT_EQ(f.entries.size(), 2u);
  EXPECT_EQ(f.entries.front().epoch_ms, 2000);
  EXPECT_EQ(f.entries.back().epoch_ms, 2000);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_DEBUG,
                      "filtering car parked car: ABC124 (450, 225) was close to existing entry: ABC123 (150, 225)"),
            1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_DEBUG, "filtering car parked car: "), 2);
}

}  // namespace
