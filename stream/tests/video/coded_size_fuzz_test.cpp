// The picture size reader against libavcodec's own decoders: real headers (an H.264 and an
// H.265 stream of parameter sets and a slice, H.264 codec data before a slice, a JPEG
// picture's first segments, and the forms in which a decoder reads bytes otherwise than
// their container says: H.264 and H.265 said to come after lengths whose codec data has
// its units after start codes, a JPEG picture over two buffers whose second starts with a
// segment longer than itself, a JPEG picture cut anywhere) mutated a few thousand times
// from a fixed seed. Whatever size a decoder sets up from the bytes, the reader told that
// size or told them unreadable (to be refused): never a size it did not tell. Each decoder
// goes on with small pictures, as it would, and is stopped where it asks for the picture
// format of a larger one, before it allocates.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coded_picture_size.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

using Bytes = std::vector<uint8_t>;
using Size = std::pair<long long, long long>;

// The sizes the decoder asks a format for.
struct SetUp {
  std::set<Size> sizes;
};

// Sides up to this are decoded on, as a decoder within the limit would.
constexpr int kDecodedSide = 1024;

AVPixelFormat choose_format(AVCodecContext* decoder, const AVPixelFormat* formats) {
  auto* seen = static_cast<SetUp*>(decoder->opaque);
  seen->sizes.insert({decoder->coded_width, decoder->coded_height});
  if (decoder->coded_width > kDecodedSide || decoder->coded_height > kDecodedSide) return AV_PIX_FMT_NONE;
  return avcodec_default_get_format(decoder, formats);
}

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Every size a fresh decoder of `codec` sets up from `packets` (then the end), given
// `config` as its codec data.
std::set<Size> decoder_sizes(AVCodecID codec, const Bytes& config, const std::vector<Bytes>& packets) {
  SetUp seen;
  const AVCodec* decoder = avcodec_find_decoder(codec);
  std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(decoder));
  if (!config.empty()) {
    context->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), context->extradata);
    context->extradata_size = static_cast<int>(config.size());
  }
  context->opaque = &seen;
  context->get_format = &choose_format;
  context->thread_count = 1;
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) return {};
  const auto note = [&] {
    // The size it allocates for (before cropping).
    if (context->coded_width > 0 && context->coded_height > 0) {
      seen.sizes.insert({context->coded_width, context->coded_height});
    }
  };
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const Bytes& bytes : packets) {
    if (bytes.empty()) continue;
    Bytes padded = bytes;
    padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(bytes.size());
    avcodec_send_packet(context.get(), packet);
    while (avcodec_receive_frame(context.get(), frame) == 0) av_frame_unref(frame);
    note();
  }
  avcodec_send_packet(context.get(), nullptr);
  while (avcodec_receive_frame(context.get(), frame) == 0) av_frame_unref(frame);
  note();
  av_frame_free(&frame);
  av_packet_free(&packet);
  std::set<Size> sizes;
  for (const Size& s : seen.sizes) {
    if (s.first > 0 && s.second > 0) sizes.insert(s);
  }
  return sizes;
}

// One mutation of `seed` within its first `span` bytes: bits flipped, a byte put in or
// taken out, the bytes cut short, or (for JPEG) the frame header's marker changed.
Bytes mutated(const Bytes& seed, size_t span, std::mt19937& random, const Bytes& markers) {
  Bytes out = seed;
  const int kind = static_cast<int>(random() % 5);
  const auto at = [&] { return static_cast<size_t>(random() % std::min(span, out.size())); };
  switch (kind) {
    case 0:
    case 1:
      for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) out[at()] ^= static_cast<uint8_t>(1u << (random() % 8));
      break;
    case 2:
      out.insert(out.begin() + static_cast<long>(at()), static_cast<uint8_t>(random()));
      break;
    case 3:
      out.resize(at() + 1);
      break;
    default:
      if (!markers.empty()) {
        for (size_t i = 0; i + 1 < out.size(); ++i) {
          if (out[i] == 0xFF && out[i + 1] == 0xC0) {
            out[i + 1] = markers[random() % markers.size()];
            break;
          }
        }
      } else {
        out.erase(out.begin() + static_cast<long>(at()));
      }
      break;
  }
  return out;
}

