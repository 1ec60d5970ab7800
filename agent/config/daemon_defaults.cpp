/*
 * Holds the agent's built-in default value for each [daemon] key, and where each may be read from,
 * in one table. daemonDefault returns a single key's value and treats an unknown key as a
 * programming error. daemonDefaultsFileText renders the whole table as CR LF ini text for the
 * defaults file that a build step writes. Only entries marked Anywhere become live key lines in
 * that text; MainFileOnly entries and the remaining entries (Installation) are written as comment
 * lines after them. The second-tube post URL is compiled in, so the build must define it.
 */
#include "agent/config/daemon_defaults.h"

#include <stdexcept>

#ifndef KESTROVA_SECOND_TUBE_POST_URL
#error "KESTROVA_SECOND_TUBE_POST_URL must be defined by the build"
#endif

// Built once on first call, with thread-safe static initialisation. The entries' order is the
// order of the generated file. An Installation entry's value is a description for people, not a
// value to parse.
const std::vector<DaemonDefault>& daemonDefaults() {
  using D = DaemonDefault;
  static const std::vector<DaemonDefault> table = {
      {"country", "us"},
      {"topn", "20"},
      {"store_plates", "0"},
      {"store_plates_jpeg_quality", "85"},
      {"store_plates_jpeg_max_width", "1280"},
      {"store_plates_jpeg_max_height", "720"},
      // In the installed data folder, which the confined link sees (its /tmp is its own).
      {"store_plates_location", "/var/lib/kestrova/plates"},
      {"store_only_group_images", "0"},
      {"store_plates_maxsize_gb", "12"},
      {"store_plates_maxsize_mb", "-1", D::MainFileOnly},
      {"upload_data", "0"},
      {"upload_address", ""},
      {"company_id", ""},
      {"store_video", "0"},
      {"store_video_location", "/var/lib/kestrova/video"},
      {"store_video_maxsize_gb", "12"},
      {"upload_threads", "2"},
      {"upload_groups", "1"},
      {"upload_single_plates", "1"},
      {"upload_oldest_plate_seconds", "-1"},
      {"ovra_data_dir", "the installation's data folder (var/lib/kestrova)", D::Installation},
      {"ovra_runtime_dir", "the installation's runtime data (usr/share/kestrova/runtime_data)",
       D::Installation},
      {"mjpeg_server_enabled", "0"},
      {"mjpeg_server_port", "7777"},
      {"mjpeg_server_bind_address", "0.0.0.0"},
      {"fail_safe_enabled", "1"},
      {"upload_write_second_tube", "0"},
      {"upload_write_second_tube_name", "ovrad-alt"},
      {"upload_second_tube_post_enabled", "0"},
      {"upload_second_tube_post_url", KESTROVA_SECOND_TUBE_POST_URL},
      {"pattern", ""},
      {"analysis_priority", "0"},
      {"analysis_threads", "half"},
      {"camera_buffer_size", "30"},
      {"plate_groups_enabled", "1"},
      {"plate_groups_span_cameras", "0"},
      {"plate_groups_time_delta_ms", "2500"},
      {"plate_groups_min_plates_to_group", "2"},
      {"plate_groups_max_plates_to_group", "500"},
      {"plate_groups_consider_trajectory", "0"},
      {"plate_groups_min_confidence", "80"},
      {"plate_group_enable_preview", "0"},
      {"plate_group_preview_min_reads", "5"},
      {"parked_car_detection_enabled", "1"},
      {"parked_car_max_delta_ms", "180000"},
      {"parked_car_max_distance_multiplier", "1.2"},
      {"parked_car_max_text_distance", "1"},
      {"vehicle_tracking_enabled", "1"},
      {"vehicle_tracking_sample_rate", "0.7"},
      {"vehicle_min_confidence", "70"},
      {"serialize_jpeg_crop", "0"},
      {"serialize_jpeg_crop_quality_plates", "75"},
      {"serialize_jpeg_crop_quality_vehicles", "55"},
      {"serialize_jpeg_overview_image_enabled", "0"},
      {"serialize_jpeg_overview_image_max_width", "560"},
      {"serialize_jpeg_overview_image_max_height", "315"},
      {"serialize_jpeg_overview_image_jpeg_quality", "55"},
      {"max_fps", "-1"},
      {"gps_latitude", "-123555.52"},
      {"gps_longitude", "-123555.52"},
      {"gps_use_webservice", "0"},
      {"hardware_acceleration", "-1"},
      {"gpu_batch_size", "10"},
      {"gpu_id", "0"},
      {"user_data", ""},
      {"motion_stickiness", "60"},
      {"websockets_enabled", "1"},
      {"websockets_upload_timeout_seconds", "45"},
      {"web_server_enabled", "1"},
      {"web_server_port", "8355"},
      {"web_server_debug", "0"},
      {"web_service_bind_address", "0.0.0.0"},
      {"web_server_memory_mb", "128"},
      {"classify_vehicles", "1"},
      {"log_level", "DEBUG"},
      {"auto_start_on_boot", "1", D::MainFileOnly},
      {"motion_detection", "1"},
      {"core_dumps", "0"},
      {"max_uptime_seconds", "-1"},
      {"ipc_port", "62158"},
      {"beanstalk_tube_prefix", ""},
      {"use_beanstalkd", "0"},
      {"beanstalk_connect_timeout", "2"},
      {"sleep_between_retries", "60000"},
      {"wait_before_beanstalk_retry", "5000"},
      {"use_upload_retry", "1"},
      {"max_jobs_to_retry", "5"},
      {"send_heart_beat_directly", "1"},
      {"heart_beat_check", "250"},
      {"wait_between_heart_beats", "60000"},
      {"job_processing_timeout", "1"},
      {"wait_after_job_completion", "100"},
      {"wait_after_job_failure", "2000"},
      {"enable_post_process_rules", "0"},
      {"strip_identifying_information", "0"},
      {"always_encode_plate_jpegs", "0"},
      {"tls_ca_file", ""},
      {"tls_verify_peer", "1"},
  };
  return table;
}

