// The picture size reader against libavcodec's own decoders: real headers (an H.264 and an
// H.265 stream of parameter sets and a slice, H.264 codec data before a slice, a JPEG
// picture's first segments) mutated a few thousand times from a fixed seed. Whatever size
// a decoder sets up from the bytes, the reader told that size or told them unreadable (to
// be refused): never a size it did not tell. Each decoder is stopped where it asks for its
// picture format, before it allocates.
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

AVPixelFormat refuse_format(AVCodecContext* decoder, const AVPixelFormat*) {
  auto* seen = static_cast<SetUp*>(decoder->opaque);
  seen->sizes.insert({decoder->coded_width, decoder->coded_height});
  return AV_PIX_FMT_NONE;
}

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// Every size a fresh decoder of `codec` sets up from `bytes` (one packet, then the end),
// given `config` as its codec data.
std::set<Size> decoder_sizes(AVCodecID codec, const Bytes& config, const Bytes& bytes) {
  SetUp seen;
  const AVCodec* decoder = avcodec_find_decoder(codec);
  std::unique_ptr<AVCodecContext, ContextFree> context(avcodec_alloc_context3(decoder));
  if (!config.empty()) {
    context->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(config.begin(), config.end(), context->extradata);
    context->extradata_size = static_cast<int>(config.size());
  }
  context->opaque = &seen;
  context->get_format = &refuse_format;
  context->thread_count = 1;
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) return {};
  AVPacket* packet = av_packet_alloc();
  Bytes padded = bytes;
  padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet->data = padded.data();
  packet->size = static_cast<int>(bytes.size());
  AVFrame* frame = av_frame_alloc();
  avcodec_send_packet(context.get(), packet);
  while (avcodec_receive_frame(context.get(), frame) == 0) av_frame_unref(frame);
  avcodec_send_packet(context.get(), nullptr);
  while (avcodec_receive_frame(context.get(), frame) == 0) av_frame_unref(frame);
  av_frame_free(&frame);
  av_packet_free(&packet);
  // The size it allocates for (before cropping).
  if (context->coded_width > 0 && context->coded_height > 0) {
    seen.sizes.insert({context->coded_width, context->coded_height});
  }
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

TEST(CodedSizeFuzz, TheReaderTellsEverySizeADecoderSetsUp) {
  av_log_set_level(AV_LOG_QUIET);
  const std::vector<uchar> jpeg_bytes = [] {
    std::vector<uchar> b;
    cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 90, 200)), b);
    return b;
  }();
  const struct {
    const char* what;
    AVCodecID codec;
    ovra::CodedFormat format;
    Bytes seed;
    size_t span;   // where the mutations fall
    Bytes markers;
    Bytes packet;   // for codec data as the seed: the packet after it
  } cases[] = {
      {"H.264", AV_CODEC_ID_H264, ovra::CodedFormat::H264, h264_seed(), 34, {}},
      {"H.265", AV_CODEC_ID_HEVC, ovra::CodedFormat::H265, h265_seed(), 80, {}},
      {"H.264 codec data", AV_CODEC_ID_H264, ovra::CodedFormat::H264, avc_config(), 40, {}, avc_slice()},
      {"JPEG", AV_CODEC_ID_MJPEG, ovra::CodedFormat::Jpeg, Bytes(jpeg_bytes.begin(), jpeg_bytes.end()), 200,
       {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC7, 0xC9, 0xCB, 0xCF, 0xF7, 0xF8, 0xDE, 0xDF}},
  };
  std::mt19937 random(20261215);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.seed.empty());
    int mismatches = 0;
    int set_up = 0;
    for (int i = 0; i < 3000 && mismatches < 5; ++i) {
      const Bytes mutant = mutated(c.seed, c.span, random, c.markers);
      const Bytes config = c.packet.empty() ? Bytes() : mutant;
      const Bytes& bytes = c.packet.empty() ? mutant : c.packet;
      ovra::CodedStream stream;
      stream.format = c.format;
      std::set<Size> told;
      const auto tell = [&](long long w, long long h) { told.insert({w, h}); };
      ovra::codec_data_sizes(stream, config.data(), config.size(), tell);
      ovra::coded_sizes(stream, bytes.data(), bytes.size(), tell);
      if (told.count({ovra::kUnreadable, ovra::kUnreadable}) != 0) continue;
      for (const Size& s : decoder_sizes(c.codec, config, bytes)) {
        ++set_up;
        if (told.count(s) != 0) continue;
        ++mismatches;
        std::string hex;
        for (size_t b = 0; b < std::min<size_t>(mutant.size(), 64); ++b) {
          static const char* digits = "0123456789abcdef";
          hex += digits[mutant[b] >> 4];
          hex += digits[mutant[b] & 15];
        }
        ADD_FAILURE() << "the decoder set up " << s.first << " x " << s.second << ", the reader told "
                      << told.size() << " sizes: " << hex;
      }
    }
    // The mutations reached the decoders' set-up often enough to mean something.
    EXPECT_GT(set_up, 20);
  }
}

}  // namespace
