// The queue client without a server: tubes live in memory, in one registry shared by
// every instance of the process (a job put through one instance can be reserved through
// any other that uses the same tube name; the empty name is a tube too). Jobs never
// leave the process.
//
// Each tube keeps its waiting jobs' bodies under a byte limit (1,000,000,000 bytes): a
// put that goes over it drops the oldest waiting jobs, with a warning for each. Jobs
// given back by release or bury are served first and are not counted.
//
// An instance is used by one thread at a time; instances on the same tube may work from
// different threads at once. Nothing here throws except std::system_error from the
// registry's mutex.
#pragma once

#include <cstdint>
#include <string>

#include "agent/webclient/beanstalk/client.h"

namespace Beanstalk {

class MemoryStalkClient : public Client {
public:
  MemoryStalkClient() = default;
  ~MemoryStalkClient() override = default;

  // use and watch both select the one tube this instance puts to and reserves from.
  bool use(const std::string& tube) override;
  bool watch(const std::string& tube) override;
  // Returns the tube's put count (1, 2, 3, ... over all instances); priority, delay and
  // time-to-run are ignored.
  int64_t put(const std::string& body, uint32_t priority, uint32_t delay, uint32_t ttr) override;
  bool deleteJob(Job& job) override;
  // Never waits: false (job id 0, body kept) when the tube is empty. A reserved job's id
  // is always 1.
  bool reserve(Job& job, uint32_t timeout) override;
  bool release(Job& job, uint32_t priority, uint32_t delay) override;
  void connect(const std::string& host, int port, float timeout) override;
  void reconnect() override;
  bool disconnect() override;
  bool isConnected() override;
  bool bury(Job& job, uint32_t priority) override;
  bool kick(int bound) override;
  StatsMap statsTube(const std::string& tube) override;   // always empty
  // Empties every tube of the process. Tubes stay usable; their counters stay as they were.
  void clear() override;

  // The tube's waiting jobs and their bytes (released and buried jobs not counted).
  int64_t readyCount();
  int64_t byteCount();

  // Test hook: the per-tube byte limit (a value <= 0 restores 1,000,000,000).
  static void setByteLimitForTesting(int64_t bytes);

private:
  std::string tube;
};

}  // namespace Beanstalk
