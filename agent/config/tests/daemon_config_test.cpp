// The daemon configuration: load order, built-in defaults, special keys, camera list,
// saving single keys and the services on a loaded configuration.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/config/atomic_file.h"
#include "agent/config/daemon_config.h"
#include "agent/config/deployment.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/temp_dir.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::InstallTree;
using Lines = std::vector<std::pair<int, std::string>>;

// Levels are kept as plain ints so that a Lines pair compares directly with an entry of
// OvraLog::recent(), whose first member is the level.
constexpr int kWarn = ovra::OVRA_LOG_WARN;
constexpr int kInfo = ovra::OVRA_LOG_INFO;
constexpr int kError = ovra::OVRA_LOG_ERROR;

// This is the value expected for analysis_threads when it is left unset or set to "half". The
// reported hardware thread count is halved with integer division and floored at 1: with 8 threads
// it gives 4; with 1 it gives 0, which becomes 1. A report of 0 also becomes 1.
int halfTheThreads() {
  const int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return half < 1 ? 1 : half;
}

// Only the first line of /etc/machine-id is read. A missing file leaves the string empty. The
// result is what agent_uid is expected to equal.
std::string machineId() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  return id;
}

// The mask 07777 keeps the setuid, setgid and sticky bits along with the permission bits, so a
// saved file compares as 0640. If stat fails, the result is 0, which no expected mode matches.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// gtest builds a new fixture for every test, so each test starts with its own InstallTree. The
// tests expect DaemonConfig::standardPaths() to resolve into that tree.
class DaemonConfigTest : public testing::Test {
protected:
  // Lines logged by an earlier test or by the tree's setup would otherwise show up in logged().
  void SetUp() override { ovra::OvraLog::instance().clearRecent(); }

