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

void ClientLines::add(const std::string& client, uint64_t id) {
  std::deque<uint64_t>& line = lines_[client];
  if (line.empty()) turns_.push_back(client);
  line.push_back(id);
}

uint64_t ClientLines::next(int64_t nowMs) {
  while (!turns_.empty()) {
    std::string client = std::move(turns_.front());
    turns_.pop_front();
    auto line = lines_.find(client);
    if (line == lines_.end()) continue;
    const uint64_t id = takeFrom(line->second, nowMs);
    if (line->second.empty()) {
      lines_.erase(line);
    } else {
      turns_.push_back(std::move(client));
    }
    if (id != 0) return id;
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

uint64_t ClientLines::oldestOfLongest() {
  std::deque<uint64_t>* longest = nullptr;
  for (auto& entry : lines_) {
    if (longest == nullptr || entry.second.size() > longest->size()) longest = &entry.second;
  }
  while (longest != nullptr && !longest->empty()) {
    const uint64_t id = longest->front();
    longest->pop_front();
    if (waits(id)) return id;
  }
  return 0;
}

}  // namespace door
