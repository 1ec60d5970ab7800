/*
 * Tracks one byte budget shared by bytes held for requests and by freed picture buffers kept for
 * reuse, all guarded by `mutex_`. `acquire` frees kept buffers, oldest use first, until the
 * request fits. If they still don't fit, it waits on `room_`, which `release` and each ending
 * `Lease` signal. A `Lease` acquires its share once and takes buffers from it, reusing a kept
 * buffer of close size when one exists. When the lease ends, it returns its whole charge and moves
 * its buffers to the kept list.
 */
#include "work_memory.h"

#include <algorithm>
#include <cstdlib>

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
  // Kept buffers are freed from the front, which holds the oldest use, so the buffers most
  // recently used stay longest.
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

bool WorkMemory::acquire(size_t bytes, int waitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // No amount of freeing could make this fit, so the request is refused before it counts as a
  // waiter.
  if (bytes > budget_) return false;
  dropStale();
  if (!makeRoom(bytes)) {
    if (waiters_ >= maxWaiters_) return false;
    ++waiters_;
    // The predicate runs under the lock at each wakeup, so buffers kept since the last check are
    // also freed to make room.
    const bool fits = room_.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return makeRoom(bytes); });
    --waiters_;
    if (!fits) return false;
  }
  held_ += bytes;
  peak_ = std::max(peak_, held_ + kept_);
  return true;
}

bool WorkMemory::hasRoom(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropStale();
  return makeRoom(bytes);
}

void WorkMemory::hold(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += bytes;
  peak_ = std::max(peak_, held_ + kept_);
}

void WorkMemory::release(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= std::min(bytes, held_);
  }
  room_.notify_all();
}

void WorkMemory::trim() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropStale();
}

size_t WorkMemory::used() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_ + kept_;
}

size_t WorkMemory::peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

bool WorkMemory::takeKept(size_t bytes, Buffer& out) {
  auto best = keptBuffers_.end();
  for (auto it = keptBuffers_.begin(); it != keptBuffers_.end(); ++it) {
    // A buffer fits when its size lies between bytes and 5/4 of bytes. For 100 bytes, sizes 100 to
    // 125 pass, since 125*4 = 500.
    if (it->size < bytes || it->size * kFitNumerator > bytes * kFitDenominator) continue;
    if (best == keptBuffers_.end() || it->size < best->size) best = it;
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

bool WorkMemory::Lease::acquire(size_t bytes, int waitMs) {
  if (charged_ != 0 || !memory_.acquire(bytes, waitMs)) return false;
  share_ = charged_ = bytes;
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

WorkMemory::Lease::~Lease() {
  if (charged_ == 0) return;
  {
    std::lock_guard<std::mutex> lock(memory_.mutex_);
    memory_.held_ -= std::min(charged_, memory_.held_);
    for (Buffer& b : buffers_) memory_.keep(b);
    // Passing zero frees kept buffers only while held plus kept exceeds the budget.
    memory_.makeRoom(0);
  }
  memory_.room_.notify_all();
}
