// The queue client over TCP to a beanstalkd server.
//
// Errors: connecting throws std::runtime_error ("unable to connect to beanstalkd at
// <host>", or "already connected to beanstalkd at <host>" on a connected client, whose
// connection is kept). deleteJob, reserve, release, bury and touch throw ConnectException
// when the exchange fails; every other operation reports failure through its result
// (false, 0, empty). Server answers such as NOT_FOUND or TIMED_OUT are plain false.
//
// One thread at a time per client; no operation reconnects by itself.
#pragma once

#include <string>
#include <vector>

#include "agent/webclient/beanstalk/client.h"

namespace Beanstalk {

class BeanstalkClient : public Client {
public:
  BeanstalkClient() = default;
  // Connects at once; throws std::runtime_error when that fails.
  BeanstalkClient(const std::string& host, int port, float timeout);
  ~BeanstalkClient() override;
  BeanstalkClient(const BeanstalkClient&) = delete;
  BeanstalkClient& operator=(const BeanstalkClient&) = delete;

  bool use(const std::string& tube) override;
  bool watch(const std::string& tube) override;
  int64_t put(const std::string& body, uint32_t priority, uint32_t delay, uint32_t ttr) override;
  bool deleteJob(Job& job) override;
  bool reserve(Job& job, uint32_t timeout) override;
  bool release(Job& job, uint32_t priority, uint32_t delay) override;
  void connect(const std::string& host, int port, float timeout) override;
  void reconnect() override;
  bool disconnect() override;
  bool isConnected() override;
  bool bury(Job& job, uint32_t priority) override;
  bool kick(int bound) override;
  StatsMap statsTube(const std::string& tube) override;
  void clear() override {}

  // ---- further operations -----------------------------------------------------------------
  bool ignore(const std::string& tube);
  int64_t put(const char* data, size_t bytes, uint32_t priority, uint32_t delay, uint32_t ttr);
  bool deleteJob(int64_t id);
  // Waits for a job as long as the server does, bounded by the 2 s receive time-out
  // (an empty tube ends in ConnectException).
  bool reserve(Job& job);
  bool release(int64_t id, uint32_t priority, uint32_t delay);
  bool bury(int64_t id, uint32_t priority);
  bool touch(Job& job);
  bool touch(int64_t id);
  // Peeks never throw: false when nothing was found or the exchange failed.
  bool peek(Job& job, int64_t id);
  bool peekReady(Job& job);
  bool peekDelayed(Job& job);
  bool peekBuried(Job& job);
  std::string listTubeUsed();
  bool ping();
  std::vector<std::string> listTubes();
  std::vector<std::string> listTubesWatched();
  StatsMap stats();
  StatsMap statsJob(int64_t id);
  void version(int& major, int& minor, int& patch);

  // The connection's socket handle; -1 (or a failed attempt's negative status) when none.
  int socketHandle() const { return handle; }

private:
  float timeout = 0.0f;
  int handle = -1;
  int port = 0;
  std::string host;
};

// Reading the server's YAML texts: tokens separated by white space from the first "---"
// on; tokens starting with "-" are skipped. A list's last token counts only when white
// space follows it; a map's keys lose their last character (the colon).
std::vector<std::string> parseYamlList(const std::string& text);
StatsMap parseYamlMap(const std::string& text);

}  // namespace Beanstalk
