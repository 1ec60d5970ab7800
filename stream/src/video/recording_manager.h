// The process-wide recording switch, clip store and per-camera motion gate, shared by
// every stream: stream threads report each frame's motion, recorder sinks ask whether
// their camera records, and clip writers store finished clips.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class RingVault;

namespace ovra {

class VideoReader;

class RecordingManager {
public:
  // The gate stays open this long after the latest frame with motion.
  static constexpr int64_t kMotionHoldMs = 20000;

  // Created on first use and never destroyed, so that pipelines still running at
  // process exit can finish and store their clips.
  static RecordingManager& instance();

  // Reopens the store when any value changed: closed when disabled, else opened at
  // `storage_path` with `store_size` (gigabytes). Waits for clips being stored.
  void configure(std::string agent_uid, bool enabled, int store_size, std::string storage_path);
  bool is_enabled() const { return enabled.load(std::memory_order_acquire); }
  std::string get_agent_uid() const;
  std::string get_storage_path() const;

  // The motion of the latest frame pulled for a camera, with its capture time.
  void update_camera(int camera_id, int64_t frame_epoch_ms, bool has_motion);
  // True while the camera's latest frame had motion and is less than 20 s old.
  bool should_record(int camera_id);

  // Stores a finished clip under its key with its metadata; a dropped clip (no store)
  // or a failed write is logged. Several clips may be stored at once.
  void store_clip(int64_t camera_id, VideoReader& reader, std::vector<uint8_t>& bytes);

  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

private:
  RecordingManager() = default;
  virtual ~RecordingManager() = default;

  // Guarded by store_mutex: stores hold it shared, configure exclusively.
  std::string agent_uid;
  std::atomic<bool> enabled{false};
  int store_size = 0;
  std::string storage_path;
  mutable std::shared_mutex store_mutex;
  std::unique_ptr<RingVault> video_db;

  std::mutex mutex;  // guards the two maps
  std::map<int, bool> camera_motion;
  std::map<int, int64_t> camera_last_frame_ms;
};

}  // namespace ovra
