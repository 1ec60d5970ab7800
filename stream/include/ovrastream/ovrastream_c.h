/* Plain C interface of the stream library: create a stream, feed it, run recognition
 * with an engine object the caller owns, and fetch per-frame results and plate groups as
 * JSON text.
 *
 * Every record and text returned is allocated with malloc and belongs to the caller, who
 * releases it with the matching free function below; they may outlive the stream and be
 * used or freed on any thread. Strings and byte ranges passed in are copied. A NULL
 * string counts as "". No function lets an exception out: a failure is logged and
 * reported as NULL, -1, 0 or an empty result ("[]" for group arrays, a frame response
 * with epoch_ms -1). A NULL stream handle is such a failure too (ovrastream_cleanup
 * ignores it).
 *
 * Each function is as safe to call concurrently as the stream operation it forwards to:
 * several threads may process one stream at once, each with its own engine. */
#ifndef OVRASTREAM_OVRASTREAM_C_H
#define OVRASTREAM_OVRASTREAM_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>

namespace ovra {
class OvraStream;
class Ovra;
class VehicleClassifier;
class OvraGroupResult;
}  // namespace ovra

typedef ovra::OvraStream ovrastream_stream;
typedef ovra::Ovra ovrastream_engine;
typedef ovra::VehicleClassifier ovrastream_classifier;
#else
/* Opaque in C: the stream, the recognition engine and the vehicle classifier. */
typedef struct ovrastream_stream ovrastream_stream;
typedef struct ovrastream_engine ovrastream_engine;
typedef struct ovrastream_classifier ovrastream_classifier;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One frame: its full-frame JPEG (jpeg_size 0 when none) and the engine's JSON of its
 * results. epoch_ms and frame_number are -1 when no frame was available. */
typedef struct ovrastream_frame_response {
  uint8_t has_jpeg;
  uint8_t* jpeg;
  uint64_t jpeg_size;
  int64_t epoch_ms;
  int64_t frame_number;
  char* results_json;
} ovrastream_frame_response;

/* The frames of one batch, oldest first, and the engine's JSON array of all results. */
typedef struct ovrastream_batch_response {
  ovrastream_frame_response** frames;
  uint64_t count;
  char* results_json;
} ovrastream_batch_response;

/* ---- the stream ---- */
ovrastream_stream* ovrastream_init(int queue_size, int use_motion);
void ovrastream_cleanup(ovrastream_stream* h);
int ovrastream_get_queue_size(ovrastream_stream* h);
double ovrastream_get_video_file_fps(ovrastream_stream* h);

/* ---- sources ---- */
void ovrastream_connect_video_stream_url(ovrastream_stream* h, const char* url, const char* gstreamer_format);
void ovrastream_disconnect_video_stream(ovrastream_stream* h);
void ovrastream_connect_video_file(ovrastream_stream* h, const char* path, long long start_epoch_ms);
void ovrastream_disconnect_video_file(ovrastream_stream* h);
int ovrastream_video_file_active(ovrastream_stream* h);

/* ---- frames pushed by the caller: the queue size after the push, -1 when refused ---- */
int ovrastream_push_frame_encoded(ovrastream_stream* h, const void* bytes, size_t length, long long epoch_ms);
int ovrastream_push_frame(ovrastream_stream* h, unsigned char* pixels, int bytes_per_pixel, int width,
                          int height, long long epoch_ms);
int ovrastream_push_frame_gpu(ovrastream_stream* h, void* gpu_image, int bytes_per_pixel, int width,
                              int height, long long epoch_ms);

/* ---- settings ---- */
void ovrastream_combine_grouping(ovrastream_stream* h, ovrastream_stream* other);
void ovrastream_set_uuid_format(ovrastream_stream* h, const char* format);
void ovrastream_set_env_parameters(ovrastream_stream* h, const char* company_id, const char* agent_uid,
                                   int camera_id);
void ovrastream_set_detection_mask_encoded(ovrastream_stream* h, const void* bytes, size_t length);
void ovrastream_set_detection_mask(ovrastream_stream* h, unsigned char* pixels, int bytes_per_pixel,
                                   int width, int height);
void ovrastream_set_jpeg_compression(ovrastream_stream* h, int quality);
void ovrastream_set_jpeg_crop_compression(ovrastream_stream* h, int plate_quality, int vehicle_quality);
void ovrastream_enable_overview_jpeg(ovrastream_stream* h, int enabled, int width, int height, int quality);
void ovrastream_set_parked_vehicle_detect_params(ovrastream_stream* h, int enabled, long long window_ms,
                                                 float distance_factor, int max_edit_distance);
void ovrastream_set_group_parameters(ovrastream_stream* h, int min_group_events, int max_group_events,
                                     float min_confidence, int max_delta_time_ms);
void ovrastream_set_plate_groups_consider_trajectory(ovrastream_stream* h, int enabled);
void ovrastream_set_group_preview(ovrastream_stream* h, int enabled, int min_plates);
/* 0 never, 1 frames with plates, 2 always. */
void ovrastream_set_encode_jpeg(ovrastream_stream* h, int mode);
void ovrastream_set_record_video(ovrastream_stream* h, int enabled, int store_size, const char* path);
void ovrastream_set_gpu_async(ovrastream_stream* h, int gpu_id);

/* ---- recognition ---- */
ovrastream_frame_response* ovrastream_process_frame(ovrastream_stream* h, ovrastream_engine* engine);
ovrastream_frame_response* ovrastream_skip_frame(ovrastream_stream* h, int encode_jpeg);
ovrastream_batch_response* ovrastream_process_batch(ovrastream_stream* h, ovrastream_engine* engine);

/* ---- groups: JSON arrays "[group,group,...]" ("[]" for none), no whitespace ---- */
char* ovrastream_pop_completed_groups(ovrastream_stream* h, int include_images);
char* ovrastream_pop_completed_groups_and_recognize_vehicle(ovrastream_stream* h,
                                                            ovrastream_classifier* classifier,
                                                            int include_images);
char* ovrastream_pop_completed_groups_and_recognize_vehicle_signature(ovrastream_stream* h,
                                                                      ovrastream_engine* engine,
                                                                      ovrastream_classifier* classifier,
                                                                      int include_images);
/* The open groups, without images. */
char* ovrastream_peek_active_groups(ovrastream_stream* h);

/* ---- releasing what the functions above returned ---- */
void ovrastream_free_response_string(char* text);
void ovrastream_free_frame_response(ovrastream_frame_response* response);
void ovrastream_free_batch_response(ovrastream_batch_response* response);

#ifdef __cplusplus
}  /* extern "C" */

/* The group JSON array of `groups`, images included when include_images is non-zero.
 * Release with ovrastream_free_response_string. */
char* _ovrastream_create_group_json_array(std::vector<ovra::OvraGroupResult> groups, int include_images);
#endif

#endif /* OVRASTREAM_OVRASTREAM_C_H */
