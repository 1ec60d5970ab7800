/*
 * Implements the stream object. Frames pushed by a caller are decoded or wrapped and placed in a
 * FrameQueue. A realtime result filter, linked to that queue, groups plate results, and completed
 * or open groups are read back from whichever filter the stream uses at the moment. Settings live
 * in one shared StreamConfig whose pointer the queue and the filter both receive, so most setters
 * only store clamped values there. Because combine_grouping can swap the filter pointer under
 * groups_mutex and filter_mutex, every group read goes through current_filter(). The destructor
 * disconnects any puller before the queue and statistics are destroyed, then unlinks the created
 * filter from this stream's queue.
 */
#include "ovra_stream_impl.h"

#include <algorithm>
#include <cmath>

#include <fmt/args.h>
#include <fmt/format.h>

#include <ovragpu/ovragpu.h>
#include <ovralog/ovralog.h>

#include "recording_manager.h"
#include "ovrasupport/still_image.h"
#include "video_puller.h"

namespace ovra {

// Members initialise in declaration order. settings precedes frame_queue, so settings.get() is
// already valid here, while only the address of stats is taken.
OvraStreamImpl::OvraStreamImpl(int queue_size, bool use_motion)
    : settings(std::make_shared<StreamConfig>()),
      frame_queue(queue_size, &stats, settings.get(), use_motion) {
  settings->use_motion = use_motion;
  result_filter = std::make_shared<ResultFilterRealtime>(settings, false);
  result_filter->set_frame_queue(&frame_queue);
  // A weak copy lets the destructor reach this filter even after combine_grouping has replaced
  // result_filter, without keeping the filter alive.
  created_filter = result_filter;
}

OvraStreamImpl::~OvraStreamImpl() {
  // No puller thread may touch the queue or the statistics once they are gone.
  {
    // Holding source_mutex keeps getStats from reading the puller while it is disconnected and
    // destroyed.
    std::lock_guard<std::mutex> lock(source_mutex);
    if (puller) {
      puller->disconnect();
      puller.reset();
    }
  }
  // The grouping this stream created may live on in streams that share it; it must
  // stop reading this stream's queue (its expiry then follows the wall clock).
  if (std::shared_ptr<ResultFilterRealtime> filter = created_filter.lock()) {
    filter->unlink_frame_queue(&frame_queue);
  }
}

// ---- frames ---------------------------------------------------------------------------

bool OvraStreamImpl::wrap_buffer(unsigned char* pixels, int bytes_per_pixel, int width, int height,
                                 cv::Mat& out) {
  // Rejects channel counts beyond OpenCV's maximum and negative sizes. A zero dimension is
  // accepted before the pixel check, so a NULL buffer with width 0 succeeds as an empty image.
  if (bytes_per_pixel <= 0 || bytes_per_pixel > CV_CN_MAX || width < 0 || height < 0) {
    return false;
  }
  if (width == 0 || height == 0) {
    out = cv::Mat();
    return true;
  }
  if (pixels == nullptr) {
    return false;
  }
  // No step is given, so rows must be packed. Example: 640x480 at 3 bytes per pixel is CV_8UC3 and
  // reads 921600 bytes from the caller's buffer.
  out = cv::Mat(height, width, CV_8UC(bytes_per_pixel), pixels);
  return true;
}

// Returns the queue size after the push, or -1 when the bytes are empty, do not decode, or
// decoding throws.
int OvraStreamImpl::push_frame(std::vector<char> encoded, long long epoch_ms) {
  try {
    if (encoded.empty()) {
      return -1;
    }
    cv::Mat image = ovrasupport::decodeStillImage(encoded.data(), encoded.size());
    if (image.empty()) {
      // Bytes that do not decode (or are neither JPEG nor PNG within the size limit) would
      // queue an empty frame that recognition cannot use.
      return -1;
    }
    frame_queue.push_frame(image, epoch_ms, true);
    return get_queue_size();
  } catch (const std::exception&) {
    return -1;
  }
}

int OvraStreamImpl::push_frame(unsigned char* pixels, int bytes_per_pixel, int width, int height,
                               long long epoch_ms) {
  try {
    cv::Mat image;
    if (!wrap_buffer(pixels, bytes_per_pixel, width, height, image)) {
      return -1;
    }
    // A 0-width or 0-height buffer reaches this line as an empty image and is queued, unlike on
    // the encoded path.
    frame_queue.push_frame(image, epoch_ms, true);
    return get_queue_size();
  } catch (const std::exception&) {
    return -1;
  }
}

int OvraStreamImpl::push_frame_gpu(void* gpu_image, int /*bytes_per_pixel*/, int width, int height,
                                   long long epoch_ms) {
  try {
    // Nothing to queue: no image, or a size that describes none.
    if (gpu_image == nullptr || width <= 0 || height <= 0) {
      return -1;
    }
    // A GPU push without a prior set_gpu_async switches this stream to GPU 0 first.
    if (!settings->gpu_enabled.load()) {
      OvraLogEntry().warn() << "Pushing GPU image, but set_gpu_async not called.  Setting GPU to GPU 0";
      set_gpu_async(0);
    }
    frame_queue.push_gpu_frame(width, height, gpu_image, epoch_ms);
    return get_queue_size();
  } catch (const std::exception&) {
    return -1;
  }
}

void OvraStreamImpl::set_gpu_async(int gpu_id) {
  settings->gpu_id = gpu_id;
  settings->gpu_enabled = true;
  // Async mode is set on the GPU support instance for that id, which is shared by any stream that
  // uses the same id.
  OvraGpuSupport::getInstance(gpu_id)->async_mode = true;
}

int OvraStreamImpl::get_queue_size() {
  // The queue's own lock is taken around size() so the count matches a consistent queue state.
  frame_queue.lock();
  const int size = static_cast<int>(frame_queue.size());
  frame_queue.unlock();
  return size;
}

// ---- groups ---------------------------------------------------------------------------

std::shared_ptr<ResultFilterRealtime> OvraStreamImpl::current_filter() {
  // Returns a copy of the shared_ptr, so the caller keeps that filter alive even if
  // combine_grouping swaps it concurrently.
  std::lock_guard<std::mutex> lock(filter_mutex);
  return result_filter;
}

std::vector<OvraGroupResult> OvraStreamImpl::pop_completed_groups() {
  // groups_mutex serialises pops and peeks with combine_grouping, taken before filter_mutex as the
  // header's lock order requires.
  std::lock_guard<std::mutex> lock(groups_mutex);
  std::vector<OvraGroupResult> groups = current_filter()->popCompletePlates();
  stats.record_groups(static_cast<int>(groups.size()));
  return groups;
}

std::vector<OvraGroupResult> OvraStreamImpl::peek_active_groups() {
  std::lock_guard<std::mutex> lock(groups_mutex);
  return current_filter()->peekPlates();
}

void OvraStreamImpl::combine_grouping(OvraStreamImpl* other) {
  if (other == nullptr || other == this) {
    return;
  }
  // The other stream's filter is read under its own filter_mutex before this stream's locks are
  // taken, so the two streams' filter mutexes are never held together.
  std::shared_ptr<ResultFilterRealtime> shared = other->current_filter();
  std::shared_ptr<ResultFilterRealtime> previous;
  {
    std::lock_guard<std::mutex> groups_lock(groups_mutex);
    std::lock_guard<std::mutex> lock(filter_mutex);
    if (result_filter == shared) {
      return;
    }
    previous = std::move(result_filter);
    result_filter = std::move(shared);
  }
  // The replaced grouping's open groups go with it when no other stream holds it.
  if (previous.use_count() == 1) {
    const size_t open = previous->peekPlates().size();
    if (open > 0) {
      OvraLogEntry().warn() << "Combining plate grouping with another stream discards " << open
                            << " open plate group(s) of this stream";
    }
  }
}

// ---- settings -------------------------------------------------------------------------

int OvraStreamImpl::clamp_quality(int quality) {
  // Example: 0 or -5 becomes 1, 100 or 120 becomes 99, and 85 stays 85.
  if (quality <= 0) return 1;
  if (quality >= 100) return 99;
  return quality;
}

void OvraStreamImpl::set_jpeg_compression(int quality) {
  settings->jpeg_quality = clamp_quality(quality);
}

void OvraStreamImpl::set_jpeg_crop_compression(int plate_quality, int vehicle_quality) {
  settings->plate_crop_quality = clamp_quality(plate_quality);
  settings->vehicle_crop_quality = clamp_quality(vehicle_quality);
}

void OvraStreamImpl::enable_overview_jpeg(bool enabled, int width, int height, int quality) {
  settings->overview_enabled = enabled;
  // Example: a width of 2000 becomes 1920, 100 becomes 128, and 1919 stays 1919. Height is capped
  // at 1080 and raised to at least 128.
  settings->overview_width = width > 1919 ? 1920 : (width <= 127 ? 128 : width);
  settings->overview_height = height > 1080 ? 1080 : (height <= 127 ? 128 : height);
  settings->overview_quality = clamp_quality(quality);
}

void OvraStreamImpl::set_encode_jpeg(EncodeJpeg mode) { settings->encode_jpeg = mode; }

EncodeJpeg OvraStreamImpl::get_encode_jpeg() { return settings->encode_jpeg.load(); }

void OvraStreamImpl::set_encode_jpeg_max_size(int max_width, int max_height) {
  settings->jpeg_max_width = max_width;
  settings->jpeg_max_height = max_height;
}

void OvraStreamImpl::set_motion_stickiness(float stickiness) {
  frame_queue.set_motion_stickiness(stickiness);
}

void OvraStreamImpl::set_detection_mask(std::vector<char> encoded) {
  cv::Mat mask;
  try {
    if (!encoded.empty()) {
      mask = ovrasupport::decodeStillImage(encoded.data(), encoded.size());
    }
  } catch (const std::exception&) {
    mask = cv::Mat();
  }
  // Empty input also reaches this warning, reported as 0 bytes; the queue keeps its current mask.
  if (mask.empty()) {
    OvraLogEntry().warn() << "Detection mask ignored: the image (" << encoded.size()
                          << " bytes) does not decode; the previous mask stays";
    return;
  }
  frame_queue.set_detection_mask(mask);
}

void OvraStreamImpl::set_detection_mask(unsigned char* pixels, int bytes_per_pixel, int width,
                                        int height) {
  cv::Mat mask;
  // Zero width or height passes wrap_buffer as an empty image, which is then handed to the queue,
  // unlike the encoded path, which keeps the old mask.
  if (!wrap_buffer(pixels, bytes_per_pixel, width, height, mask)) {
    OvraLogEntry().warn() << "Detection mask ignored: no pixels for a " << width << "x" << height
                          << " image of " << bytes_per_pixel << " bytes per pixel; the previous mask stays";
    return;
  }
  try {
    frame_queue.set_detection_mask(mask);
  } catch (const std::exception& e) {
    OvraLogEntry().warn() << "Detection mask ignored: " << e.what();
  }
}

void OvraStreamImpl::set_group_parameters(int min_group_events, int max_group_events,
                                          float min_confidence, int max_delta_time_ms) {
  // Confidences live on 0..100; a value outside (infinities included) is clamped, and NaN,
  // which has no place on that scale, keeps the confidence in force.
  if (std::isnan(min_confidence)) {
    OvraLogEntry().warn() << "Group minimum confidence NaN ignored; keeping " << settings->min_confidence.load();
    min_confidence = settings->min_confidence.load();
  }
  // Example: 150 becomes 100, -5 becomes 0, and NaN keeps the current value.
  min_confidence = std::min(100.0f, std::max(0.0f, min_confidence));
  settings->min_group_events = min_group_events;
  settings->max_group_events = max_group_events;
  settings->min_confidence = min_confidence;
  settings->max_delta_time_ms = max_delta_time_ms;
  // Only the filter in use at this moment is updated. Settings receive the same values.
  std::shared_ptr<ResultFilterRealtime> filter = current_filter();
  filter->set_min_group_events(min_group_events);
  filter->set_max_group_events(max_group_events);
  // The filter receives the truncated integer, so 72.9 is stored as 72.9 in settings but used as
  // 72 by the filter.
  filter->set_min_confidence(static_cast<int>(min_confidence));
  filter->set_max_delta_time_ms(max_delta_time_ms);
}

void OvraStreamImpl::set_group_preview(bool enabled, int min_plates) {
  current_filter()->set_group_preview(enabled, min_plates);
}

void OvraStreamImpl::set_parked_vehicle_detect_params(bool enabled, long long window_ms,
                                                      float distance_factor, int max_edit_distance) {
  current_filter()->detect_parked_cars(enabled, window_ms, distance_factor, max_edit_distance);
}

void OvraStreamImpl::set_plate_groups_consider_trajectory(bool on) {
  settings->consider_trajectory = on;
}

void OvraStreamImpl::set_debug(bool on) { settings->debug = on; }

void OvraStreamImpl::set_env_parameters(std::string company_id, std::string agent_uid,
                                        int camera_id) {
  settings->company_id = std::move(company_id);
  settings->agent_uid = std::move(agent_uid);
  settings->camera_id = camera_id;
}

void OvraStreamImpl::set_user_data(std::string user_data) {
  settings->user_data = std::move(user_data);
}

void OvraStreamImpl::set_location(float latitude, float longitude) {
  settings->latitude = latitude;
  settings->longitude = longitude;
}

// The names random, agent_uid, company_uuid, camera, frame and time are the only ones supplied, so
// a template that uses any other name, or malformed braces, throws here and is rejected.
void OvraStreamImpl::set_uuid_format(std::string format) {
  // A template the formatter rejects would otherwise fail every later batch after its
  // frames had left the queue; test it once here with sample values.
  try {
    fmt::dynamic_format_arg_store<fmt::format_context> args;
    args.push_back(fmt::arg("random", std::string(16, 'A')));
    args.push_back(fmt::arg("agent_uid", std::string("agent")));
    args.push_back(fmt::arg("company_uuid", std::string("company")));
    args.push_back(fmt::arg("camera", 1));
    args.push_back(fmt::arg("frame", static_cast<int64_t>(1)));
    args.push_back(fmt::arg("time", static_cast<int64_t>(1)));
    (void)fmt::vformat(format, args);
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "Invalid uuid format \"" << format << "\" (" << e.what()
                           << "); keeping \"" << settings->uuid_format.get() << "\"";
    return;
  }
  // The format is stored only after a successful test, so a rejected template leaves the previous
  // one in force.
  settings->uuid_format = std::move(format);
}

// Example: 0 or 60 stores -1, and 25 stores 25.
void OvraStreamImpl::set_max_fps(int fps) { settings->max_fps = (fps >= 1 && fps <= 30) ? fps : -1; }

void OvraStreamImpl::set_record_video(bool enabled, int store_size, std::string path) {
  // Process-wide: the last call with new values decides the clip store of every stream.
  RecordingManager::instance().configure(settings->agent_uid.get(), enabled, store_size, std::move(path));
}

std::string OvraStreamImpl::get_agent_uid() { return settings->agent_uid.get(); }

std::string OvraStreamImpl::get_company_id() { return settings->company_id.get(); }

std::string OvraStreamImpl::get_user_data() { return settings->user_data.get(); }

int OvraStreamImpl::get_camera_id() { return settings->camera_id.load(); }

// ---- statistics -----------------------------------------------------------------------

StreamStatsSnapshot OvraStreamImpl::getStats() {
  // Statistics are computed before source_mutex is taken. Without a puller, is_streaming is false
  // and last_update_ms is 0.
  StreamStatsSnapshot snapshot = stats.compute();
  std::lock_guard<std::mutex> lock(source_mutex);
  snapshot.is_streaming = puller ? puller->is_connected() : false;
  snapshot.last_update_ms = puller ? puller->get_last_update() : 0;
  return snapshot;
}

}  // namespace ovra
