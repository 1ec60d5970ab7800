// The exported facade: every operation forwards to the implementation object.
#include <ovrastream/ovra_stream.h>
#include <ovrastream/video_file_reader.h>

#include "ovra_stream_impl.h"

namespace ovra {

// The implementation is built at once and owned through impl, so it is freed together with the
// facade.
OvraStream::OvraStream(int queue_size, bool use_motion)
    : impl(std::make_unique<OvraStreamImpl>(queue_size, use_motion)) {}

// Defaulted here, where OvraStreamImpl is a complete type, because destroying the unique_ptr needs
// its full definition.
OvraStream::~OvraStream() = default;

void OvraStream::connect_video_stream_url(std::string url, std::string gstreamer_format,
                                          std::map<std::string, std::string> options) {
  // The by-value arguments are moved on, so this layer makes no second copy.
  impl->connect_video_stream_url(std::move(url), std::move(gstreamer_format), std::move(options));
}

void OvraStream::connect_video_stream_url(std::string url, std::string gstreamer_format) {
  // The overload without options passes an empty map.
  impl->connect_video_stream_url(std::move(url), std::move(gstreamer_format), {});
}

void OvraStream::disconnect_video_stream() { impl->disconnect_video_stream(); }

std::string OvraStream::get_stream_url() { return impl->get_stream_url(); }

void OvraStream::connect_video_file(std::string path, long long start_epoch_ms) {
  impl->connect_video_file(std::move(path), start_epoch_ms);
}

void OvraStream::connect_video_file(std::unique_ptr<VideoFileReader> opened, std::string path,
                                    long long start_epoch_ms) {
  // Takes a reader that is already open and hands its ownership on together with the path.
  impl->connect_video_file(std::move(opened), std::move(path), start_epoch_ms);
}

void OvraStream::disconnect_video_file() { impl->disconnect_video_file(); }

bool OvraStream::video_file_active() { return impl->video_file_active(); }

std::string OvraStream::video_file_error() { return impl->video_file_error(); }

double OvraStream::get_video_file_fps() { return impl->get_video_file_fps(); }

int OvraStream::push_frame(std::vector<char> encoded, long long epoch_ms) {
  // The encoded bytes are moved on; the int result comes back unchanged from the implementation.
  return impl->push_frame(std::move(encoded), epoch_ms);
}

int OvraStream::push_frame(unsigned char* pixels, int bytes_per_pixel, int width, int height,
                           long long epoch_ms) {
  // The raw pixel pointer is forwarded as given, with no copy made at this layer.
  return impl->push_frame(pixels, bytes_per_pixel, width, height, epoch_ms);
}

int OvraStream::push_frame_gpu(void* gpu_image, int bytes_per_pixel, int width, int height,
                               long long epoch_ms) {
  // The GPU image pointer is likewise forwarded untouched.
  return impl->push_frame_gpu(gpu_image, bytes_per_pixel, width, height, epoch_ms);
}

void OvraStream::set_gpu_async(int gpu_id) { impl->set_gpu_async(gpu_id); }

int OvraStream::get_queue_size() { return impl->get_queue_size(); }

std::vector<StreamFrameResult> OvraStream::process_batch(Ovra* engine) {
  // Both processing calls take the engine on each call instead of storing it in the facade.
  return impl->process_batch(engine);
}

StreamFrameResult OvraStream::process_frame(Ovra* engine) { return impl->process_frame(engine); }

StreamFrameResult OvraStream::skip_frame(bool encode_jpeg) { return impl->skip_frame(encode_jpeg); }

std::string OvraStream::toJson(OvraResults results, std::string agent_type, bool flag) {
  return impl->toJson(std::move(results), std::move(agent_type), flag);
}

void OvraStream::recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier) {
  impl->recognize_vehicle(group, classifier);
}

void OvraStream::recognize_vehicle(OvraGroupResult* group, VehicleClassifier* classifier,
                                   Ovra* engine) {
  // This overload also hands the engine on to the implementation.
  impl->recognize_vehicle(group, classifier, engine);
}

