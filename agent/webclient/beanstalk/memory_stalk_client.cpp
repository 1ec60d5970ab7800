/*
 * Keeps beanstalk-style tubes in memory within one process. Jobs put on a tube go to lock-free
 * queues in a process-wide registry shared by every MemoryStalkClient, so one client's put is
 * another client's reserve. Each tube has a ready queue and a returned queue. The ready queue's
 * job and byte counts are kept under the registry mutex and capped by a byte limit that drops the
 * oldest bodies. The returned queue holds released or buried bodies, and reserve serves it first.
 * Priorities, delays, time-outs and ids given by callers are ignored.
 */
#include "agent/webclient/beanstalk/memory_stalk_client.h"

#include <concurrentqueue/concurrentqueue.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "ovralog/ovralog.h"

namespace Beanstalk {

namespace {

constexpr int64_t kDefaultByteLimit = 1000000000;
// Defaults to 1,000,000,000 bytes of ready bodies per tube. setByteLimitForTesting changes it for
// every tube at once, and a value of 0 or less restores the default.
std::atomic<int64_t> byteLimit{kDefaultByteLimit};

using BodyQueue = moodycamel::ConcurrentQueue<std::string>;

// Queues are shared, so an operation that took one keeps it alive even if clear()
// replaces it meanwhile.
struct TubeEntry {
  std::shared_ptr<BodyQueue> readyQueue = std::make_shared<BodyQueue>();
  std::shared_ptr<BodyQueue> returnedQueue = std::make_shared<BodyQueue>();
  // These two count the ready queue only; bodies in returnedQueue are never counted or limited.
  int64_t readyJobs = 0;
  int64_t readyBytes = 0;
  // Every put adds one, and put returns the new value as the job's id.
  uint64_t putCount = 0;
};

// Lives until the process ends (never destroyed, so late users at exit stay safe).
std::map<std::string, TubeEntry>& tubeRegistry() {
  static auto* registry = new std::map<std::string, TubeEntry>();
  return *registry;
}
std::mutex& tubeRegistryMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// The tube's entry, created on first use; the registry's mutex must be held.
TubeEntry& entryLocked(const std::string& tube) { return tubeRegistry()[tube]; }

int64_t subtractFloor(int64_t value, int64_t amount) { return std::max<int64_t>(value - amount, 0); }

}  // namespace

void MemoryStalkClient::setByteLimitForTesting(int64_t bytes) {
  byteLimit.store(bytes > 0 ? bytes : kDefaultByteLimit);
}

bool MemoryStalkClient::use(const std::string& name) {
  tube = name;
  return true;
}

bool MemoryStalkClient::watch(const std::string& name) {
  tube = name;
  return true;
}

int64_t MemoryStalkClient::put(const std::string& body, uint32_t, uint32_t, uint32_t) {
  std::shared_ptr<BodyQueue> ready;
  {
    std::lock_guard<std::mutex> guard(tubeRegistryMutex());
    ready = entryLocked(tube).readyQueue;
  }
  // The body is queued outside the lock and counted after it. A reserve in between may dequeue it
  // before it is counted, and subtractFloor keeps the counts from going below zero.
  ready->enqueue(body);

  std::lock_guard<std::mutex> guard(tubeRegistryMutex());
  TubeEntry& entry = entryLocked(tube);
  entry.readyJobs += 1;
  entry.readyBytes += static_cast<int64_t>(body.size());
  entry.putCount += 1;
  const int64_t limit = byteLimit.load();
  // Drops from the front of the queue until the tube fits. Example with a limit of 100: with 80
  // bytes ready, a put of 50 makes 130, and the oldest 80-byte body is dropped, leaving 50. A
  // single body of 150 put on an empty tube is itself dropped.
  while (entry.readyBytes > limit && entry.readyJobs > 0) {
    ovra::OvraLogEntry().warn() << "Dropping plate result due to full memory queue ("
                                << entry.readyBytes << " bytes)";
    std::string dropped;
    const int64_t droppedSize =
        entry.readyQueue->try_dequeue(dropped) ? static_cast<int64_t>(dropped.size()) : 0;
    entry.readyJobs = subtractFloor(entry.readyJobs, 1);
    entry.readyBytes = subtractFloor(entry.readyBytes, droppedSize);
  }
  // With no jobs counted, the byte count is forced to 0 as well.
  if (entry.readyJobs == 0) entry.readyBytes = 0;
  return static_cast<int64_t>(entry.putCount);
}

bool MemoryStalkClient::deleteJob(Job&) { return true; }

bool MemoryStalkClient::reserve(Job& job, uint32_t) {
  std::shared_ptr<BodyQueue> returned, ready;
  {
    std::lock_guard<std::mutex> guard(tubeRegistryMutex());
    TubeEntry& entry = entryLocked(tube);
    returned = entry.returnedQueue;
    ready = entry.readyQueue;
  }
  std::string body;
  // Released or buried bodies come back before any ready one. Each job handed out gets id 1, since
  // deleteJob here ignores the job.
  if (returned->try_dequeue(body)) {
    job = Job(1, std::move(body));
    return true;
  }
  if (ready->try_dequeue(body)) {
    {
      std::lock_guard<std::mutex> guard(tubeRegistryMutex());
      TubeEntry& entry = entryLocked(tube);
      entry.readyJobs = subtractFloor(entry.readyJobs, 1);
      entry.readyBytes = subtractFloor(entry.readyBytes, static_cast<int64_t>(body.size()));
    }
    job = Job(1, std::move(body));
    return true;
  }
  {
    // Both queues were empty, so the counts are set to zero whatever they held.
    std::lock_guard<std::mutex> guard(tubeRegistryMutex());
    TubeEntry& entry = entryLocked(tube);
    entry.readyJobs = 0;
    entry.readyBytes = 0;
  }
  // With no job, the id becomes 0 and the body the caller's job already held is kept.
  job = Job(0, std::move(job.body()));
  return false;
}

bool MemoryStalkClient::release(Job& job, uint32_t, uint32_t) {
  std::shared_ptr<BodyQueue> returned;
  {
    std::lock_guard<std::mutex> guard(tubeRegistryMutex());
    returned = entryLocked(tube).returnedQueue;
  }
  returned->enqueue(job.body());
  return true;
}

bool MemoryStalkClient::bury(Job& job, uint32_t) { return release(job, 0, 0); }

void MemoryStalkClient::connect(const std::string&, int, float) {}
void MemoryStalkClient::reconnect() {}
bool MemoryStalkClient::disconnect() { return true; }
bool MemoryStalkClient::isConnected() { return true; }
bool MemoryStalkClient::kick(int) { return true; }
StatsMap MemoryStalkClient::statsTube(const std::string&) { return StatsMap(); }

void MemoryStalkClient::clear() {
  std::lock_guard<std::mutex> guard(tubeRegistryMutex());
  for (auto& tubeEntry : tubeRegistry()) {
    // The counts are not changed here; reserve zeroes them once it finds both queues empty.
    tubeEntry.second.readyQueue = std::make_shared<BodyQueue>();
    tubeEntry.second.returnedQueue = std::make_shared<BodyQueue>();
  }
}

int64_t MemoryStalkClient::readyCount() {
  std::lock_guard<std::mutex> guard(tubeRegistryMutex());
  // Creates the tube's entry if it has none, so a tube never used reads as 0.
  return entryLocked(tube).readyJobs;
}

int64_t MemoryStalkClient::byteCount() {
  std::lock_guard<std::mutex> guard(tubeRegistryMutex());
  return entryLocked(tube).readyBytes;
}

}  // namespace Beanstalk
