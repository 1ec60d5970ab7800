// The status monitor: the heartbeat document (member order, types, values), its status
// file written on the heartbeat thread's cadence (followed with the test clock), the
// system sample with a real queue server and rolling store, and the queue size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kestrova/ovra.h>
#include <ovrastream/ovra_stream.h>
#include <ringvault/ringvault.h>

#include "agent/config/atomic_file.h"
#include "agent/config/daemon_config.h"
#include "agent/webclient/beanstalk/beanstalk_client.h"
#include "agent/webclient/beanstalk/memory_stalk_client.h"
#include "agent/webclient/stat_monitor.h"
#include "agent/webclient/url_mask.h"
#include "kestrova_testing/beanstalkd.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/tcp.h"
#include "ovralog/ovralog.h"

namespace {

using Json = nlohmann::ordered_json;
using kestrova_testing::InstallTree;

constexpr int64_t kT0 = 1700000000000;

std::unique_ptr<DaemonConfig> loadConfig(const InstallTree& tree, const std::string& daemonKeys) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\n" + daemonKeys);
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\n");
  const DaemonConfig::Paths p = DaemonConfig::standardPaths();
  auto config = std::make_unique<DaemonConfig>(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
  EXPECT_TRUE(config->loaded);
  return config;
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(StatMonitor, TheDocumentOfAMonitorNeverStarted) {
  InstallTree tree;
  kestrova_testing::ScopedTestClock clock(kT0);
  auto config = loadConfig(tree, "company_id = acme-1\nstore_video = 1\n");
  ovra::StatMonitor monitor(config.get());
  clock.advance(7999);
  const std::string text = monitor.getHeartbeatJson();
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);   // compact
  const Json doc = Json::parse(text);
  const std::vector<std::string> expectedKeys = {
      "data_type", "company_id", "agent_uid", "agent_version", "kestrova_version", "agent_hostname", "os",
      "agent_type", "timestamp", "system_uptime_seconds", "daemon_uptime_seconds", "recording_enabled",
      "cpu_cores", "cpu_last_update", "cpu_usage_percent", "disk_quota_total_bytes",
      "disk_quota_consumed_bytes", "disk_quota_earliest_result", "disk_drive_total_bytes",
      "disk_drive_free_bytes", "disk_drive_is_writable", "memory_consumed_bytes", "memory_last_update",
      "memory_swapused_bytes", "memory_swaptotal_bytes", "memory_total_bytes", "processing_threads_active",
      "processing_threads_configured", "beanstalk_queue_size", "video_streams"};
  ASSERT_EQ(keysOf(doc), expectedKeys);
  for (const auto& key : expectedKeys) {
    const Json& v = doc[key];
    if (key == "recording_enabled" || key == "disk_drive_is_writable") {
      EXPECT_TRUE(v.is_boolean()) << key;
    } else if (key == "video_streams") {
      EXPECT_TRUE(v.is_array()) << key;
    } else if (key.find("version") != std::string::npos || key == "data_type" || key == "company_id" ||
               key == "agent_uid" || key == "agent_hostname" || key == "os" || key == "agent_type") {
      EXPECT_TRUE(v.is_string()) << key;
    } else {
      EXPECT_TRUE(v.is_number()) << key;
    }
  }
  EXPECT_EQ(doc["data_type"], "heartbeat");
  EXPECT_EQ(doc["company_id"], "acme-1");
  EXPECT_EQ(doc["agent_uid"], config->agent_uid);
  EXPECT_EQ(doc["agent_version"], ovra::Ovra::getVersion());
  EXPECT_EQ(doc["kestrova_version"], ovra::Ovra::getVersion());
  EXPECT_FALSE(doc["agent_hostname"].get<std::string>().empty());
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["agent_type"], "ovrad");
  EXPECT_EQ(doc["timestamp"].get<int64_t>(), kT0 + 7999);
  EXPECT_EQ(doc["daemon_uptime_seconds"], 7);
  EXPECT_EQ(doc["recording_enabled"], true);
  EXPECT_GE(doc["cpu_cores"].get<int>(), 1);
  for (const char* zero : {"system_uptime_seconds", "cpu_last_update", "cpu_usage_percent",
                           "disk_quota_total_bytes", "disk_quota_consumed_bytes", "disk_quota_earliest_result",
                           "disk_drive_total_bytes", "disk_drive_free_bytes", "memory_consumed_bytes",
                           "memory_last_update", "memory_swapused_bytes", "memory_swaptotal_bytes",
                           "memory_total_bytes", "processing_threads_active", "processing_threads_configured"}) {
    EXPECT_EQ(doc[zero], 0) << zero;
  }
  EXPECT_EQ(doc["disk_drive_is_writable"], false);
  EXPECT_EQ(doc["beanstalk_queue_size"], -1);
  EXPECT_EQ(doc["video_streams"], Json::array());

