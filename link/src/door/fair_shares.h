// Turns shared by what each client has had of a resource lately, as fair-queuing schedulers
// share a link by what each flow has sent: the one with a request waiting that has had least
// goes first, so a client whose requests are small is served ahead of clients that have had
// much, however many of them there are and however many requests they keep waiting. What a
// request costs is not known before it is served (a crop of a picture whose header lies, a
// list of any length): what it holds is counted while it lasts, so a client is charged for
// work in progress as for work done. What holding a weight for a time counts as is the
// owner's (Cost): the memory budget counts bytes times time; the gate counts a worker's time
// at least a quantum a request, and beyond it more than in proportion (a request ten quanta
// long as a hundred), so that clients of small requests take turns with each other a request
// each, as a plain round does, and are served ahead of clients of long ones by far more than
// time alone would give them (time alone leaves a client of small requests beside 64 clients
// of long ones a 65th of the workers, however small its requests).
//
// "Lately": a client new or idle a while comes in level with the waiting client that has had
// least (or, with none waiting, with the floor: what the client served last had), not ahead
// by all it did not use while others did, nor behind any; one that waits, or asks again at
// once (a client of one request at a time), keeps what it is owed. What a client had beyond
// the floor is remembered for a while after its last use (it does not buy a fresh start by
// waiting a moment), and forgotten after that or once the floor has caught up with it.
//
// The two scarce things of the local API are shared this way: the server's workers, by the
// time each client's requests hold one (ClientLines), and the memory budget, by the bytes
// each client's pictures hold and for how long (WorkMemory). Not thread-safe: each owner
// keeps it under its own lock or thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace door {

class FairShares {
public:
  // What holding `weight` for `duration` counts as (never less for longer).
  using Cost = uint64_t (*)(uint64_t weight, int64_t duration);
  // A client idle for `idleAfter` (in the units of the times given) comes in level again;
  // its account is forgotten `rememberFor` after its last use, and the oldest idle ones once
  // more than `mostRemembered` are.
  FairShares(Cost cost, int64_t idleAfter, int64_t rememberFor, size_t mostRemembered = 8192)
      : cost_(cost), idleAfter_(idleAfter), rememberFor_(rememberFor), mostRemembered_(mostRemembered) {}

  // A request of `client` starts to wait for the resource at `now`, and no longer waits
  // (taken, or gone). A client with none waiting and none holding is idle.
  void wait(const std::string& client, int64_t now);
  void unwait(const std::string& client, int64_t now);
  // `client` starts to hold `weight` of the resource at `now`, and lets it go (held since
  // `since`). Times only go forward.
  void begin(const std::string& client, uint64_t weight, int64_t now);
  void end(const std::string& client, uint64_t weight, int64_t since, int64_t now);
  // What `client` has had up to `now`: what it let go of and what it holds, counted to
  // `now`; never less than the floor for a client new or idle a while.
  uint64_t had(const std::string& client, int64_t now) const;
  // A client that had `amount` was served: the floor rises to it.
  void served(uint64_t amount) {
    if (amount > floor_) floor_ = amount;
  }
  uint64_t floor() const { return floor_; }
  // Forgets accounts idle and at the floor, or unused for rememberFor, or the oldest unused
  // beyond mostRemembered. Call it now and then.
  void trim(int64_t now);
  size_t remembered() const { return accounts_.size(); }

  // Costs: weight times time; and the gate's, in microseconds of one worker, a request
  // counted at least kQuantumUs and beyond that as the square of its quanta.
  static uint64_t proportional(uint64_t weight, int64_t duration);
  static uint64_t workerTime(uint64_t weight, int64_t durationUs);
  static constexpr int64_t kQuantumUs = 100 * 1000;

private:
  struct Hold {
    uint64_t weight;
    int64_t since;
  };
  struct Account {
    uint64_t settled = 0;      // what it let go of counted, from the level it came in at
    std::vector<Hold> holds;   // what it holds now
    int waiting = 0;           // its requests waiting
    int64_t lastUse = 0;       // it last held or waited then
  };
  uint64_t at(const Account& account, int64_t now) const;
  bool idle(const Account& account, int64_t now) const {
    return account.holds.empty() && account.waiting == 0 && now - account.lastUse >= idleAfter_;
  }
  // The account of `client`, one new or idle a while brought level.
  Account& comeIn(const std::string& client, int64_t now);

  Cost cost_;
  int64_t idleAfter_;
  int64_t rememberFor_;
  size_t mostRemembered_;
  uint64_t floor_ = 0;
  std::unordered_map<std::string, Account> accounts_;
  // The accounts with a request waiting (a client comes in level with the least of them).
  std::unordered_set<const Account*> waiting_;
};

}  // namespace door
