// The memory the local API may hold at once for work in flight, one budget for all of it
// (web_server_memory_mb): the pictures its workers decode, scale and encode (with what the
// coder takes for a picture in several scans), and the reply bytes the gate holds for
// clients beyond each exchange's small floor. A request takes its share before the work
// starts and waits for room (or is refused) when others hold it; one that would need more
// than the whole budget is refused at once.
//
// The places to wait are taken in turns like the gate's workers, client by client: a client
// waits with at most its share of them (all of them while it is the only one waiting; the
// newest request of a client holding more than its share gives its place up to another
// client), and a client with nothing in work or waiting always gets one (the newest request
// of the client holding most, in work and waiting, gives way). Room that comes free goes
// to the oldest request of the waiting client that has had least of the budget lately (the
// bytes its pictures held, times how long: FairShares), and those after it wait while it
// does not fit. So one client, or many addresses asking for pictures that take most of the
// budget, delay another's small picture by none of theirs waiting, and never fill every
// place. The gate's reply bytes take at most half of the budget, and no more than leaves
// room for every waiting picture once the pictures in work are done: clients that read
// slowly never keep the pictures' work out.
//
// What one request may hold is bounded so that others are never kept waiting for its whole
// run: a request of more than an eighth of the budget (a large one) may take at most three
// quarters of it, and large ones together no more, so that a quarter is always left to the
// others; while a large request waits for room, the smaller ones that pass it take no more
// than that quarter between them (the large one has its room once the large ones in work are
// done). Large ones wait in at most a third of the places (more are refused at once, or,
// for a client with nothing in work or waiting, take the place of the newest large one of
// the client holding most): a worker waiting for room is one no other request has. So an
// ordinary picture waits behind other ordinary ones only, whatever the number of clients
// keeping large ones in work, and a large one is never starved by small ones.
//
// Picture buffers are kept for the next request that fits them, within the same budget (a
// fresh buffer costs a page fault per 4 KiB written, most of a large picture's time): kept
// ones are given back to the system when a request needs their room, and after a minute
// unused.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "door/fair_shares.h"

class WorkMemory {
public:
  // `maxWaiters`: how many may wait for room at once; more are refused at once, so that
  // workers waiting for memory never take every worker from requests that need none.
  WorkMemory(size_t budgetBytes, int maxWaiters);
  ~WorkMemory();
  WorkMemory(const WorkMemory&) = delete;
  WorkMemory& operator=(const WorkMemory&) = delete;

  size_t budget() const { return budget_; }
  // The most one request may take (more is refused at once), and the size above which a
  // request is a large one.
  size_t mostPerRequest() const { return budget_ - budget_ / 4; }
  size_t largeFrom() const { return budget_ / 8 + 1; }

  // Takes `bytes` of the budget for a request of `client`, waiting up to `waitMs` for room.
  // False (nothing taken) when `bytes` is more than mostPerRequest(), `client` waits with
  // its share of the places already (or, with something of its own in work or waiting, every
  // place is taken by clients within theirs), its place was given to another client, or the
  // time ran out.
  // `grantedAt` (when given) gets the time its share of the budget is counted from.
  bool acquire(size_t bytes, int waitMs, const std::string& client = std::string(), int64_t* grantedAt = nullptr);
  // Whether the gate may hold `bytes` more of replies now: within half of the budget and
  // leaving room for each waiting picture beside the gate's replies (kept buffers counting
  // as free room).
  bool hasRoom(size_t bytes);
  // The gate's reply bytes: taken without waiting or checking (they are already in
  // memory), and given back.
  void hold(size_t bytes);
  void release(size_t bytes);

  // Gives back kept buffers unused for a minute, and forgets the shares of clients gone a
  // while (the owner calls this now and then).
  void trim();
  // What `client` has had of the budget lately, in KiB times milliseconds (for tests).
  uint64_t had(const std::string& client) const;

