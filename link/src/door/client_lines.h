// Where a complete request waits for one of the server's workers: a line per client (as
// ClientIdentity counts them). The clients take turns by the time their requests have held a
// worker lately (FairShares::workerTime: a request at least a tenth of a second, a longer one
// more than in proportion): the one with a request waiting that has had least goes next (of
// those level, the one whose turn came longest ago), so clients of small requests take turns
// a request each, a client whose requests are small is served ahead of clients whose
// requests take the workers long, however many addresses or requests those keep waiting,
// and a client's requests never push another client's back. Within its line a client's requests go oldest first while the workers'
// pace (the replies handed over whole in the last 2 s) serves the whole line before its
// newest request would time out; when it does not, some of the line will be refused
// whatever the order, and the newest goes first, so a burst that fills the line delays the
// requests after it by little. (Newest first whenever the oldest had waited a while left
// some requests of a steady load waiting until their time-out.) Touched by the gate's loop
// thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "door/fair_shares.h"

namespace door {

class ClientLines {
public:
  // Whether request `id` still waits (filling in when it began to and when it times out);
  // a request that no longer does is passed over and forgotten.
  using Waiting = std::function<bool(uint64_t id, int64_t& queuedAt, int64_t& deadline)>;
  explicit ClientLines(Waiting waiting) : waiting_(std::move(waiting)) {}

  void add(const std::string& client, uint64_t id, int64_t nowUs);
  // The request to serve next; 0 when none waits (`nowUs`: now for the shares).
  uint64_t next(int64_t nowMs, int64_t nowUs);
  // A request of `client` holds a worker from `nowUs` on, and no longer (held since
  // `sinceUs`): its client's share of the workers (times in microseconds from any fixed start).
  void working(const std::string& client, int64_t nowUs) { shares_.begin(client, 1, nowUs); }
  void worked(const std::string& client, int64_t sinceUs, int64_t nowUs) { shares_.end(client, 1, sinceUs, nowUs); }
  // What `client` has had of the workers lately, in microseconds (for tests).
  uint64_t had(const std::string& client, int64_t nowUs) const { return shares_.had(client, nowUs); }
  // Forgets the shares of clients gone a while (call it now and then).
  void trim(int64_t nowUs) { shares_.trim(nowUs); }
  // A reply was handed over whole: the pace.
  void answered(int64_t nowMs) { recentAnswers_.push_back(nowMs); }
  // The oldest request of the longest line (to make room for a connection); 0 when none.
  uint64_t oldestOfLongest(int64_t nowUs);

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
  // A client that asks again within a second keeps what it is owed; its share outlives its
  // last request by 10 s.
  FairShares shares_{FairShares::workerTime, 1000 * 1000, 10 * 1000 * 1000};
};

}  // namespace door
