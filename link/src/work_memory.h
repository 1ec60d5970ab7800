// The memory the local API may hold at once for work in flight, one budget for all of it
// (web_server_memory_mb): the pictures its workers decode, scale and encode (with what the
// coder takes for a picture in several scans), and the reply bytes the gate holds for
// clients beyond each exchange's small floor. A request takes its share before the work
// starts and waits for room (or is refused) when others hold it; one that would need more
// than the whole budget is refused at once.
//
// Picture buffers are kept for the next request that fits them, within the same budget (a
// fresh buffer costs a page fault per 4 KiB written, most of a large picture's time): kept
// ones are given back to the system when a request needs their room, and after a minute
// unused.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

class WorkMemory {
public:
  // `maxWaiters`: how many may wait for room at once; more are refused at once, so that
  // workers waiting for memory never take every worker from requests that need none.
  WorkMemory(size_t budgetBytes, int maxWaiters);
  ~WorkMemory();
  WorkMemory(const WorkMemory&) = delete;
  WorkMemory& operator=(const WorkMemory&) = delete;

  size_t budget() const { return budget_; }

  // Takes `bytes` of the budget, waiting up to `waitMs` for room. False (nothing taken)
  // when `bytes` is more than the whole budget, `maxWaiters` wait already, or the time ran
  // out.
  bool acquire(size_t bytes, int waitMs);
  // Whether `bytes` more would fit now (kept buffers counting as free room).
  bool hasRoom(size_t bytes);
  // Takes `bytes` without waiting or checking (bytes that are already in memory).
  void hold(size_t bytes);
  void release(size_t bytes);

  // Gives back kept buffers unused for a minute (the owner calls this now and then).
  void trim();

  // What is held and kept now, and the most ever held and kept at once.
  size_t used() const;
  size_t peak() const;

  // A picture buffer, handed out and taken back by a Lease.
  struct Buffer {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    std::chrono::steady_clock::time_point lastUse;
  };

  // One request's share: what it acquired, and the buffers it takes out of that.
  class Lease {
  public:
    explicit Lease(WorkMemory& memory) : memory_(memory) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // acquire() for this request (at most once).
    bool acquire(size_t bytes, int waitMs);
    // A buffer of `bytes` out of the acquired share (null once the share is used up): a
    // kept one of about that size, or new memory. Valid until the lease ends.
    unsigned char* buffer(size_t bytes);

  private:
    WorkMemory& memory_;
    size_t share_ = 0;      // acquired and not yet in a buffer
    size_t charged_ = 0;    // acquired in all (buffers included)
    std::deque<Buffer> buffers_;
  };

private:
  // With the lock held: gives kept buffers back until `bytes` more fit; whether they do.
  bool makeRoom(size_t bytes);
  void dropStale();
  bool takeKept(size_t bytes, Buffer& out);
  void keep(Buffer buffer);

  const size_t budget_;
  const int maxWaiters_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t held_ = 0;   // acquired by requests (their buffers included) and held by the gate
  size_t kept_ = 0;   // in kept buffers
  size_t peak_ = 0;
  int waiters_ = 0;
  std::deque<Buffer> keptBuffers_;   // oldest use first
};
