// The bytes of replies that the link has handed to its WebSocket and the peer has not yet
// taken. A reply waits in the WebSocket library's send queue until the peer reads it, so
// a server that asks for many clips, images or camera tests and reads none would otherwise
// have every reply held in memory. Every reply counts:
//  - large replies (images, clips, camera tests) are admitted before their work starts,
//    on what the work holds until its reply is queued (a picture's decoded region, copies
//    and reply; a clip and its Base64 text), only while less than the limit is held; one
//    may go past the limit, so even a clip larger than it can be sent alone;
//  - every other reply (and a busy answer) is held without waiting while those waiting
//    stay within an allowance of their own (one may go past it); beyond it the reply is
//    not sent, since a peer that has left that much unread takes nothing more for now.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

class OutboundBudget {
public:
  // `maxWaiters`: how many callers may wait for room at once; more are refused at once,
  // so the workers are never all waiting while other requests could be answered.
  OutboundBudget(size_t limitBytes, int maxWaiters, size_t smallLimitBytes);

  // Waits up to `waitMs` until less than the limit is held, then holds `bytes` more.
  // False after the time-out, when `maxWaiters` callers wait already, or once closed.
  bool admit(size_t bytes, int waitMs);
  // Holds `bytes` more without waiting (the change from an admitted estimate to the
  // reply's real size).
  void hold(size_t bytes);
  void release(size_t bytes);
  // Holds the bytes of a reply that was not admitted; false (nothing held) when such
  // replies already wait up to their allowance.
  bool holdSmall(size_t bytes);
  void releaseSmall(size_t bytes);
  // Wakes every waiter; admit fails from now on (the connection is over).
  void close();

  size_t held() const;
  // The most ever held at once.
  size_t peak() const;
  size_t limit() const { return limit_; }

private:
  const size_t limit_;
  const int maxWaiters_;
  const size_t smallLimit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t held_ = 0;        // every reply, small ones included
  size_t smallHeld_ = 0;   // the small replies alone
  size_t peak_ = 0;
  int waiters_ = 0;
  bool closed_ = false;
};
