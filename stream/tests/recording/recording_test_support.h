// Fixtures of the recording tests: H.264 access units made by x264 through GStreamer,
// ffprobe as the oracle for written clips, and an MP4 box reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kestrova_testing/temp_dir.h>

namespace recording_test {

using Bytes = std::vector<uint8_t>;

using kestrova_testing::TempDir;

// Access units (4-byte length-prefixed NAL units, parameter sets in band before every
// key frame) of a moving test pattern encoded by x264 without B-frames, one slice per
// frame, a key frame every `key_interval` frames.
struct EncodedStream {
  int width = 0;
  int height = 0;
  std::vector<Bytes> access_units;
};
EncodedStream encode_h264(int width, int height, int frames, int key_interval, int fps = 30);

// The NAL unit types of an access unit, in order.
std::vector<int> unit_types(const Bytes& access_unit);
// Splits an access unit into its length-prefixed units.
std::vector<Bytes> split_units(const Bytes& access_unit);
// One length-prefixed unit from a NAL unit.
Bytes prefixed(const Bytes& nal);
Bytes concat(const std::vector<Bytes>& parts);

// What ffprobe reports about the first video stream of a file.
struct Probe {
  bool ok = false;
  std::string codec_name;
  int width = 0;
  int height = 0;
  long nb_frames = 0;        // from the container
  long nb_read_frames = 0;   // frames that decode (when counted)
  double duration = 0;       // seconds, the stream's
  double format_duration = 0;
  std::string language;      // the stream's language tag
  std::string error;
};
Probe ffprobe(const std::string& path, bool count_frames = false);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

// Content of the first box at `path` ("moov/trak/tkhd"), without its header; empty when
// absent.
Bytes find_box(const Bytes& file, const std::string& path);
// The creation time of the first track header (seconds since 1904), -1 when absent.
int64_t tkhd_creation_time(const Bytes& file);

}  // namespace recording_test
