#include "work_memory.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// A kept buffer serves a request for at least this share of its size.
constexpr size_t kFitNumerator = 4, kFitDenominator = 5;
constexpr auto kKeptUnused = std::chrono::minutes(1);
}  // namespace

WorkMemory::WorkMemory(size_t budgetBytes, int maxWaiters) : budget_(budgetBytes), maxWaiters_(maxWaiters) {}

WorkMemory::~WorkMemory() {
  for (Buffer& b : keptBuffers_) std::free(b.bytes);
}

bool WorkMemory::makeRoom(size_t bytes) {
  while (held_ + kept_ + bytes > budget_ && !keptBuffers_.empty()) {
    kept_ -= keptBuffers_.front().size;
    std::free(keptBuffers_.front().bytes);
    keptBuffers_.pop_front();
  }
  return held_ + kept_ + bytes <= budget_;
}

void WorkMemory::dropStale() {
  const auto now = std::chrono::steady_clock::now();
  while (!keptBuffers_.empty() && now - keptBuffers_.front().lastUse >= kKeptUnused) {
    kept_ -= keptBuffers_.front().size;
    std::free(keptBuffers_.front().bytes);
    keptBuffers_.pop_front();
  }
}

bool WorkMemory::acquire(size_t bytes, int waitMs, const std::string& client, int64_t* grantedAt) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (bytes > mostPerRequest()) return false;
  dropStale();
  Client& me = clients_[client];
  me.key = client;
  int64_t unused = 0;
  int64_t& at = grantedAt != nullptr ? *grantedAt : unused;
  if (waiters_ == 0 && mayGrant(bytes, false)) {
    at = grant(client, me, bytes);
    return true;
  }
  Waiter waiter;
  waiter.bytes = bytes;
  waiter.order = ++arrivals_;
  const auto enqueue = [&] {
    me.waiting.push_back(&waiter);
    me.waitingBytes += bytes;
    ++waiters_;
    shares_.wait(client, now());
  };
  // One that is granted in its turn now needs no place to wait.
  enqueue();
  grantWaiting();
  if (waiter.granted) {
    at = waiter.grantedAt;
    return true;
  }
  me.waiting.pop_back();
  me.waitingBytes -= bytes;
  --waiters_;
  shares_.unwait(client, now());
  const bool idle = me.working == 0 && me.waiting.empty();
  // Large ones wait in at most a third of the places: a worker waiting for room is one no
  // other request has, and the others must go on turning over (a client with nothing in
  // work or waiting takes the place of the newest large one of the client holding most).
  if (isLarge(bytes) && largeWaiting() >= largePlaces()) {
    Client* most = nullptr;
    Waiter* newest = nullptr;
    for (auto& entry : clients_) {
      Client& other = entry.second;
      if (&other == &me) continue;
      for (auto it = other.waiting.rbegin(); it != other.waiting.rend(); ++it) {
        if (!isLarge((*it)->bytes)) continue;
        if (most == nullptr || other.holding() > most->holding() ||
            (other.holding() == most->holding() && (*it)->order > newest->order)) {
          most = &other;
          newest = *it;
        }
        break;
      }
    }
    if (!idle || most == nullptr) {
      forgetIfIdle(client);
      return false;
    }
    refuse(*most, newest);
  }
  // Its share of the places: all of them divided among the clients waiting, itself counted.
  size_t waitingClients = me.waiting.empty() ? 1 : 0;
  for (const auto& entry : clients_) waitingClients += entry.second.waiting.empty() ? 0 : 1;
  const size_t share = std::max<size_t>(1, static_cast<size_t>(maxWaiters_) / waitingClients);
  if (me.waiting.size() >= share) {
    forgetIfIdle(client);
    return false;
  }
  if (waiters_ >= maxWaiters_) {
    // Every place is taken. A client with nothing in work or waiting always gets one: the
    // client holding most (in work and waiting) gives up its newest, so that many clients
    // of one request each never keep another out. Otherwise the client with the most
    // waiting gives up its newest, when it holds more than its share.
    Client* most = nullptr;
    for (auto& entry : clients_) {
      Client& other = entry.second;
      if (&other == &me || other.waiting.empty()) continue;
      if (most == nullptr) {
        most = &other;
      } else if (idle) {
        const size_t holds = other.holding(), mostHolds = most->holding();
        if (holds > mostHolds || (holds == mostHolds && other.waiting.back()->order > most->waiting.back()->order)) {
          most = &other;
        }
      } else if (other.waiting.size() > most->waiting.size()) {
        most = &other;
      }
    }
    if (most == nullptr || (!idle && most->waiting.size() <= share)) {
      forgetIfIdle(client);
      return false;
    }
    refuse(*most, most->waiting.back());
  }
  enqueue();
  room_.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)),
                 [&] { return waiter.granted || waiter.refused; });
  if (waiter.granted) {
    at = waiter.grantedAt;
    return true;
  }
  if (!waiter.refused) {
    // Its time ran out: it leaves its place.
    Client& self = clients_[client];
    self.waiting.erase(std::find(self.waiting.begin(), self.waiting.end(), &waiter));
    self.waitingBytes -= bytes;
    --waiters_;
    shares_.unwait(client, now());
    // Those behind a larger request that left may fit now.
    grantWaiting();
  }
  forgetIfIdle(client);
  return false;
}

