/*
 * Builds the agent's settings from ovrad.conf, the installation's defaults file and the camera
 * files in stream.d. The constructor fixes the file paths, then load() reads both files once,
 * lists and loads the cameras, refuses clashing camera ids and reads every "daemon" key. Each key
 * comes from the two files with a built-in default from daemonDefault as the last fallback. Any
 * refusal stops load() early with `problem` set, before `loaded` is set. Checking a data folder
 * named in ovrad.conf can be left for a later checkDataFolder() call; the store-folder helpers
 * judge folders against ovrad.conf's status and say where a service could not see them.
 */
#include "agent/config/daemon_config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>

#include <SimpleIni.h>

#include "agent/config/daemon_defaults.h"
#include "agent/config/deployment.h"
#include "agent/config/ini_lookup.h"
#include "agent/config/ovrad_conf.h"
#include "ini_text.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovrasupport/terminal_text.h"

namespace {

// Every key load() reads, in both files, is looked up in this section.
const char* const kSection = "daemon";

// The installation's identifier; "" when there is none to read.
std::string readMachineId() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  // Only the first line counts; getline has already dropped its newline.
  if (!in || !std::getline(in, id)) return std::string();
  // Blanks are trimmed at both ends, so " ab12 \r" gives "ab12" and a blank line gives "".
  const size_t first = id.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const size_t last = id.find_last_not_of(" \t\r\n");
  return id.substr(first, last - first + 1);
}

int halfTheHardwareThreads() {
  // hardware_concurrency() may report 0 when unknown, and 1 thread halves to 0; both are raised to
  // 1, while 8 threads give 4.
  const int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return half < 1 ? 1 : half;
}

// Integers one after another, blanks skipped, one "," skipped after each; stops at the
// first text that is not an integer.
std::vector<int> parseGpuIds(const std::string& text) {
  std::vector<int> ids;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    size_t digits = pos;
    // The sign is kept in the text handed to parseIniInt, since the substring starts at `pos`, so
    // "-1" reads as -1.
    if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
    size_t end = digits;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // A sign or text with no digit after it ends the list: "0, 1,2" gives [0,1,2], "0 1" gives
    // [0,1], "1,,2" gives [1] and "0,x" gives [0].
    if (end == digits) break;
    ids.push_back(parseIniInt(text.substr(pos, end - pos).c_str()));
    pos = end;
    // The comma is optional, which is why blank-separated ids also parse.
    if (pos < text.size() && text[pos] == ',') ++pos;
  }
  return ids;
}

}  // namespace

DaemonConfig::DaemonConfig(std::string configDir, std::string defaultsFile,
                           std::string runtimeDir, std::string dataDir, DataFolderLook look) {
  // Set before load() so they hold usable values even when load() stops early.
  analysis_threads = halfTheHardwareThreads();
  upload_second_tube_post_url = defaultSecondTubePostUrl();

  // Files are named as "<folder>/<name>": a folder given with a closing slash keeps none.
  while (configDir.size() > 1 && configDir.back() == '/') configDir.pop_back();
  config_dir = std::move(configDir);
  config_file = config_dir + "/" + "ovrad.conf";
  defaults_file = std::move(defaultsFile);
  kestrova_config_file = config_dir + "/" + "kestrova.conf";
  // Empty when there is no machine id to read.
  agent_uid = readMachineId();
  // Runs last because it reads config_file and defaults_file set just above.
  load(runtimeDir, dataDir, look);
}

DaemonConfig::~DaemonConfig() = default;

int DaemonConfig::usableFolder(const std::string& folder, bool write) const {
  // The verdict depends on config_file_status, which load() takes from ovrad.conf; 0 means usable,
  // anything else is the refusal code that sharedFileReason puts into words.
  return ovrasupport::checkFolderForWriters(folder, write, config_file_status);
}