  monitor.processing_threads_configured = 4;
  monitor.processing_threads_active = 3;
  const Json later = Json::parse(monitor.getHeartbeatJson());
  EXPECT_EQ(later["processing_threads_configured"], 4);
  EXPECT_EQ(later["processing_threads_active"], 3);

  const struct {
    std::string keys;
    bool recording;
  } recording[] = {
      {"store_video = 1\nstore_video_maxsize_gb = 12\n", true},
      {"store_video = 1\nstore_video_maxsize_gb = 0\n", false},
      {"store_video = 0\nstore_video_maxsize_gb = 12\n", false},
  };
  for (const auto& r : recording) {
    auto c = loadConfig(tree, r.keys);
    ovra::StatMonitor m(c.get());
    EXPECT_EQ(Json::parse(m.getHeartbeatJson())["recording_enabled"], r.recording) << r.keys;
  }
}

TEST(StatMonitor, OneEntryPerStream) {
  InstallTree tree;
  tree.write_file("etc/kestrova/stream.d/gate.conf",
                  "stream = rtsp://10.0.0.5/live\ncamera_id = 7\ngps_latitude = 47.5\ngps_longitude = 8.25\n");
  auto config = loadConfig(tree, "");
  ovra::OvraStream gate(5, false);
  gate.set_env_parameters("acme-1", config->agent_uid, 7);
  gate.connect_video_stream_url("rtsp://admin:s3cret@127.0.0.1:1/live", "");
  ovra::OvraStream unknown(5, false);
  unknown.set_env_parameters("acme-1", config->agent_uid, 99);
  ovra::StatMonitor monitor(config.get());
  monitor.addStream(&gate);
  monitor.addStream(&unknown);
  const std::string text = monitor.getHeartbeatJson();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  const Json streams = Json::parse(text)["video_streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(keysOf(streams[0]), (std::vector<std::string>{"camera_id", "camera_name", "fps", "is_streaming", "url",
                                                          "last_update", "last_plate_read", "total_plate_reads",
                                                          "gps_latitude", "gps_longitude"}));
  EXPECT_EQ(streams[0]["camera_id"], 7);
  EXPECT_EQ(streams[0]["camera_name"], "gate");
  EXPECT_TRUE(streams[0]["fps"].is_number());
  EXPECT_EQ(streams[0]["is_streaming"], false);
  const std::string url = streams[0]["url"];
  EXPECT_TRUE(url.empty() || url == "rtsp://admin:***@127.0.0.1:1/live") << url;
  EXPECT_EQ(streams[0]["last_plate_read"], -1);
  EXPECT_EQ(streams[0]["total_plate_reads"], 0);
  EXPECT_DOUBLE_EQ(streams[0]["gps_latitude"].get<double>(), 47.5);
  EXPECT_DOUBLE_EQ(streams[0]["gps_longitude"].get<double>(), 8.25);
  // No camera file, no position: no name and no GPS members.
  EXPECT_EQ(streams[1]["camera_id"], 99);
  EXPECT_EQ(streams[1]["camera_name"], "");
  EXPECT_EQ(keysOf(streams[1]).size(), 8u);
}

