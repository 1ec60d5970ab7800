#include "recording_manager.h"

#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>
#include <ringvault/ringvault.h>

#include "video_reader.h"

namespace ovra {

RecordingManager& RecordingManager::instance() {
  static RecordingManager* manager = new RecordingManager();
  return *manager;
}

void RecordingManager::configure(std::string new_agent_uid, bool new_enabled, int new_store_size,
                                 std::string new_storage_path) {
  std::unique_lock<std::shared_mutex> lock(store_mutex);
  const bool changed = new_agent_uid != agent_uid || new_enabled != enabled.load() ||
                       new_store_size != store_size || new_storage_path != storage_path;
  if (changed) {
    video_db.reset();
    if (new_enabled) {
      OvraLogEntry().info() << "Instantiating video DB";
      video_db.reset(new RingVault(new_storage_path, new_store_size, false));
      if (!video_db->is_open()) {
        OvraLogEntry().warn() << "Unable to open the video clip store at " << new_storage_path;
      }
    }
  }
  agent_uid = std::move(new_agent_uid);
  store_size = new_store_size;
  storage_path = std::move(new_storage_path);
  enabled.store(new_enabled, std::memory_order_release);
}

std::string RecordingManager::get_agent_uid() const {
  std::shared_lock<std::shared_mutex> lock(store_mutex);
  return agent_uid;
}

std::string RecordingManager::get_storage_path() const {
  std::shared_lock<std::shared_mutex> lock(store_mutex);
  return storage_path;
}

void RecordingManager::update_camera(int camera_id, int64_t frame_epoch_ms, bool has_motion) {
  std::lock_guard<std::mutex> lock(mutex);
  camera_motion[camera_id] = has_motion;
  camera_last_frame_ms[camera_id] = frame_epoch_ms;
}

bool RecordingManager::should_record(int camera_id) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto motion = camera_motion.find(camera_id);
  if (motion == camera_motion.end()) return false;
  const int64_t last = camera_last_frame_ms[camera_id];
  return motion->second && ovrasupport::getEpochTimeMs() - last < kMotionHoldMs;
}

void RecordingManager::store_clip(int64_t camera_id, VideoReader& reader, std::vector<uint8_t>& bytes) {
  std::shared_lock<std::shared_mutex> lock(store_mutex);
  const std::string key = clip_key(agent_uid, camera_id, reader);
  if (!video_db) {
    OvraLogEntry().warn() << "Video recording is off; dropping video clip " << key;
    return;
  }
  const std::string qualifier = clip_metadata_json(reader, key, static_cast<int64_t>(bytes.size()));
  if (!video_db->write_blob_qualified(key, bytes, qualifier)) {
    OvraLogEntry().warn() << "Unable to store video clip " << key << " (" << bytes.size() << " bytes)";
    return;
  }
  OvraLogEntry().debug() << "Stored video clip " << key;
}

}  // namespace ovra
