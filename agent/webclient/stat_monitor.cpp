/*
 * Gathers figures about the host and the daemon on two background threads and publishes them as a
 * JSON heartbeat in the status file. The statistics thread logs each stream's rates about once a
 * second. About every four seconds it also samples memory, processor load, queue size and the
 * rolling store's disk figures into atomic fields. The heartbeat thread reads those fields, plus
 * each stream reader's snapshot, into the document about every five seconds. Stream readers, queue
 * parameters and the store are set from other threads under their own mutexes or atomics.
 */
#include "agent/webclient/stat_monitor.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include <kestrova/ovra.h>
#include <ringvault/ringvault.h>

#include "agent/config/atomic_file.h"
#include "agent/config/daemon_config.h"
#include "agent/webclient/url_mask.h"
#include "ovralog/limited_log.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/cjson.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasystem/system_load.h"

namespace ovra {

namespace {

// The last processor sample of any monitor of the process: each sample measures the
// load since the one before.
std::mutex& previousTimesMutex() {
  static std::mutex m;
  return m;
}
ovrasystem::CpuTimes& previousSystemTimes() {
  static ovrasystem::CpuTimes times;
  return times;
}

// Sets the baseline at construction, so the first sampleSystem measures load since the monitor was
// made; if the times cannot be read, the earlier baseline stays.
void takeFirstCpuSample() {
  ovrasystem::CpuTimes now;
  if (!ovrasystem::readCpuTimes(now)) return;
  std::lock_guard<std::mutex> guard(previousTimesMutex());
  previousSystemTimes() = now;
}

// Right-aligns value in width characters with three significant digits: 12.345 at width 5 gives "
// 12.3", and width 0 adds no padding.
std::string general3(double value, int width) {
  char text[64];
  std::snprintf(text, sizeof text, "%*.3g", width, value);
  return text;
}

}  // namespace

StatMonitor::StatMonitor(DaemonConfig* config_)
    : hostname(ovrasupport::get_hostname()), config(config_) {
  // hardware_concurrency may report 0 when the count is unknown; one core is reported then.
  const unsigned cores = std::thread::hardware_concurrency();
  cpu_cores = static_cast<int32_t>(cores == 0 ? 1 : cores);
  // daemon_uptime_seconds in the heartbeat counts from this moment.
  start_time_ms = ovrasupport::getEpochTimeMs();
  takeFirstCpuSample();
}

// Signals both threads and waits for them; each notices the flag only after its current sleep and
// any write or sample in progress.
StatMonitor::~StatMonitor() {
  running = false;
  std::lock_guard<std::mutex> guard(threads_mutex);
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

// The threads call these without a lock, so they must be set before start(); an empty function
// means a real sleep.
void StatMonitor::setTickSleepForTesting(TickSleep heartbeat, TickSleep stats) {
  heartbeat_sleep = std::move(heartbeat);
  stats_sleep = std::move(stats);
}

void StatMonitor::start() {
  std::lock_guard<std::mutex> guard(threads_mutex);
  // A second start while running does nothing. After stop(), it joins the old threads before new
  // ones share the same running flag.
  if (started && running) return;
  // Threads of an earlier start were told to stop: let them finish their tick first.
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  running = true;
  started = true;
  threads.emplace_back([this] { statsThread(); });
  threads.emplace_back([this] { heartbeatThread(); });
}

// Only clears the flag; the threads end at their next check and are joined by start() or the
// destructor.
void StatMonitor::stop() { running = false; }

void StatMonitor::addStreamReader(StreamReader reader) {
  std::lock_guard<std::mutex> guard(streams_mutex);
  streams.push_back(std::move(reader));
}

// Returns a copy so readers are called without holding streams_mutex; a reader added meanwhile
// appears from the next call.
std::vector<StatMonitor::StreamReader> StatMonitor::streamList() {
  std::lock_guard<std::mutex> guard(streams_mutex);
  return streams;
}

namespace {

// The store's figures, or none when it cannot be read (said in the log, within a bound: the
// figures are asked every few seconds); the heartbeat then keeps those read last.
std::optional<std::tuple<uint64_t, int64_t, uint64_t, uint64_t, uint64_t, bool>> storeStats(RingVault& store) {
  try {
    return store.get_stats();
  } catch (const RingVault::ReadError& e) {
    static ovra::LimitedLog failures(ovra::OVRA_LOG_ERROR, "rolling store figures not read", 1, 60000);
    failures.note(std::string("The rolling store's figures cannot be read: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

// Reads the quota and drive totals once, here. sampleSystem refreshes only the changing figures,
// so a failed read here leaves the totals at their earlier values. Null stops the disk figures
// from being refreshed.
void StatMonitor::setRollingStore(RingVault* store) {
  rolling_store = store;
  if (store == nullptr) return;
  const auto read = storeStats(*store);
  if (!read) return;
  const auto& stats = *read;
  disk_quota_total_bytes = std::get<2>(stats);
  disk_drive_total_bytes = std::get<3>(stats);
  disk_drive_free_bytes = std::get<4>(stats);
  disk_drive_is_writable = std::get<5>(stats);
}

// Set together under queue_mutex so sampleSystem never pairs the host of one call with the tube of
// another.
void StatMonitor::setQueueParameters(std::string host, int port, std::string tube) {
  std::lock_guard<std::mutex> guard(queue_mutex);
  queue_host = std::move(host);
  queue_port = port;
  queue_tube = std::move(tube);
}

std::string StatMonitor::getHeartbeatJson() {
  // Taken before building; daemon_uptime_seconds is whole seconds since construction, truncated,
  // so 125999 ms gives 125.
  const int64_t started_ms = ovrasupport::getEpochTimeMs();
  cJSON* root = cJSON_CreateObject();
  // Without a configuration, the identity fields are empty, recording is reported off, and streams
  // carry no names or positions.
  const std::string company = config != nullptr ? config->company_id : "";
  const std::string agent = config != nullptr ? config->agent_uid : "";
  const std::string version = Ovra::getVersion();
  cJSON_AddStringToObject(root, "data_type", "heartbeat");
  cJSON_AddStringToObject(root, "company_id", company.c_str());
  cJSON_AddStringToObject(root, "agent_uid", agent.c_str());
  cJSON_AddStringToObject(root, "agent_version", version.c_str());
  cJSON_AddStringToObject(root, "kestrova_version", version.c_str());
  cJSON_AddStringToObject(root, "agent_hostname", hostname.c_str());
  cJSON_AddStringToObject(root, "os", "linux");
  cJSON_AddStringToObject(root, "agent_type", "ovrad");
  cJSON_AddNumberToObject(root, "timestamp", static_cast<double>(ovrasupport::getEpochTimeMs()));
  cJSON_AddNumberToObject(root, "system_uptime_seconds", static_cast<double>(system_uptime_seconds.load()));
  cJSON_AddNumberToObject(root, "daemon_uptime_seconds",
                          static_cast<double>((started_ms - start_time_ms) / 1000));
  const bool recording = config != nullptr && config->store_video && config->store_video_maxsize_gb > 0;
  cJSON_AddBoolToObject(root, "recording_enabled", recording);
  cJSON_AddNumberToObject(root, "cpu_cores", cpu_cores);
  cJSON_AddNumberToObject(root, "cpu_last_update", static_cast<double>(cpu_last_update.load()));
  cJSON_AddNumberToObject(root, "cpu_usage_percent", cpu_usage_percent.load());
  cJSON_AddNumberToObject(root, "disk_quota_total_bytes", static_cast<double>(disk_quota_total_bytes.load()));
  cJSON_AddNumberToObject(root, "disk_quota_consumed_bytes",
                          static_cast<double>(disk_quota_consumed_bytes.load()));
  cJSON_AddNumberToObject(root, "disk_quota_earliest_result",
                          static_cast<double>(disk_quota_earliest_result.load()));
  cJSON_AddNumberToObject(root, "disk_drive_total_bytes", static_cast<double>(disk_drive_total_bytes.load()));
  cJSON_AddNumberToObject(root, "disk_drive_free_bytes", static_cast<double>(disk_drive_free_bytes.load()));
  cJSON_AddBoolToObject(root, "disk_drive_is_writable", disk_drive_is_writable.load());
  cJSON_AddNumberToObject(root, "memory_consumed_bytes", static_cast<double>(memory_consumed_bytes.load()));
  cJSON_AddNumberToObject(root, "memory_last_update", static_cast<double>(memory_last_update.load()));
  cJSON_AddNumberToObject(root, "memory_swapused_bytes", static_cast<double>(memory_swapused_bytes.load()));
  cJSON_AddNumberToObject(root, "memory_swaptotal_bytes", static_cast<double>(memory_swaptotal_bytes.load()));
  cJSON_AddNumberToObject(root, "memory_total_bytes", static_cast<double>(memory_total_bytes.load()));
  cJSON_AddNumberToObject(root, "processing_threads_active", processing_threads_active.load());
  cJSON_AddNumberToObject(root, "processing_threads_configured", processing_threads_configured.load());
  cJSON_AddNumberToObject(root, "beanstalk_queue_size", static_cast<double>(beanstalk_queue_size.load()));

  cJSON* list = cJSON_AddArrayToObject(root, "video_streams");
  // Each reader runs on the heartbeat thread, once per heartbeat; the URL's password is masked
  // before it reaches the file.
  for (const StreamReader& read : streamList()) {
    const StreamReading reading = read();
    const StreamStatsSnapshot& stats = reading.stats;
    const int camera = reading.camera_id;
    const std::string name = config != nullptr ? config->getCameraName(camera) : "";
    const std::string url = maskUrlPassword(reading.url);
    cJSON* entry = cJSON_CreateObject();
    cJSON_AddNumberToObject(entry, "camera_id", camera);
    cJSON_AddStringToObject(entry, "camera_name", name.c_str());
    cJSON_AddNumberToObject(entry, "fps", stats.video_fps);
    cJSON_AddBoolToObject(entry, "is_streaming", stats.is_streaming);
    cJSON_AddStringToObject(entry, "url", url.c_str());
    cJSON_AddNumberToObject(entry, "last_update", static_cast<double>(stats.last_update_ms));
    cJSON_AddNumberToObject(entry, "last_plate_read", static_cast<double>(stats.last_group_epoch_ms));
    cJSON_AddNumberToObject(entry, "total_plate_reads", static_cast<double>(stats.total_groups));
    if (config != nullptr) {
      const GpsPosition gps = config->getGps(camera);
      // Position fields are left out rather than written as zeros when the camera has no valid
      // position.
      if (gps.valid) {
        cJSON_AddNumberToObject(entry, "gps_latitude", gps.latitude);
        cJSON_AddNumberToObject(entry, "gps_longitude", gps.longitude);
      }
    }
    cJSON_AddItemToArray(list, entry);
  }

  // A failed print yields an empty document; deleting the root also frees every stream entry added
  // to it.
  char* printed = cJSON_PrintUnformatted(root);
  std::string out = printed != nullptr ? printed : "";
  cJSON_free(printed);
  cJSON_Delete(root);
  return out;
}

void StatMonitor::writeStatusFile() {
  // Without a configuration there is no status file path, so nothing is written.
  if (config == nullptr) return;
  const std::string path = config->status_file;
  // Checked before writing so the ownership line is logged only for a file this call created.
  const bool existed = ovrasupport::fileExists(path.c_str());
  const std::string document = getHeartbeatJson();
  // Readers (the link daemon) see the old document or the new one, never a partial one.
  const AtomicWriteResult written = writeFileAtomically(path, document, 0640);
  if (!written.ok) {
    OvraLogEntry().info() << "Failed to write heartbeat";
    return;
  }
  OvraLogEntry().debug() << "Writing heartbeat";
  // A new file went to the service account through its descriptor as it was written; the
  // folder is the group's, so nothing is changed by its name afterwards.
  if (!existed) {
    OvraLogEntry().info() << "Changing ownership for " << path << ": " << (written.givenToServiceUser ? 1 : 0);
  }
}

void StatMonitor::heartbeatThread() {
  const auto sleep = [this](int ms) {
    if (heartbeat_sleep) {
      heartbeat_sleep(ms);
    } else {
      ovrasupport::sleep_ms(ms);
    }
  };
  try {
    // Starting at 4900 writes the first heartbeat after one tick. After that, 51 sleeps of 100 ms
    // separate writes (the one after writing plus 50 counting 0 to 5000), about 5.1 s.
    int counter = 4900;
    while (running) {
      if (counter < 5000) {
        sleep(100);
        counter += 100;
        continue;
      }
      writeStatusFile();
      counter = 0;
      sleep(100);
    }
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "Heartbeat thread stopped: " << e.what();
  }
}

std::string StatMonitor::streamLine(int camera_id, const StreamStatsSnapshot& s) {
  char camera[16];
  // Pads the camera id to ten characters so lines of different cameras align.
  std::snprintf(camera, sizeof camera, "%10d", camera_id);
  std::string line = std::string("camera ") + camera + ": " + "video fps: " + general3(s.video_fps, 5) + " " +
                     "motion: " + general3(s.motion_ratio * 100.0, 5) + "% " + "rec. fps: ";
  // With no motion, a dash as wide as the figures stands in for the rates. Motion 0.25 with 3.1
  // rec. fps at ratio 0.4 gives "motion:    25% rec. fps:   3.1 (40%)".
  if (s.motion_ratio <= 0) {
    line += "    -";
  } else {
    line += general3(s.recognition_fps, 5) + " (" + general3(s.recognition_ratio * 100.0, 0) + "%)";
  }
  return line;
}

void StatMonitor::logStreams() {
  for (const StreamReader& read : streamList()) {
    const StreamReading reading = read();
    OvraLogEntry().debug() << streamLine(reading.camera_id, reading.stats);
  }
}

void StatMonitor::sampleSystem() {
  ovrasystem::MemoryStatus memory;
  if (ovrasystem::readMemoryStatus(memory)) {
    memory_total_bytes = memory.total_physical;
    // Consumed is total minus available; swap used is clamped to zero if the available figure is
    // not below the total.
    memory_consumed_bytes = memory.total_physical - memory.available_physical;
    memory_swaptotal_bytes = memory.total_swap;
    memory_swapused_bytes = memory.total_swap > memory.available_swap ? memory.total_swap - memory.available_swap : 0;
  }
  system_uptime_seconds = ovrasystem::uptimeSeconds();
  // The update times advance with every sample, even when the memory read failed.
  const uint64_t now = static_cast<uint64_t>(ovrasupport::getEpochTimeMs());
  memory_last_update = now;
  cpu_last_update = now;

  ovrasystem::CpuTimes times;
  if (ovrasystem::readCpuTimes(times)) {
    // The lock spans computing and storing so two monitors cannot both compute from the same
    // previous sample.
    std::lock_guard<std::mutex> guard(previousTimesMutex());
    cpu_usage_percent = static_cast<float>(ovrasystem::cpuLoadPercent(previousSystemTimes(), times));
    previousSystemTimes() = times;
  }

  // Copied under the lock so the queue query, which may open a network connection, runs without
  // holding queue_mutex.
  std::string host, tube;
  int port;
  {
    std::lock_guard<std::mutex> guard(queue_mutex);
    host = queue_host;
    port = queue_port;
    tube = queue_tube;
  }
  // Any failure of getQueueSize, and a missing configuration, reach the heartbeat as -1.
  beanstalk_queue_size = config != nullptr ? config->getQueueSize(host, port, tube) : -1;

  RingVault* store = rolling_store.load();
  const auto read = store != nullptr ? storeStats(*store) : std::nullopt;
  // Only the changing figures are refreshed; quota and drive totals stay as setRollingStore read
  // them.
  if (read) {
    const auto& stats = *read;
    disk_quota_consumed_bytes = std::get<0>(stats);
    disk_quota_earliest_result = static_cast<uint64_t>(std::get<1>(stats));
    disk_drive_free_bytes = std::get<4>(stats);
    disk_drive_is_writable = std::get<5>(stats);
  }
}

void StatMonitor::statsThread() {
  const auto sleep = [this](int ms) {
    if (stats_sleep) {
      stats_sleep(ms);
    } else {
      ovrasupport::sleep_ms(ms);
    }
  };
  try {
    // Both counters start one step below their thresholds, so the second tick logs streams and
    // samples the system. Afterwards streams are logged every 11 ticks and the system sampled
    // every 41, about 1.1 s and 4.1 s.
    int streamCounter = 900;
    int systemCounter = 3900;
    while (running) {
      if (streamCounter >= 1000) {
        logStreams();
        streamCounter = 0;
      } else {
        streamCounter += 100;
      }
      if (systemCounter >= 4000) {
        sampleSystem();
        systemCounter = 0;
      } else {
        systemCounter += 100;
      }
      sleep(100);
    }
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "Statistics thread stopped: " << e.what();
  }
}

}  // namespace ovra

// Measures overall processor load by reading the aggregate cpu line of /proc/stat twice, one
// second apart, blocking the caller for that second; it returns 0 if the file cannot be opened.
double readProcStatCpu() {
  FILE* file = std::fopen("/proc/stat", "re");
  if (file == nullptr) {
    ovra::OvraLogEntry().error() << "Cannot read /proc/stat because: " << std::strerror(errno);
    return 0.0;
  }
  unsigned long long a[4] = {0, 0, 0, 0};
  if (std::fscanf(file, "cpu %llu %llu %llu %llu", &a[0], &a[1], &a[2], &a[3]) != 4) {
    a[0] = a[1] = a[2] = a[3] = 0;
  }
  std::fclose(file);
  ovrasupport::sleep_ms(1000);
  unsigned long long b[4] = {0, 0, 0, 0};
  file = std::fopen("/proc/stat", "re");
  if (file != nullptr) {
    if (std::fscanf(file, "cpu %llu %llu %llu %llu", &b[0], &b[1], &b[2], &b[3]) != 4) {
      b[0] = b[1] = b[2] = b[3] = 0;
    }
    std::fclose(file);
  }
  // User, nice and system count as busy, and idle completes the total: deltas of 30 busy and 70
  // idle give 30%. A zero total divides by one, giving 0.
  const double busy = static_cast<double>((b[0] + b[1] + b[2]) - (a[0] + a[1] + a[2]));
  const double total = busy + static_cast<double>(b[3] - a[3]);
  return busy / (total == 0 ? 1.0 : total) * 100.0;
}
