/*
 * Fills a VideoReader from the first video track of a ClipFile and turns those properties into a
 * store key and a metadata string. load resets every field first, so a missing file, a missing
 * track or a thrown error leaves the defaults with loaded false. clip_end_ms feeds clip_key, and
 * clip_metadata_json serialises the fields together with the key and the file's byte size.
 */
#include "video_reader.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>
#include <ovralog/ovralog.h>

#include "mp4_clip_file.h"

namespace ovra {

VideoReader::VideoReader(ClipFile* file, uint64_t start) { load(file, start); }

VideoReader::VideoReader(const std::string& path, uint64_t start) {
  std::unique_ptr<ClipFile> file = ClipFile::read(path);
  load(file.get(), start);
  // read may return null; load accepts null, and close is only called on a file that opened.
  if (file) file->close();
}

void VideoReader::load(ClipFile* file, uint64_t start) {
  // Resetting first lets one reader be loaded again without keeping values from an earlier file.
  loaded = false;
  codec_id = "avc1";
  profile_idc = 0;
  profile_compatibility = 0;
  level_idc = 0;
  video_width = 0;
  video_height = 0;
  duration_seconds = 0;
  start_epoch_ms = 0;
  num_frames = 0;
  fps = 0;
  if (file == nullptr) return;
  try {
    const uint32_t track = file->find_track_id(0, "vide");
    // A file without a video track leaves loaded false and every field at its default.
    if (track == ClipFile::kInvalidTrack) return;
    // get_duration is in milliseconds, so 8040 becomes 8.04 seconds.
    duration_seconds = static_cast<double>(file->get_duration()) / 1000.0;
    num_frames = file->get_track_number_of_samples(track);
    fps = file->get_track_video_frame_rate(track);
    video_width = file->get_track_video_width(track);
    video_height = file->get_track_video_height(track);
    uint64_t compatibility = 0;
    if (file->get_track_profile_compatibility(track, compatibility)) {
      profile_compatibility = static_cast<int>(compatibility);
    }
    uint8_t profile = 0;
    uint8_t level = 0;
    if (file->get_track_h264_profile_level(track, profile, level)) {
      profile_idc = profile;
      level_idc = level;
    }
    // The start time is kept only on success, so a failed load reports 0.
    start_epoch_ms = start;
    loaded = true;
  } catch (const std::exception&) {
    OvraLogEntry().warn() << "Error reading metadata for video file";
    loaded = false;
  }
}

int64_t clip_end_ms(const VideoReader& reader) {
  // Example: start 1000 and duration 8.0406 s give 1000 + 8040.6 = 9040.6, truncated to 9040.
  return static_cast<int64_t>(static_cast<double>(reader.start_epoch_ms) + 1000.0 * reader.duration_seconds);
}

std::string clip_key(const std::string& agent_uid, int64_t camera_id, const VideoReader& reader) {
  return agent_uid + "-" + std::to_string(camera_id) + "-" + std::to_string(clip_end_ms(reader));
}

std::string clip_metadata_json(const VideoReader& reader, const std::string& key, int64_t file_size) {
  // nlohmann's object keeps its members sorted by name, which is the order readers get.
  nlohmann::json meta = nlohmann::json::object();
  meta["codec_id"] = reader.codec_id;
  // Rounded here but truncated in clip_end_ms, so 8.0406 s is stored as 8041 ms while the key ends
  // in start + 8040.
  meta["duration_ms"] = static_cast<int32_t>(std::round(reader.duration_seconds * 1000.0));
  meta["file_size"] = file_size;
  meta["fps"] = reader.fps;
  meta["level_idc"] = reader.level_idc;
  meta["num_frames"] = reader.num_frames;
  meta["profile_compatibility"] = reader.profile_compatibility;
  meta["profile_idc"] = reader.profile_idc;
  meta["start_epoch_ms"] = reader.start_epoch_ms;
  meta["uuid"] = key;
  meta["version"] = 1;
  meta["video_height"] = reader.video_height;
  meta["video_type"] = "mp4";
  meta["video_width"] = reader.video_width;
  // Invalid UTF-8 in the key (from the agent uid) is replaced rather than thrown.
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ovra
