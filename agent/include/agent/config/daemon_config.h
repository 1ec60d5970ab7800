// The agent's loaded configuration: section "daemon" of "ovrad.conf" over
// "ovrad.defaults.conf" over built-in defaults, the camera files of "stream.d", folders
// derived from the data folder and the installation's id.
//
// Construction is the only load. Callers test `loaded` before using anything else. Every
// member starts at its built-in default, so a not-loaded instance holds no garbage.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/stream_config.h"

class DaemonConfig {
public:
  // configDir holds "ovrad.conf" and "stream.d"; defaultsFile is "ovrad.defaults.conf";
  // runtimeDir and dataDir are the defaults of ovra_runtime_dir and ovra_data_dir.
  // The standard locations come from ovrasupport::install_folder (see standardPaths).
  // A data folder ovrad.conf names is looked at AtLoad (usableFolder), or Later, by
  // checkDataFolder(), where the load runs on a window's thread: run as root, that look
  // walks where a member's links lead and may wait on a hung mount.
  enum class DataFolderLook { AtLoad, Later };
  DaemonConfig(std::string configDir, std::string defaultsFile, std::string runtimeDir,
               std::string dataDir, DataFolderLook look = DataFolderLook::AtLoad);
  virtual ~DaemonConfig();

  // The four constructor arguments for the install tree next to the executable.
  struct Paths {
    std::string configDir, defaultsFile, runtimeDir, dataDir;
  };
  static Paths standardPaths();
  // Loads the configuration of the install tree next to the executable.
  static DaemonConfig loadStandard();
  // An instance that read nothing at all (every member at its built-in default, `loaded`
  // false): what a program holds until its load, made elsewhere, comes back.
  static DaemonConfig unloaded();

  // Sets each (key, value) in section "daemon" of config_file in place (editIniFile of
  // ovrad_conf.h: every other line stays as it was). A pair that would not read back as
  // given refuses the whole call, with the reason logged. False when nothing was written.
  // The members of this object do not change.
  bool saveValues(const std::vector<std::pair<std::string, std::string>>& values);
  // The first two cameras that use the same camera_id, as comparing each camera with every
  // later one in list order meets them (found in one pass): their indexes in `cameras`;
  // false when every id is used once. Such a pair stops the load (`loaded` stays false).
  static bool findCameraIdClash(const std::vector<StreamConfig>& cameras, size_t* first, size_t* second);
  // The name of the camera with this id; empty when unknown.
  std::string getCameraName(int cameraId);
  // The camera's, or the agent's, GPS position; with gps_use_webservice the position
  // set through the agent's own HTTP API (asked at most once a second per process).
  GpsPosition getGps(int cameraId);
  // False, with a warning, when images and videos would be stored in one folder.
  bool validateStorage();
  // True when upload_address points at the cloud web service (scheme, host and port of
  // its production or staging address) and no second tube is written.
  bool isCloudAddress();
  // Ready jobs of `tube`: with use_beanstalkd asked of the queue server at host:port
  // (2 s to connect), otherwise of this process's in-memory queue. -1 for an empty
  // tube name, an unreachable server or an unknown tube.
  int getQueueSize(std::string host, int port, std::string tube);