// The stream's first units after start codes: parameter sets and the first slice's start.
Bytes h264_seed() {
  // 64 x 48, baseline, as x264 writes it, then a picture parameter set and a slice header.
  return {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x04, 0x7B, 0x01, 0x6A, 0x0C, 0x0C, 0x0D, 0x4A, 0x00, 0x00,
          0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x29, 0x1E, 0x2C, 0x5C, 0x90, 0, 0, 0, 1, 0x68, 0xCB, 0x8C,
          0xB2, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x3F, 0xFF, 0xF0, 0x80};
}

// The same for H.265, 64 x 48 as x265 writes it: video, sequence and picture parameter
// sets, then a slice's first bytes.
Bytes h265_seed() {
  return {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
          0x98, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3F, 0x95, 0x98, 0x09, 0x00, 0x00, 0x00, 0x01, 0x42,
          0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x98, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x3F,
          0x90, 0x04, 0x10, 0x62, 0x29, 0x4B, 0x2B, 0x35, 0xC9, 0x95, 0xFF, 0xE0, 0x00, 0x20, 0x00, 0x2D,
          0x41, 0x81, 0x81, 0x81, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x1E, 0x08, 0x00,
          0x00, 0x00, 0x01, 0x44, 0x01, 0xC1, 0x73, 0xD0, 0x89, 0x00, 0x00, 0x00, 0x01, 0x28, 0x01, 0xAF,
          0x05, 0x78, 0xF7, 0x96, 0x49, 0x8F, 0xB1, 0x05, 0x8B, 0x71, 0x1E, 0x97, 0x9F, 0xE7, 0x93, 0x75,
          0x2A, 0x7B, 0x55, 0xB0, 0x85, 0xC4, 0xF2, 0xCF, 0x98, 0xF9, 0xAE, 0xBE, 0x02, 0x9C, 0x44, 0xBA, 0xF5};
}

// Codec data of the H.264 seed's parameter sets (a configuration record), and its slice
// after a 4-byte length.
Bytes avc_config() {
  const Bytes seed = h264_seed();
  Bytes out = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0, 27};
  out.insert(out.end(), seed.begin() + 4, seed.begin() + 31);
  out.insert(out.end(), {1, 0, 4});
  out.insert(out.end(), seed.begin() + 35, seed.begin() + 39);
  return out;
}
Bytes avc_slice() {
  const Bytes seed = h264_seed();
  Bytes out = {0, 0, 0, static_cast<uint8_t>(seed.size() - 42)};
  out.insert(out.end(), seed.begin() + 42, seed.end());
  return out;
}

// The parameter sets of a seed after start codes, without its slice: codec data as a
// container that says nothing of framing may carry it.
Bytes without_slice(const Bytes& seed, uint8_t slice_header) {
  for (size_t i = 0; i + 4 < seed.size(); ++i) {
    if (seed[i] == 0 && seed[i + 1] == 0 && seed[i + 2] == 1 && seed[i + 3] == slice_header) {
      return Bytes(seed.begin(), seed.begin() + static_cast<long>(i > 0 && seed[i - 1] == 0 ? i - 1 : i));
    }
  }
  return seed;
}

// A JPEG picture over two buffers: the first up to its frame header, the second starting
// with an application segment whose length runs past the buffer's end.
std::vector<Bytes> jpeg_behind_long_segment(const Bytes& jpeg) {
  size_t frame = 0;
  while (frame + 1 < jpeg.size() && !(jpeg[frame] == 0xFF && jpeg[frame + 1] == 0xC0)) ++frame;
  Bytes second = {0xFF, 0xE1, 0x40, 0x00, 'E', 'x', 'i', 'f', 0, 0};
  second.insert(second.end(), jpeg.begin() + static_cast<long>(frame), jpeg.end());
  return {Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(frame)), second};
}

std::string hex_of(const std::vector<Bytes>& parts) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (const Bytes& part : parts) {
    if (!hex.empty()) hex += " | ";
    for (size_t b = 0; b < std::min<size_t>(part.size(), 96); ++b) {
      hex += digits[part[b] >> 4];
      hex += digits[part[b] & 15];
    }
  }
  return hex;
}

