// The implementation object behind OvraStream.
//
// Lock order, as implemented:
//   groups_mutex -> filter_mutex (briefly, to read the pointer) -> the filter's lock
//   source_mutex alone (held while a puller is replaced or joined, and by getStats)
//   the frame queue's queue mutex and motion mutex are never held together, and never
//   together with any of the above; statistics accumulators lock inside the queue mutex.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <ovrastream/group_result.h>
#include <ovrastream/result_filter.h>
#include <ovrastream/stream_config.h>
#include <ovrastream/stream_frame_result.h>
#include <ovrastream/stream_stats_snapshot.h>

#include "frame_queue.h"
#include "stream_stats.h"

namespace ovra {

class VideoPuller;
class VideoFileReader;

class OvraStreamImpl {
public:
  OvraStreamImpl(int queue_size, bool use_motion);
  virtual ~OvraStreamImpl();
  OvraStreamImpl(const OvraStreamImpl&) = delete;
  OvraStreamImpl& operator=(const OvraStreamImpl&) = delete;

  // ---- video sources (ovra_stream_sources.cpp) ----
  void connect_video_stream_url(std::string url, std::string gstreamer_format,
                                std::map<std::string, std::string> options);
  void disconnect_video_stream();
  std::string get_stream_url();
  void connect_video_file(std::string path, long long start_epoch_ms);
  void connect_video_file(std::unique_ptr<VideoFileReader> opened, std::string path, long long start_epoch_ms);
  void disconnect_video_file();
  bool video_file_active();
  std::string video_file_error();
  double get_video_file_fps();

  // ---- frames ----
  int push_frame(std::vector<char> encoded, long long epoch_ms);
  int push_frame(unsigned char* pixels, int bytes_per_pixel, int width, int height,
                 long long epoch_ms);
  int push_frame_gpu(void* gpu_image, int bytes_per_pixel, int width, int height,
                     long long epoch_ms);
  void set_gpu_async(int gpu_id);
  int get_queue_size();

  // ---- processing (ovra_stream_processing.cpp) ----
  std::vector<StreamFrameResult> process_batch(Ovra* engine);
  StreamFrameResult process_frame(Ovra* engine);
  StreamFrameResult skip_frame(bool encode_jpeg);
  std::string toJson(OvraResults results, std::string agent_type, bool flag);
  void recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier);
  void recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier, Ovra* engine);

  // ---- groups ----
  std::vector<OvraGroupResult> pop_completed_groups();
  std::vector<OvraGroupResult> peek_active_groups();
  void combine_grouping(OvraStreamImpl* other);
  // The grouping in use now (shared with other streams after combine_grouping).
  std::shared_ptr<ResultFilterRealtime> current_filter();

  // ---- settings ----
  void set_jpeg_compression(int quality);
  void set_jpeg_crop_compression(int plate_quality, int vehicle_quality);
  void enable_overview_jpeg(bool enabled, int width, int height, int quality);
  void set_encode_jpeg(EncodeJpeg mode);
  EncodeJpeg get_encode_jpeg();
  void set_encode_jpeg_max_size(int max_width, int max_height);
  void set_motion_stickiness(float stickiness);
  void set_detection_mask(std::vector<char> encoded);
  void set_detection_mask(unsigned char* pixels, int bytes_per_pixel, int width, int height);
  void set_group_parameters(int min_group_events, int max_group_events, float min_confidence,
                            int max_delta_time_ms);
  void set_group_preview(bool enabled, int min_plates);
  void set_parked_vehicle_detect_params(bool enabled, long long window_ms, float distance_factor,
                                        int max_edit_distance);
  void set_plate_groups_consider_trajectory(bool on);
  void set_debug(bool on);
  void set_env_parameters(std::string company_id, std::string agent_uid, int camera_id);
  void set_user_data(std::string user_data);
  void set_location(float latitude, float longitude);
  void set_uuid_format(std::string format);
  void set_max_fps(int fps);
  void set_record_video(bool enabled, int store_size, std::string path);
  std::string get_agent_uid();
  std::string get_company_id();
  std::string get_user_data();
  int get_camera_id();

  StreamStatsSnapshot getStats();

  // Quality clamp of the JPEG setters: <= 0 gives 1, >= 100 gives 99.
  static int clamp_quality(int quality);
  // Wraps a packed caller buffer as an image (no copy); false when the arguments
  // cannot describe one.
  static bool wrap_buffer(unsigned char* pixels, int bytes_per_pixel, int width, int height,
                          cv::Mat& out);

  // Members in the order the facade's contract gives them. The settings are held by
  // shared ownership so that a grouping shared with other streams keeps them alive.
  std::shared_ptr<StreamConfig> settings;
  std::unique_ptr<VideoPuller> puller;
  std::mutex groups_mutex;
  std::atomic<bool> force_full_jpeg{true};
  std::shared_ptr<ResultFilterRealtime> result_filter;
  std::atomic<bool> file_mode{false};
  FrameQueue frame_queue;
  StreamStats stats;

  std::mutex source_mutex;   // guards `puller`
  std::mutex filter_mutex;   // guards the `result_filter` pointer itself
  // The grouping this stream created; other streams may still share it after this
  // stream moved to another one, and it reads this stream's queue until unlinked.
  std::weak_ptr<ResultFilterRealtime> created_filter;
};

}  // namespace ovra
