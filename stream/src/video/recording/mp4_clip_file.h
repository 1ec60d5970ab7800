// MP4 clip files on libavformat: the few operations the recorder needs to write one
// H.264 track of length-prefixed samples with a fixed sample duration, and to read a
// clip's properties back, from a file being written or from a finished file.
//
// A file being written keeps its header open until the first sample: parameter sets,
// the language, the profile level and the creation time must come before it. The
// properties of a file being written are those of the file that close() will leave.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovra {

class ClipFile {
public:
  static constexpr uint32_t kInvalidTrack = 0;
  // Seconds between 1904-01-01 (the MP4 epoch) and 1970-01-01.
  static constexpr uint64_t kMp4EpochOffset = 2082844800ULL;

  // Writes through `fd` (open for writing and seeking, at offset 0 of an empty file; the
  // caller keeps and closes it), never opening a name; `path` names it in messages.
  // Null when the output cannot be set up.
  static std::unique_ptr<ClipFile> create(int fd, const std::string& path);
  // Opens a finished file for reading; null when it cannot be opened or parsed.
  static std::unique_ptr<ClipFile> read(const std::string& path);

  ~ClipFile();  // closes
  ClipFile(const ClipFile&) = delete;
  ClipFile& operator=(const ClipFile&) = delete;

  // Finishes a file being written (header, samples, index) and closes it; true when the
  // file was completed. Closing twice, or closing a file opened for reading, is harmless.
  bool close();
  bool writing() const;

  // ---- writing ----
  // Adds the video track (one per file). The sample duration is in `timescale` units
  // and applies to every sample; `length_size_minus_one` must be 3 (4-byte lengths).
  // Returns the track id, kInvalidTrack on failure.
  uint32_t add_h264_video_track(uint32_t timescale, uint64_t sample_duration, uint16_t width,
                                uint16_t height, uint8_t profile, uint8_t compatibility,
                                uint8_t level, uint8_t length_size_minus_one);
  // NAL units without length field. The track keeps the first set of each kind; a later
  // identical one is accepted, a different one is refused (warned) and ignored.
  bool add_h264_sequence_parameter_set(uint32_t track, const uint8_t* nal, uint16_t size);
  bool add_h264_picture_parameter_set(uint32_t track, const uint8_t* nal, uint16_t size);
  bool set_track_language(uint32_t track, const std::string& code);   // ISO 639-2, "eng"
  bool set_video_profile_level(uint8_t value);                        // the iods video profile
  // The track's creation time in seconds since 1904-01-01 (whole seconds).
  bool set_track_creation_time(uint32_t track, uint64_t seconds_since_1904);
  // One sample: length-prefixed NAL units. Time stamps start at 0 and advance by the
  // track's sample duration; `sync` marks a sync sample.
  bool write_sample(uint32_t track, const uint8_t* data, uint32_t size, bool sync);

  // ---- properties (either mode) ----
  // The id of the `index`-th track of `type` ("vide" for video), kInvalidTrack if none.
  uint32_t find_track_id(uint16_t index, const char* type) const;
  // The movie's duration in milliseconds.
  uint64_t get_duration() const;
  uint32_t get_track_number_of_samples(uint32_t track) const;
  // Samples per second of track time; 0 for an empty track.
  double get_track_video_frame_rate(uint32_t track) const;
  uint16_t get_track_video_width(uint32_t track) const;
  uint16_t get_track_video_height(uint32_t track) const;
  // The avcC profile-compatibility byte; false when the track has no avcC record.
  bool get_track_profile_compatibility(uint32_t track, uint64_t& out) const;
  bool get_track_h264_profile_level(uint32_t track, uint8_t& profile, uint8_t& level) const;

private:
  ClipFile();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra
