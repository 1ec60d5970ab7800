// Where a complete request waits for one of the server's workers: a line per client (as
// ClientIdentity counts them), the clients taking turns, one request of each in line, round
// and round, so a client's requests never push another client's back. Within its line a
// client's requests go oldest first while the workers' pace (the replies handed over whole in
// the last 2 s) serves the whole line before its newest request would time out; when it does
// not, some of the line will be refused whatever the order, and the newest goes first, so a
// burst that fills the line delays the requests after it by little. (Newest first whenever
// the oldest had waited a while left some requests of a steady load waiting until their
// time-out.) Touched by the gate's loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

namespace door {

class ClientLines {
public:
  // Whether request `id` still waits (filling in when it began to and when it times out);
  // a request that no longer does is passed over and forgotten.
  using Waiting = std::function<bool(uint64_t id, int64_t& queuedAt, int64_t& deadline)>;
  explicit ClientLines(Waiting waiting) : waiting_(std::move(waiting)) {}

  void add(const std::string& client, uint64_t id);
  // The request to serve next; 0 when none waits.
  uint64_t next(int64_t nowMs);
  // A reply was handed over whole: the pace.
  void answered(int64_t nowMs) { recentAnswers_.push_back(nowMs); }
  // The oldest request of the longest line (to make room for a connection); 0 when none.
  uint64_t oldestOfLongest();

private:
  uint64_t takeFrom(std::deque<uint64_t>& line, int64_t nowMs);
  bool waits(uint64_t id) const {
    int64_t queuedAt = 0, deadline = 0;
    return waiting_(id, queuedAt, deadline);
  }

  Waiting waiting_;
  std::unordered_map<std::string, std::deque<uint64_t>> lines_;   // oldest first
  std::deque<std::string> turns_;                                 // the clients with a line, in turn
  std::deque<int64_t> recentAnswers_;
};

}  // namespace door
