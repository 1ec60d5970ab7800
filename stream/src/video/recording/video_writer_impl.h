// Turns the H.264 units of one camera into MP4 clips: keeps the latest parameter sets,
// key frame and the units since it, opens a clip when the recording gate opens (starting
// at the latest key frame), cuts it at the first key frame after 8 s, ends it at the
// first key frame after the gate closed, writes it and stores it through the manager.
//
// Not thread-safe: the recorder serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rolling_packet_buffer.h"

struct _GstH264NalParser;

namespace ovra {

class ClipFile;
class VideoReader;

class VideoWriterImpl {
public:
  static constexpr int64_t kMaxClipMs = 8000;
  static constexpr uint64_t kPreBufferBytes = 41943040;    // 40 MiB
  static constexpr uint64_t kClipBufferBytes = 104857600;  // 100 MiB
  // A clip's file holds its units and an index of them: read back up to twice the buffer.
  static constexpr uint64_t kMaxClipFileBytes = 2 * kClipBufferBytes;
  static constexpr uint32_t kTimescale = 90000;
  // Used when the clip's span or unit count gives no rate (30 units per second).
  static constexpr uint64_t kFallbackSampleDuration = 3000;

  VideoWriterImpl();
  // Writes and stores an open clip.
  virtual ~VideoWriterImpl();
  VideoWriterImpl(const VideoWriterImpl&) = delete;
  VideoWriterImpl& operator=(const VideoWriterImpl&) = delete;

  void set_camera_id(int64_t id) { camera_id = id; }
  void set_recording_gate(bool gate) { recording_gate = gate; }
  void set_frame_size(int width, int height) {
    frame_width = width;
    frame_height = height;
  }

  // One buffer of the recorder sink: one or more NAL units, each behind a 4-byte
  // big-endian length. Ignored while recording is off.
  void add_packet(const uint8_t* data, size_t size);

  // Opens a clip with the stored key frame followed by the pre-buffer.
  void start_clip();
  // Writes the open clip to "<storage path>/<camera id>.inprogress" (made anew, never
  // through a link or other file put under that name), reads its properties and bytes
  // back through the same descriptor and stores it. The clip stays open when no folder
  // is available to write in.
  void write_mp4_clip();

  // State, for the recorder and tests.
  bool clip_open() const { return in_clip; }
  int64_t get_clip_start_ms() const { return clip_start_ms; }
  int clip_packet_count() const { return clip_buffer.size(); }
  int pre_buffer_packet_count() const { return pre_buffer.size(); }
  // Path of the temporary file for this writer's camera under `storage_path`.
  std::string temp_file_path(const std::string& storage_path) const;

private:
  void handle_unit(const uint8_t* unit, size_t size, int nal_type);
  // Writes the clip buffer to current_file and reads the file's properties and bytes
  // back; false when nothing should be stored.
  bool write_and_read_back(VideoReader& reader);
  static uint64_t sample_duration(int frames, int64_t elapsed_ms);

  int64_t camera_id = -1;
  bool in_clip = false;
  uint32_t track_id = 0;
  std::string current_file;
  bool recording_gate = false;
  int frame_width = 0;
  int frame_height = 0;
  std::vector<uint8_t> file_bytes;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  std::vector<uint8_t> key_frame;
  int64_t last_key_frame_ms = 0;
  int64_t clip_start_ms = 0;
  RollingPacketBuffer pre_buffer;
  RollingPacketBuffer clip_buffer;
  _GstH264NalParser* parser = nullptr;
};

}  // namespace ovra