TEST(StatMonitor, StreamLogLinesAndMaskedUrls) {
  ovra::StreamStatsSnapshot still;
  still.video_fps = 25.0f;
  EXPECT_EQ(ovra::StatMonitor::streamLine(7, still),
            "camera          7: video fps:    25 motion:     0% rec. fps:     -");
  ovra::StreamStatsSnapshot moving;
  moving.video_fps = 29.97f;
  moving.motion_ratio = 0.1234f;
  moving.recognition_fps = 4.5f;
  moving.recognition_ratio = 0.5f;
  EXPECT_EQ(ovra::StatMonitor::streamLine(-12, moving),
            "camera        -12: video fps:    30 motion:  12.3% rec. fps:   4.5 (50%)");

  const struct {
    std::string in, out;
  } urls[] = {
      {"rtsp://admin:secret@10.0.0.5:554/live", "rtsp://admin:***@10.0.0.5:554/live"},
      {"rtsp://admin:p@ss/w:rd@cam/live?x=1", "rtsp://admin:***@cam/live?x=1"},
      {"rtsp://admin@cam:554/live", "rtsp://admin@cam:554/live"},
      {"rtsp://cam:554/live", "rtsp://cam:554/live"},
      {"http://u:@cam/", "http://u:***@cam/"},
      {"http://cam/a?mail=x@y:z", "http://cam/a?mail=x@y:z"},
      {"/dev/video0", "/dev/video0"},
      {"", ""},
  };
  for (const auto& u : urls) EXPECT_EQ(maskUrlPassword(u.in), u.out) << u.in;
}

// Records every status file written (through the atomic write's final rename).
class WrittenDocuments {
public:
  WrittenDocuments() {
    setAtomicRenameHookForTesting([this](const char* from, const char* to) {
      if (std::string(to).find("kestrova_system_status.json") != std::string::npos) {
        std::string text;
        if (FILE* f = std::fopen(from, "rb")) {
          char buf[4096];
          size_t n;
          while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
          std::fclose(f);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        docs_.push_back(text);
        changed_.notify_all();
      }
      return std::rename(from, to);
    });
  }
  ~WrittenDocuments() { setAtomicRenameHookForTesting(nullptr); }
  // Waits (at most 20 s) until n documents were written.
  std::vector<std::string> waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return docs_.size() >= n; });
    return docs_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> docs_;
};

