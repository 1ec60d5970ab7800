// What the demuxing process (stream/demux) tells the reader over its pipe: the file's facts
// once, then the chosen stream's packets, then how the reading ended. Every message is a
// 32-bit little-endian length, a kind, then its body; the reader takes no message longer
// than kMaxMessageBytes and no field that overruns its message.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "sequence_check.h"
#include "video_file_bounds.h"

namespace ovra {
namespace demux {

// What the demuxer tells of one stream: its codec parameters, as the decoder opens from
// them, and its timing.
struct StreamFacts {
  int index = -1;
  int codec_type = AVMEDIA_TYPE_UNKNOWN;
  int codec_id = AV_CODEC_ID_NONE;
  uint32_t codec_tag = 0;
  int format = -1;
  int width = 0;
  int height = 0;
  int profile = FF_PROFILE_UNKNOWN;
  int level = FF_LEVEL_UNKNOWN;
  int bits_per_coded_sample = 0;
  int bits_per_raw_sample = 0;
  int field_order = AV_FIELD_UNKNOWN;
  int color_range = AVCOL_RANGE_UNSPECIFIED;
  int color_primaries = AVCOL_PRI_UNSPECIFIED;
  int color_trc = AVCOL_TRC_UNSPECIFIED;
  int color_space = AVCOL_SPC_UNSPECIFIED;
  int chroma_location = AVCHROMA_LOC_UNSPECIFIED;
  AVRational sample_aspect_ratio{0, 1};
  int video_delay = 0;
  int64_t bit_rate = 0;
  std::string extradata;
  AVRational time_base{0, 1};
  AVRational avg_frame_rate{0, 1};
  AVRational r_frame_rate{0, 1};
  int64_t start_time = AV_NOPTS_VALUE;
  int64_t duration = AV_NOPTS_VALUE;
  int64_t nb_frames = 0;
  int64_t index_entries = 0;
  // The largest sequence its first packets state (read before the probing decoder).
  Sequence scanned;
};

struct FileFacts {
  std::string container;   // libavformat's demuxer
  int64_t duration = AV_NOPTS_VALUE;     // in AV_TIME_BASE units
  int64_t start_time = AV_NOPTS_VALUE;
  // What the demuxing process may hold from now on: what it took to open the file and the
  // room it has for reading on. The rest of kFileBound is the decoder's.
  long long demuxer_bytes = 0;
  std::vector<StreamFacts> streams;
};

// The facts of a stream as libavformat holds them.
StreamFacts describe(const AVStream& stream);
// The stream's codec parameters into `p` (whose own codec data is replaced); a negative
// AVERROR when its codec data cannot be allocated.
int to_parameters(const StreamFacts& facts, AVCodecParameters* p);

enum class Kind : uint8_t {
  facts = 'F',     // FileFacts
  packet = 'P',    // a packet of the chosen stream
  damaged = 'D',   // a read failed on a damaged part; the next goes on after it
  end = 'E',       // the end of the file
  refused = 'R',   // the file is refused: the text says why
  failed = 'X',    // the file cannot be read: the text says why
  note = 'L',      // a line the libraries said: a 32-bit level, then the text
};

constexpr size_t kHeadBytes = 5;   // length, kind
constexpr size_t kMaxMessageBytes = static_cast<size_t>(kMaxPacketBytes) + (1u << 20);
// A packet's fields before its side data: pts, dts, duration, position, flags, side data count.
constexpr size_t kPacketFieldBytes = 4 * 8 + 4 + 4;

// A whole message of `kind` with `body`.
std::string message(Kind kind, const std::string& body);
std::string encode(const FileFacts& facts);
bool decode(const uint8_t* data, size_t size, FileFacts& facts);

// A packet's message without its data: its head, fields and side data, to be followed by
// the packet's bytes. Empty when the packet is larger than a message may be.
std::string packet_head(const AVPacket& packet);

// A descriptor of process `pid` (which keeps naming it after it ended, never a process
// that took its number), and a signal sent through one.
inline int open_process(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int signal_process(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The demuxing program and its reader speak over SOCK_SEQPACKET sockets in short messages,
// with the descriptors they hand over beside them.
constexpr size_t kMaxDescriptors = 3;
// False when it could not be sent whole.
bool send_with_descriptors(int socket, const std::string& text, const int* fds, size_t count);
// One message of at most `max_bytes` into `text`, the descriptors beside it into `fds` (at
// most kMaxDescriptors: others are closed, and all are close-on-exec): its size, 0 when
// the socket ended, -1 when it failed (errno), -2 when the message was cut short.
long receive_with_descriptors(int socket, size_t max_bytes, std::string& text, std::vector<int>& fds);

uint32_t read_le32(const uint8_t* p);
int64_t read_le64(const uint8_t* p);

}  // namespace demux
}  // namespace ovra