std::string DaemonConfig::storeFolder(const std::string& folder, std::string* why) const {
  int refused = usableFolder(folder, false);
  // No store yet (the daemon makes it): one that those accounts could make themselves.
  if (refused == ENOENT) refused = usableFolder(ovrasupport::folderOfPath(folder), true);
  if (refused == 0) return folder;
  if (why != nullptr) {
    *why = "store folder " + ovrasupport::terminal_text(folder) + " is not used: " +
           ovrasupport::sharedFileReason(refused) +
           " (run as root, a folder named in ovrad.conf is used only where every account that may write "
           "ovrad.conf could work itself)";
  }
  // An empty result means refused; `why` is filled only when the caller asked for it.
  return "";
}

std::string DaemonConfig::storeUnseenByService(const std::string& key, const std::string& folder) {
  // Links are followed here, so the store is judged by where it really leads.
  return storeUnseenSentence(key, folder, storeSight(folder, true));
}

DaemonConfig::StoreSight DaemonConfig::storeSight(const std::string& folder, bool followLinks) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path path;
  // weakly_canonical resolves links along the existing part of the path; on error, or when links
  // are not followed, plain lexical cleanup is used, so "/var/../tmp/x" becomes "/tmp/x".
  if (followLinks) path = fs::weakly_canonical(fs::path(folder), error);
  if (!followLinks || error) path = fs::path(folder).lexically_normal();
  // The comparison is by whole components, so "/tmpfoo" is not inside "/tmp" and a relative path
  // matches neither.
  auto within = [&path](const char* top) {
    const fs::path base(top);
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
      if (p == path.end() || *p != *b) return false;
    }
    return true;
  };
  // Temporary folders are checked first, so a path matching both kinds is reported as temporary.
  if (within("/tmp") || within("/var/tmp")) return StoreSight::Temporary;
  if (within("/home") || within("/root") || within("/run/user")) return StoreSight::Home;
  return StoreSight::Seen;
}

std::string DaemonConfig::storeUnseenSentence(const std::string& key, const std::string& folder, StoreSight sight) {
  std::string where;
  if (sight == StoreSight::Temporary) {
    where = "a system temporary folder, which the link's service does not share (its /tmp and /var/tmp are its own)";
  } else if (sight == StoreSight::Home) {
    where = "a home folder, which the link's service does not see";
  } else {
    // A seen folder gives no sentence, so callers can test the result for emptiness.
    return "";
  }
  return key + " " + ovrasupport::terminal_text(folder) + " is in " + where +
         ": what is stored there is not served; name a folder such as " +
         (key == "store_video_location" ? daemonDefault("store_video_location") : daemonDefault("store_plates_location")) +
         " instead";
}

void DaemonConfig::checkDataFolder(std::string* why) {
  // The pending flag makes the check run once per load; later calls change nothing.
  if (!data_folder_pending_) return;
  data_folder_pending_ = false;
  // Only a folder named in ovrad.conf and different from the default is checked; one from the
  // defaults file is root's choice and is used as is.
  if (data_folder_named_ && ovra_data_dir != default_data_dir_) {
    // The programs write masks and samples there and pass its files on.
    const int refused = usableFolder(ovra_data_dir, true);
    if (refused != 0) {
      const std::string said = "ovra_data_dir " + ovrasupport::terminal_text(ovra_data_dir) +
                               " is not used: " + ovrasupport::sharedFileReason(refused) +
                               " (run as root, a folder named in ovrad.conf is used only where every account "
                               "that may write ovrad.conf could work itself)";
      ovra::OvraLogEntry().warn() << said << "; using " << ovrasupport::terminal_text(default_data_dir_);
      if (why != nullptr) *why = said;
      // The fallback replaces the folder; `why` gets the refusal without the "using" part that the
      // log adds.
      ovra_data_dir = default_data_dir_;
    }
  }
  // Derived after any fallback, so masks, samples and the status file follow the folder actually
  // used.
  masks_dir = ovra_data_dir + "/masks";
  samples_dir = ovra_data_dir + "/samples";
  status_file = ovra_data_dir + "/kestrova_system_status.json";
}