TEST(CodedSizeFuzz, TheReaderTellsEverySizeADecoderSetsUp) {
  av_log_set_level(AV_LOG_QUIET);
  const std::vector<uchar> jpeg_bytes = [] {
    std::vector<uchar> b;
    cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 90, 200)), b);
    return b;
  }();
  const Bytes jpeg(jpeg_bytes.begin(), jpeg_bytes.end());
  const Bytes jpeg_markers = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC7, 0xC9, 0xCB, 0xCF, 0xF7, 0xF8, 0xDE, 0xDF};
  enum Mutate { kConfig = 1, kPackets = 2 };
  const struct {
    const char* what;
    AVCodecID codec;
    ovra::CodedFormat format;
    int length_size;   // as the caps say (the stream format "avc" or "hvc1": 4)
    Bytes config;
    std::vector<Bytes> packets;
    int mutate;
    size_t span;   // where the mutations fall
    Bytes markers;
    bool cut = false;   // the packets joined and cut again anywhere
  } cases[] = {
      {"H.264", AV_CODEC_ID_H264, ovra::CodedFormat::H264, 0, {}, {h264_seed()}, kPackets, 34, {}},
      {"H.265", AV_CODEC_ID_HEVC, ovra::CodedFormat::H265, 0, {}, {h265_seed()}, kPackets, 80, {}},
      {"H.264 codec data", AV_CODEC_ID_H264, ovra::CodedFormat::H264, 4, avc_config(), {avc_slice()}, kConfig, 40,
       {}},
      {"H.264 after lengths, codec data after start codes", AV_CODEC_ID_H264, ovra::CodedFormat::H264, 4,
       without_slice(h264_seed(), 0x65), {h264_seed()}, kConfig | kPackets, 40, {}},
      {"H.265 after lengths, codec data after start codes", AV_CODEC_ID_HEVC, ovra::CodedFormat::H265, 4,
       without_slice(h265_seed(), 0x28), {h265_seed()}, kConfig | kPackets, 80, {}},
      {"JPEG", AV_CODEC_ID_MJPEG, ovra::CodedFormat::Jpeg, 0, {}, {jpeg}, kPackets, 200, jpeg_markers},
      {"JPEG behind a segment longer than its buffer", AV_CODEC_ID_MJPEG, ovra::CodedFormat::Jpeg, 0, {},
       jpeg_behind_long_segment(jpeg), kPackets, 200, jpeg_markers},
      {"JPEG cut anywhere", AV_CODEC_ID_MJPEG, ovra::CodedFormat::Jpeg, 0, {}, {jpeg}, kPackets, 200, jpeg_markers,
       true},
  };
  std::mt19937 random(20261215);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.packets.empty());
    int mismatches = 0;
    int set_up = 0;
    // At least 3000 mutants, and as many more as it takes for 100 set-ups (most H.264
    // mutants break a set the decoder then refuses, or are told unreadable).
    for (int i = 0; (i < 3000 || set_up < 100) && i < 40000 && mismatches < 5; ++i) {
      Bytes config = c.config;
      std::vector<Bytes> packets = c.packets;
      const bool on_config = (c.mutate & kConfig) != 0 && ((c.mutate & kPackets) == 0 || random() % 2 == 0);
      if (on_config) {
        config = mutated(config, c.span, random, c.markers);
      } else {
        Bytes& packet = packets[random() % packets.size()];
        packet = mutated(packet, c.span, random, c.markers);
      }
      if (c.cut && packets.size() == 1 && packets[0].size() > 1) {
        const auto at = static_cast<long>(1 + random() % (packets[0].size() - 1));
        packets = {Bytes(packets[0].begin(), packets[0].begin() + at), Bytes(packets[0].begin() + at, packets[0].end())};
      }
      ovra::CodedStream stream;
      stream.format = c.format;
      stream.length_size = c.length_size;
      stream.framing_unknown = c.length_size > 0;
      std::set<Size> told;
      const auto tell = [&](long long w, long long h) { told.insert({w, h}); };
      if (!config.empty()) ovra::codec_data_sizes(stream, config.data(), config.size(), tell);
      for (const Bytes& packet : packets) ovra::coded_sizes(stream, packet.data(), packet.size(), tell);
      if (told.count({ovra::kUnreadable, ovra::kUnreadable}) != 0) continue;
      for (const Size& s : decoder_sizes(c.codec, config, packets)) {
        ++set_up;
        if (told.count(s) != 0) continue;
        ++mismatches;
        std::vector<Bytes> parts = {config};
        parts.insert(parts.end(), packets.begin(), packets.end());
        ADD_FAILURE() << "the decoder set up " << s.first << " x " << s.second << ", the reader told "
                      << told.size() << " sizes: " << hex_of(parts);
      }
    }
    // The mutations reached the decoders' set-up often enough to mean something.
    EXPECT_GE(set_up, 100);
  }
}

}  // namespace