std::vector<OvraGroupResult> OvraStream::pop_completed_groups() {
  return impl->pop_completed_groups();
}

std::vector<OvraGroupResult> OvraStream::peek_active_groups() { return impl->peek_active_groups(); }

void OvraStream::combine_grouping(OvraStream* other) {
  // A null partner is passed on as a null implementation pointer instead of being dereferenced.
  impl->combine_grouping(other != nullptr ? other->impl.get() : nullptr);
}

void OvraStream::set_jpeg_compression(int quality) { impl->set_jpeg_compression(quality); }

void OvraStream::set_jpeg_crop_compression(int plate_quality, int vehicle_quality) {
  impl->set_jpeg_crop_compression(plate_quality, vehicle_quality);
}

void OvraStream::enable_overview_jpeg(bool enabled, int width, int height, int quality) {
  impl->enable_overview_jpeg(enabled, width, height, quality);
}

void OvraStream::set_encode_jpeg(EncodeJpeg mode) { impl->set_encode_jpeg(mode); }

EncodeJpeg OvraStream::get_encode_jpeg() { return impl->get_encode_jpeg(); }

void OvraStream::set_encode_jpeg_max_size(int max_width, int max_height) {
  impl->set_encode_jpeg_max_size(max_width, max_height);
}

void OvraStream::set_motion_stickiness(float stickiness) { impl->set_motion_stickiness(stickiness); }

void OvraStream::set_detection_mask(std::vector<char> encoded) {
  // The mask setters mirror the frame pushes: either encoded bytes or raw pixels.
  impl->set_detection_mask(std::move(encoded));
}

void OvraStream::set_detection_mask(unsigned char* pixels, int bytes_per_pixel, int width,
                                    int height) {
  impl->set_detection_mask(pixels, bytes_per_pixel, width, height);
}

void OvraStream::set_group_parameters(int min_group_events, int max_group_events,
                                      float min_confidence, int max_delta_time_ms) {
  impl->set_group_parameters(min_group_events, max_group_events, min_confidence, max_delta_time_ms);
}

void OvraStream::set_group_preview(bool enabled, int min_plates) {
  impl->set_group_preview(enabled, min_plates);
}

void OvraStream::set_parked_vehicle_detect_params(bool enabled, long long window_ms,
                                                  float distance_factor, int max_edit_distance) {
  impl->set_parked_vehicle_detect_params(enabled, window_ms, distance_factor, max_edit_distance);
}

void OvraStream::set_plate_groups_consider_trajectory(bool on) {
  impl->set_plate_groups_consider_trajectory(on);
}

void OvraStream::set_debug(bool on) { impl->set_debug(on); }

void OvraStream::set_env_parameters(std::string company_id, std::string agent_uid, int camera_id) {
  impl->set_env_parameters(std::move(company_id), std::move(agent_uid), camera_id);
}

void OvraStream::set_user_data(std::string user_data) { impl->set_user_data(std::move(user_data)); }

void OvraStream::set_location(float latitude, float longitude) {
  impl->set_location(latitude, longitude);
}

void OvraStream::set_uuid_format(std::string format) { impl->set_uuid_format(std::move(format)); }

void OvraStream::set_max_fps(int fps) { impl->set_max_fps(fps); }

void OvraStream::set_record_video(bool enabled, int store_size, std::string path) {
  impl->set_record_video(enabled, store_size, std::move(path));
}

std::string OvraStream::get_agent_uid() { return impl->get_agent_uid(); }

std::string OvraStream::get_company_id() { return impl->get_company_id(); }

std::string OvraStream::get_user_data() { return impl->get_user_data(); }

int OvraStream::get_camera_id() { return impl->get_camera_id(); }

// Returns a copy of the object impl->settings points to, so later changes to the stream do not
// show in it; the pointer must not be null.
StreamConfig OvraStream::get_settings() { return *impl->settings; }

StreamStatsSnapshot OvraStream::getStats() { return impl->getStats(); }

}  // namespace ovra
