// Turns timed positions of one plate or vehicle into one travel direction: a clockwise
// bearing in image degrees, 0 = up the image (smaller y), 90 = right, 180 = down,
// 270 = left. Each step counts with its speed, so fast steps weigh more. A local object
// of one caller; no locking.
#pragma once

#include <cstdint>
#include <vector>

#include <kestrova/ovra.h>

namespace ovra {

class DirectionCalculator {
public:
  struct Point {
    uint64_t epoch_ms;
    float x;
    float y;
  };

  DirectionCalculator() = default;
  virtual ~DirectionCalculator() = default;

  // The centre of a plate's four corners.
  void add_point(uint64_t epoch_ms, const OvraCoordinate corners[4]);
  void add_point(uint64_t epoch_ms, int x, int y);
  // Degrees in [0, 360); 0 with a warning when no direction follows from the points
  // (fewer than two places, steps that cancel out, two places at one time).
  float compute();

  std::vector<Point> points;
};

}  // namespace ovra