TEST(StatMonitor, TheStatusFileFollowsTheHeartbeatTicks) {
  InstallTree tree;
  kestrova_testing::Beanstalkd queue;
  ASSERT_TRUE(queue.running()) << queue.error();
  {
    Beanstalk::BeanstalkClient producer(queue.host(), queue.port(), 2.0f);
    producer.use("ovrad");
    for (int i = 0; i < 3; ++i) producer.put("{}", 0, 0, 60);
  }
  kestrova_testing::ScopedTestClock clock(kT0);
  auto config = loadConfig(tree, "company_id = acme-1\nuse_beanstalkd = 1\n");
  auto store = RingVault::with_quota_bytes(tree.data_dir() + "/store", 5000000, false);
  std::vector<unsigned char> blob(1000, 7);
  ASSERT_TRUE(store->write_blob_qualified("k-1", blob, "{}"));
  ovra::OvraStream gate(5, false);
  gate.set_env_parameters("acme-1", config->agent_uid, 3);

  WrittenDocuments written;
  ovra::OvraLog::instance().clearRecent();
  auto monitor = std::make_unique<ovra::StatMonitor>(config.get());
  monitor->addStream(&gate);
  monitor->setQueueParameters(queue.host(), queue.port(), "ovrad");
  monitor->setRollingStore(store.get());
  // Only the heartbeat thread moves the test clock: 100 ms per tick.
  monitor->setTickSleepForTesting(
      [&clock](int ms) {
        clock.advance(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      },
      [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  monitor->start();
  monitor->start();   // already started: nothing more
  const std::vector<std::string> docs = written.waitFor(4);
  monitor->stop();
  monitor.reset();   // joins both threads
  ASSERT_GE(docs.size(), 4u);
  // The first document one tick after the start, then one every 51 ticks.
  std::vector<int64_t> times;
  for (const auto& d : docs) times.push_back(Json::parse(d)["timestamp"].get<int64_t>());
  EXPECT_EQ(times[0], kT0 + 100);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 5100) << i;

  // Later documents carry the system sample, the queue and the store.
  const Json last = Json::parse(docs[3]);
  EXPECT_GT(last["memory_total_bytes"].get<uint64_t>(), 0u);
  EXPECT_GT(last["memory_last_update"].get<int64_t>(), kT0);
  EXPECT_EQ(last["memory_last_update"], last["cpu_last_update"]);
  EXPECT_GT(last["system_uptime_seconds"].get<uint64_t>(), 0u);
  EXPECT_EQ(last["beanstalk_queue_size"], 3);
  EXPECT_EQ(last["disk_quota_total_bytes"], 5000000);
  EXPECT_EQ(last["disk_quota_consumed_bytes"], 1000);
  EXPECT_GT(last["disk_quota_earliest_result"].get<int64_t>(), 0);
  EXPECT_EQ(last["disk_drive_is_writable"], true);
  EXPECT_EQ(last["video_streams"].size(), 1u);

  // The file holds one whole document; its owner change is logged once, at creation.
  EXPECT_TRUE(Json::accept(tree.read_file("var/lib/kestrova/kestrova_system_status.json")));
  int ownership = 0, writing = 0, streamLines = 0;
  const std::string ownershipLine = "Changing ownership for " + config->status_file + ": ";
  for (const auto& l : ovra::OvraLog::instance().recent()) {
    if (l.second.rfind(ownershipLine, 0) == 0) {
      ++ownership;
      EXPECT_EQ(l.first, ovra::OVRA_LOG_INFO);
      EXPECT_TRUE(l.second == ownershipLine + "0" || l.second == ownershipLine + "1") << l.second;
    }
    if (l.second == "Writing heartbeat") ++writing;
    if (l.second == "camera          3: video fps:     0 motion:     0% rec. fps:     -") ++streamLines;
  }
  EXPECT_EQ(ownership, 1);
  EXPECT_GE(writing, 4);
  EXPECT_GE(streamLines, 1);
}

TEST(StatMonitor, AStatusFileThatCannotBeWritten) {
  InstallTree tree;
  auto config = loadConfig(tree, "ovra_data_dir = " + tree.root() + "/missing\n");
  ovra::OvraLog::instance().clearRecent();
  ovra::StatMonitor monitor(config.get());
  monitor.setTickSleepForTesting([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                                 [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  monitor.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    for (const auto& l : ovra::OvraLog::instance().recent()) {
      failed = failed || (l.first == ovra::OVRA_LOG_INFO && l.second == "Failed to write heartbeat");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  monitor.stop();
  EXPECT_TRUE(failed);
}

TEST(StatMonitor, QueueSize) {
  InstallTree tree;
  kestrova_testing::Beanstalkd queue;
  ASSERT_TRUE(queue.running()) << queue.error();
  Beanstalk::BeanstalkClient producer(queue.host(), queue.port(), 2.0f);
  producer.use("ovrad");
  producer.put("a", 0, 0, 60);
  producer.put("b", 0, 0, 60);
  producer.use("empty");
  auto server = loadConfig(tree, "use_beanstalkd = 1\n");
  const int closedPort = kestrova_testing::free_tcp_port();
  const struct {
    int port;
    std::string tube;
    int size;
  } cases[] = {
      {queue.port(), "ovrad", 2}, {queue.port(), "empty", 0}, {queue.port(), "", -1},
      {queue.port(), "unknown", -1}, {queue.port(), "bad name", -1}, {closedPort, "ovrad", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(server->getQueueSize(queue.host(), c.port, c.tube), c.size) << c.tube;

  // Without a queue server: this process's in-memory tube.
  auto memory = loadConfig(tree, "use_beanstalkd = 0\n");
  Beanstalk::MemoryStalkClient local;
  local.use("queue-size-tube");
  local.put("x", 0, 0, 60);
  local.put("y", 0, 0, 60);
  EXPECT_EQ(memory->getQueueSize("", 0, "queue-size-tube"), 2);
  EXPECT_EQ(memory->getQueueSize("", 0, ""), -1);
}

TEST(StatMonitor, ProcessorLoadOverOneSecond) {
  const auto start = std::chrono::steady_clock::now();
  const double load = readProcStatCpu();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_GE(load, 0.0);
  EXPECT_LE(load, 100.0);
}

}  // namespace
