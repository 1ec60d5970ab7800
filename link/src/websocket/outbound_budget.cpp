/*
 * Counts the reply bytes waiting for the peer, all under one mutex. admit blocks on the room_
 * condition until held_ is below the limit, while hold and holdSmall add without waiting. release,
 * releaseSmall and close wake every waiter. held_ includes small replies, so they also delay
 * admits, and peak_ keeps the highest held_ seen.
 */
#include "outbound_budget.h"

#include <algorithm>
#include <chrono>

OutboundBudget::OutboundBudget(size_t limitBytes, int maxWaiters, size_t smallLimitBytes)
    : limit_(limitBytes), maxWaiters_(maxWaiters), smallLimit_(smallLimitBytes) {}

bool OutboundBudget::admit(size_t bytes, int waitMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto hasRoom = [this] { return closed_ || held_ < limit_; };
  if (!hasRoom()) {
    if (waiters_ >= maxWaiters_) return false;
    ++waiters_;
    // wait_for checks hasRoom again on each wake, so a notify that leaves held_ at or above the
    // limit keeps the caller waiting. A negative waitMs becomes 0, which is a single check.
    room_.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)), hasRoom);
    --waiters_;
  }
  // Checked again after the wait: a time-out arrives here with no room, and closed_ refuses even
  // though hasRoom let it through.
  if (closed_ || held_ >= limit_) return false;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return true;
}

void OutboundBudget::hold(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += bytes;
  peak_ = std::max(peak_, held_);
}

void OutboundBudget::release(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= std::min(held_, bytes);
  }
  room_.notify_all();
}

bool OutboundBudget::holdSmall(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // As with large replies, one may go past the allowance, so any reply can be sent alone.
  if (smallHeld_ >= smallLimit_) return false;
  smallHeld_ += bytes;
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  return true;
}

void OutboundBudget::releaseSmall(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    smallHeld_ -= std::min(smallHeld_, bytes);
    held_ -= std::min(held_, bytes);
  }
  room_.notify_all();
}

void OutboundBudget::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

size_t OutboundBudget::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

size_t OutboundBudget::peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}