void WorkMemory::refuse(Client& client, Waiter* waiter) {
  client.waiting.erase(std::find(client.waiting.begin(), client.waiting.end(), waiter));
  client.waitingBytes -= waiter->bytes;
  waiter->refused = true;
  --waiters_;
  shares_.unwait(client.key, now());
  room_.notify_all();
}

int WorkMemory::largeWaiting() const {
  int count = 0;
  for (const auto& entry : clients_) {
    for (const Waiter* waiter : entry.second.waiting) count += isLarge(waiter->bytes) ? 1 : 0;
  }
  return count;
}

bool WorkMemory::mayGrant(size_t bytes, bool largeWaitsBefore) const {
  // Kept buffers are given back for it.
  if (held_ + bytes > budget_) return false;
  if (isLarge(bytes)) return large_ + bytes <= mostPerRequest();
  // Smaller ones passing a large one that waits take at most the quarter between them.
  return !largeWaitsBefore || held_ - replies_ - large_ + bytes <= budget_ - mostPerRequest();
}

void WorkMemory::chargeLarge(bool large, size_t add, size_t remove) {
  if (!large) return;
  large_ += add;
  large_ -= std::min(remove, large_);
}

int64_t WorkMemory::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

int64_t WorkMemory::grant(const std::string& key, Client& client, size_t bytes) {
  makeRoom(bytes);
  held_ += bytes;
  chargeLarge(isLarge(bytes), bytes, 0);
  peak_ = std::max(peak_, held_ + kept_);
  ++client.working;
  client.workingBytes += bytes;
  const int64_t at = now();
  shares_.begin(key, shareOf(bytes), at);
  return at;
}

void WorkMemory::grantWaiting() {
  bool granted = false;
  struct Turn {
    uint64_t had;
    const std::string* key;
    Client* client;
  };
  std::vector<Turn> turns;
  const int64_t at = now();
  for (bool again = true; again;) {
    again = false;
    // The oldest request of the client that has had least of the budget lately (of those
    // level, the one waiting longest) has the next turn. One that may not be granted holds
    // back the later ones of its kind, so that smaller ones never keep a larger one out;
    // requests that are not large pass a large one within the quarter kept for them.
    turns.clear();
    for (auto& entry : clients_) {
      if (!entry.second.waiting.empty()) turns.push_back({shares_.had(entry.first, at), &entry.first, &entry.second});
    }
    std::sort(turns.begin(), turns.end(), [](const Turn& a, const Turn& b) {
      return a.had != b.had ? a.had < b.had : a.client->waiting.front()->order < b.client->waiting.front()->order;
    });
    bool largeHeldBack = false, otherHeldBack = false;
    for (const Turn& turn : turns) {
      Client* next = turn.client;
      Waiter* waiter = next->waiting.front();
      const bool large = isLarge(waiter->bytes);
      if (large ? largeHeldBack : otherHeldBack) continue;
      if (!mayGrant(waiter->bytes, largeHeldBack)) {
        (large ? largeHeldBack : otherHeldBack) = true;
        continue;
      }
      next->waiting.pop_front();
      next->waitingBytes -= waiter->bytes;
      --waiters_;
      shares_.unwait(*turn.key, at);
      shares_.served(turn.had);
      waiter->grantedAt = grant(*turn.key, *next, waiter->bytes);
      waiter->granted = true;
      granted = again = true;
      break;   // the turns have moved
    }
  }
  if (granted) room_.notify_all();
}

void WorkMemory::finished(const std::string& key, size_t bytes) {
  auto it = clients_.find(key);
  if (it == clients_.end()) return;
  if (it->second.working > 0) --it->second.working;
  it->second.workingBytes -= std::min(bytes, it->second.workingBytes);
  forgetIfIdle(key);
}

void WorkMemory::forgetIfIdle(const std::string& key) {
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second.working == 0 && it->second.waiting.empty()) clients_.erase(it);
}

