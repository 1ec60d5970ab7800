/*
 * Copies a StreamConfig field by field, loading each atomic, and computes the factor that shrinks
 * full-frame JPEGs and result coordinates to the configured bounds. A copy is not one atomic step:
 * a concurrent writer may leave it with a mix of old and new values.
 */
#include <ovrastream/stream_config.h>

#include <algorithm>

namespace ovra {

// Delegates to assignment, so the members start default-initialised and then take the other
// object's values.
StreamConfig::StreamConfig(const StreamConfig& other) { *this = other; }

StreamConfig& StreamConfig::operator=(const StreamConfig& other) {
  if (this == &other) {
    return *this;
  }
  gpu_enabled = other.gpu_enabled.load();
  gpu_id = other.gpu_id.load();
  max_fps = other.max_fps.load();
  latitude = other.latitude.load();
  longitude = other.longitude.load();
  encode_jpeg = other.encode_jpeg.load();
  jpeg_max_width = other.jpeg_max_width.load();
  jpeg_max_height = other.jpeg_max_height.load();
  jpeg_quality = other.jpeg_quality.load();
  plate_crop_quality = other.plate_crop_quality.load();
  vehicle_crop_quality = other.vehicle_crop_quality.load();
  overview_enabled = other.overview_enabled.load();
  overview_quality = other.overview_quality.load();
  overview_width = other.overview_width.load();
  overview_height = other.overview_height.load();
  debug = other.debug.load();
  min_group_events = other.min_group_events.load();
  max_group_events = other.max_group_events.load();
  min_confidence = other.min_confidence.load();
  max_delta_time_ms = other.max_delta_time_ms.load();
  uuid_format = other.uuid_format;
  user_data = other.user_data;
  company_id = other.company_id;
  agent_uid = other.agent_uid;
  camera_id = other.camera_id.load();
  use_motion = other.use_motion.load();
  consider_trajectory = other.consider_trajectory.load();
  return *this;
}

void StreamConfig::get_resize_factor(int width, int height, float& factor) const {
  const int mw = jpeg_max_width.load();
  const int mh = jpeg_max_height.load();
  factor = 1.0f;
  // A limit applies only when at least one bound is set, the frame reaches it, and
  // neither bound is 0. One negative bound then gives a negative factor: no JPEG.
  if ((mw >= 0 || mh >= 0) && (width >= mw || height >= mh) && mw != 0 && mh != 0) {
    // E.g. 1920x1080 with bounds 960x720 gives min(0.5, 0.667) = 0.5. A 960x540 frame reaches the
    // width bound but gets min(1.0, 1.33) = 1.0. With both bounds at -1 the first test fails and
    // the factor stays 1.
    factor = std::min(static_cast<float>(mw) / static_cast<float>(width),
                      static_cast<float>(mh) / static_cast<float>(height));
  }
}

}  // namespace ovra
