/*
 * Estimates a travel direction from timed plate positions. add_point stores a centre, either the
 * mean of four corners or a given point. compute sorts the points by time, averages the per-step
 * velocity vectors in pixels per millisecond and turns the mean into an angle in [0, 360).
 */
#include <ovrastream/direction_calculator.h>

#include <algorithm>
#include <cmath>

#include <ovralog/ovralog.h>

namespace ovra {

void DirectionCalculator::add_point(uint64_t epoch_ms, const OvraCoordinate corners[4]) {
  float sx = 0.0f;
  float sy = 0.0f;
  for (int i = 0; i < 4; ++i) {
    sx += static_cast<float>(corners[i].x);
    sy += static_cast<float>(corners[i].y);
  }
  points.push_back(Point{epoch_ms, sx * 0.25f, sy * 0.25f});
}

void DirectionCalculator::add_point(uint64_t epoch_ms, int x, int y) {
  points.push_back(Point{epoch_ms, static_cast<float>(x), static_cast<float>(y)});
}

float DirectionCalculator::compute() {
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.epoch_ms < b.epoch_ms; });
  float sum_x = 0.0f;
  float sum_y = 0.0f;
  int steps = 0;
  for (size_t i = 1; i < points.size(); ++i) {
    const Point& p = points[i - 1];
    const Point& q = points[i];
    const float dx = q.x - p.x;
    const float dy = q.y - p.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    // A step with no movement is skipped. When no step moves, the mean is 0/0, and compute returns
    // 0 through the NaN check.
    if (length == 0.0f) {
      continue;
    }
    // Equal times give an infinite speed, which ends as "no direction" below.
    const float speed = length / static_cast<float>(q.epoch_ms - p.epoch_ms);
    sum_x += speed * (dx / length);
    sum_y += speed * (dy / length);
    ++steps;
  }
  const float n = static_cast<float>(steps);
  const float vx = sum_x / n;
  const float vy = sum_y / n;
  const float norm = std::sqrt(vx * vx + vy * vy);
  const float a = std::atan2(-(vy / norm), vx / norm);
  const float degrees = static_cast<float>(static_cast<double>(a * 180.0f) / 3.141592653589793);
  // This reduces to (450 - degrees) mod 360 with image y pointing down: moving up the image gives
  // roughly 0, right 90, down 180 and left 270.
  const float direction =
      static_cast<float>(std::fmod(static_cast<double>(360.0f - (180.0f + degrees) + 270.0f), 360.0));
  if (std::isnan(direction)) {
    OvraLogEntry().warn() << "Direction calculator computed a NaN value";
    return 0.0f;
  }
  return direction;
}

}  // namespace ovra
