// The containers and codecs a video file may be in: only these are opened, every other is
// refused by its name before anything reads it further. libavformat picks a file's
// container from its bytes (whatever its name says), so the container is told by probing
// them, and only a listed one's demuxer is opened; the demuxer (for the probing) and the
// decoder are given the same lists as their own white lists.
#pragma once

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace ovra {

enum class FileKind {
  video,   // a video file read frame by frame: MP4/MOV, Matroska/WebM, AVI, MPEG-TS, raw H.264, H.265, MJPEG
  clip,    // a recorded clip read back: MP4
};

// libavformat's demuxers for `kind`, as its "format_whitelist" takes them.
std::string container_list(FileKind kind);
bool container_listed(FileKind kind, const std::string& demuxer);
// The name a person knows a container by, from its demuxer's description ("FLV").
std::string container_said(const char* name, const char* long_name);

// The video codecs a file's pictures may be coded in: H.264, H.265, MJPEG, MPEG-4 Part 2,
// MPEG-1, MPEG-2, VP8, VP9, AV1.
bool codec_listed(AVCodecID codec);
// Every decoder of those codecs by name, as "codec_whitelist" takes them.
std::string codec_list();
// The name a person knows a codec by ("Theora").
std::string codec_said(AVCodecID codec);

// The only protocol the demuxer may read through: the one opened file.
constexpr const char* kProtocolList = "file";

// "Video file refused: FLV is not read here".
std::string container_refusal(const std::string& said);
// "Video file refused: Theora video is not read here".
std::string codec_refusal(AVCodecID codec);

}  // namespace ovra
