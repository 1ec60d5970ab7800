// A video file's container read in a process of its own, whose memory the kernel limits:
// whatever the container's index, tables and codec data make libavformat allocate (an FLV's
// keyframe list, an MP4's tables wherever they lie in its boxes, a Matroska file's cues), an
// allocation beyond the file's bound fails there and the file is refused, while this
// process lives on. The process tells the file's facts, then hands the first video
// stream's packets over a pipe, read ahead while the decoder works.
//
// The processes are made by the program ovrademux (installed beside the stream library),
// started once for this process when a file is first read: it loads the codec libraries
// once and forks a process for each file, so a file costs a fork rather than their loading.
// Neither it nor a file's process runs as root or reads anything but the descriptors it is
// handed; it ends when this process does, a file's process when its reading is closed.
//
// How a file's reading ends is always said: a process that ends without telling the file's
// end (killed by the system for memory, crashed, gone quiet for a minute, or sending what is
// not understood) ends the reading with a refusal, never with what looks like the end.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "demux_wire.h"
#include "video_formats.h"

namespace ovra {

class DemuxedFile {
public:
  enum class Read {
    packet,    // the next packet is in the AVPacket
    damaged,   // a damaged part of the file: the next read goes on after it
    end,       // the end of the file
    stopped,   // the reading stopped: error() says why (refused() for a refusal)
  };

  DemuxedFile();
  ~DemuxedFile();   // ends the process
  DemuxedFile(const DemuxedFile&) = delete;
  DemuxedFile& operator=(const DemuxedFile&) = delete;

  // Starts the demuxing of `fd` (an opened regular file, which the caller keeps) as `kind`
  // and waits for the file's facts. `name` tells raw streams by their extension (only the
  // last part of a path is passed on). False with error() otherwise.
  bool open(int fd, const std::string& name, FileKind kind);
  const demux::FileFacts& facts() const { return facts_; }
  // The next packet of the first video stream.
  Read read(AVPacket* packet);

  const std::string& error() const { return error_; }
  bool refused() const { return refused_; }
  // The demuxing process while it runs, else -1.
  pid_t process() const { return pid_; }
  void close();

private:
  struct Pipe;
  bool stop(const std::string& why, bool refused);
  bool stop_with_status();
  bool lost(int got);
  // Reads `size` bytes of a message; false, the reading stopped and said why, otherwise.
  bool receive(void* to, size_t size);
  bool receive_head(uint32_t& size, demux::Kind& kind);
  Read receive_packet(uint32_t size, AVPacket* packet);
  void end_process();

  pid_t pid_ = -1;
  int pidfd_ = -1;     // the file's process, to end it (never another that took its number)
  int status_ = -1;    // how the file's process ended, told by the program that made it
  std::unique_ptr<Pipe> pipe_;
  demux::FileFacts facts_;
  bool ended_ = false;
  bool refused_ = false;
  std::string error_;
#ifdef KESTROVA_BENCH_DEMUX_IN_PROCESS
  std::unique_ptr<class FileDemuxer> in_process_;
#endif
};

// The demuxing program and how long it may give nothing before it counts as stalled; for
// tests. An empty `program` goes back to the installed one, `stall_ms` <= 0 to a minute.
void set_demuxing_program(const std::string& program, int stall_ms);

}  // namespace ovra
