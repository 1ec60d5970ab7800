/*
 * Splits each recorder buffer into length-prefixed H.264 units and keeps the latest SPS, PPS and
 * key frame, the units since that key frame (pre-buffer) and, while a clip is open, the clip's
 * units. add_packet opens a clip once the gate is set and all three are known; handle_unit cuts or
 * ends clips at key frames. write_mp4_clip takes the lock for the camera's temporary name,
 * write_and_read_back writes the clip buffer into a newly made file through its descriptor, reads
 * the properties and bytes back, and the manager stores them after the lock is released.
 */
#include "video_writer_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include <gst/codecparsers/gsth264parser.h>

#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrasupport/shared_file.h>

#include "h264_units.h"
#include "mp4_clip_file.h"
#include "recording_manager.h"
#include "video_reader.h"

namespace ovra {

namespace {

// Two streams with the same camera id share one temporary file name; each clip holds
// the name's lock from creating the file until its bytes were read back.
std::mutex& temp_file_lock(const std::string& path) {
  // Both are allocated once and never destroyed, so they stay usable for the whole life of the
  // process.
  static std::mutex* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> lock(*guard);
  // operator[] inserts an empty slot for a new path; entries are never erased, so the returned
  // mutex reference stays valid.
  std::unique_ptr<std::mutex>& slot = (*locks)[path];
  if (!slot) slot.reset(new std::mutex);
  return *slot;
}

// The store's folder may be shared with a group whose members may put anything under
// the temporary name: it is made anew, relative to the folder opened without following a
// link a member could plant, and is written and read back through its own descriptor only
// (mode 0600: nobody else writes into it meanwhile). Whatever takes the name between its
// removal and the creation is removed again, a few times. -1 (with a warning) when the file
// cannot be made.
int create_temp_file(const std::string& path) {
  const int folder = ovrasupport::openSharedFolder(ovrasupport::folderOfPath(path));
  if (folder < 0) {
    OvraLogEntry().warn() << "Unable to create " << path << ": its folder " << ovrasupport::sharedFileError(errno);
    return -1;
  }
  const std::string name = ovrasupport::lastNameOfPath(path);
  int fd = -1;
  int error = EEXIST;
  // At most 32 tries; the loop stops on success or on any error other than EEXIST, so a permission
  // error ends it after one try.
  for (int attempt = 0; attempt < 32 && fd < 0 && error == EEXIST; ++attempt) {
    ::unlinkat(folder, name.c_str(), 0);   // an earlier clip's file, or whatever took its name
    // With O_EXCL and O_NOFOLLOW the open fails with EEXIST when anything, a link included, holds
    // the name, which sends the loop round to unlink it again.
    fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // errno is saved before close can change it, so the warning reports the open's error.
    error = errno;
  }
  ::close(folder);
  if (fd < 0) OvraLogEntry().warn() << "Unable to create " << path << ": " << std::strerror(error);
  return fd;
}

// Reads the whole clip file open at `fd`, up to the bound; false (and `out` empty) when
// it cannot be read.
bool read_clip_bytes(int fd, std::vector<uint8_t>& out) {
  out.clear();
  struct stat st {};
  // Non-regular files and sizes above kMaxClipFileBytes are refused before any memory is
  // allocated.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > VideoWriterImpl::kMaxClipFileBytes) {
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    // pread reads at explicit offsets, so the position that writing the clip left on the
    // descriptor does not matter.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // A zero return means the file ended before the size fstat reported; that counts as a failure.
    if (n <= 0) {
      out.clear();
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Closes the descriptor when it goes out of scope, on every return path of write_and_read_back; -1
// is left alone.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The parser made here is freed in the destructor.
VideoWriterImpl::VideoWriterImpl() : parser(gst_h264_nal_parser_new()) {
  pre_buffer.set_max_bytes(kPreBufferBytes);
  clip_buffer.set_max_bytes(kClipBufferBytes);
}

// The destructor writes any open clip; errors are caught and logged because an exception escaping
// a destructor would terminate the program.
VideoWriterImpl::~VideoWriterImpl() {
  try {
    write_mp4_clip();
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "Unable to write the last video clip: " << e.what();
  } catch (...) {
    OvraLogEntry().error() << "Unable to write the last video clip";
  }
  if (parser != nullptr) gst_h264_nal_parser_free(parser);
}

std::string VideoWriterImpl::temp_file_path(const std::string& storage_path) const {
  std::string folder = storage_path;
  // "/data" and "/data/" both give "/data/7.inprogress" for camera 7.
  if (!ovrasupport::hasEnding(folder, "/")) folder += "/";
  return folder + ovrasupport::toString(camera_id) + ".inprogress";
}

void VideoWriterImpl::add_packet(const uint8_t* data, size_t size) {
  if (!RecordingManager::instance().is_enabled()) return;
  if (data == nullptr || size < 6) {
    OvraLogEntry().warn() << "Packet data too small.  Skipping";
    return;
  }
  size_t offset = 0;
  while (offset < size) {
    // Checked before every unit, so a clip opens as soon as the gate is set and an SPS, a PPS and
    // a key frame have been seen, starting from the stored key frame.
    if (recording_gate && !in_clip && !sps.empty() && !pps.empty() && !key_frame.empty()) start_clip();

    h264::UnitSpan span;
    const h264::UnitBounds bounds = h264::locate_unit(data, size, offset, span);
    if (bounds != h264::UnitBounds::ok) {
      // The lengths come from the camera: never read past the packet.
      OvraLogEntry().warn() << "H.264 unit at offset " << offset << " runs past the end of its "
                            << size << "-byte packet; dropping the rest of the packet";
      return;
    }
    const uint8_t* unit = data + offset;
    const size_t unit_size = span.total_size();
    GstH264NalUnit nalu;
    // A unit that fails to parse is skipped alone; offset still advances past it, so the rest of
    // the packet is handled.
    const GstH264ParserResult result =
        gst_h264_parser_identify_nalu_avc(parser, unit, 0, unit_size, h264::kLengthFieldSize, &nalu);
    if (result != GST_H264_PARSER_OK) {
      OvraLogEntry().warn() << "Failed to parse h264 packet.  Result: " << static_cast<int>(result);
    } else {
      handle_unit(unit, unit_size, static_cast<int>(nalu.type));
    }
    offset += unit_size;
  }
}

void VideoWriterImpl::handle_unit(const uint8_t* unit, size_t size, int nal_type) {
  bool opened_by_this_unit = false;
  // Key frames are where clips end, are cut and start; the stored key frame is kept even without a
  // clip, to open the next one.
  if (nal_type == h264::kNalIdr) {
    const int64_t now = ovrasupport::getEpochTimeMs();
    last_key_frame_ms = now;
    key_frame.assign(unit, unit + size);
    // From here the pre-buffer holds only the units that follow this key frame.
    pre_buffer.clear();
    if (!recording_gate) {
      if (in_clip) write_mp4_clip();  // the clip ends before this key frame
    } else if (now - clip_start_ms > kMaxClipMs && !sps.empty() && !pps.empty()) {
      if (in_clip) {
        OvraLogEntry().debug() << "Completing video file since it is longer than max duration " << kMaxClipMs;
        OvraLogEntry().debug() << "Video file length: " << now - clip_start_ms;
      }
      // Without an open clip this returns at once, and start_clip then opens a new clip at this
      // key frame.
      write_mp4_clip();
      // A clip that could not be written stays open and keeps this key frame as one of
      // its units; otherwise the next clip starts with it.
      if (!in_clip) {
        start_clip();
        opened_by_this_unit = true;
      }
    }
  }

  switch (nal_type) {
    case h264::kNalSei:
    case h264::kNalAud:
      break;
    case h264::kNalSps:
      // A too-short SPS is ignored and the previous one stays in use.
      if (size < h264::kMinSpsUnitSize) {
        OvraLogEntry().warn() << "Ignoring a " << size << "-byte sequence parameter set";
        break;
      }
      // The stored copy keeps its 4-byte length field; the clip buffer gets the bare unit, which
      // is what the parameter-set calls at write time take.
      sps.assign(unit, unit + size);
      if (in_clip) clip_buffer.push(unit + h264::kLengthFieldSize, size - h264::kLengthFieldSize, nal_type);
      break;
    case h264::kNalPps:
      pps.assign(unit, unit + size);
      if (in_clip) clip_buffer.push(unit + h264::kLengthFieldSize, size - h264::kLengthFieldSize, nal_type);
      break;
    case h264::kNalIdr:
      // start_clip already put this key frame first.
      if (in_clip && !opened_by_this_unit) clip_buffer.push(unit, size, nal_type);
      break;
    default:
      // SEI and AUD units are dropped; every other kind goes to the pre-buffer and, during a clip,
      // to the clip.
      pre_buffer.push(unit, size, nal_type);
      if (in_clip) clip_buffer.push(unit, size, nal_type);
      break;
  }
}

void VideoWriterImpl::start_clip() {
  clip_buffer.clear();
  // The clip starts at the key frame's arrival time, not at the moment the gate opened.
  clip_start_ms = last_key_frame_ms;
  in_clip = true;
  clip_buffer.push(key_frame.data(), key_frame.size(), h264::kNalIdr);
  // Draining moves the pre-buffer's units in order behind the key frame and leaves the pre-buffer
  // empty.
  while (pre_buffer.size() > 0) {
    VideoPacket packet = pre_buffer.pop_front();
    clip_buffer.push(packet.data.data(), packet.data.size(), packet.nal_type);
  }
}

// Example: 240 frames in 8000 ms give a rate of 30 per second, and 90000 / 30 = 3000 ticks per
// sample.
uint64_t VideoWriterImpl::sample_duration(int frames, int64_t elapsed_ms) {
  if (frames <= 0 || elapsed_ms <= 0) return kFallbackSampleDuration;
  const double rate = frames / (elapsed_ms / 1000.0);
  const double duration = kTimescale / rate;
  // Clamped so the duration stays between 1 and the largest 32-bit value.
  if (duration < 1.0) return 1;
  if (duration > 4294967295.0) return 4294967295ULL;
  return static_cast<uint64_t>(duration);
}

bool VideoWriterImpl::write_and_read_back(VideoReader& reader) {
  const Descriptor temp{create_temp_file(current_file)};
  // When no file could be made, every later call is skipped but the clip buffer is still drained.
  std::unique_ptr<ClipFile> file = temp.fd >= 0 ? ClipFile::create(temp.fd, current_file) : nullptr;
  OvraLogEntry().debug() << "Creating video: " << current_file;

  const int64_t now = ovrasupport::getEpochTimeMs();
  // The rate comes from the clip's frame count and the time from its key frame until now.
  const uint64_t duration = sample_duration(clip_buffer.frame_count(), now - clip_start_ms);
  uint8_t profile = 0, compatibility = 0, level = 0;
  h264::sps_profile_fields(sps, profile, compatibility, level);
  track_id = file ? file->add_h264_video_track(kTimescale, duration, static_cast<uint16_t>(frame_width),
                                               static_cast<uint16_t>(frame_height), profile, compatibility,
                                               level, 3)
                  : ClipFile::kInvalidTrack;
  if (track_id == ClipFile::kInvalidTrack) {
    OvraLogEntry().warn() << "Unable to create track for video " << current_file;
  }
  if (file) {
    // The stored sets carry their length field, which is stripped here; a set no longer than that
    // field is not added.
    if (sps.size() > h264::kLengthFieldSize) {
      file->add_h264_sequence_parameter_set(track_id, sps.data() + h264::kLengthFieldSize,
                                            static_cast<uint16_t>(sps.size() - h264::kLengthFieldSize));
    }
    if (pps.size() > h264::kLengthFieldSize) {
      file->add_h264_picture_parameter_set(track_id, pps.data() + h264::kLengthFieldSize,
                                           static_cast<uint16_t>(pps.size() - h264::kLengthFieldSize));
    }
    file->set_track_language(track_id, "eng");
    file->set_video_profile_level(0x7F);
  }
  // The division truncates to whole seconds: a start at 1000500 ms gives 1000 s after 1970, then
  // shifted to the 1904 epoch.
  const uint64_t creation = static_cast<uint64_t>(clip_start_ms / 1000) + ClipFile::kMp4EpochOffset;
  if (!file || !file->set_track_creation_time(track_id, creation)) {
    OvraLogEntry().warn() << "ERROR setting duration integer property on video " << current_file;
  }

  // Cleared before writing, so the clip counts as closed even when the file could not be made.
  in_clip = false;
  OvraLogEntry().debug() << "Writing " << clip_buffer.size() << " video packets";
  while (clip_buffer.size() > 0) {
    VideoPacket packet = clip_buffer.pop_front();
    const uint8_t* bytes = packet.data.data();
    const size_t count = packet.data.size();
    bool ok = false;
    if (!file) {
      ok = false;
    } else if (packet.nal_type == h264::kNalSps) {
      ok = file->add_h264_sequence_parameter_set(track_id, bytes, static_cast<uint16_t>(count));
      if (!ok) continue;  // refused changes are warned by the file
    } else if (packet.nal_type == h264::kNalPps) {
      ok = file->add_h264_picture_parameter_set(track_id, bytes, static_cast<uint16_t>(count));
      if (!ok) continue;
    } else {
      ok = file->write_sample(track_id, bytes, static_cast<uint32_t>(count), true);
    }
    if (!ok) OvraLogEntry().warn() << "ERROR Writing recorded packet to mp4 file " << current_file;
  }
  clip_buffer.clear();

  // The properties of the file as written decide whether it is stored.
  reader.load(file.get(), static_cast<uint64_t>(clip_start_ms));
  // Only a file that close completed may be stored.
  const bool closed = file && file->close();
  file.reset();
  track_id = 0;
  OvraLogEntry().debug() << "Finished video: " << current_file;
  if (!reader.loaded || !closed) {
    OvraLogEntry().warn() << "Error loading video info for video clip";
    return false;
  }
  // The descriptor is still open here because ClipFile leaves it to the caller; the Descriptor
  // closes it when this function returns.
  if (!read_clip_bytes(temp.fd, file_bytes)) {
    OvraLogEntry().warn() << "Unable to read back the video clip " << current_file << "; not stored";
    return false;
  }
  return true;
}

void VideoWriterImpl::write_mp4_clip() {
  // An early return keeps in_clip and the clip buffer, so a later call can write the same clip.
  if (!in_clip || clip_buffer.size() == 0) return;
  RecordingManager& manager = RecordingManager::instance();
  const std::string storage_path = manager.get_storage_path();
  if (storage_path.empty()) {
    OvraLogEntry().warn() << "Attempting to write h264 video to file, but no storage path available";
    return;
  }
  std::string folder = storage_path;
  if (!ovrasupport::hasEnding(folder, "/")) folder += "/";
  if (!ovrasupport::DirectoryExists(folder.c_str()) && !ovrasupport::makePath(folder.c_str(), 0755)) {
    OvraLogEntry().warn() << "Error creating directory: " << folder;
    return;
  }

  current_file = temp_file_path(storage_path);
  // Starts with no file, so every field holds its default until write_and_read_back loads it.
  VideoReader reader(static_cast<ClipFile*>(nullptr), 0);
  bool have_bytes = false;
  {
    // The lock covers creating, writing and reading back the shared temporary name; the bytes are
    // copied into file_bytes, so storing needs no lock.
    std::lock_guard<std::mutex> file_lock(temp_file_lock(current_file));
    have_bytes = write_and_read_back(reader);
  }
  if (have_bytes) manager.store_clip(camera_id, reader, file_bytes);
  // Cleared so no stale path remains between clips.
  current_file.clear();
}

}  // namespace ovra
