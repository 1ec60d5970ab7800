// The agent's status: host, processor, memory and disk figures, the length of the
// result queue and the statistics of every registered video stream, as the heartbeat
// document; once started, the status file (DaemonConfig::status_file) is rewritten with
// it about every 5 s.
//
// The heartbeat document: one compact JSON object, members in this order: "data_type"
// ("heartbeat"), "company_id", "agent_uid", "agent_version", "kestrova_version",
// "agent_hostname", "os" ("linux"), "agent_type" ("ovrad"), "timestamp" (epoch ms),
// "system_uptime_seconds", "daemon_uptime_seconds", "recording_enabled" (bool),
// "cpu_cores", "cpu_last_update", "cpu_usage_percent", "disk_quota_total_bytes",
// "disk_quota_consumed_bytes", "disk_quota_earliest_result", "disk_drive_total_bytes",
// "disk_drive_free_bytes", "disk_drive_is_writable" (bool), "memory_consumed_bytes",
// "memory_last_update", "memory_swapused_bytes", "memory_swaptotal_bytes",
// "memory_total_bytes", "processing_threads_active", "processing_threads_configured",
// "beanstalk_queue_size" (-1: unknown), "video_streams": [{"camera_id", "camera_name",
// "fps", "is_streaming" (bool), "url" (password masked), "last_update", "last_plate_read",
// "total_plate_reads"[, "gps_latitude", "gps_longitude" when the camera has a position]}].
//
// Threads: start() runs a statistics thread (streams' log lines about every 1.1 s,
// system sample about every 4.1 s) and a heartbeat thread (status file 0.1 s after the
// start, then every 5.1 s). The configuration, the streams and the rolling store must
// outlive the monitor; the destructor joins the threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ovrastream/stream_stats_snapshot.h>

class DaemonConfig;
class RingVault;

namespace ovra {

class OvraStream;

class StatMonitor {
public:
  // `config` must be loaded and outlive the monitor. Takes the first processor sample.
  explicit StatMonitor(DaemonConfig* config);
  virtual ~StatMonitor();
  StatMonitor(const StatMonitor&) = delete;
  StatMonitor& operator=(const StatMonitor&) = delete;

  // Starts the statistics thread, then the heartbeat thread (nothing when started).
  void start();
  // The threads end after their current tick.
  void stop();
  // Streams are reported in the order added; adding while started is safe. Defined in
  // the library agent_streams, so programs that add no stream need no stream library.
  void addStream(OvraStream* stream);
  // Takes the store's figures once now and at every system sample.
  void setRollingStore(RingVault* store);
  // The queue whose ready jobs are reported; an empty tube reports -1.
  void setQueueParameters(std::string host, int port, std::string tube);
  std::string getHeartbeatJson();

  // Thread bodies (run by start).
  void heartbeatThread();
  void statsThread();

  // Set by the program that runs the processing threads.
  std::atomic<int32_t> processing_threads_configured{0};
  std::atomic<int32_t> processing_threads_active{0};

  // The statistics thread's log line of one stream: "camera <id>: video fps: <fps>
  // motion: <percent>% rec. fps: <fps> (<percent>%)", or "-" for the recognition figures
  // while there is no motion.
  static std::string streamLine(int camera_id, const StreamStatsSnapshot& stats);

  // Test hook: replaces the 100 ms tick sleep of each thread (set before start).
  using TickSleep = std::function<void(int ms)>;
  void setTickSleepForTesting(TickSleep heartbeat, TickSleep stats);

private:
  // One reading of a stream: its camera, its address, its statistics.
  struct StreamReading {
    int camera_id = 0;
    std::string url;
    StreamStatsSnapshot stats;
  };
  using StreamReader = std::function<StreamReading()>;

  void addStreamReader(StreamReader reader);
  void sampleSystem();
  void logStreams();
  void writeStatusFile();
  std::vector<StreamReader> streamList();

  std::atomic<bool> running{true};
  std::string hostname;
  DaemonConfig* config;
  std::mutex queue_mutex;
  std::string queue_host;
  int32_t queue_port = 0;
  std::string queue_tube;
  std::mutex streams_mutex;
  std::vector<StreamReader> streams;
  std::atomic<RingVault*> rolling_store{nullptr};
  std::atomic<uint64_t> cpu_last_update{0};
  int32_t cpu_cores = 0;
  std::atomic<float> cpu_usage_percent{0.0f};
  std::atomic<uint64_t> memory_last_update{0};
  std::atomic<uint64_t> memory_consumed_bytes{0};
  std::atomic<uint64_t> memory_total_bytes{0};
  std::atomic<uint64_t> memory_swapused_bytes{0};
  std::atomic<uint64_t> memory_swaptotal_bytes{0};
  std::atomic<uint64_t> disk_quota_earliest_result{0};
  std::atomic<uint64_t> disk_quota_consumed_bytes{0};
  std::atomic<uint64_t> disk_quota_total_bytes{0};
  std::atomic<uint64_t> disk_drive_total_bytes{0};
  std::atomic<uint64_t> disk_drive_free_bytes{0};
  std::atomic<bool> disk_drive_is_writable{false};
  std::atomic<uint64_t> system_uptime_seconds{0};
  int64_t start_time_ms = 0;
  std::atomic<int64_t> beanstalk_queue_size{-1};
  std::mutex threads_mutex;
  std::vector<std::thread> threads;
  bool started = false;
  TickSleep heartbeat_sleep, stats_sleep;
};

}  // namespace ovra

// Processor load in percent over one second, from two readings of /proc/stat
// ("cpu" user, nice, system, idle). 0, with an error line, when the file cannot be read.
double readProcStatCpu();
