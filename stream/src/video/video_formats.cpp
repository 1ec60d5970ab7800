/*
 * Holds the containers and codecs that are read, and turns them into comma-separated name lists
 * and into the refusal messages for files outside them. Each container has a kind: a clip
 * container is listed both for clips and for video files, and a video container only when video
 * files are asked for. Codec names come from the decoders the loaded libraries carry, filtered by
 * the codec table. Library descriptions are cut to their first words for messages.
 */
#include "video_formats.h"

#include <algorithm>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace ovra {

namespace {

struct Container {
  const char* demuxer;
  FileKind kind;   // video: read as a video file only; clip: also as a recorded clip
};

const Container kContainers[] = {
    {"mov,mp4,m4a,3gp,3g2,mj2", FileKind::clip},
    {"matroska,webm", FileKind::video},
    {"avi", FileKind::video},
    {"mpegts", FileKind::video},
    {"h264", FileKind::video},
    {"hevc", FileKind::video},
    {"jpeg_pipe", FileKind::video},   // JPEG pictures one after the other (raw MJPEG)
    {"mjpeg", FileKind::video},
};

const AVCodecID kCodecs[] = {
    AV_CODEC_ID_H264, AV_CODEC_ID_HEVC, AV_CODEC_ID_MJPEG, AV_CODEC_ID_MPEG4, AV_CODEC_ID_MPEG1VIDEO,
    AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_VP8, AV_CODEC_ID_VP9, AV_CODEC_ID_AV1,
};

// Asking for video files lists every container; any other kind lists only the containers marked
// clip.
bool listed_for(FileKind wanted, FileKind kind) { return wanted == FileKind::video || kind == FileKind::clip; }

// A description's first words: "FLV (Flash Video)" -> "FLV", "QuickTime / MOV" -> "QuickTime".
std::string first_words(const std::string& text) {
  // npos is the largest size_t, so the minimum picks whichever separator occurs (the earlier when
  // both do), and with neither the whole text is kept.
  const size_t end = std::min(text.find(" ("), text.find(" / "));
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

std::string container_list(FileKind kind) {
  std::string list;
  for (const Container& c : kContainers) {
    if (!listed_for(kind, c.kind)) continue;
    if (!list.empty()) list += ",";
    list += c.demuxer;
  }
  return list;
}

bool container_listed(FileKind kind, const std::string& demuxer) {
  return std::any_of(std::begin(kContainers), std::end(kContainers),
                     [&](const Container& c) { return listed_for(kind, c.kind) && demuxer == c.demuxer; });
}

std::string container_said(const char* name, const char* long_name) {
  // An empty long name counts as none and falls back to the short name.
  if (long_name != nullptr && *long_name != '\0') return first_words(long_name);
  return name != nullptr ? name : "this container";
}

bool codec_listed(AVCodecID codec) {
  return std::find(std::begin(kCodecs), std::end(kCodecs), codec) != std::end(kCodecs);
}

std::string codec_list() {
  // The libraries' decoders are fixed once they are loaded: listed once.
  static const std::string list = [] {
    std::string names;
    void* at = nullptr;
    // Every decoder for a listed codec is named, so one codec may give several names; the reader
    // passes this list as the decoder's codec_whitelist.
    while (const AVCodec* codec = av_codec_iterate(&at)) {
      if (!av_codec_is_decoder(codec) || !codec_listed(codec->id)) continue;
      if (!names.empty()) names += ",";
      names += codec->name;
    }
    return names;
  }();
  return list;
}

std::string codec_said(AVCodecID codec) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(codec);
  if (d == nullptr) return "unknown";
  return first_words(d->long_name != nullptr ? d->long_name : d->name);
}

std::string container_refusal(const std::string& said) { return "Video file refused: " + said + " is not read here"; }

std::string codec_refusal(AVCodecID codec) {
  return "Video file refused: " + codec_said(codec) + " video is not read here";
}

}  // namespace ovra