bool WorkMemory::hasRoom(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Half of the budget at most, and less while a waiting picture needs more than the other
  // half: it fits once the pictures in work are done, whatever the clients read. (Holding
  // nothing more while any picture waits kept the workers of slow readers' replies writing
  // whenever a picture waited, and cut those readers off, and their pictures were made again.)
  size_t most = budget_ / 2;
  for (const auto& entry : clients_) {
    for (const Waiter* waiter : entry.second.waiting) most = std::min(most, budget_ - std::min(budget_, waiter->bytes));
  }
  if (replies_ + bytes > most) return false;
  dropStale();
  return makeRoom(bytes);
}

void WorkMemory::hold(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += bytes;
  replies_ += bytes;
  peak_ = std::max(peak_, held_ + kept_);
}

void WorkMemory::release(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes = std::min(bytes, replies_);
  replies_ -= bytes;
  held_ -= std::min(bytes, held_);
  grantWaiting();
}

void WorkMemory::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropStale();
  shares_.trim(now());
}

uint64_t WorkMemory::had(const std::string& client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shares_.had(client, now());
}

size_t WorkMemory::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_ + kept_;
}

int WorkMemory::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

size_t WorkMemory::peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

bool WorkMemory::takeKept(size_t bytes, Buffer& out) {
  // Of the best fitting, the one kept last: its pages are likely still in the cache (taking
  // the oldest would cycle a stream of like requests through every kept buffer, each cold),
  // and the ones not needed age out with dropStale.
  auto best = keptBuffers_.end();
  for (auto it = keptBuffers_.begin(); it != keptBuffers_.end(); ++it) {
    if (it->size < bytes || it->size * kFitNumerator > bytes * kFitDenominator) continue;
    if (best == keptBuffers_.end() || it->size <= best->size) best = it;
  }
  if (best == keptBuffers_.end()) return false;
  out = *best;
  kept_ -= best->size;
  keptBuffers_.erase(best);
  return true;
}

void WorkMemory::keep(Buffer buffer) {
  buffer.lastUse = std::chrono::steady_clock::now();
  kept_ += buffer.size;
  keptBuffers_.push_back(buffer);
}

bool WorkMemory::Lease::acquire(size_t bytes, int waitMs, const std::string& client) {
  if (acquired_ || !memory_.acquire(bytes, waitMs, client, &shareSince_)) return false;
  acquired_ = true;
  client_ = client;
  large_ = memory_.isLarge(bytes);
  share_ = charged_ = acquiredBytes_ = bytes;
  shareWeight_ = shareOf(bytes);
  return true;
}

unsigned char* WorkMemory::Lease::buffer(size_t bytes) {
  if (bytes == 0 || bytes > share_) return nullptr;
  Buffer b;
  {
    std::lock_guard<std::mutex> lock(memory_.mutex_);
    if (memory_.takeKept(bytes, b)) {
      // The kept buffer's room beyond the share was counted as kept; now as this lease's.
      memory_.held_ += b.size - bytes;
      memory_.chargeLarge(large_, b.size - bytes, 0);
      charged_ += b.size - bytes;
      share_ -= bytes;
      buffers_.push_back(b);
      return b.bytes;
    }
  }
  b.bytes = static_cast<unsigned char*>(std::malloc(bytes));
  if (b.bytes == nullptr) return nullptr;
  b.size = bytes;
  share_ -= bytes;
  buffers_.push_back(b);
  return b.bytes;
}

void WorkMemory::Lease::keepOnly(size_t bytes) {
  if (!acquired_) return;
  std::lock_guard<std::mutex> lock(memory_.mutex_);
  bytes = std::min(bytes, charged_);
  memory_.held_ -= std::min(charged_ - bytes, memory_.held_);
  memory_.chargeLarge(large_, 0, charged_ - bytes);
  charged_ = bytes;
  share_ = 0;
  // From now on its client's share counts the reply alone.
  const int64_t at = memory_.now();
  memory_.shares_.end(client_, shareWeight_, shareSince_, at);
  shareWeight_ = shareOf(bytes);
  shareSince_ = at;
  memory_.shares_.begin(client_, shareWeight_, at);
  for (Buffer& b : buffers_) memory_.keep(b);
  buffers_.clear();
  memory_.makeRoom(0);
  memory_.grantWaiting();
}

WorkMemory::Lease::~Lease() {
  if (!acquired_) return;
  {
    std::lock_guard<std::mutex> lock(memory_.mutex_);
    memory_.held_ -= std::min(charged_, memory_.held_);
    memory_.chargeLarge(large_, 0, charged_);
    for (Buffer& b : buffers_) memory_.keep(b);
    memory_.makeRoom(0);
    memory_.shares_.end(client_, shareWeight_, shareSince_, memory_.now());
    memory_.finished(client_, acquiredBytes_);
    memory_.grantWaiting();
  }
}