// Linear, case-sensitive scan returning the first match. An unknown key throws std::logic_error,
// so a misspelt key fails loudly instead of quietly reading an empty default. The returned
// reference points into the static table and stays valid for the life of the process.
const std::string& daemonDefault(const std::string& key) {
  for (const DaemonDefault& d : daemonDefaults()) {
    if (d.key == key) return d.value;
  }
  throw std::logic_error("no built-in default for daemon key " + key);
}

// Builds a header comment and the [daemon] section, then one "key = value" line for each Anywhere
// entry in table order, so "topn" becomes "topn = 20" and an empty default gives "upload_address =
// ". Entries read from ovrad.conf only, such as store_plates_maxsize_mb, become ";
// store_plates_maxsize_mb = -1 (read from ovrad.conf only)". Installation entries become ";
// ovra_data_dir: the installation's data folder (var/lib/kestrova) unless set". None of these
// comment lines is seen by the ini reader.
std::string daemonDefaultsFileText() {
  std::string text =
      "; Site defaults of the agent, read under ovrad.conf: a key of the [daemon] section here\r\n"
      "; applies wherever ovrad.conf does not set it. Generated from the agent's built-in\r\n"
      "; defaults, which these values are.\r\n"
      "[daemon]\r\n";
  // Comment lines are gathered apart so they all follow the last live key instead of being mixed
  // in among the keys.
  std::string comments;
  for (const DaemonDefault& d : daemonDefaults()) {
    if (d.source == DaemonDefault::Anywhere) {
      text += d.key + " = " + d.value + "\r\n";
    } else if (d.source == DaemonDefault::MainFileOnly) {
      comments += "; " + d.key + " = " + d.value + " (read from ovrad.conf only)\r\n";
    } else {
      comments += "; " + d.key + ": " + d.value + " unless set\r\n";
    }
  }
  // A blank line separates the live keys from the commented entries.
  return text + "\r\n" + comments;
}
