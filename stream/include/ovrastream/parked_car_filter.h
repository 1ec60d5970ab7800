// Flags plate groups of parked cars: a car that stands still keeps producing groups with
// the same text at the same place. A group counts as parked when a recent earlier group
// had a similar text (within max_edit_distance) closer than distance_factor x the plate
// size. Only marks groups; removes nothing. Shared by the groups of one grouping and
// used under its lock; set_params may run on another thread, hence the atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include <kestrova/ovra.h>

namespace ovra {

class ParkedCarFilter {
public:
  struct Entry {
    std::string text;
    float x;
    float y;
    int64_t epoch_ms;   // last confirmation
  };

  ParkedCarFilter() = default;
  virtual ~ParkedCarFilter() = default;

  void set_params(bool enabled, int64_t window_ms, float distance_factor, int max_edit_distance);
  // Compares the group (its voted text, the time and corners of its latest read) with
  // the recent entries, refreshing those it matches; records it when none matches.
  bool check(const std::string& text, int64_t epoch_ms, const OvraCoordinate corners[4]);

  std::atomic<bool> enabled{false};
  std::atomic<int64_t> window_ms{0};
  std::atomic<float> distance_factor{0.0f};
  std::atomic<int> max_edit_distance{0};
  std::list<Entry> entries;   // oldest first
};

}  // namespace ovra
