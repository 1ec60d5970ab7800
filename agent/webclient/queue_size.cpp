/*
 * Reports how many jobs are ready in a queue tube, read either from a beanstalkd server over the
 * network or from the in-process queue. Every kind of failure gives -1.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "agent/config/daemon_config.h"
#include "agent/webclient/beanstalk/beanstalk_client.h"
#include "agent/webclient/beanstalk/memory_stalk_client.h"

int DaemonConfig::getQueueSize(std::string host, int port, std::string tube) {
  if (tube.empty()) return -1;
  try {
    if (use_beanstalkd) {
      Beanstalk::BeanstalkClient client(host, port, 2.0f);
      const Beanstalk::StatsMap stats = client.statsTube(tube);
      client.disconnect();
      // A reply without current-jobs-ready, text strtol cannot read, or a count outside 0..INT_MAX
      // each give -1; text after the digits is ignored, so "7x" gives 7.
      const auto ready = stats.find("current-jobs-ready");
      if (ready == stats.end()) return -1;
      errno = 0;
      char* end = nullptr;
      const long value = std::strtol(ready->second.c_str(), &end, 10);
      if (end == ready->second.c_str() || errno == ERANGE || value < 0 || value > INT_MAX) return -1;
      return static_cast<int>(value);
    }
    Beanstalk::MemoryStalkClient client;
    client.use(tube);
    const int64_t count = client.readyCount();
    // The in-memory count is 64-bit and is capped at INT_MAX rather than refused.
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
  } catch (const std::runtime_error&) {
    return -1;
  } catch (const Beanstalk::ConnectException&) {
    return -1;
  }
}