  // What is held and kept now, and the most ever held and kept at once.
  size_t used() const;
  size_t peak() const;
  // How many requests wait for room now.
  int waiting() const;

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
    // acquire() for this request of `client` (at most once).
    bool acquire(size_t bytes, int waitMs, const std::string& client = std::string());
    // A buffer of `bytes` out of the acquired share (null once the share is used up): a
    // kept one of about that size, or new memory. Valid until the lease ends.
    unsigned char* buffer(size_t bytes);
    // Gives back all of the share but `bytes` (a reply made from the buffers, which are no
    // longer used): the buffers are kept for later requests, and a request waiting for
    // room may have it while this one's reply is still being sent.
    void keepOnly(size_t bytes);

  private:
    WorkMemory& memory_;
    std::string client_;
    bool acquired_ = false;
    size_t share_ = 0;      // acquired and not yet in a buffer
    size_t charged_ = 0;    // acquired in all (buffers included)
    size_t acquiredBytes_ = 0;
    bool large_ = false;    // its charge counts among the large requests
    uint64_t shareWeight_ = 0;   // what its client's share counts it at (KiB), since shareSince_
    int64_t shareSince_ = 0;
    std::deque<Buffer> buffers_;
  };

private:
  // A request waiting for room, until it is granted it or refused.
  struct Waiter {
    size_t bytes = 0;
    uint64_t order = 0;   // when it came, among all waiting requests
    int64_t grantedAt = 0;
    bool granted = false;
    bool refused = false;
  };
  // A client with requests waiting or at work; forgotten once it has neither.
  struct Client {
    std::string key;
    std::deque<Waiter*> waiting;   // oldest first
    int working = 0;               // its requests holding room
    size_t workingBytes = 0;       // the room they acquired
    size_t waitingBytes = 0;       // the room its waiting requests ask for
    size_t holding() const { return workingBytes + waitingBytes; }
  };

  // With the lock held: grants room to waiting requests in turn, the client that has had
  // least lately first; a request that does not fit holds back the later ones of its kind
  // (large or not); wakes them.
  void grantWaiting();
  // With the lock held: `waiter` of `client` is refused and leaves its place.
  void refuse(Client& client, Waiter* waiter);
  int largeWaiting() const;
  int largePlaces() const { return std::max(1, maxWaiters_ / 3); }
  bool isLarge(size_t bytes) const { return bytes >= largeFrom(); }
  // With the lock held: whether `bytes` may be granted now (kept buffers counting as free
  // room), with a large request waiting before it (for a request that is not large).
  bool mayGrant(size_t bytes, bool largeWaitsBefore) const;
  // With the lock held: a lease's charge among the large requests changes.
  void chargeLarge(bool large, size_t add, size_t remove);
  // With the lock held: `bytes` granted to a request of `key`; when its share counts from.
  int64_t grant(const std::string& key, Client& client, size_t bytes);
  // Milliseconds since the budget was made: the shares' clock.
  int64_t now() const;
  static uint64_t shareOf(size_t bytes) { return (bytes + 1023) / 1024; }
  // With the lock held: a request of `key` has given its room back.
  void finished(const std::string& key, size_t bytes);
  void forgetIfIdle(const std::string& key);
  // With the lock held: gives kept buffers back until `bytes` more fit; whether they do.
  bool makeRoom(size_t bytes);
  void dropStale();
  bool takeKept(size_t bytes, Buffer& out);
  void keep(Buffer buffer);

  const size_t budget_;
  const int maxWaiters_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t held_ = 0;      // acquired by requests (their buffers included) and held by the gate
  size_t replies_ = 0;   // of it, held by the gate
  size_t large_ = 0;     // of it, held by large requests
  size_t kept_ = 0;      // in kept buffers
  size_t peak_ = 0;
  int waiters_ = 0;
  uint64_t arrivals_ = 0;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // What each client has had of the budget lately (bytes held times time).
  door::FairShares shares_{door::FairShares::proportional, 1000, 10000};
  std::unordered_map<std::string, Client> clients_;
  std::deque<Buffer> keptBuffers_;   // oldest use first
};
