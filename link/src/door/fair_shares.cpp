#include "door/fair_shares.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace door {

uint64_t FairShares::proportional(uint64_t weight, int64_t duration) {
  return weight * static_cast<uint64_t>(std::max<int64_t>(0, duration));
}

uint64_t FairShares::workerTime(uint64_t weight, int64_t durationUs) {
  // (Counted up to 1,000 s a request: the square stays far within 64 bits.)
  const uint64_t us = static_cast<uint64_t>(std::clamp<int64_t>(durationUs, kQuantumUs, 1000LL * 1000 * 1000));
  return weight * (us * us / static_cast<uint64_t>(kQuantumUs));
}

uint64_t FairShares::at(const Account& account, int64_t now) const {
  uint64_t total = account.settled;
  for (const Hold& hold : account.holds) total += cost_(hold.weight, now - hold.since);
  return total;
}

FairShares::Account& FairShares::comeIn(const std::string& client, int64_t now) {
  const auto [it, fresh] = accounts_.try_emplace(client);
  Account& account = it->second;
  if (fresh || idle(account, now)) {
    // Level with the client waiting that has had least (ahead of none that is owed, behind
    // none either), or with the floor when none waits.
    uint64_t level = floor_;
    bool anyWaiting = false;
    for (const Account* other : waiting_) {
      if (other == &account) continue;
      const uint64_t had = at(*other, now);
      level = anyWaiting ? std::min(level, had) : had;
      anyWaiting = true;
    }
    account.settled = fresh ? level : std::max(account.settled, level);
  }
  return account;
}

void FairShares::wait(const std::string& client, int64_t now) {
  Account& account = comeIn(client, now);
  if (account.waiting++ == 0) waiting_.insert(&account);
  account.lastUse = now;
}

void FairShares::unwait(const std::string& client, int64_t now) {
  const auto it = accounts_.find(client);
  if (it == accounts_.end() || it->second.waiting == 0) return;
  if (--it->second.waiting == 0) waiting_.erase(&it->second);
  it->second.lastUse = now;
}

void FairShares::begin(const std::string& client, uint64_t weight, int64_t now) {
  Account& account = comeIn(client, now);
  account.holds.push_back({weight, now});
  account.lastUse = now;
}

void FairShares::end(const std::string& client, uint64_t weight, int64_t since, int64_t now) {
  const auto it = accounts_.find(client);
  if (it == accounts_.end()) return;
  Account& account = it->second;
  const auto hold = std::find_if(account.holds.begin(), account.holds.end(),
                                 [&](const Hold& h) { return h.weight == weight && h.since == since; });
  if (hold == account.holds.end()) return;
  account.holds.erase(hold);
  account.settled += cost_(weight, now - since);
  account.lastUse = now;
}

uint64_t FairShares::had(const std::string& client, int64_t now) const {
  const auto it = accounts_.find(client);
  if (it == accounts_.end()) return floor_;
  const Account& account = it->second;
  // One that waits, holds, or asked again at once counts what it is owed (below the floor,
  // it goes first until it has caught up); one idle a while is level with the floor.
  const uint64_t total = at(account, now);
  return idle(account, now) ? std::max(floor_, total) : total;
}

void FairShares::trim(int64_t now) {
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    const Account& account = it->second;
    const bool forgotten =
        idle(account, now) && (account.settled <= floor_ || now - account.lastUse >= rememberFor_);
    it = forgotten ? accounts_.erase(it) : std::next(it);
  }
  if (accounts_.size() <= mostRemembered_) return;
  // Beyond the most remembered (a party of many addresses, each asking once): the longest
  // unused go first.
  std::vector<std::pair<int64_t, const std::string*>> unused;
  for (const auto& [client, account] : accounts_) {
    if (account.holds.empty() && account.waiting == 0) unused.emplace_back(account.lastUse, &client);
  }
  const size_t excess = std::min(unused.size(), accounts_.size() - mostRemembered_);
  std::nth_element(unused.begin(), unused.begin() + static_cast<long>(excess), unused.end());
  std::vector<std::string> gone;
  for (size_t i = 0; i < excess; ++i) gone.push_back(*unused[i].second);
  for (const std::string& client : gone) accounts_.erase(client);
}

}  // namespace door
