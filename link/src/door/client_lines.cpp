#include "door/client_lines.h"

#include <algorithm>

namespace door {

namespace {
// The workers' pace is judged on the replies handed over whole within this time (exchanges
// cut off for a client that does not read are no pace).
constexpr int64_t kPaceWindowMs = 2000;
// Without replies handed over within it, a line whose oldest request waited less than
// this still moves.
constexpr int64_t kLineMovesMs = 250;
}  // namespace

void ClientLines::add(const std::string& client, uint64_t id, int64_t nowUs) {
  std::deque<uint64_t>& line = lines_[client];
  if (line.empty()) {
    turns_.push_back(client);
    shares_.wait(client, nowUs);
  }
  line.push_back(id);
}

uint64_t ClientLines::next(int64_t nowMs, int64_t nowUs) {
  while (!turns_.empty()) {
    // The client that has had least of the workers lately; of those level, the first in turn.
    auto least = turns_.begin();
    uint64_t leastHad = shares_.had(*least, nowUs);
    for (auto it = std::next(turns_.begin()); it != turns_.end(); ++it) {
      const uint64_t had = shares_.had(*it, nowUs);
      if (had < leastHad) {
        least = it;
        leastHad = had;
      }
    }
    std::string client = std::move(*least);
    turns_.erase(least);
    auto line = lines_.find(client);
    if (line == lines_.end()) continue;
    const uint64_t id = takeFrom(line->second, nowMs);
    if (line->second.empty()) {
      lines_.erase(line);
      shares_.unwait(client, nowUs);
    } else {
      turns_.push_back(std::move(client));
    }
    if (id != 0) {
      shares_.served(leastHad);
      return id;
    }
  }
  return 0;
}

uint64_t ClientLines::takeFrom(std::deque<uint64_t>& line, int64_t nowMs) {
  while (!line.empty() && !waits(line.front())) line.pop_front();
  while (!line.empty() && !waits(line.back())) line.pop_back();
  if (line.empty()) return 0;
  while (!recentAnswers_.empty() && nowMs - recentAnswers_.front() > kPaceWindowMs) recentAnswers_.pop_front();
  int64_t oldestQueued = 0, oldestDeadline = 0, newestQueued = 0, newestDeadline = 0;
  waiting_(line.front(), oldestQueued, oldestDeadline);
  waiting_(line.back(), newestQueued, newestDeadline);
  const double clientsInTurn = static_cast<double>(std::max<size_t>(1, turns_.size() + 1));
  const double perSecond = static_cast<double>(recentAnswers_.size()) * 1000.0 / kPaceWindowMs / clientsInTurn;
  // Without a pace to judge by (no reply handed over lately), the line moves while its
  // oldest has waited less than kLineMovesMs.
  const bool inTime = perSecond > 0
                          ? static_cast<double>(line.size()) / perSecond * 1000.0 < static_cast<double>(newestDeadline - nowMs)
                          : nowMs - oldestQueued < kLineMovesMs;
  uint64_t id = 0;
  if (inTime) {
    id = line.front();
    line.pop_front();
  } else {
    id = line.back();
    line.pop_back();
  }
  return id;
}

uint64_t ClientLines::oldestOfLongest(int64_t nowUs) {
  auto longest = lines_.end();
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (longest == lines_.end() || it->second.size() > longest->second.size()) longest = it;
  }
  if (longest == lines_.end()) return 0;
  uint64_t id = 0;
  while (id == 0 && !longest->second.empty()) {
    const uint64_t oldest = longest->second.front();
    longest->second.pop_front();
    if (waits(oldest)) id = oldest;
  }
  if (longest->second.empty()) {
    // Its line is over: it no longer has a turn.
    const std::string client = longest->first;
    lines_.erase(longest);
    const auto turn = std::find(turns_.begin(), turns_.end(), client);
    if (turn != turns_.end()) turns_.erase(turn);
    shares_.unwait(client, nowUs);
  }
  return id;
}

}  // namespace door