  // ---- members, in this order ---------------------------------------------------------
  std::string config_dir;
  std::string config_file;
  std::string defaults_file;
  std::string kestrova_config_file;
  std::vector<StreamConfig> cameras;
  bool loaded = false;
  // Why a load that found ovrad.conf did not complete, for a person: a file refused, the
  // defaults missing, the camera folder not read (CameraFiles::said), two cameras with
  // one id. "" when loaded, and when ovrad.conf is missing (nothing was set up yet).
  std::string problem;
  std::string country = "us";
  std::string agent_uid;
  int topn = 20;
  bool store_plates = false;
  int store_plates_jpeg_quality = 85;
  int store_plates_jpeg_max_width = 1280;
  int store_plates_jpeg_max_height = 720;
  std::string store_plates_location = "/var/lib/kestrova/plates";
  bool store_only_group_images = false;
  bool store_video = false;
  std::string store_video_location = "/var/lib/kestrova/video";
  int store_video_maxsize_gb = 12;
  bool upload_data = false;
  std::string upload_address;
  bool upload_groups = true;
  bool upload_single_plates = true;
  int upload_oldest_plate_seconds = -1;
  bool vehicle_tracking_enabled = true;
  float vehicle_tracking_sample_rate = 0.7f;
  float vehicle_min_confidence = 70.0f;
  bool plate_groups_consider_trajectory = false;
  bool upload_write_second_tube = false;
  std::string upload_write_second_tube_name = "ovrad-alt";
  bool upload_second_tube_post_enabled = false;
  std::string upload_second_tube_post_url;
  std::string ovra_data_dir;
  std::string ovra_runtime_dir;
  std::string masks_dir;
  std::string samples_dir;
  std::string status_file;
  bool mjpeg_server_enabled = false;
  int mjpeg_server_port = 7777;
  std::string mjpeg_server_bind_address = "0.0.0.0";
  bool fail_safe_enabled = true;
  std::string company_id;
  std::string pattern;
  std::string user_data;
  int upload_threads = 2;
  int max_fps = -1;
  int analysis_priority = 0;
  int analysis_threads = 1;
  int camera_buffer_size = 30;
  bool plate_groups_enabled = true;
  bool plate_groups_span_cameras = false;
  int plate_groups_time_delta_ms = 2500;
  int plate_groups_min_plates_to_group = 2;
  int plate_groups_max_plates_to_group = 500;
  bool plate_group_enable_preview = false;
  int plate_group_preview_min_reads = 5;
  float plate_groups_min_confidence = 80.0f;
  bool serialize_jpeg_crop = false;
  int serialize_jpeg_crop_quality_plates = 75;
  int serialize_jpeg_crop_quality_vehicles = 55;
  bool serialize_jpeg_overview_image_enabled = false;
  int serialize_jpeg_overview_image_max_width = 560;
  int serialize_jpeg_overview_image_max_height = 315;
  int serialize_jpeg_overview_image_jpeg_quality = 55;
  bool parked_car_detection_enabled = true;
  int parked_car_max_delta_ms = 180000;
  float parked_car_max_distance_multiplier = 1.2f;
  int parked_car_max_text_distance = 1;
  float motion_stickiness = 60.0f;
  bool websockets_enabled = true;
  int websockets_upload_timeout_seconds = 45;
  bool web_server_enabled = true;
  int web_server_port = 8355;
  bool web_server_debug = false;
  std::string web_service_bind_address = "0.0.0.0";
  // The local API's memory for pictures and replies in flight, in megabytes (WorkMemory).
  int web_server_memory_mb = 128;
  bool classify_vehicles = true;
  std::string log_level = "DEBUG";
  int64_t store_plates_maxsize_gb = 12;
  bool gps_use_webservice = false;
  float gps_latitude = kGpsNotSet;
  float gps_longitude = kGpsNotSet;
  bool gps_valid = false;
  int64_t gps_last_query_ms = 0;
  int hardware_acceleration = -1;
  std::vector<int> gpu_ids{0};
  int gpu_batch_size = 10;
  bool auto_start_on_boot = true;
  bool motion_detection = true;
  bool core_dumps = false;
  int64_t max_uptime_seconds = -1;
  int ipc_port = 62158;
  std::string beanstalk_tube_prefix;
  bool use_beanstalkd = false;
  int beanstalk_connect_timeout = 2;
  int sleep_between_retries = 60000;
  int wait_before_beanstalk_retry = 5000;
  bool use_upload_retry = true;
  int max_jobs_to_retry = 5;
  bool enable_post_process_rules = false;
  bool strip_identifying_information = false;
  bool always_encode_plate_jpegs = false;
  bool send_heart_beat_directly = true;
  int heart_beat_check = 250;
  int wait_between_heart_beats = 60000;
  int job_processing_timeout = 1;
  int wait_after_job_completion = 100;
  int wait_after_job_failure = 2000;
  std::map<int, std::string> camera_names;
  // TLS of the agent's requests to the web server: a CA bundle to trust besides the
  // system store, and whether peers are verified at all (0 warns at each connection).
  std::string tls_ca_file;
  bool tls_verify_peer = true;
  // The status of config_file as it was read: who besides root may have written its
  // values. A folder it names steers a run as root only as usableFolder decides.
  struct stat config_file_status {};

  // Whether a folder that config_file names (a store, the data folder) may be used, read
  // (or, with `write`, written) by this run: 0, or why not (checkFolderForWriters of
  // ovrasupport/shared_file.h: run as root, only a folder every account that may write
  // config_file could use itself).
  int usableFolder(const std::string& folder, bool write) const;
  // A store folder that config_file names (store_plates_location, store_video_location)
  // as this run may read it: the folder, or "" (no store) with the reason in *why
  // ("store folder <folder> is not used: ...") when usableFolder refuses it.
  std::string storeFolder(const std::string& folder, std::string* why = nullptr) const;
  // Why the link's service cannot see `folder`, a store `key` names (it has a /tmp and
  // /var/tmp of its own and sees no home folders): a sentence for the log and the
  // configuration program, "" for a folder it sees. Read where links lead.
  static std::string storeUnseenByService(const std::string& key, const std::string& folder);
  // The two steps of storeUnseenByService: where `folder` lies for the link's service,
  // read where links lead or, without `followLinks`, by its name alone (nothing on disk
  // looked at); and the sentence that says it ("" for Seen).
  enum class StoreSight { Seen, Temporary, Home };
  static StoreSight storeSight(const std::string& folder, bool followLinks);
  static std::string storeUnseenSentence(const std::string& key, const std::string& folder, StoreSight sight);
  // The look at the data folder that a load with DataFolderLook::Later left out: a folder
  // ovrad.conf names that usableFolder refuses gives way to the installation's (logged,
  // and said in *why when given), and masks_dir, samples_dir and status_file are set from
  // the folder kept. Until then they are "" and ovra_data_dir is the folder as named.
  // Nothing to do after a load AtLoad or one that did not complete.
  void checkDataFolder(std::string* why = nullptr);

private:
  struct NothingRead {};
  explicit DaemonConfig(NothingRead) {}
  void load(const std::string& runtimeDir, const std::string& dataDir, DataFolderLook look);
  std::string default_data_dir_;
  bool data_folder_named_ = false;
  bool data_folder_pending_ = false;
};
