// The stream library's facade: one OvraStream per video source. It owns the stream's
// settings, frame queue, statistics, plate grouping and at most one video puller. The
// stream has no thread of its own: pullers push frames from their threads; recognition,
// grouping and result retrieval run on the callers' threads.
//
// Failures are reported as false, -1 or empty results plus a log line; only
// OvraGroupResult::fromJson throws.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <kestrova/ovra.h>
#include <ovrastream/group_result.h>
#include <ovrastream/stream_config.h>
#include <ovrastream/stream_frame_result.h>
#include <ovrastream/stream_stats_snapshot.h>

namespace ovra {

class OvraStreamImpl;
class VideoFileReader;

class OvraStream {
public:
  // queue_size is clamped to 1..100; use_motion switches motion detection on.
  OvraStream(int queue_size, bool use_motion);
  virtual ~OvraStream();
  OvraStream(const OvraStream&) = delete;
  OvraStream& operator=(const OvraStream&) = delete;

  // ---- video sources ----
  // gstreamer_format: a connection strategy name, "" to detect it from the URL, or a
  // custom pipeline. The option "url" is set to `url`.
  void connect_video_stream_url(std::string url, std::string gstreamer_format,
                                std::map<std::string, std::string> options);
  void connect_video_stream_url(std::string url, std::string gstreamer_format);
  void disconnect_video_stream();
  std::string get_stream_url();
  // Frame times are the position in the file plus start_epoch_ms.
  void connect_video_file(std::string path, long long start_epoch_ms);
  // As above, reading with `opened`, a reader open on `path` from which nothing has been
  // read yet, so that the file is opened once (a reader that is not open is replaced by
  // opening the path).
  void connect_video_file(std::unique_ptr<VideoFileReader> opened, std::string path, long long start_epoch_ms);
  void disconnect_video_file();
  bool video_file_active();
  // Why the file's reading stopped before its end: its pictures refused (beyond the picture
  // size or memory bound), the file unreadable or damaged past reading; "" while it is read,
  // after its end and after a disconnect.
  std::string video_file_error();
  double get_video_file_fps();

  // ---- frames pushed by the caller ----
  // Each returns the number of queued frames after the push, or -1 when the frame was
  // refused (bytes that do not decode, a null buffer, an image library error); nothing
  // is queued then. A negative epoch_ms means "now". Encoded frames and masks are JPEG or
  // PNG of at most 8192 x 8192 pixels (no side above 16384), decoded by decoders that keep
  // that bound on the header they read; bytes of any other format are refused undecoded.
  int push_frame(std::vector<char> encoded, long long epoch_ms);
  // Rows packed without gaps, bytes_per_pixel 8-bit channels per pixel. The buffer is
  // copied; recognition needs 3 channels (BGR).
  int push_frame(unsigned char* pixels, int bytes_per_pixel, int width, int height,
                 long long epoch_ms);
  int push_frame_gpu(void* gpu_image, int bytes_per_pixel, int width, int height,
                     long long epoch_ms);
  void set_gpu_async(int gpu_id);
  int get_queue_size();

  // ---- processing ----
  std::vector<StreamFrameResult> process_batch(Ovra* engine);
  StreamFrameResult process_frame(Ovra* engine);
  StreamFrameResult skip_frame(bool encode_jpeg);
  std::string toJson(OvraResults results, std::string agent_type, bool flag);
  void recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier);
  void recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier, Ovra* engine);

  // ---- groups ----
  std::vector<OvraGroupResult> pop_completed_groups();
  std::vector<OvraGroupResult> peek_active_groups();
  // From now on this stream shares `other`'s grouping; this stream's open groups are
  // dropped (with a warning when there were any).
  void combine_grouping(OvraStream* other);

  // ---- settings ----
  void set_jpeg_compression(int quality);
  void set_jpeg_crop_compression(int plate_quality, int vehicle_quality);
  void enable_overview_jpeg(bool enabled, int width, int height, int quality);
  void set_encode_jpeg(EncodeJpeg mode);
  EncodeJpeg get_encode_jpeg();
  void set_encode_jpeg_max_size(int max_width, int max_height);
  void set_motion_stickiness(float stickiness);
  // Non-zero pixels (in any channel) mark where detection happens. A mask that does not
  // decode is refused with a warning and the previous mask stays.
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
  // Placeholders: {random} {agent_uid} {company_uuid} {camera} {frame} {time}. A template
  // that cannot be formatted is refused with an error line; the previous one stays.
  void set_uuid_format(std::string format);
  void set_max_fps(int fps);
  void set_record_video(bool enabled, int store_size, std::string path);
  std::string get_agent_uid();
  std::string get_company_id();
  std::string get_user_data();
  int get_camera_id();
  // A copy of the whole settings record, to read back what the setters stored.
  StreamConfig get_settings();

  // ---- statistics ----
  StreamStatsSnapshot getStats();

private:
  std::unique_ptr<OvraStreamImpl> impl;
};

}  // namespace ovra
