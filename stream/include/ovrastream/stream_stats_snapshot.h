// The statistics of one stream as OvraStream::getStats returns them.
#pragma once

#include <cstdint>

namespace ovra {

struct StreamStatsSnapshot {
  float window_seconds = 0.0f;
  float motion_ratio = 0.0f;                 // motion area / received area, 0..1
  float recognition_ratio = 0.0f;            // recognised area / motion area, 0..1
  float video_fps = 0.0f;                    // received frames per second
  float motion_fps = 0.0f;
  float dropped_fps = 0.0f;
  float recognition_fps = 0.0f;
  int64_t video_pixels_per_second = 0;
  int64_t motion_pixels_per_second = 0;
  int64_t dropped_pixels_per_second = 0;
  int64_t recognition_pixels_per_second = 0;
  bool is_streaming = false;                 // the video source is active
  int64_t last_update_ms = 0;                // newest live frame, or the file's connect time
  int64_t last_group_epoch_ms = -1;          // -1: no groups handed out yet
  int64_t total_groups = 0;
};

}  // namespace ovra