  // Both files are rewritten on every call, so each case in a table starts from exactly its own
  // main and defaults text.
  std::unique_ptr<DaemonConfig> load(const std::string& main, const std::string& defaults) {
    tree.write_file("etc/kestrova/ovrad.conf", main);
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", defaults);
    return loadAsIs();
  }
  // The log is cleared first, so logged() afterwards holds only what this one construction said.
  // Tests that change files by hand call this directly to load whatever the tree holds.
  std::unique_ptr<DaemonConfig> loadAsIs() {
    ovra::OvraLog::instance().clearRecent();
    const DaemonConfig::Paths p = DaemonConfig::standardPaths();
    return std::make_unique<DaemonConfig>(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
  }
  // Log lines at warn level and above, or at one level.
  static Lines logged(int level = -1) {
    // A negative level keeps every line at warn or above, errors included. A given level keeps
    // only exact matches, so logged(kWarn) leaves errors out.
    Lines out;
    for (const auto& line : ovra::OvraLog::instance().recent()) {
      if (level < 0 ? line.first >= kWarn : line.first == level) out.push_back(line);
    }
    return out;
  }

  InstallTree tree;
};

// Both files exist but are empty, so every field must come from the built-in defaults and nothing
// may be warned about.
TEST_F(DaemonConfigTest, EmptyFilesGiveEveryBuiltInDefault) {
  ASSERT_TRUE(tree.exists("etc/kestrova/stream.d"));
  ::rmdir(tree.stream_dir().c_str());
  // The camera folder was removed just above, so this load must also create it again.
  auto c = load("", "");
  ASSERT_TRUE(c->loaded);
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d"));   // created when missing
  EXPECT_TRUE(c->cameras.empty());
  EXPECT_TRUE(c->camera_names.empty());

  EXPECT_EQ(c->config_dir, tree.config_dir());
  EXPECT_EQ(c->config_file, tree.config_dir() + "/ovrad.conf");
  EXPECT_EQ(c->defaults_file, tree.defaults_dir() + "/ovrad.defaults.conf");
  EXPECT_EQ(c->kestrova_config_file, tree.config_dir() + "/kestrova.conf");
  // The agent id is taken from the machine id and not from either configuration file.
  EXPECT_EQ(c->agent_uid, machineId());
  EXPECT_EQ(c->country, "us");
  EXPECT_EQ(c->topn, 20);
  EXPECT_FALSE(c->store_plates);
  EXPECT_EQ(c->store_plates_jpeg_quality, 85);
  EXPECT_EQ(c->store_plates_jpeg_max_width, 1280);
  EXPECT_EQ(c->store_plates_jpeg_max_height, 720);
  // Stores the confined link sees: its /tmp is its own.
  EXPECT_EQ(c->store_plates_location, "/var/lib/kestrova/plates");
  EXPECT_FALSE(c->store_only_group_images);
  EXPECT_FALSE(c->store_video);
  EXPECT_EQ(c->store_video_location, "/var/lib/kestrova/video");
  EXPECT_EQ(c->store_video_maxsize_gb, 12);
  EXPECT_FALSE(c->upload_data);
  EXPECT_EQ(c->upload_address, "");
  EXPECT_TRUE(c->upload_groups);
  EXPECT_TRUE(c->upload_single_plates);
  EXPECT_EQ(c->upload_oldest_plate_seconds, -1);
  EXPECT_TRUE(c->vehicle_tracking_enabled);
  // Exact float equality holds because the default and the literal are the same float value.
  EXPECT_EQ(c->vehicle_tracking_sample_rate, 0.7f);
  EXPECT_EQ(c->vehicle_min_confidence, 70.0f);
  EXPECT_FALSE(c->plate_groups_consider_trajectory);
  EXPECT_FALSE(c->upload_write_second_tube);
  EXPECT_EQ(c->upload_write_second_tube_name, "ovrad-alt");
  EXPECT_FALSE(c->upload_second_tube_post_enabled);
  // The second tube's default post address is the library's default and points at the loopback
  // address.
  EXPECT_EQ(c->upload_second_tube_post_url, defaultSecondTubePostUrl());
  EXPECT_EQ(c->upload_second_tube_post_url.rfind("http://127.0.0.1", 0), 0u);
  // The data and runtime folders come from the standard paths, and the masks, samples and status
  // paths are built by appending to the data folder.
  EXPECT_EQ(c->ovra_data_dir, tree.data_dir());
  EXPECT_EQ(c->ovra_runtime_dir, tree.runtime_dir());
  EXPECT_EQ(c->masks_dir, tree.data_dir() + "/masks");
  EXPECT_EQ(c->samples_dir, tree.data_dir() + "/samples");
  EXPECT_EQ(c->status_file, tree.data_dir() + "/kestrova_system_status.json");
  EXPECT_FALSE(c->mjpeg_server_enabled);
  EXPECT_EQ(c->mjpeg_server_port, 7777);
  EXPECT_EQ(c->mjpeg_server_bind_address, "0.0.0.0");
  EXPECT_TRUE(c->fail_safe_enabled);
  EXPECT_EQ(c->company_id, "");
  EXPECT_EQ(c->pattern, "");
  EXPECT_EQ(c->user_data, "");
  EXPECT_EQ(c->upload_threads, 2);
  EXPECT_EQ(c->max_fps, -1);
  EXPECT_EQ(c->analysis_priority, 0);
  // The default thread count follows the machine this runs on, so it is compared with
  // halfTheThreads() and not with a fixed number.
  EXPECT_EQ(c->analysis_threads, halfTheThreads());
  EXPECT_EQ(c->camera_buffer_size, 30);
  EXPECT_TRUE(c->plate_groups_enabled);
  EXPECT_FALSE(c->plate_groups_span_cameras);
  EXPECT_EQ(c->plate_groups_time_delta_ms, 2500);
  EXPECT_EQ(c->plate_groups_min_plates_to_group, 2);
  EXPECT_EQ(c->plate_groups_max_plates_to_group, 500);
  EXPECT_FALSE(c->plate_group_enable_preview);
  EXPECT_EQ(c->plate_group_preview_min_reads, 5);
  EXPECT_EQ(c->plate_groups_min_confidence, 80.0f);
  EXPECT_FALSE(c->serialize_jpeg_crop);
  EXPECT_EQ(c->serialize_jpeg_crop_quality_plates, 75);
  EXPECT_EQ(c->serialize_jpeg_crop_quality_vehicles, 55);
  EXPECT_FALSE(c->serialize_jpeg_overview_image_enabled);
  EXPECT_EQ(c->serialize_jpeg_overview_image_max_width, 560);
  EXPECT_EQ(c->serialize_jpeg_overview_image_max_height, 315);
  EXPECT_EQ(c->serialize_jpeg_overview_image_jpeg_quality, 55);
  EXPECT_TRUE(c->parked_car_detection_enabled);
  EXPECT_EQ(c->parked_car_max_delta_ms, 180000);
  EXPECT_EQ(c->parked_car_max_distance_multiplier, 1.2f);
  EXPECT_EQ(c->parked_car_max_text_distance, 1);
  EXPECT_EQ(c->motion_stickiness, 60.0f);
  EXPECT_TRUE(c->websockets_enabled);
  EXPECT_EQ(c->websockets_upload_timeout_seconds, 45);
  EXPECT_TRUE(c->web_server_enabled);
  EXPECT_EQ(c->web_server_port, 8355);
  EXPECT_FALSE(c->web_server_debug);
  EXPECT_EQ(c->web_service_bind_address, "0.0.0.0");
  EXPECT_TRUE(c->classify_vehicles);
  EXPECT_EQ(c->log_level, "DEBUG");
  EXPECT_EQ(c->store_plates_maxsize_gb, 12);
  EXPECT_FALSE(c->gps_use_webservice);
  // The latitude is checked bit for bit through memcpy, and the longitude is compared against
  // kGpsNotSet with ==.
  uint32_t bits;
  std::memcpy(&bits, &c->gps_latitude, sizeof bits);
  EXPECT_EQ(bits, 0xc7f151c3u);   // the not-set marker
  EXPECT_EQ(c->gps_longitude, kGpsNotSet);
  EXPECT_FALSE(c->gps_valid);
  EXPECT_EQ(c->gps_last_query_ms, 0);
  EXPECT_EQ(c->hardware_acceleration, -1);
  // Without a gpu_id key, the list holds the single id 0.
  EXPECT_EQ(c->gpu_ids, std::vector<int>{0});
  EXPECT_EQ(c->gpu_batch_size, 10);
  EXPECT_TRUE(c->auto_start_on_boot);
  EXPECT_TRUE(c->motion_detection);
  EXPECT_FALSE(c->core_dumps);
  EXPECT_EQ(c->max_uptime_seconds, -1);
  EXPECT_EQ(c->ipc_port, 62158);
  EXPECT_EQ(c->beanstalk_tube_prefix, "");
  EXPECT_FALSE(c->use_beanstalkd);
  EXPECT_EQ(c->beanstalk_connect_timeout, 2);
  EXPECT_EQ(c->sleep_between_retries, 60000);
  EXPECT_EQ(c->wait_before_beanstalk_retry, 5000);
  EXPECT_TRUE(c->use_upload_retry);
  EXPECT_EQ(c->max_jobs_to_retry, 5);
  EXPECT_FALSE(c->enable_post_process_rules);
  EXPECT_FALSE(c->strip_identifying_information);
  EXPECT_FALSE(c->always_encode_plate_jpegs);
  EXPECT_TRUE(c->send_heart_beat_directly);
  EXPECT_EQ(c->heart_beat_check, 250);
  EXPECT_EQ(c->wait_between_heart_beats, 60000);
  EXPECT_EQ(c->job_processing_timeout, 1);
  EXPECT_EQ(c->wait_after_job_completion, 100);
  EXPECT_EQ(c->wait_after_job_failure, 2000);
  EXPECT_EQ(c->tls_ca_file, "");
  EXPECT_TRUE(c->tls_verify_peer);
}

// Each case loads its own main and defaults text, runs its checks, and then requires the
// warn-and-above log to equal the expected lines exactly, with an empty list meaning silence.
TEST_F(DaemonConfigTest, LookupOrderAndSpecialKeys) {
  // This is computed once and captured by the "threads half" lambda.
  const int half = halfTheThreads();
  const struct {
    const char* what;
    std::string main, defaults;
    std::function<void(const DaemonConfig&)> check;
    Lines warnings;
  } cases[] = {
      {"main daemon over everything", "topn=1\n[daemon]\ntopn=2\n", "[daemon]\ntopn=3\n",
       [](const DaemonConfig& c) { EXPECT_EQ(c.topn, 2); }, {}},
      {"main before any section over defaults", "topn=1\n[daemon]\n", "[daemon]\ntopn=3\n",
       [](const DaemonConfig& c) { EXPECT_EQ(c.topn, 1); }, {}},
      {"defaults daemon", "[daemon]\n", "[Daemon]\nTOPN=3\ncountry=eu\n",
       [](const DaemonConfig& c) { EXPECT_EQ(c.topn, 3); EXPECT_EQ(c.country, "eu"); }, {}},
      {"defaults before any section ignored", "", "topn=3\n[daemon]\n",
       [](const DaemonConfig& c) { EXPECT_EQ(c.topn, 20); }, {}},
      {"present but empty", "[daemon]\ntopn=\ncountry=\n", "[daemon]\ntopn=3\n",
       [](const DaemonConfig& c) { EXPECT_EQ(c.topn, 0); EXPECT_EQ(c.country, ""); }, {}},
      {"float in the C notation", "[daemon]\nplate_groups_min_confidence = 75.5\nmotion_stickiness=1,5\n", "",
       [](const DaemonConfig& c) {
         // "75.5" parses exactly, but "1,5" gives 1: reading stops at the comma, so a comma never
         // acts as a decimal point.
         EXPECT_EQ(c.plate_groups_min_confidence, 75.5f);
         EXPECT_EQ(c.motion_stickiness, 1.0f);
       }, {}},
      {"main-file-only keys ignore other places",
       "auto_start_on_boot=0\nstore_plates_maxsize_mb=40960\n[daemon]\n",
       "[daemon]\nauto_start_on_boot=0\nstore_plates_maxsize_mb=40960\n",
       [](const DaemonConfig& c) {
         // Both main-file-only keys are ignored before the main file's first section and in the
         // defaults file alike, so the built-in true and 12 remain.
         EXPECT_TRUE(c.auto_start_on_boot);
         EXPECT_EQ(c.store_plates_maxsize_gb, 12);
       }, {}},
      {"main-file-only key in main daemon", "[daemon]\nauto_start_on_boot=0\n", "",
       [](const DaemonConfig& c) { EXPECT_FALSE(c.auto_start_on_boot); }, {}},
      {"width -1 pulls the height", "[daemon]\nstore_plates_jpeg_max_width=-1\n", "",
       [](const DaemonConfig& c) {
         // Setting only the width to -1 drags the height to -1 too, with one warning. When both
         // are -1, as in the third case, nothing is said.
         EXPECT_EQ(c.store_plates_jpeg_max_width, -1);
         EXPECT_EQ(c.store_plates_jpeg_max_height, -1);
       },
       {{kWarn, "Overriding store_plates_jpeg_max_height to -1 to match store_plates_jpeg_max_width = -1"}}},
      {"height -1 pulls the width", "[daemon]\nstore_plates_jpeg_max_height=-1\n", "",
       [](const DaemonConfig& c) {
         EXPECT_EQ(c.store_plates_jpeg_max_width, -1);
         EXPECT_EQ(c.store_plates_jpeg_max_height, -1);
       },
       {{kWarn, "Overriding store_plates_jpeg_max_width to -1 to match store_plates_jpeg_max_height = -1"}}},
      {"both -1: no warning", "[daemon]\nstore_plates_jpeg_max_width=-1\nstore_plates_jpeg_max_height=-1\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.store_plates_jpeg_max_height, -1); }, {}},
      {"folders follow ovra_data_dir", "", "[daemon]\novra_data_dir=/srv/data\n",
       [](const DaemonConfig& c) {
         // The derived folders follow ovra_data_dir even when the key comes from the defaults
         // file.
         EXPECT_EQ(c.masks_dir, "/srv/data/masks");
         EXPECT_EQ(c.samples_dir, "/srv/data/samples");
         EXPECT_EQ(c.status_file, "/srv/data/kestrova_system_status.json");
       }, {}},
      {"pattern None", "[daemon]\npattern=None\n", "", [](const DaemonConfig& c) { EXPECT_EQ(c.pattern, ""); }, {}},
      {"pattern none", "[daemon]\npattern=none\n", "", [](const DaemonConfig& c) { EXPECT_EQ(c.pattern, ""); }, {}},
      {"pattern NONE stays", "[daemon]\npattern=NONE\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.pattern, "NONE"); }, {}},
      {"threads half", "[daemon]\nanalysis_threads=half\n", "",
       [half](const DaemonConfig& c) { EXPECT_EQ(c.analysis_threads, half); }, {}},
      {"threads 0 is 1", "[daemon]\nanalysis_threads=0\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.analysis_threads, 1); }, {}},
      {"threads from the leading number", "[daemon]\nanalysis_threads=3 threads\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.analysis_threads, 3); }, {}},
      {"threads HALF is not half", "[daemon]\nanalysis_threads=HALF\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.analysis_threads, 1); }, {}},
      {"threads clamp", "[daemon]\nanalysis_threads=99999999999\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.analysis_threads, INT_MAX); }, {}},
      {"gps latitude alone", "[daemon]\ngps_latitude=47.5\n", "",
       [](const DaemonConfig& c) {
         // A latitude without a longitude counts as no position: both stay at the not-set marker.
         EXPECT_EQ(c.gps_latitude, kGpsNotSet);
         EXPECT_EQ(c.gps_longitude, kGpsNotSet);
         EXPECT_FALSE(c.gps_valid);
       }, {}},
      {"gps set", "[daemon]\ngps_latitude=47.5\ngps_longitude=-8.25\n", "",
       [](const DaemonConfig& c) {
         // With both coordinates given, the position is valid as written.
         EXPECT_EQ(c.gps_latitude, 47.5f);
         EXPECT_EQ(c.gps_longitude, -8.25f);
         EXPECT_TRUE(c.gps_valid);
       }, {}},
      {"gps from the web service", "[daemon]\ngps_latitude=47.5\ngps_longitude=8\ngps_use_webservice=1\n", "",
       [](const DaemonConfig& c) {
         // When the web service supplies the position, configured coordinates are dropped and the
         // position stays not set until a query succeeds.
         EXPECT_EQ(c.gps_latitude, kGpsNotSet);
         EXPECT_FALSE(c.gps_valid);
       }, {}},
      {"gpu ids list", "[daemon]\ngpu_id=0,1,2\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.gpu_ids, (std::vector<int>{0, 1, 2})); }, {}},
      {"gpu ids stop at a semicolon", "[daemon]\ngpu_id=0;1\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.gpu_ids, (std::vector<int>{0})); }, {}},
      {"gpu ids with blanks", "[daemon]\ngpu_id= 3 4,5 ,6\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.gpu_ids, (std::vector<int>{3, 4, 5})); }, {}},
      {"gpu ids empty", "[daemon]\ngpu_id=\n", "",
       [](const DaemonConfig& c) { EXPECT_TRUE(c.gpu_ids.empty()); }, {}},
      {"upload time-out floor", "[daemon]\nwebsockets_upload_timeout_seconds=10\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.websockets_upload_timeout_seconds, 30); }, {}},
      {"upload time-out above the floor", "[daemon]\nwebsockets_upload_timeout_seconds=31\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.websockets_upload_timeout_seconds, 31); }, {}},
      {"plate store in MB above GB", "[daemon]\nstore_plates=1\nstore_plates_maxsize_mb=20480\n", "",
       [](const DaemonConfig& c) {
         EXPECT_EQ(c.store_plates_maxsize_gb, 20);
         EXPECT_TRUE(c.store_plates);
       }, {}},
      {"plate store below a GB", "[daemon]\nstore_plates=1\nstore_plates_maxsize_mb=500\nstore_plates_maxsize_gb=-1\n", "",
       [](const DaemonConfig& c) {
         EXPECT_EQ(c.store_plates_maxsize_gb, 1);
         EXPECT_TRUE(c.store_plates);
       }, {}},
      {"plate store of 0", "[daemon]\nstore_plates=1\nstore_plates_maxsize_gb=0\n", "",
       [](const DaemonConfig& c) {
         EXPECT_EQ(c.store_plates_maxsize_gb, 0);
         EXPECT_FALSE(c.store_plates);
       }, {}},
      {"uptime widened", "[daemon]\nmax_uptime_seconds=2147483647\n", "",
       [](const DaemonConfig& c) { EXPECT_EQ(c.max_uptime_seconds, 2147483647LL); }, {}},
      {"tls keys", "[daemon]\ntls_ca_file=/etc/ca.pem\ntls_verify_peer=0\n", "",
       [](const DaemonConfig& c) {
         EXPECT_EQ(c.tls_ca_file, "/etc/ca.pem");
         EXPECT_FALSE(c.tls_verify_peer);
       }, {}},
  };
  // SCOPED_TRACE tags every failure with the case's label. Because load() rewrites both files, no
  // case inherits text from the one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = load(c.main, c.defaults);
    ASSERT_TRUE(config->loaded);
    c.check(*config);
    EXPECT_EQ(logged(), c.warnings);
  }
}

// Run as root, the programs write masks and samples into the data folder and pass its
// files on: one that an ovrad.conf the group may write names is used only where the group
// could work itself, else the installation's data folder is. Other accounts use the folder
// named.
TEST_F(DaemonConfigTest, ADataFolderTheGroupNamesServesRootOnlyWhereTheGroupCouldWorkItself) {
  // Only root takes the group-writable check, so the expectation below depends on the effective
  // user id.
  const bool root = geteuid() == 0;
  const kestrova_testing::TempDir rootsFolder(kestrova_testing::root_only_temp_base());
  // The cases are made under a folder that only root may create things in, set to 0755, so every
  // member can enter it.
  ASSERT_EQ(chmod(rootsFolder.path().c_str(), 0755), 0);
  const std::string given = rootsFolder.mkdir("given");
  // "given" is setgid and writable by its group, so the group can work there itself.
  ASSERT_EQ(chmod(given.c_str(), 02770), 0);
  const std::string closed = rootsFolder.mkdir("closed");
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
  const std::string hidden = rootsFolder.mkdir("hidden");
  // "hidden" is 0700 and "inside" is 02777 beneath it. The group could write "inside" but cannot
  // reach it, so it counts as a folder the group could not work in.
  ASSERT_EQ(chmod(hidden.c_str(), 0700), 0);
  const std::string inside = rootsFolder.mkdir("hidden/inside");
  ASSERT_EQ(chmod(inside.c_str(), 02777), 0);
  // This is the fallback that root uses when the named folder is refused.
  const std::string installed = DaemonConfig::standardPaths().dataDir;
  const struct {
    const char* what;
    std::string folder;
    bool usedByRoot;
  } cases[] = {
      {"writable by the group", given, true},
      {"root's alone", closed, false},
      {"writable by all below a folder the group cannot enter", inside, false},
      {"a kernel file system", "/proc/self", false},
      {"missing", rootsFolder.file("missing"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Named in an ovrad.conf that the group may write: written by root alone it is root's
    // own choice, used as it is.
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "");
    // With the file written by its owner alone, the folder named is taken as given, even by root.
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\novra_data_dir=" + c.folder + "\n", 0644);
    EXPECT_EQ(loadAsIs()->ovra_data_dir, c.folder);
    // Once the group may write the file (0664), the rule under test applies.
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\novra_data_dir=" + c.folder + "\n", 0664);
    auto config = loadAsIs();
    ASSERT_TRUE(config->loaded);
    // Other accounts always use the folder named. Root uses it only for the group-writable "given"
    // folder.
    const bool used = !root || c.usedByRoot;
    EXPECT_EQ(config->ovra_data_dir, used ? c.folder : installed);
    EXPECT_EQ(config->masks_dir, (used ? c.folder : installed) + "/masks");
    EXPECT_EQ(config->status_file, (used ? c.folder : installed) + "/kestrova_system_status.json");
    const Lines said = logged();
    if (used) {
      EXPECT_TRUE(said.empty());
    } else {
      ASSERT_EQ(said.size(), 1u);
      // A refusal is logged as exactly one line, beginning with the key and the folder.
      EXPECT_EQ(said[0].second.rfind("ovra_data_dir " + c.folder + " is not used: ", 0), 0u) << said[0].second;
    }

    // Loaded for a window's thread, the folder is not looked at until asked, and then
    // decided as above.
    ovra::OvraLog::instance().clearRecent();
    const DaemonConfig::Paths p = DaemonConfig::standardPaths();
    // In Later mode, construction keeps the folder's name but leaves the derived paths empty and
    // logs nothing until checkDataFolder() is called.
    DaemonConfig later(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir, DaemonConfig::DataFolderLook::Later);
    ASSERT_TRUE(later.loaded);
    EXPECT_EQ(later.ovra_data_dir, c.folder);
    EXPECT_EQ(later.masks_dir, "");
    EXPECT_EQ(later.samples_dir, "");
    EXPECT_EQ(later.status_file, "");
    EXPECT_TRUE(logged().empty());
    std::string why;
    // The deferred check must reach the same folder and the same derived paths as the eager load,
    // fill why only on a refusal, and log that refusal once.
    later.checkDataFolder(&why);
    EXPECT_EQ(later.ovra_data_dir, config->ovra_data_dir);
    EXPECT_EQ(later.masks_dir, config->masks_dir);
    EXPECT_EQ(later.samples_dir, config->samples_dir);
    EXPECT_EQ(later.status_file, config->status_file);
    EXPECT_EQ(why.empty(), used) << why;
    EXPECT_EQ(logged().size(), used ? 0u : 1u);
  }
}

// A store in a folder the confined link cannot see is named with the reason, also where a
// link leads there; one it sees is not.
TEST_F(DaemonConfigTest, StoresTheLinksServiceCannotSeeAreNamed) {
  // A link inside the data folder that leads to /tmp checks that the place a link leads to is
  // judged, not the link's own name.
  const std::string elsewhere = tree.data_dir() + "/to-tmp";
  ASSERT_EQ(::symlink("/tmp", elsewhere.c_str()), 0);
  const struct {
    std::string folder;
    const char* where;   // "" when seen
  } cases[] = {
      {"/tmp/", "a system temporary folder"},
      {"/tmp", "a system temporary folder"},
      {"/var/tmp/plates", "a system temporary folder"},
      {"/var//tmp/../tmp/x", "a system temporary folder"},
      {elsewhere + "/plates", "a system temporary folder"},
      {"/home/alice/plates", "a home folder"},
      {"/root/plates", "a home folder"},
      {"/run/user/1000/plates", "a home folder"},
      {"/var/lib/kestrova/plates", ""},
      {"/srv/stores/video", ""},
      {"/tmpfiles/plates", ""},
      {"/homes/plates", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The result is an empty string when the service sees the folder, or otherwise a sentence
    // naming the key, the folder and the kind of place.
    const std::string said = DaemonConfig::storeUnseenByService("store_plates_location", c.folder);
    // An empty where marks a folder that the service sees.
    if (*c.where == 0) {
      EXPECT_EQ(said, "");
    } else {
      // The sentence begins with the key, the folder as written and the kind of place, and it
      // suggests a default folder that suits the key.
      EXPECT_EQ(said.rfind("store_plates_location " + c.folder + " is in " + c.where, 0), 0u) << said;
      EXPECT_NE(said.find("not served; name a folder such as /var/lib/kestrova/plates instead"), std::string::npos)
          << said;
    }
  }
  // The suggestion follows the key: a video store is pointed at the video folder, not the plates
  // one.
  EXPECT_NE(DaemonConfig::storeUnseenByService("store_video_location", "/tmp/")
                .find("such as /var/lib/kestrova/video instead"),
            std::string::npos);
}

// By its name alone (as root, where a member may have made the link), a store's place is
// read from the text: a link to /tmp is not followed, nor is any folder looked at.
TEST_F(DaemonConfigTest, AStoresPlaceByItsNameAloneFollowsNoLink) {
  using Sight = DaemonConfig::StoreSight;
  // The link where its own name is in no such folder (the tree may well be in /tmp).
  const kestrova_testing::TempDir outside(kestrova_testing::root_only_temp_base());
  // The link is made outside the tree, because the tree itself may sit under /tmp, and its own
  // name must be in no such folder.
  const std::string elsewhere = outside.file("to-tmp");
  ASSERT_EQ(::symlink("/tmp", elsewhere.c_str()), 0);
  // If the outside folder is itself judged unseen (for example when not run as root), the link
  // case would prove nothing, so the test is skipped.
  if (DaemonConfig::storeSight(outside.path(), false) != Sight::Seen) {
    GTEST_SKIP() << "no folder outside /tmp for the link (run as root): " << outside.path();
  }
  // Each case gives two expected results: followed uses the true flag, which resolves links and
  // the path, and byName uses the false flag, which reads only the text.
  const struct {
    std::string folder;
    Sight followed, byName;
  } cases[] = {
      {elsewhere + "/plates", Sight::Temporary, Sight::Seen},
      {"/var//tmp/../tmp/x", Sight::Temporary, Sight::Temporary},
      {"/tmp", Sight::Temporary, Sight::Temporary},
      {"/home/alice/plates", Sight::Home, Sight::Home},
      {"/run/user/1000", Sight::Home, Sight::Home},
      {"/srv/stores/video", Sight::Seen, Sight::Seen},
      {"/tmpfiles/plates", Sight::Seen, Sight::Seen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Only the link case differs between the two: followed, it reaches /tmp; by name, its own
    // folder is outside any temporary or home folder.
    EXPECT_EQ(DaemonConfig::storeSight(c.folder, true), c.followed);
    EXPECT_EQ(DaemonConfig::storeSight(c.folder, false), c.byName);
  }
  // A folder that is seen yields no sentence.
  EXPECT_EQ(DaemonConfig::storeUnseenSentence("store_plates_location", "/srv/x", Sight::Seen), "");
  // The escape byte in the folder is dropped from the sentence, leaving "[2J", so control
  // characters never reach the log as written.
  EXPECT_EQ(DaemonConfig::storeUnseenSentence("store_video_location", "/home/a\x1b[2J", Sight::Home)
                .rfind("store_video_location /home/a[2J is in a home folder", 0),
            0u);
}

TEST_F(DaemonConfigTest, MissingFilesStopTheLoadWithTheFirstProblem) {
  ::unlink(tree.path("etc/kestrova/ovrad.conf").c_str());
  // With neither file present, only the missing main file is reported, as a warning, and loading
  // stops there.
  auto c = loadAsIs();   // neither file
  EXPECT_FALSE(c->loaded);
  EXPECT_EQ(logged(), (Lines{{kWarn, "Unable to find agent configuration file: " + tree.config_dir() +
                                         "/ovrad.conf"}}));
  // Even a failed load keeps the resolved config_file and the agent id.
  EXPECT_EQ(c->config_file, tree.config_dir() + "/ovrad.conf");
  EXPECT_EQ(c->agent_uid, machineId());
  // The folder as the link's command line gives it, with a closing slash (or more).
  for (const std::string closing : {"/", "//"}) {
    ovra::OvraLog::instance().clearRecent();
    const DaemonConfig::Paths p = DaemonConfig::standardPaths();
    DaemonConfig slashed(p.configDir + closing, p.defaultsFile, p.runtimeDir, p.dataDir);
    EXPECT_EQ(logged(), (Lines{{kWarn, "Unable to find agent configuration file: " + tree.config_dir() +
                                           "/ovrad.conf"}}));
    EXPECT_EQ(slashed.config_dir, tree.config_dir());
  }

  // With the main file present but the defaults missing, the load fails with an error that points
  // at reinstalling.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\n");
  c = loadAsIs();
  EXPECT_FALSE(c->loaded);
  EXPECT_EQ(logged(), (Lines{{kError, "Unable to find the default configuration file " + tree.defaults_dir() +
                                          "/ovrad.defaults.conf, which the installation puts there: install "
                                          "again (scripts/install-system)"}}));

  // An empty defaults file is enough for the load to succeed.
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "");
  EXPECT_TRUE(loadAsIs()->loaded);
}

// A link, a named pipe or a hard link in place of a configuration file is refused with
// the reason, never waited on or read through: in place of ovrad.conf or the defaults
// nothing loads (the link exits and systemd retries); in place of a camera file the
// camera is left out and said.
TEST_F(DaemonConfigTest, APlantInPlaceOfAFileIsRefusedWithTheReason) {
  // The good file sets a port other than the default, so any read through a plant would show up as
  // 9999.
  const std::string good = tree.write_file("elsewhere/good.conf", "[daemon]\nweb_server_port = 9999\n");
  const struct {
    const char* what;
    std::function<int(const std::string&)> plant;
    const char* says;
  } plants[] = {
      {"a link", [&](const std::string& at) { return symlink(good.c_str(), at.c_str()); }, "is a symbolic link"},
      {"a named pipe", [&](const std::string& at) { return mkfifo(at.c_str(), 0660); }, "is not a regular file"},
      {"a hard link", [&](const std::string& at) { return link(good.c_str(), at.c_str()); }, "has more than one link"},
  };
  const std::string conf = tree.config_dir() + "/ovrad.conf";
  const std::string defaults = tree.defaults_dir() + "/ovrad.defaults.conf";
  const std::string camera = tree.stream_dir() + "/cam1.conf";
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    // The whole plant loop is timed: opening a named pipe and waiting on it would overrun the
    // 20-second bound checked at the end.
    const auto started = std::chrono::steady_clock::now();
    // Both files are written first, then the one under test is replaced by the plant.
    load("[daemon]\n", "[daemon]\n");
    ASSERT_EQ(::unlink(conf.c_str()), 0);
    ASSERT_EQ(p.plant(conf), 0);
    auto c = loadAsIs();
    EXPECT_FALSE(c->loaded);
    EXPECT_EQ(logged(), (Lines{{kError, "cannot read " + conf + ": " + p.says}}));
    // The port stays at its built-in 8355, which shows the good file was never read through the
    // link.
    EXPECT_EQ(c->web_server_port, 8355);
    ASSERT_EQ(::unlink(conf.c_str()), 0);

    load("[daemon]\n", "[daemon]\n");
    ASSERT_EQ(::unlink(defaults.c_str()), 0);
    ASSERT_EQ(p.plant(defaults), 0);
    c = loadAsIs();
    EXPECT_FALSE(c->loaded);
    EXPECT_EQ(logged(), (Lines{{kError, "cannot read " + defaults + ": " + p.says}}));
    ASSERT_EQ(::unlink(defaults.c_str()), 0);

    // A refused camera file is left out with a warning, while the other camera and the
    // configuration still load.
    load("[daemon]\n", "[daemon]\n");
    tree.write_file("etc/kestrova/stream.d/cam2.conf", "stream = rtsp://h/2\n");
    ASSERT_EQ(p.plant(camera), 0);
    c = loadAsIs();
    EXPECT_TRUE(c->loaded);
    ASSERT_EQ(c->cameras.size(), 1u);
    EXPECT_EQ(c->cameras[0].name, "cam2");
    // Each said by name, a pipe too.
    EXPECT_EQ(logged(), (Lines{{kWarn, "cannot read " + camera + ": " + p.says}}));
    ASSERT_EQ(::unlink(camera.c_str()), 0);
    // If any plant had been opened and waited on, the elapsed time would reach this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "it waited on the plant";
  }
}

// A camera needs a stream: nostream.conf is dropped. Only .conf files count, matched without
// regard to case, so readme.txt is ignored and Gate.CONF is kept.
TEST_F(DaemonConfigTest, CamerasAndDuplicateIds) {
  tree.write_file("etc/kestrova/stream.d/a.conf", "stream = rtsp://h/a\ncamera_id = 7\n");
  tree.write_file("etc/kestrova/stream.d/Gate.CONF", "stream = rtsp://h/g\ncamera_id = 3\n");
  tree.write_file("etc/kestrova/stream.d/nostream.conf", "camera_id = 9\n");
  tree.write_file("etc/kestrova/stream.d/readme.txt", "stream = rtsp://h/r\n");
  auto c = load("[daemon]\n", "");
  ASSERT_TRUE(c->loaded);
  ASSERT_EQ(c->cameras.size(), 2u);
  // Byte order puts the upper-case 'G' before 'a'. The camera name is the file name without its
  // extension.
  EXPECT_EQ(c->cameras[0].name, "Gate");   // listing order is byte order
  EXPECT_EQ(c->cameras[1].name, "a");
  EXPECT_EQ(c->camera_names, (std::map<int, std::string>{{3, "Gate"}, {7, "a"}}));
  EXPECT_EQ(c->getCameraName(3), "Gate");
  // An id that no camera uses gives an empty name.
  EXPECT_EQ(c->getCameraName(4), "");

  // These two files repeat the ids of a (7) and Gate (3).
  tree.write_file("etc/kestrova/stream.d/b.conf", "stream = rtsp://h/b\ncamera_id = 7\n");
  tree.write_file("etc/kestrova/stream.d/c.conf", "stream = rtsp://h/c\ncamera_id = 3\n");
  c = loadAsIs();
  // A clash fails the load, but all four cameras stay listed.
  EXPECT_FALSE(c->loaded);
  EXPECT_EQ(c->cameras.size(), 4u);
  // Only the first pair is reported: Gate (3) against c (3) comes before a against b.
  EXPECT_EQ(logged(), (Lines{{kWarn, "Invalid configuration. Cannot use identical camera_id values "
                                     "across stream.d config files. "},
                             {kWarn, "  Gate.conf and c.conf both use camera ID 3"}}));
  // The problem text names the cameras without their extensions.
  EXPECT_EQ(c->problem, "the cameras Gate and c both use camera ID 3");
  ::unlink(tree.path("etc/kestrova/stream.d/c.conf").c_str());
  c = loadAsIs();
  // With c gone, the next clash in order, a against b on id 7, is the one reported.
  EXPECT_EQ(logged().back(), (std::pair<int, std::string>{kWarn, "  a.conf and b.conf both use camera ID 7"}));
}

// The pair the comparison of every camera with each later one meets first, found in one
// pass: the same pair on lists with many and few repeats.
TEST_F(DaemonConfigTest, TheFirstCameraIdClashIsTheOneEveryPairInOrderMeetsFirst) {
  // This is the plain quadratic search: the first i that has any later match, and for that i the
  // first j. The library's one-pass search must agree with it.
  const auto reference = [](const std::vector<StreamConfig>& cameras, size_t* first, size_t* second) {
    for (size_t i = 0; i < cameras.size(); ++i) {
      for (size_t j = i + 1; j < cameras.size(); ++j) {
        if (cameras[i].camera_id == cameras[j].camera_id) {
          *first = i;
          *second = j;
          return true;
        }
      }
    }
    return false;
  };
  // A fixed seed makes every run use the same lists.
  std::srand(7);
  // Small spreads give many repeated ids and large ones give few or none, so both the found and
  // the not-found outcomes are exercised.
  for (const int spread : {3, 10, 50, 400, 100000}) {
    for (int round = 0; round < 40; ++round) {
      std::vector<StreamConfig> cameras(static_cast<size_t>(1 + std::rand() % 120));
      for (StreamConfig& c : cameras) c.camera_id = std::rand() % spread;
      size_t a = 0, b = 0, x = 0, y = 0;
      const bool expected = reference(cameras, &a, &b);
      // Both the verdict and, on a clash, the exact pair must match the reference.
      ASSERT_EQ(DaemonConfig::findCameraIdClash(cameras, &x, &y), expected) << spread;
      if (expected) {
        EXPECT_EQ(x, a) << spread;
        EXPECT_EQ(y, b) << spread;
      }
    }
  }
}

// The camera folder is read within its bounds and never through a link in its place:
// either stops the load, said with what to do (the link's log and systemctl status).
TEST_F(DaemonConfigTest, TheCameraFolderIsReadWithinItsBoundsAndNeverThroughALink) {
  // The configuration folder is given the group mode 02770 before the camera folder is read.
  ASSERT_EQ(::chmod(tree.config_dir().c_str(), 02770), 0);   // the group's, as installed
  // Exactly the limit of camera files still loads, with no problem recorded.
  for (size_t i = 0; i < kMaxCameraFiles; ++i) {
    tree.write_file("etc/kestrova/stream.d/c" + std::to_string(i) + ".conf",
                    "stream = rtsp://h/" + std::to_string(i) + "\n");
  }
  auto c = load("[daemon]\ncountry = eu\n", "");
  EXPECT_TRUE(c->loaded);
  EXPECT_EQ(c->cameras.size(), kMaxCameraFiles);
  EXPECT_EQ(c->problem, "");

  // One file over the limit refuses the whole folder: no camera is read at all, and the problem is
  // logged as an error.
  tree.write_file("etc/kestrova/stream.d/extra.conf", "stream = rtsp://h/extra\n");
  c = loadAsIs();
  EXPECT_FALSE(c->loaded);
  EXPECT_TRUE(c->cameras.empty()) << "none of them read";
  const std::string many = tree.stream_dir() +
                           " holds more than 1000 camera files, the most the agent reads: none of them is read. Remove "
                           "the files of cameras that are not in use.";
  EXPECT_EQ(c->problem, many);
  EXPECT_EQ(logged(), (Lines{{kError, "The agent's configuration is not loaded: " + many}}));

  // A member's link in place of the folder, to cameras of its own.
  const std::string aside = tree.path("elsewhere");
  // The real folder is moved aside and a link to it takes its place, so the cameras behind the
  // link are valid files.
  ASSERT_EQ(::rename(tree.stream_dir().c_str(), aside.c_str()), 0);
  ASSERT_EQ(::symlink(aside.c_str(), tree.stream_dir().c_str()), 0);
  c = loadAsIs();
  EXPECT_FALSE(c->loaded);
  EXPECT_TRUE(c->cameras.empty());
  // The link alone stops the load, and the problem names the folder as a link.
  EXPECT_EQ(c->problem.rfind(tree.stream_dir() + " is a link, not a folder: ", 0), 0u) << c->problem;
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_EQ(logged()[0].second, "The agent's configuration is not loaded: " + c->problem);

  // Missing, it is made (never where a link would lead) and loads without cameras.
  ASSERT_EQ(::unlink(tree.stream_dir().c_str()), 0);
  c = loadAsIs();
  EXPECT_TRUE(c->loaded);
  EXPECT_TRUE(c->cameras.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(tree.stream_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DaemonConfigTest, SaveValuesRewritesTheFileInPlace) {
  // The file mixes a CRLF comment line, a repeated topn, padded spacing around "Country" and a
  // second section, all of which must survive the save.
  auto c = load("; agent settings\r\n[daemon]\ntopn=5\nCountry  =   us\ntopn=6\n\n[other]\nx=1\n", "");
  ASSERT_TRUE(c->loaded);
  // Key matching ignores case, so "country" rewrites the "Country" line while keeping its spacing.
  // For a key given twice, the last value wins (v2).
  ASSERT_TRUE(c->saveValues({{"country", "de"}, {"new_key", "v 1"}, {"new_key", "v2"}}));
  // Only the lines of the keys set change; a new key follows the section's last key
  // with that line's line end.
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"),
            "; agent settings\r\n"
            "[daemon]\n"
            "topn=5\n"
            "Country  =   de\n"
            "topn=6\n"
            "new_key = v2\n"
            "\n"
            "[other]\n"
            "x=1\n");
  // saveValues writes the file only; the fields that were already loaded keep their values.
  EXPECT_EQ(c->country, "us");   // the loaded object does not change
  // The rewritten file ends with mode 0640.
  EXPECT_EQ(modeOf(c->config_file), 0640u);

  // An empty list leaves the file as it is.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\nb=1\na  =  2\n");
  // An empty list succeeds without touching the file.
  ASSERT_TRUE(c->saveValues({}));
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "[daemon]\nb=1\na  =  2\n");

  // A missing file becomes a daemon section with the pairs alone.
  ::unlink(c->config_file.c_str());
  // When the file is missing, a new one is written holding only the daemon section and the pairs,
  // with CRLF line ends.
  ASSERT_TRUE(c->saveValues({{"company_id", "42"}}));
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "[daemon]\r\ncompany_id = 42\r\n");
}

TEST_F(DaemonConfigTest, SaveValuesRefusesAndReportsInsteadOfDamaging) {
  auto c = load("[daemon]\ntopn=5\n", "");
  ASSERT_TRUE(c->loaded);
  const std::string before = tree.read_file("etc/kestrova/ovrad.conf");
  // Each list must be refused as a whole: a value with a line break, a key with '=', a key
  // starting with '[' or ';', and one bad key among good ones. The file stays byte for byte the
  // same, and one warning is logged.
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {{"upload_address", "http://a/\r\nupload_address = http://evil/"}},
      {{"topn", "1\n[x]"}},
      {{"a=b", "1"}},
      {{"[daemon]", "1"}},
      {{"; note", "1"}},
      {{"ok", "1"}, {"bad\nkey", "1"}},
  };
  for (const auto& values : refused) {
    ovra::OvraLog::instance().clearRecent();
    EXPECT_FALSE(c->saveValues(values)) << values.back().first;
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), before);
    EXPECT_EQ(logged(kWarn).size(), 1u);
  }

  // The final rename fails: the old file stays whole and the caller hears of it.
  setAtomicRenameHookForTesting([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  EXPECT_FALSE(c->saveValues({{"topn", "9"}}));
  // The hook is cleared before the checks, so later saves rename normally.
  setAtomicRenameHookForTesting(nullptr);
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), before);
  ASSERT_EQ(logged(kError).size(), 1u);

  // An existing file that cannot be read is not replaced by the new pairs alone.
  if (::geteuid() != 0) {
    ::chmod(c->config_file.c_str(), 0200);
    // With a 0200 file that cannot be read, the save fails instead of replacing the file with the
    // new pairs alone.
    EXPECT_FALSE(c->saveValues({{"topn", "9"}}));
    ::chmod(c->config_file.c_str(), 0640);
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), before);
  }
}

TEST_F(DaemonConfigTest, GpsWithoutTheWebService) {
  // Camera 1 carries its own position; camera 2 has none.
  tree.write_file("etc/kestrova/stream.d/a.conf",
                  "stream = x\ncamera_id = 1\ngps_latitude = 10.5\ngps_longitude = 20.5\n");
  tree.write_file("etc/kestrova/stream.d/b.conf", "stream = y\ncamera_id = 2\n");
  auto c = load("[daemon]\ngps_latitude = 1.5\ngps_longitude = 2.5\n", "");
  ASSERT_TRUE(c->loaded);
  const struct {
    int camera;
    bool valid;
    float lat, lon;
  } cases[] = {{1, true, 10.5f, 20.5f}, {2, true, 1.5f, 2.5f}, {3, true, 1.5f, 2.5f}};
  for (const auto& k : cases) {
    const GpsPosition p = c->getGps(k.camera);
    EXPECT_EQ(p.valid, k.valid);
    EXPECT_EQ(p.latitude, k.lat);
    EXPECT_EQ(p.longitude, k.lon);
  }
  // With no daemon position, a camera without its own is invalid and reads 0, while camera 1 keeps
  // its own coordinates.
  c = load("[daemon]\n", "");
  const GpsPosition none = c->getGps(2);
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.latitude, 0.0f);
  EXPECT_EQ(c->getGps(1).latitude, 10.5f);
}

TEST_F(DaemonConfigTest, GpsFromTheWebServiceAtMostOnceASecond) {
  kestrova_testing::FakeWebServer server;
  std::string reply = R"({"gps_latitude": 47.5, "gps_longitude": 8.25})";
  int status = 200;
  std::mutex mutex;
  // The route runs on the server's thread, so status and reply are guarded by the mutex that
  // setReply also takes.
  server.route("/gps/get", [&](const kestrova_testing::WebRequest&) {
    std::lock_guard<std::mutex> guard(mutex);
    return kestrova_testing::WebReply{status, reply, ""};
  });
  auto setReply = [&](int s, const std::string& body) {
    std::lock_guard<std::mutex> guard(mutex);
    status = s;
    reply = body;
  };
  // The query URL is built from web_service_bind_address and web_server_port, so pointing them at
  // the fake server routes the GPS request there.
  auto c = load("[daemon]\ngps_use_webservice=1\nweb_service_bind_address=127.0.0.1\nweb_server_port=" +
                    std::to_string(server.port()) + "\n",
                "");
  ASSERT_TRUE(c->loaded);
  const std::string url = server.url("/gps/get");
  // Time is taken from this test clock, so the one-second throttle below is exact.
  kestrova_testing::ScopedTestClock clock(1700000000000);

  // The first call always queries the service.
  GpsPosition p = c->getGps(5);
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.latitude, 47.5f);
  EXPECT_EQ(p.longitude, 8.25f);
  EXPECT_EQ(server.count("/gps/get"), 1u);

  // Within the interval, the stored position is returned and no request is made, even though the
  // reply has changed.
  clock.advance(500);   // within the interval: the stored position, no request
  setReply(200, "{}");
  p = c->getGps(5);
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.latitude, 47.5f);
  EXPECT_EQ(server.count("/gps/get"), 1u);
  // At exactly 1000 ms there is still no request, so a new query needs more than 1000 ms to have
  // passed.
  clock.advance(500);   // exactly 1000 ms: still within
  c->getGps(5);
  EXPECT_EQ(server.count("/gps/get"), 1u);

  // A reply without numeric coordinates is logged at info, an unparsable one at warn, and an HTTP
  // error at warn with its status and URL.
  const struct {
    int status;
    std::string body;
    std::pair<int, std::string> line;
  } failures[] = {
      {200, "{}", {kInfo, "GPS has not yet been set on webservice: {}"}},
      {200, R"({"gps_latitude": "47", "gps_longitude": 8})", {kInfo, R"(GPS has not yet been set on webservice: {"gps_latitude": "47", "gps_longitude": 8})"}},
      {200, "not json", {kWarn, "Unable to parse GPS JSON: not json"}},
      {404, "gone", {kWarn, "Error retreiving GPS value from webservice (error code 404) " + url}},
  };
  for (const auto& f : failures) {
    // At 1001 ms the interval has passed, so this call queries again.
    clock.advance(1001);
    setReply(f.status, f.body);
    ovra::OvraLog::instance().clearRecent();
    p = c->getGps(5);
    EXPECT_FALSE(p.valid) << f.body;
    EXPECT_EQ(p.latitude, 0.0f);
    // A failure also resets the stored latitude to the not-set marker.
    EXPECT_EQ(c->gps_latitude, kGpsNotSet);
    EXPECT_EQ(logged(f.line.first), Lines{f.line});
    // For a second after a failure the answer is "not valid" without a request.
    const size_t requests = server.count("/gps/get");
    clock.advance(10);
    EXPECT_FALSE(c->getGps(5).valid);
    EXPECT_EQ(server.count("/gps/get"), requests);
  }

  // Nobody listening.
  c->web_server_port = 1;
  clock.advance(2000);
  ovra::OvraLog::instance().clearRecent();
  EXPECT_FALSE(c->getGps(5).valid);
  EXPECT_EQ(logged(kWarn),
            (Lines{{kWarn, "Error retreiving GPS value from webservice (error code -1) http://127.0.0.1:1/gps/get"}}));
}

TEST_F(DaemonConfigTest, StorageAndCloudChecks) {
  auto c = load("[daemon]\n", "");
  // The built-in plates and video folders differ, so the storage check passes.
  EXPECT_TRUE(c->validateStorage()) << "the built-in stores are two folders";
  c = load("[daemon]\nstore_plates_location = /srv/stores\nstore_video_location = /srv/stores\n", "");
  // One folder for both images and video fails the check with a warning.
  EXPECT_FALSE(c->validateStorage());
  EXPECT_EQ(logged(), (Lines{{kWarn, "Image / Video storage is invalid.  You must use separate folders "
                                     "for images and video files."}}));
  // The storage check compares the two folders only; /tmp passes here even though the store checks
  // elsewhere treat it as unseen.
  c->store_video_location = "/tmp";
  ovra::OvraLog::instance().clearRecent();
  EXPECT_TRUE(c->validateStorage());
  EXPECT_TRUE(logged().empty());

  // Two cloud addresses are set for the test: production and staging.
  setCloudUrlsForTesting("https://cloud.example.test/", "https://staging.example.test/");
  const struct {
    std::string address;
    bool second_tube;
    bool cloud;
  } cases[] = {
      {"https://cloud.example.test/push/", false, true},
      {"https://cloud.example.test:443/push/", false, true},
      {"https://CLOUD.example.test/push/", false, true},
      {"https://staging.example.test/push/", false, true},
      {"https://cloud.example.test/push/", true, false},      // a second tube is written
      {"https://cloud.example.test.other/push/", false, false},
      {"http://cloud.example.test/push/", false, false},
      {"https://cloud.example.test:8443/push/", false, false},
      {"https://onprem.test/https://cloud.example.test/", false, false},
      {"", false, false},
  };
  for (const auto& k : cases) {
    c->upload_address = k.address;
    c->upload_write_second_tube = k.second_tube;
    EXPECT_EQ(c->isCloudAddress(), k.cloud) << k.address << " " << k.second_tube;
  }
  // Clearing the test addresses brings back the built-in production address, which starts with
  // https.
  setCloudUrlsForTesting("", "");
  EXPECT_EQ(cloudProductionUrl().rfind("https://", 0), 0u);
}

}  // namespace
