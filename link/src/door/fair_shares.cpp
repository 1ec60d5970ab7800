#include "door/fair_shares.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace door {

FairShares::Account& FairShares::comeIn(const std::string& client, int64_t now) {
  const auto [it, fresh] = accounts_.try_emplace(client);
  Account& account = it->second;
  if (fresh || idle(account, now)) {
    // Level with the client waiting that has had least (ahead of none that is owed, behind
    // none either), or with the floor when none waits.
    uint64_t level = floor_;
    bool anyWaiting = false;
    for (const auto& [other, state] : accounts_) {
      if (state.waiting == 0 || &state == &account) continue;
      const uint64_t had = state.at(now);
      level = anyWaiting ? std::min(level, had) : had;
      anyWaiting = true;
    }
    account.settled = fresh ? level : std::max(account.settled, level);
  }
  return account;
}

void FairShares::wait(const std::string& client, int64_t now) {
  Account& account = comeIn(client, now);
  ++account.waiting;
  account.lastUse = now;
}

void FairShares::unwait(const std::string& client, int64_t now) {
  const auto it = accounts_.find(client);
  if (it == accounts_.end() || it->second.waiting == 0) return;
  --it->second.waiting;
  it->second.lastUse = now;
}

void FairShares::begin(const std::string& client, uint64_t weight, int64_t now) {
  Account& account = comeIn(client, now);
  account.holding += weight;
  account.sinceSum += weight * static_cast<uint64_t>(now);
  account.lastUse = now;
}

void FairShares::end(const std::string& client, uint64_t weight, int64_t since, int64_t now) {
  const auto it = accounts_.find(client);
  if (it == accounts_.end()) return;
  Account& account = it->second;
  weight = std::min(weight, account.holding);
  account.holding -= weight;
  account.sinceSum -= weight * static_cast<uint64_t>(since);
  account.settled += weight * static_cast<uint64_t>(std::max<int64_t>(0, now - since));
  account.lastUse = now;
}

uint64_t FairShares::had(const std::string& client, int64_t now) const {
  const auto it = accounts_.find(client);
  if (it == accounts_.end()) return floor_;
  const Account& account = it->second;
  // One that waits, holds, or asked again at once counts what it is owed (below the floor,
  // it goes first until it has caught up); one idle a while is level with the floor.
  return idle(account, now) ? std::max(floor_, account.at(now)) : account.at(now);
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
    if (account.holding == 0 && account.waiting == 0) unused.emplace_back(account.lastUse, &client);
  }
  const size_t excess = std::min(unused.size(), accounts_.size() - mostRemembered_);
  std::nth_element(unused.begin(), unused.begin() + static_cast<long>(excess), unused.end());
  std::vector<std::string> gone;
  for (size_t i = 0; i < excess; ++i) gone.push_back(*unused[i].second);
  for (const std::string& client : gone) accounts_.erase(client);
}

}  // namespace door
