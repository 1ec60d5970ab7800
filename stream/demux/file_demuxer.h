// The demuxing of one opened video file, as the demuxing process (main.cpp) does it: the
// container told from the file's bytes and refused by name unless it is listed
// (video_formats.h), the stream's stated sizes and its first packets' sequence headers
// checked before the probing decoder sees them, then the first video stream's packets in
// file order. libavformat sizes its tables and codec data from the counts the file states;
// running it here, in a process whose memory the kernel limits, keeps what a file makes it
// take within the file's bound wherever the count lies.
#pragma once

#include <memory>
#include <string>

#include "demux_wire.h"
#include "video_formats.h"

namespace ovra {

// "Video file refused: reading its container needs more than the 512 MiB a video file may take".
std::string container_memory_refusal();

class FileDemuxer {
public:
  // Reads `fd` (a regular file, left open) at positions of its own.
  explicit FileDemuxer(int fd);
  ~FileDemuxer();
  FileDemuxer(const FileDemuxer&) = delete;
  FileDemuxer& operator=(const FileDemuxer&) = delete;

  // Opens the file as a video file (its first video stream, probed and checked) or as a
  // recorded clip (every stream as its header states it). `name` tells raw streams'
  // formats by their extension; nothing is opened by it. False with error() (refused()
  // when the file is refused rather than unreadable).
  bool open(const std::string& name, FileKind kind);
  demux::FileFacts& facts() { return facts_; }

  // The next packet of the chosen stream: 0, AVERROR_EOF at the end, AVERROR(ENOMEM) where
  // the demuxer needs more memory than it may take, another error for a damaged part (the
  // next read goes on after it).
  int next(AVPacket* packet);

  bool refused() const { return refused_; }
  const std::string& error() const { return error_; }

private:
  class Demuxer;
  bool refuse(const std::string& why);
  bool fail(const std::string& why);
  bool scan_headers(const std::string& name, const AVInputFormat* format, FileKind kind);

  int fd_;
  std::unique_ptr<Demuxer> demuxer_;
  AVFormatContext* input_ = nullptr;
  int stream_index_ = -1;
  std::vector<Sequence> scanned_;
  demux::FileFacts facts_;
  bool refused_ = false;
  std::string error_;
};

}  // namespace ovra
