/*
 * Flags reads that repeat a recent read at nearly the same place. Each check first drops entries
 * older than the window, then compares the read's corner centre and text with every remaining
 * entry. A match refreshes that entry's time and reports the read as parked; otherwise the read is
 * stored as a new entry. As a result, a plate read steadily in one spot keeps its entry alive.
 */
#include <ovrastream/parked_car_filter.h>

#include <cmath>

#include <ovralog/ovralog.h>
#include <ovrastream/similarity_list.h>

namespace ovra {

void ParkedCarFilter::set_params(bool enabled_, int64_t window_ms_, float distance_factor_,
                                 int max_edit_distance_) {
  window_ms = window_ms_;
  distance_factor = distance_factor_;
  max_edit_distance = max_edit_distance_;
  enabled = enabled_;
}

bool ParkedCarFilter::check(const std::string& text, int64_t epoch_ms, const OvraCoordinate c[4]) {
  if (!enabled.load()) {
    return false;
  }
  // The size that scales the distance limit is the length of (c1.x - c0.x, c1.y - c2.y). For
  // example, 80 by 60 gives 100, and with distance_factor 1.5 a centre within 150 pixels of an
  // entry is close enough.
  const float w = static_cast<float>(c[1].x - c[0].x);
  const float h = static_cast<float>(c[1].y - c[2].y);
  const float size = static_cast<float>(std::sqrt(static_cast<double>(w * w + h * h)));
  const float cx = (static_cast<float>(c[0].x) + static_cast<float>(c[1].x) +
                    static_cast<float>(c[2].x) + static_cast<float>(c[3].x)) * 0.25f;
  const float cy = (static_cast<float>(c[0].y) + static_cast<float>(c[1].y) +
                    static_cast<float>(c[2].y) + static_cast<float>(c[3].y)) * 0.25f;

  const int64_t window = window_ms.load();
  for (auto it = entries.begin(); it != entries.end();) {
    if (epoch_ms - it->epoch_ms > window) {
      it = entries.erase(it);
    } else {
      ++it;
    }
  }

  const float factor = distance_factor.load();
  const int max_edits = max_edit_distance.load();
  bool matched = false;
  for (Entry& e : entries) {
    const float dx = cx - e.x;
    const float dy = cy - e.y;
    const float distance = static_cast<float>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
    // Both limits must hold. Every matching entry is refreshed, not only the first one.
    if (factor * size > distance &&
        levenshtein_distance(e.text.data(), static_cast<unsigned>(e.text.size()), text.data(),
                             static_cast<unsigned>(text.size())) <= max_edits) {
      OvraLogEntry().debug() << "filtering car parked car: " << text << " (" << cx << ", " << cy
                             << ") " << "was close to existing entry: " << e.text << " (" << e.x
                             << ", " << e.y << ")";
      e.epoch_ms = epoch_ms;
      matched = true;
    }
  }
  if (matched) {
    return true;
  }
  entries.push_back(Entry{text, cx, cy, epoch_ms});
  return false;
}

}  // namespace ovra