DaemonConfig::Paths DaemonConfig::standardPaths() {
  using ovrasupport::InstallFolder;
  const std::string share = ovrasupport::install_folder(InstallFolder::Share);
  Paths p;
  p.configDir = ovrasupport::install_folder(InstallFolder::Config);
  p.defaultsFile = share + "/config/" + "ovrad.defaults.conf";
  p.runtimeDir = share + "/runtime_data";
  p.dataDir = ovrasupport::install_folder(InstallFolder::Data);
  return p;
}

DaemonConfig DaemonConfig::unloaded() { return DaemonConfig(NothingRead{}); }

DaemonConfig DaemonConfig::loadStandard() {
  const Paths p = standardPaths();
  return DaemonConfig(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
}

bool DaemonConfig::findCameraIdClash(const std::vector<StreamConfig>& cameras, size_t* first, size_t* second) {
  // The pair that comparing every camera with each later one meets first: of the ids used
  // more than once, the one whose first camera comes first, with its second camera. One
  // pass, whatever the number of cameras.
  std::unordered_map<int, size_t> firstOf;
  firstOf.reserve(cameras.size());
  bool found = false;
  for (size_t j = 0; j < cameras.size(); ++j) {
    const auto [at, added] = firstOf.emplace(cameras[j].camera_id, j);
    // Example with ids [5,7,5,7,5]: j=2 finds 5 at 0 and records (0,2); j=3 finds 7 at 1, which is
    // not earlier than 0, but still retires 7; j=4 meets the retired 5. The result is (0,2).
    if (added || at->second == SIZE_MAX) continue;
    // `*first` is read only once a pair is found; when none is found the outputs are left
    // untouched.
    if (!found || at->second < *first) {
      *first = at->second;
      *second = j;
      found = true;
    }
    at->second = SIZE_MAX;   // its second camera is known: later ones change nothing
  }
  return found;
}

void DaemonConfig::load(const std::string& runtimeDir, const std::string& dataDir, DataFolderLook look) {
  // Set first so an early return still leaves the given folders; the file's values replace them
  // further down.
  ovra_data_dir = dataDir;
  default_data_dir_ = dataDir;
  ovra_runtime_dir = runtimeDir;

  // Each file is read once, as every program reads the group's files: a link, a named
  // pipe or a hard link in its place is refused with the reason, and nothing loads.
  std::string mainText, defaultsText, why;
  struct stat found {};
  // A failed read means the file was refused; a missing file is not a failure but comes back with
  // st_mode 0.
  if (!readIniFileText(config_file, mainText, why, &found)) {
    ovra::OvraLogEntry().error() << ovrasupport::terminal_text(why);
    problem = ovrasupport::terminal_text(why);
    return;
  }
  // Saved before the missing-file test, so usableFolder also works with the all-zero status of a
  // missing file.
  config_file_status = found;
  // A missing ovrad.conf only warns: `problem` is left as it was and nothing else loads.
  if (found.st_mode == 0) {
    ovra::OvraLogEntry().warn() << "Unable to find agent configuration file: " << config_file;
    return;
  }
  // `found` is reused because its earlier value has already been saved.
  if (!readIniFileText(defaults_file, defaultsText, why, &found)) {
    ovra::OvraLogEntry().error() << ovrasupport::terminal_text(why);
    problem = ovrasupport::terminal_text(why);
    return;
  }
  if (found.st_mode == 0) {
    // Part of the installation, not of its configuration: nothing runs without it.
    problem = "Unable to find the default configuration file " + ovrasupport::terminal_text(defaults_file) +
              ", which the installation puts there: install again (scripts/install-system)";
    ovra::OvraLogEntry().error() << problem;
    return;
  }
  if (!ovrasupport::DirectoryExists(config_dir.c_str())) {
    ovra::OvraLogEntry().error() << "Configuration directory does not exist: " << config_dir;
    problem = "the configuration folder " + ovrasupport::terminal_text(config_dir) + " does not exist";
    return;
  }

  // Bytes as they are, every value of a repeated key kept (lookups read the first), one
  // line per value. A file that does not parse simply holds what could be read.
  AgentIni mainIni;
  AgentIni defaultsIni;
  mainIni.loadText(mainText);
  defaultsIni.loadText(defaultsText);

  // The camera folder is looked at as its readers open it: a link a member put in its
  // place is said, never followed nor waited on, and a folder beyond the bounds is not read.
  const std::string streamDir = config_dir + "/" + "stream.d";
  CameraFiles files = listCameraFiles(streamDir);
  if (files.problem == CameraFiles::Problem::Missing) {
    // Made where nothing is (mkdir follows no link in its place).
    ::mkdir(streamDir.c_str(), 0755);
    files = listCameraFiles(streamDir);
  }
  // Any incomplete listing stops loading, so no camera is taken from a partly read folder.
  if (!files.whole()) {
    problem = files.said(streamDir);
    ovra::OvraLogEntry().error() << "The agent's configuration is not loaded: " << problem;
    return;
  }
  cameras.reserve(files.names.size());
  for (const std::string& file : files.names) {
    StreamConfig camera(streamDir, file);
    // A camera with no stream is dropped, so it also takes no part in the id clash check.
    if (!camera.stream.empty()) cameras.push_back(std::move(camera));
  }
  size_t i = 0;
  size_t j = 0;
  // A clash stops load() before any daemon key is read; `problem` names the first clashing pair.
  if (findCameraIdClash(cameras, &i, &j)) {
    ovra::OvraLogEntry().warn() << "Invalid configuration. Cannot use identical camera_id "
                                   "values across stream.d config files. ";
    ovra::OvraLogEntry().warn() << "  " << cameras[i].name << ".conf and " << cameras[j].name
                                << ".conf both use camera ID " << cameras[i].camera_id;
    problem = "the cameras " + ovrasupport::withoutControlCharacters(cameras[i].name) + " and " +
              ovrasupport::withoutControlCharacters(cameras[j].name) + " both use camera ID " +
              std::to_string(cameras[i].camera_id);
    return;
  }
  // Ids are unique at this point, so each id maps to exactly one camera name.
  for (const StreamConfig& camera : cameras) camera_names[camera.camera_id] = camera.name;

  const CSimpleIniA* m = &mainIni;
  const CSimpleIniA* d = &defaultsIni;
  // Built-in defaults come from the one table the shipped defaults file is made from.
  auto str = [&](const char* key) {
    // The built-in default is the last argument, taken from the same table the shipped defaults
    // file is made from.
    return getConfigString(m, d, kSection, key, daemonDefault(key));
  };
  auto num = [&](const char* key) {
    return getConfigInt(m, d, kSection, key, parseIniInt(daemonDefault(key).c_str()));
  };
  auto flag = [&](const char* key) {
    // A default flag counts as true when its text parses to a nonzero integer.
    return getConfigBool(m, d, kSection, key, parseIniInt(daemonDefault(key).c_str()) != 0);
  };
  auto real = [&](const char* key) {
    return getConfigFloat(m, d, kSection, key, parseIniFloat(daemonDefault(key).c_str()));
  };

  country = str("country");
  topn = num("topn");
  store_plates = flag("store_plates");
  store_plates_jpeg_quality = num("store_plates_jpeg_quality");
  store_plates_jpeg_max_width = num("store_plates_jpeg_max_width");
  store_plates_jpeg_max_height = num("store_plates_jpeg_max_height");
  // Width and height are unlimited together or not at all: width -1 with height 600 makes height
  // -1, and width 800 with height -1 makes width -1.
  if (store_plates_jpeg_max_width == -1 && store_plates_jpeg_max_height != -1) {
    store_plates_jpeg_max_height = -1;
    ovra::OvraLogEntry().warn()
        << "Overriding store_plates_jpeg_max_height to -1 to match store_plates_jpeg_max_width = -1";
  } else if (store_plates_jpeg_max_width != -1 && store_plates_jpeg_max_height == -1) {
    store_plates_jpeg_max_width = -1;
    ovra::OvraLogEntry().warn()
        << "Overriding store_plates_jpeg_max_width to -1 to match store_plates_jpeg_max_height = -1";
  }
  store_plates_location = str("store_plates_location");
  store_only_group_images = flag("store_only_group_images");
  upload_data = flag("upload_data");
  upload_address = str("upload_address");
  company_id = str("company_id");
  store_video = flag("store_video");
  store_video_location = str("store_video_location");
  store_video_maxsize_gb = num("store_video_maxsize_gb");
  upload_threads = num("upload_threads");
  upload_groups = flag("upload_groups");
  upload_single_plates = flag("upload_single_plates");
  upload_oldest_plate_seconds = num("upload_oldest_plate_seconds");
  // These two fall back to the folders given to the constructor, not to the defaults table.
  ovra_data_dir = getConfigString(m, d, kSection, "ovra_data_dir", dataDir);
  ovra_runtime_dir = getConfigString(m, d, kSection, "ovra_runtime_dir", runtimeDir);
  // Only a folder ovrad.conf names is someone else's choice; the defaults file is root's.
  data_folder_named_ = iniHasValue(mainIni, kSection, "ovra_data_dir");
  data_folder_pending_ = true;
  // Otherwise the check, and the masks, samples and status paths it sets, wait for a later
  // checkDataFolder() call.
  if (look == DataFolderLook::AtLoad) checkDataFolder();
  mjpeg_server_enabled = flag("mjpeg_server_enabled");
  mjpeg_server_port = num("mjpeg_server_port");
  mjpeg_server_bind_address = str("mjpeg_server_bind_address");
  fail_safe_enabled = flag("fail_safe_enabled");
  upload_write_second_tube = flag("upload_write_second_tube");
  upload_write_second_tube_name = str("upload_write_second_tube_name");
  upload_second_tube_post_enabled = flag("upload_second_tube_post_enabled");
  upload_second_tube_post_url = str("upload_second_tube_post_url");
  pattern = str("pattern");
  // Only these two spellings clear the pattern; "NONE" is kept as a pattern name.
  if (pattern == "None" || pattern == "none") pattern.clear();
  analysis_priority = num("analysis_priority");
  const std::string threads = str("analysis_threads");
  // "half" follows the machine; any other text is parsed as an integer and raised to at least 1,
  // so "0" gives 1.
  analysis_threads = threads == "half" ? halfTheHardwareThreads() : parseIniInt(threads.c_str());
  if (analysis_threads < 1) analysis_threads = 1;
  camera_buffer_size = num("camera_buffer_size");
  plate_groups_enabled = flag("plate_groups_enabled");
  plate_groups_span_cameras = flag("plate_groups_span_cameras");
  plate_groups_time_delta_ms = num("plate_groups_time_delta_ms");
  plate_groups_min_plates_to_group = num("plate_groups_min_plates_to_group");
  plate_groups_max_plates_to_group = num("plate_groups_max_plates_to_group");
  plate_groups_consider_trajectory = flag("plate_groups_consider_trajectory");
  plate_groups_min_confidence = real("plate_groups_min_confidence");
  plate_group_enable_preview = flag("plate_group_enable_preview");
  plate_group_preview_min_reads = num("plate_group_preview_min_reads");
  parked_car_detection_enabled = flag("parked_car_detection_enabled");
  parked_car_max_delta_ms = num("parked_car_max_delta_ms");
  parked_car_max_distance_multiplier = real("parked_car_max_distance_multiplier");
  parked_car_max_text_distance = num("parked_car_max_text_distance");
  vehicle_tracking_enabled = flag("vehicle_tracking_enabled");
  vehicle_tracking_sample_rate = real("vehicle_tracking_sample_rate");
  vehicle_min_confidence = real("vehicle_min_confidence");
  serialize_jpeg_crop = flag("serialize_jpeg_crop");
  serialize_jpeg_crop_quality_plates = num("serialize_jpeg_crop_quality_plates");
  serialize_jpeg_crop_quality_vehicles = num("serialize_jpeg_crop_quality_vehicles");
  serialize_jpeg_overview_image_enabled = flag("serialize_jpeg_overview_image_enabled");
  serialize_jpeg_overview_image_max_width = num("serialize_jpeg_overview_image_max_width");
  serialize_jpeg_overview_image_max_height = num("serialize_jpeg_overview_image_max_height");
  serialize_jpeg_overview_image_jpeg_quality =
      num("serialize_jpeg_overview_image_jpeg_quality");
  max_fps = num("max_fps");
  gps_latitude = real("gps_latitude");
  gps_longitude = real("gps_longitude");
  gps_use_webservice = flag("gps_use_webservice");
  gps_valid = true;
  // Coordinates count only when both are set and the web service is off; otherwise both are reset
  // and marked invalid.
  if (gps_latitude == kGpsNotSet || gps_longitude == kGpsNotSet || gps_use_webservice) {
    gps_latitude = kGpsNotSet;
    gps_longitude = kGpsNotSet;
    gps_valid = false;
  }
  gps_last_query_ms = 0;
  hardware_acceleration = num("hardware_acceleration");
  gpu_batch_size = num("gpu_batch_size");
  gpu_ids = parseGpuIds(str("gpu_id"));
  user_data = str("user_data");
  motion_stickiness = real("motion_stickiness");
  websockets_enabled = flag("websockets_enabled");
  websockets_upload_timeout_seconds = num("websockets_upload_timeout_seconds");
  // Raised to a floor of 30, so 10 becomes 30.
  if (websockets_upload_timeout_seconds < 30) websockets_upload_timeout_seconds = 30;
  web_server_enabled = flag("web_server_enabled");
  web_server_port = num("web_server_port");
  web_server_debug = flag("web_server_debug");
  web_service_bind_address = str("web_service_bind_address");
  web_server_memory_mb = num("web_server_memory_mb");
  classify_vehicles = flag("classify_vehicles");
  log_level = str("log_level");
  // Two keys count only when set in the agent's own file, section "daemon".
  auto_start_on_boot = getIniBool(m, kSection, "auto_start_on_boot", parseIniInt(daemonDefault("auto_start_on_boot").c_str()) != 0);
  const int64_t mb = getIniInt(m, kSection, "store_plates_maxsize_mb", parseIniInt(daemonDefault("store_plates_maxsize_mb").c_str()));
  const int64_t gb = num("store_plates_maxsize_gb");
  const int64_t q = mb / 1024;
  bool minimumOfOne = false;
  // The larger of the GB value and whole GB from the MB value wins: mb=5000 with gb=2 gives q=4,
  // so 4; mb=0 with gb=10 gives 10.
  if (gb >= q) {
    store_plates_maxsize_gb = gb;
  } else if (mb > 0 && q <= 0) {
    store_plates_maxsize_gb = 1;
    minimumOfOne = true;
  } else {
    store_plates_maxsize_gb = q;
  }
  // A limit below 1 turns plate storage off: mb=0 with gb=0 gives 0, so store_plates becomes
  // false.
  if (!minimumOfOne && store_plates_maxsize_gb < 1) store_plates = false;
  motion_detection = flag("motion_detection");
  core_dumps = flag("core_dumps");
  max_uptime_seconds = num("max_uptime_seconds");
  ipc_port = num("ipc_port");
  beanstalk_tube_prefix = str("beanstalk_tube_prefix");
  use_beanstalkd = flag("use_beanstalkd");
  beanstalk_connect_timeout = num("beanstalk_connect_timeout");
  sleep_between_retries = num("sleep_between_retries");
  wait_before_beanstalk_retry = num("wait_before_beanstalk_retry");
  use_upload_retry = flag("use_upload_retry");
  max_jobs_to_retry = num("max_jobs_to_retry");
  send_heart_beat_directly = flag("send_heart_beat_directly");
  heart_beat_check = num("heart_beat_check");
  wait_between_heart_beats = num("wait_between_heart_beats");
  job_processing_timeout = num("job_processing_timeout");
  wait_after_job_completion = num("wait_after_job_completion");
  wait_after_job_failure = num("wait_after_job_failure");
  enable_post_process_rules = flag("enable_post_process_rules");
  strip_identifying_information = flag("strip_identifying_information");
  always_encode_plate_jpegs = flag("always_encode_plate_jpegs");
  tls_ca_file = str("tls_ca_file");
  tls_verify_peer = flag("tls_verify_peer");

  // Reached only after every key is read; each early return above leaves `loaded` as it was.
  loaded = true;
}
