// The properties of a recorded MP4 clip, its store key and the metadata text stored
// with it (`ClipMetadata`), which the link daemon reads back.
#pragma once

#include <cstdint>
#include <string>

namespace ovra {

class ClipFile;

class VideoReader {
public:
  // Reads an open file (one being written: the properties it will have once closed);
  // the caller keeps and closes it.
  VideoReader(ClipFile* file, uint64_t start_epoch_ms);
  // Opens a finished file, reads it and closes it.
  VideoReader(const std::string& path, uint64_t start_epoch_ms);
  virtual ~VideoReader() = default;

  void load(ClipFile* file, uint64_t start_epoch_ms);

  std::string codec_id = "avc1";
  int profile_idc = 0;
  int profile_compatibility = 0;
  int level_idc = 0;
  uint32_t video_width = 0;
  uint32_t video_height = 0;
  double duration_seconds = 0;
  uint64_t start_epoch_ms = 0;
  uint32_t num_frames = 0;
  double fps = 0;
  bool loaded = false;
};

// Epoch ms of the clip's end: start + 1000 x duration in double precision, truncated.
int64_t clip_end_ms(const VideoReader& reader);

// "<agent uid>-<camera id>-<end ms>". Readers match a camera's clips by the prefix up to
// the second "-" counted from the end; the agent uid itself may hold "-".
std::string clip_key(const std::string& agent_uid, int64_t camera_id, const VideoReader& reader);

// The clip's metadata: a compact JSON object of 14 members in name order.
std::string clip_metadata_json(const VideoReader& reader, const std::string& key, int64_t file_size);

}  // namespace ovra
