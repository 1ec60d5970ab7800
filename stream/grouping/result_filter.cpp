#include <ovrastream/result_filter.h>

#include <ovrasupport/ovrasupport.h>

#include "frame_queue.h"

namespace ovra {

// ---- ResultFilter -------------------------------------------------------------------

ResultFilter::ResultFilter(StreamConfig* config_, bool span_cameras_)
    : config(config_),
      max_group_events(config_ != nullptr ? config_->max_group_events.load() : 500),
      min_group_events(config_ != nullptr ? config_->min_group_events.load() : 2),
      min_confidence(config_ != nullptr ? config_->min_confidence.load() : 84.0f),
      span_cameras(span_cameras_) {}

ResultFilter::~ResultFilter() = default;

void ResultFilter::set_max_group_events(int value) { max_group_events = value; }

void ResultFilter::set_min_group_events(int value) { min_group_events = value; }

void ResultFilter::set_min_confidence(int value) { min_confidence = static_cast<float>(value); }

void ResultFilter::set_group_preview(bool enabled, int min_plates) {
  group_preview = enabled;
  group_preview_min = min_plates;
}

bool ResultFilter::detect_parked_cars(bool /*enabled*/, long long /*window_ms*/,
                                      float /*distance_factor*/, int /*max_edit_distance*/) {
  // The parked-car filter arrives with the plate grouping.
  return true;
}

void ResultFilter::clean_vehicle_tracks() {}

void ResultFilter::newResult(OvraResults /*results*/, StreamConfig* /*config*/, Ovra* /*ovra*/,
                             BestImage* /*image*/, std::string /*uuid*/) {
  // Plate grouping arrives with its own module; until then no read forms a group.
}

std::vector<OvraGroupResult> ResultFilter::popCompletePlates() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<OvraGroupResult> out;
  popTrackedVehicles(&out);
  return out;
}

std::vector<OvraGroupResult> ResultFilter::peekPlates() {
  std::lock_guard<std::mutex> guard(lock);
  return {};
}

void ResultFilter::popTrackedVehicles(std::vector<OvraGroupResult>* /*out*/) {}

std::string ResultFilter::get_unique_hash(std::string company_id, std::string agent_uid,
                                          int camera_id) {
  if (span_cameras) {
    return "span";
  }
  return company_id + ":" + agent_uid + ":" + std::to_string(camera_id);
}

// ---- ResultFilterRealtime -----------------------------------------------------------

ResultFilterRealtime::ResultFilterRealtime(StreamConfig* config_, bool span_cameras_)
    : ResultFilter(config_, span_cameras_),
      max_delta_time_ms(config_ != nullptr ? config_->max_delta_time_ms.load() : 2000) {}

ResultFilterRealtime::ResultFilterRealtime(std::shared_ptr<StreamConfig> config_, bool span_cameras_)
    : ResultFilterRealtime(config_.get(), span_cameras_) {
  config_owner_ = std::move(config_);
}

ResultFilterRealtime::~ResultFilterRealtime() = default;

int ResultFilterRealtime::get_max_delta_time_ms() { return max_delta_time_ms; }

long long ResultFilterRealtime::get_expire_time() {
  const FrameQueue* queue = frame_queue.load();
  const long long delta = max_delta_time_ms.load();
  if (queue != nullptr) {
    const long long newest = queue->newest_epoch_ms.load();
    const long long processing = queue->processing_epoch_ms.load();
    // -1 marks "no frame yet"; 0 is a real capture time (video files start there).
    if (newest >= 0 && processing >= 0) {
      const long long t = processing - delta;
      return t < 0 ? 0 : t;
    }
  }
  return ovrasupport::getEpochTimeMs() - delta;
}

bool ResultFilterRealtime::is_expired(PlateSet& /*group*/, long long /*t*/) {
  // Needs the plate set's last read time; arrives with the plate grouping.
  return true;
}

bool ResultFilterRealtime::is_in_range(long long t, long long start, long long end) {
  const long long delta = max_delta_time_ms.load();
  if (start <= t && t <= end) {
    return true;
  }
  if (start - t > 0 && start - t < delta) {
    return true;
  }
  return t - end > 0 && t - end < delta;
}

void ResultFilterRealtime::set_max_delta_time_ms(int value) { max_delta_time_ms = value; }

void ResultFilterRealtime::set_frame_queue(FrameQueue* queue) { frame_queue = queue; }

void ResultFilterRealtime::unlink_frame_queue(FrameQueue* queue) {
  std::lock_guard<std::mutex> guard(lock);
  FrameQueue* expected = queue;
  frame_queue.compare_exchange_strong(expected, nullptr);
}

}  // namespace ovra
