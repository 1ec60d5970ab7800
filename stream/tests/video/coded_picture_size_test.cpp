// Picture sizes read from coded video's own bytes, and the guard that refuses a size beyond
// the limit before a decoder sees the bytes declaring it. Real encoders' streams read as the
// size they were made at; headers written here from the codecs' syntax (every optional
// part their size comes after) read as the size they state; and a decoder handed such
// bytes behind a container or caps of a small size never sees them, whatever the codec,
// in buffers and in buffer lists.
#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "coded_picture_size.h"
#include "gstreamer_warm_up.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/process.h"
#include "picture_size_guard.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ovra::CodedFormat;
using ovra::CodedStream;

// ---- writing headers bit by bit ----

class BitWriter {
public:
  void u(int count, uint64_t value) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  void ue(uint64_t value) {
    const uint64_t code = value + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    u(length, 0);
    u(length + 1, code);
  }
  void se(long long value) { ue(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value)); }
  // The bits, ended by a stop bit and zeros to the byte.
  Bytes finish() {
    bit(1);
    while (bits_ % 8 != 0) bit(0);
    return bytes_;
  }

private:
  void bit(unsigned value) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (value) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
    ++bits_;
  }
  Bytes bytes_;
  size_t bits_ = 0;
};

// A unit's payload with a 0x03 after every two zero bytes that a byte up to 3 follows.
Bytes escaped(const Bytes& payload) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : payload) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes with_start_code(const Bytes& unit) {
  Bytes out = {0, 0, 0, 1};
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct H264Sps {
  int profile = 66;
  uint64_t width_mbs = 4;
  uint64_t height_units = 3;
  bool frames_only = true;
  bool scaling = false;
  int order_type = 2;
  uint64_t cycle = 3;   // of order type 1
};

Bytes h264_sps(const H264Sps& s) {
  BitWriter w;
  w.u(8, s.profile);
  w.u(8, 0);
  w.u(8, 40);
  w.ue(0);
  if (s.profile == 100 || s.profile == 144) {
    w.ue(1);   // 4:2:0
    w.ue(0);
    w.ue(0);
    w.u(1, 0);
    w.u(1, s.scaling);
    if (s.scaling) {
      for (int i = 0; i < 8; ++i) {
        const bool present = i == 0 || i == 6;
        w.u(1, present);
        for (int j = 0; present && j < (i < 6 ? 16 : 64); ++j) w.se(j % 2 == 0 ? 3 : -2);
      }
    }
  }
  w.ue(0);
  w.ue(s.order_type);
  if (s.order_type == 0) w.ue(2);
  if (s.order_type == 1) {
    w.u(1, 0);
    w.se(-1);
    w.se(2);
    w.ue(s.cycle);
    for (uint64_t i = 0; i < s.cycle; ++i) w.se(static_cast<long long>(i % 3) - 1);
  }
  w.ue(1);
  w.u(1, 0);
  w.ue(s.width_mbs - 1);
  w.ue(s.height_units - 1);
  w.u(1, s.frames_only);
  if (!s.frames_only) w.u(1, 0);
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 0);
  Bytes unit = {0x67};
  const Bytes payload = escaped(w.finish());
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

// An H.265 sequence parameter set with two sub-layers (one with its own profile and
// level, one with a level only).
Bytes h265_sps(uint64_t width, uint64_t height) {
  BitWriter w;
  w.u(4, 0);
  w.u(3, 2);
  w.u(1, 1);
  w.u(2, 0);
  w.u(1, 0);
  w.u(5, 1);
  w.u(32, 0x60000000);
  w.u(4, 9);
  w.u(43, 0);
  w.u(1, 0);
  w.u(8, 93);
  w.u(1, 1);
  w.u(1, 1);
  w.u(1, 0);
  w.u(1, 1);
  for (int i = 2; i < 8; ++i) w.u(2, 0);
  w.u(2, 0);
  w.u(1, 0);
  w.u(5, 1);
  w.u(32, 0x60000000);
  w.u(4, 9);
  w.u(43, 0);
  w.u(1, 0);
  w.u(8, 90);
  w.u(8, 60);
  w.ue(0);
  w.ue(3);
  w.u(1, 0);
  w.ue(width);
  w.ue(height);
  Bytes unit = {0x42, 0x01};
  const Bytes payload = escaped(w.finish());
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

// An AV1 sequence header unit; `full` gives it timing, a decoder model and two operating
// points with their delays, else it is the reduced header of a still picture.
Bytes av1_sequence_header(bool full, uint64_t width, uint64_t height) {
  BitWriter w;
  w.u(3, 0);
  w.u(1, full ? 0 : 1);
  w.u(1, full ? 0 : 1);
  if (!full) {
    w.u(5, 8);
  } else {
    w.u(1, 1);
    w.u(32, 1);
    w.u(32, 25);
    w.u(1, 1);
    w.u(3, 0b010);   // uvlc: one leading zero, then the value's bit
    w.u(1, 1);
    w.u(5, 9);
    w.u(32, 1);
    w.u(5, 3);
    w.u(5, 3);
    w.u(1, 1);
    w.u(5, 1);
    for (int point = 0; point < 2; ++point) {
      w.u(12, point == 0 ? 0x101 : 0);
      w.u(5, point == 0 ? 9 : 4);
      if (point == 0) w.u(1, 0);
      w.u(1, 1);
      w.u(10, 77);
      w.u(10, 33);
      w.u(1, 0);
      w.u(1, 1);
      w.u(4, 9);
    }
  }
  w.u(4, 15);
  w.u(4, 15);
  w.u(16, width - 1);
  w.u(16, height - 1);
  const Bytes payload = w.finish();
  Bytes unit = {0x0A, static_cast<uint8_t>(payload.size())};
  unit.insert(unit.end(), payload.begin(), payload.end());
  return unit;
}

// ---- real encoders ----

struct Encoded {
  GstCaps* caps = nullptr;
  std::vector<Bytes> buffers;
  Encoded() = default;
  Encoded(const Encoded&) = delete;
  Encoded& operator=(const Encoded&) = delete;
  ~Encoded() {
    if (caps != nullptr) gst_caps_unref(caps);
  }
};

// Runs `videotestsrc ! <raw caps> ! <encoder>` and keeps what comes out.
void encode(const std::string& raw, const std::string& encoder, int frames, Encoded& out) {
  const std::string description = "videotestsrc num-buffers=" + std::to_string(frames) + " ! " + raw + " ! " +
                                  encoder + " ! appsink name=out sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_EQ(error, nullptr) << description << ": " << error->message;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
    if (out.caps == nullptr) out.caps = gst_caps_ref(gst_sample_get_caps(sample));
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      out.buffers.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  ASSERT_GE(out.buffers.size(), static_cast<size_t>(frames)) << description;
}

Bytes codec_data(GstCaps* caps) {
  const GValue* value = gst_structure_get_value(gst_caps_get_structure(caps, 0), "codec_data");
  if (value == nullptr) return {};
  GstMapInfo map;
  GstBuffer* buffer = gst_value_get_buffer(value);
  Bytes bytes;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    bytes.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
  }
  return bytes;
}

using Sizes = std::set<std::pair<long long, long long>>;

Sizes sizes_of(CodedStream stream, const Encoded& encoded) {
  Sizes sizes;
  const auto seen = [&](long long w, long long h) { sizes.insert({w, h}); };
  const Bytes config = codec_data(encoded.caps);
  ovra::codec_data_sizes(stream, config.data(), config.size(), seen);
  for (const Bytes& b : encoded.buffers) ovra::coded_sizes(stream, b.data(), b.size(), seen);
  return sizes;
}

Sizes sizes_of(CodedStream stream, const Bytes& bytes) {
  Sizes sizes;
  ovra::coded_sizes(stream, bytes.data(), bytes.size(), [&](long long w, long long h) { sizes.insert({w, h}); });
  return sizes;
}

CodedStream coded(CodedFormat format, int length_size = 0, bool length_delimited = false) {
  CodedStream s;
  s.format = format;
  s.length_size = length_size;
  s.length_delimited = length_delimited;
  return s;
}

// A VP9 key frame of profile 0 stating width x height (its size follows the frame's first
// byte, the sync code and four bits of colour).
void vp9_key_frame_claiming(Bytes& frame, uint32_t width, uint32_t height) {
  const auto put = [&](size_t at, int count, uint32_t value) {
    for (int i = 0; i < count; ++i, ++at) {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (at % 8));
      if ((value >> (count - 1 - i)) & 1u) {
        frame[at / 8] |= mask;
      } else {
        frame[at / 8] &= static_cast<uint8_t>(~mask);
      }
    }
  };
  put(36, 16, width - 1);
  put(52, 16, height - 1);
}

// Each MPEG-2 sequence extension adding 8192 to both sides.
int mpeg2_claiming_8k_more(Bytes& bytes) {
  int patched = 0;
  for (size_t i = 0; i + 7 <= bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && bytes[i + 3] == 0xB5 && (bytes[i + 4] >> 4) == 1) {
      bytes[i + 5] |= 1;
      bytes[i + 6] = static_cast<uint8_t>((bytes[i + 6] & 0x1F) | 0x40);
      ++patched;
    }
  }
  return patched;
}

const char* kRaw = "video/x-raw,format=I420,width=200,height=120,framerate=25/1";

class CodedPictureSize : public ::testing::Test {
protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// What each encoder wrote reads back as the size it coded (H.264 in whole macroblocks),
// whatever the stream's framing: start codes, units after lengths with the parameter sets
// in the codec data, AV1's units with and without their lengths, VP9's super frames of a
// hidden frame and a shown one, 4:4:4 VP9, interlaced H.264.
TEST_F(CodedPictureSize, EveryEncoderReadsAsTheSizeItCoded) {
  const std::string raw = kRaw;
  const struct {
    const char* what;
    std::string raw;
    std::string encoder;
    CodedStream stream;
    long long width, height;
  } cases[] = {
      {"H.264 after start codes", raw, "x264enc key-int-max=5", coded(CodedFormat::H264), 208, 128},
      {"H.264 interlaced", raw, "x264enc interlaced=true", coded(CodedFormat::H264), 208, 128},
      {"H.264 after lengths", raw, "x264enc ! h264parse ! video/x-h264,stream-format=avc", coded(CodedFormat::H264),
       208, 128},
      {"H.265 after start codes", raw, "x265enc", coded(CodedFormat::H265), 200, 120},
      {"H.265 after lengths", raw, "x265enc ! h265parse ! video/x-h265,stream-format=hvc1", coded(CodedFormat::H265),
       200, 120},
      {"VP8", raw, "vp8enc", coded(CodedFormat::Vp8), 200, 120},
      {"VP9 with hidden frames", raw, "vp9enc auto-alt-ref=true lag-in-frames=8 ! vp9parse",
       coded(CodedFormat::Vp9), 200, 120},
      {"VP9 4:4:4", "video/x-raw,format=Y444,width=200,height=120,framerate=25/1", "vp9enc",
       coded(CodedFormat::Vp9), 200, 120},
      {"VP9 12-bit 4:4:4", "video/x-raw,format=Y444_12LE,width=200,height=120,framerate=25/1", "vp9enc",
       coded(CodedFormat::Vp9), 200, 120},
      {"AV1", raw, "av1enc cpu-used=8 usage-profile=realtime", coded(CodedFormat::Av1), 200, 120},
      {"AV1 units after lengths", raw,
       "av1enc cpu-used=8 usage-profile=realtime ! av1parse ! video/x-av1,stream-format=annexb",
       coded(CodedFormat::Av1, 0, true), 200, 120},
      {"MPEG-2", raw, "mpeg2enc format=3", coded(CodedFormat::MpegVideo), 200, 120},
      {"JPEG", raw, "jpegenc", coded(CodedFormat::Jpeg), 200, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Encoded encoded;
    encode(c.raw, c.encoder, 12, encoded);
    if (HasFatalFailure()) return;
    const Sizes sizes = sizes_of(c.stream, encoded);
    EXPECT_EQ(sizes, (Sizes{{c.width, c.height}}));
  }
}

// Headers stating sizes beyond the limit, each with the optional parts a size comes after:
// the reader keeps its place through them.
TEST_F(CodedPictureSize, HeadersReadAsTheSizeTheyState) {
  H264Sps high;
  high.profile = 100;
  high.scaling = true;
  high.order_type = 1;
  high.width_mbs = 1025;
  high.height_units = 2;
  H264Sps interlaced;
  interlaced.frames_only = false;
  interlaced.order_type = 0;
  interlaced.width_mbs = 520;
  interlaced.height_units = 300;
  H264Sps escapes;   // 23 leading zeros: two zero bytes, then an escape
  escapes.width_mbs = uint64_t{1} << 23;
  const Bytes high_sps = h264_sps(high);
  Bytes avc_config = {1, 100, 0, 40, 0xFF, 0xE1, 0, static_cast<uint8_t>(high_sps.size())};
  avc_config.insert(avc_config.end(), high_sps.begin(), high_sps.end());
  avc_config.push_back(0);

  Bytes annexb_unit = av1_sequence_header(false, 20000, 20000);
  annexb_unit[0] = 0x08;   // no length of its own
  annexb_unit.erase(annexb_unit.begin() + 1);
  const Bytes annexb = {static_cast<uint8_t>(annexb_unit.size() + 2), static_cast<uint8_t>(annexb_unit.size() + 1),
                        static_cast<uint8_t>(annexb_unit.size())};
  Bytes annexb_tu = annexb;
  annexb_tu.insert(annexb_tu.end(), annexb_unit.begin(), annexb_unit.end());
  const Bytes delimiter = {0x12, 0x00};
  Bytes av1_tu = delimiter;
  const Bytes av1_full = av1_sequence_header(true, 16400, 64);
  av1_tu.insert(av1_tu.end(), av1_full.begin(), av1_full.end());

  Bytes vp8 = {0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0xFF, 0x3F, 0xFF, 0x3F, 0, 0};
  Bytes vp8_inter = vp8;
  vp8_inter[0] |= 1;

  Bytes h265_lengths = {0, 0, 0, 0};
  const Bytes h265 = h265_sps(16400, 16);
  h265_lengths[3] = static_cast<uint8_t>(h265.size());
  h265_lengths.insert(h265_lengths.end(), h265.begin(), h265.end());

  const struct {
    const char* what;
    CodedStream stream;
    Bytes bytes;
    Sizes sizes;
  } cases[] = {
      {"H.264 high profile, scaling lists, order type 1", coded(CodedFormat::H264), with_start_code(h264_sps(high)),
       {{16400, 32}}},
      {"H.264 interlaced", coded(CodedFormat::H264), with_start_code(h264_sps(interlaced)), {{8320, 9600}}},
      {"H.264 escaped", coded(CodedFormat::H264), with_start_code(h264_sps(escapes)),
       {{(1LL << 23) * 16, 48}}},
      {"H.265 with sub-layers", coded(CodedFormat::H265), with_start_code(h265), {{16400, 16}}},
      {"H.265 after lengths", coded(CodedFormat::H265, 4), h265_lengths, {{16400, 16}}},
      {"AV1 with timing and operating points", coded(CodedFormat::Av1), av1_tu, {{16400, 64}}},
      {"AV1 reduced, units after lengths", coded(CodedFormat::Av1, 0, true), annexb_tu, {{20000, 20000}}},
      {"VP8 key frame", coded(CodedFormat::Vp8), vp8, {{16383, 16383}}},
      {"VP8 inter frame", coded(CodedFormat::Vp8), vp8_inter, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sizes_of(c.stream, c.bytes), c.sizes);
  }
  // Parameter sets in the codec data, and the length size it gives.
  CodedStream avc = coded(CodedFormat::H264);
  Sizes in_config;
  ovra::codec_data_sizes(avc, avc_config.data(), avc_config.size(),
                         [&](long long w, long long h) { in_config.insert({w, h}); });
  EXPECT_EQ(in_config, (Sizes{{16400, 32}}));
  EXPECT_EQ(avc.length_size, 4);
}

// A unit of the given header bytes and payload bits.
Bytes unit_of(Bytes header, BitWriter bits) {
  const Bytes payload = escaped(bits.finish());
  header.insert(header.end(), payload.begin(), payload.end());
  return header;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A decoder configuration record of one sequence and one picture parameter set.
Bytes avc_record(const Bytes& sps, const Bytes& pps) {
  Bytes out = {1, sps[1], 0, sps[3], 0xFF, 0xE1, static_cast<uint8_t>(sps.size() >> 8),
               static_cast<uint8_t>(sps.size())};
  out.insert(out.end(), sps.begin(), sps.end());
  out.insert(out.end(), {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
  out.insert(out.end(), pps.begin(), pps.end());
  return out;
}

// The same for H.265, its first byte `version`: one array holding the sequence parameter set.
Bytes hevc_record(uint8_t version, const Bytes& sps) {
  Bytes out(23, 0);
  out[0] = version;
  out[21] = 0xFF;   // 4-byte lengths
  out[22] = 1;
  out.insert(out.end(), {0x21, 0, 1, static_cast<uint8_t>(sps.size() >> 8), static_cast<uint8_t>(sps.size())});
  out.insert(out.end(), sps.begin(), sps.end());
  return out;
}

// Every form in which a decoder takes a size is read, and one that cannot be read whole is
// told as unreadable (to be refused), never as no size: a sequence parameter set cut short
// inside its width code with a picture parameter set and a slice after it, a picture order
// cycle longer than the decoder keeps, a JPEG-LS frame header, a frame header too short
// for its size, a frame header behind a segment longer than its buffer (in a picture's
// second buffer too: a decoder handed the buffer alone abandons the segment), a packet laid
// out as a configuration record, codec data with its sets after start codes (and then
// every unit after start codes, whatever framing the caps said), a configuration record
// whose first byte is not 1, records cut short.
TEST_F(CodedPictureSize, EveryFormADecoderTakesIsReadOrToldUnreadable) {
  constexpr long long kUnreadable = ovra::kUnreadable;
  BitWriter cut_width;   // an SPS up to twelve leading zeros of its width code, and a one
  cut_width.u(8, 66);
  cut_width.u(16, 40);
  cut_width.ue(0);
  cut_width.ue(0);
  cut_width.ue(2);
  cut_width.ue(1);
  cut_width.u(1, 0);
  cut_width.u(12, 0);
  BitWriter pps_bits;
  pps_bits.ue(0);
  pps_bits.ue(0);
  pps_bits.u(2, 0);
  const Bytes pps = unit_of({0x68}, pps_bits);
  const Bytes cut_sps = unit_of({0x67}, cut_width);
  const Bytes slice = {0x65, 0x88, 0x84, 0x00};
  const Bytes annexb_cut = joined({with_start_code(cut_sps), with_start_code(pps), with_start_code(slice)});

  H264Sps long_cycle;
  long_cycle.order_type = 1;
  long_cycle.cycle = 256;
  H264Sps profile_144;
  profile_144.profile = 144;
  profile_144.width_mbs = 700;
  profile_144.height_units = 2;
  H264Sps vast;   // sides whose product passes 64 bits
  vast.width_mbs = (uint64_t{1} << 32) - 1;
  vast.height_units = (uint64_t{1} << 32) - 1;
  vast.frames_only = false;
  H264Sps small;
  small.width_mbs = 3;
  small.height_units = 2;
  H264Sps square;
  square.width_mbs = 64;
  square.height_units = 64;

  const Bytes jpeg_ls = {0xFF, 0xD8, 0xFF, 0xF7, 0x00, 0x0B, 0x08, 0x2E, 0xE0, 0x2E, 0xE0, 0x01, 0x01, 0x11, 0x00};
  const Bytes short_frame_header = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x04, 0x08, 0x2E, 0xE0, 0x2E, 0xE0};
  // After codec data of 48 x 32, a packet that is a record of a 1024 x 1024 set.
  const Bytes inband = avc_record(h264_sps(square), pps);
  // Caps saying units after 4-byte lengths, before their codec data is read.
  CodedStream avc = coded(CodedFormat::H264, 4);
  avc.framing_unknown = true;
  CodedStream hvc1 = coded(CodedFormat::H265, 4);
  hvc1.framing_unknown = true;
  // A picture's start, then a buffer starting with an application segment of 16 KB that
  // holds a frame header of 20000 x 20000 in its first bytes.
  const Bytes picture_start = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00};
  const Bytes long_segment = {0xFF, 0xE1, 0x40, 0x00, 'E',  'x',  'i',  'f',  0x00, 0x00, 0xFF, 0xC0, 0x00,
                              0x11, 0x08, 0x4E, 0x20, 0x4E, 0x20, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01,
                              0x03, 0x11, 0x01, 0xFF, 0xD9};

  const struct {
    const char* what;
    CodedStream stream;
    Bytes config;
    Bytes bytes;
    Sizes sizes;
    Bytes next = {};   // a buffer after `bytes`
  } cases[] = {
      {"SPS cut in its width code, PPS, slice", coded(CodedFormat::H264), {}, annexb_cut,
       {{kUnreadable, kUnreadable}}},
      {"SPS cut in its width code, after lengths", coded(CodedFormat::H264, 4), {},
       joined({{0, 0, 0, static_cast<uint8_t>(cut_sps.size())}, cut_sps}), {{kUnreadable, kUnreadable}}},
      {"SPS with a cycle longer than kept", coded(CodedFormat::H264), {}, with_start_code(h264_sps(long_cycle)),
       {{kUnreadable, kUnreadable}}},
      {"SPS of profile 144", coded(CodedFormat::H264), {}, with_start_code(h264_sps(profile_144)), {{11200, 32}}},
      {"SPS of sides beyond 64-bit products", coded(CodedFormat::H264), {}, with_start_code(h264_sps(vast)),
       {{1LL << 28, 1LL << 28}}},
      {"JPEG-LS frame header", coded(CodedFormat::Jpeg), {}, jpeg_ls, {{12000, 12000}}},
      {"frame header too short for its size", coded(CodedFormat::Jpeg), {}, short_frame_header,
       {{kUnreadable, kUnreadable}}},
      {"packet laid out as a configuration record", coded(CodedFormat::H264),
       avc_record(h264_sps(small), pps), inband, {{48, 32}, {1024, 1024}}},
      {"codec data after start codes", coded(CodedFormat::H264),
       joined({with_start_code(h264_sps(square)), with_start_code(pps)}), {}, {{1024, 1024}}},
      {"H.265 codec data after start codes", coded(CodedFormat::H265), with_start_code(h265_sps(16400, 16)), {},
       {{16400, 16}}},
      {"H.265 record whose first byte is 2", coded(CodedFormat::H265), hevc_record(2, h265_sps(16400, 16)), {},
       {{16400, 16}}},
      {"configuration record cut inside its set", coded(CodedFormat::H264),
       Bytes(inband.begin(), inband.begin() + 12), {}, {{kUnreadable, kUnreadable}}},
      {"H.265 record shorter than its header", coded(CodedFormat::H265), {2, 1, 0x60, 0, 0, 0, 0x90}, {},
       {{kUnreadable, kUnreadable}}},
      {"frame header behind a segment longer than the picture's first buffer", coded(CodedFormat::Jpeg), {},
       joined({picture_start, long_segment}), {{20000, 20000}}},
      {"frame header behind a segment longer than the picture's second buffer", coded(CodedFormat::Jpeg), {},
       picture_start, {{20000, 20000}}, long_segment},
      // The decoder takes an application segment only with two bytes after it.
      {"frame header in an application segment one byte short of its buffer's end", coded(CodedFormat::Jpeg),
       {}, joined({picture_start, {0xFF, 0xE1, 0x00, 0x15}, Bytes(long_segment.begin() + 10, long_segment.begin() + 29),
                   {0x00}}),
       {{20000, 20000}}},
      // Read after a 4-byte length, the 3-byte start code and the unit's header run on as a
      // length: no unit would be seen.
      {"said after lengths, codec data after start codes", avc,
       joined({with_start_code(h264_sps(small)), with_start_code(pps)}), joined({{0, 0, 1}, h264_sps(square)}),
       {{48, 32}, {1024, 1024}}},
      // Read after lengths too, the start code is a unit of one byte: refused either way.
      {"said after lengths, no codec data", avc, {}, with_start_code(h264_sps(square)),
       {{kUnreadable, kUnreadable}, {1024, 1024}}},
      {"said after lengths, a configuration record", avc, avc_record(h264_sps(small), pps),
       joined({{0, 0, 0, static_cast<uint8_t>(h264_sps(square).size())}, h264_sps(square)}),
       {{48, 32}, {1024, 1024}}},
      {"H.265 said after lengths, codec data after start codes", hvc1, with_start_code(h265_sps(64, 48)),
       joined({{0, 0, 1}, h265_sps(16400, 16)}), {{64, 48}, {16400, 16}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CodedStream stream = c.stream;
    Sizes sizes;
    const auto seen = [&](long long w, long long h) { sizes.insert({w, h}); };
    ovra::codec_data_sizes(stream, c.config.data(), c.config.size(), seen);
    ovra::coded_sizes(stream, c.bytes.data(), c.bytes.size(), seen);
    ovra::coded_sizes(stream, c.next.data(), c.next.size(), seen);
    EXPECT_EQ(sizes, c.sizes);
  }
}

// VP9's sizes in its key frames, in a super frame's frames and in MPEG-2's sequence
// extension: real streams made to claim more.
TEST_F(CodedPictureSize, RealStreamsMadeToClaimMoreReadAsTheyClaim) {
  Encoded vp9;
  encode(kRaw, "vp9enc", 2, vp9);
  if (HasFatalFailure()) return;
  Bytes key = vp9.buffers[0];
  vp9_key_frame_claiming(key, 16400, 16);
  EXPECT_EQ(sizes_of(coded(CodedFormat::Vp9), key), (Sizes{{16400, 16}}));
  // A super frame: the inter frame, then the hostile key frame, then the index of the two.
  Bytes super = vp9.buffers[1];
  super.insert(super.end(), key.begin(), key.end());
  const uint8_t marker = 0xC0 | (3 << 3) | 1;   // two frames, 4 bytes a size
  super.push_back(marker);
  for (size_t length : {vp9.buffers[1].size(), key.size()}) {
    for (int b = 0; b < 4; ++b) super.push_back(static_cast<uint8_t>(length >> (8 * b)));
  }
  super.push_back(marker);
  EXPECT_EQ(sizes_of(coded(CodedFormat::Vp9), super), (Sizes{{16400, 16}}));

  Encoded mpeg2;
  encode(kRaw, "mpeg2enc format=3", 2, mpeg2);
  if (HasFatalFailure()) return;
  Bytes first = mpeg2.buffers[0];
  ASSERT_EQ(mpeg2_claiming_8k_more(first), 1);
  EXPECT_EQ(sizes_of(coded(CodedFormat::MpegVideo), first), (Sizes{{200, 120}, {8392, 8312}}));
}

Bytes encoded_jpeg(int width, int height, bool progressive) {
  const cv::Mat picture(height, width, CV_8UC3, cv::Scalar(40, 90, 200));
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0}));
  return Bytes(bytes.begin(), bytes.end());
}

Bytes claiming(const Bytes& jpeg, int width, int height) {
  const std::vector<unsigned char> bytes =
      kestrova_testing::jpegClaiming(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), width, height);
  return Bytes(bytes.begin(), bytes.end());
}

// A JPEG stream's pictures are followed from marker to marker wherever the buffers cut it:
// every picture's frame header is read, the second of two back to back in one buffer, one
// after the scans of a progressive picture (tables between them), and one cut across
// buffers however small the pieces, and bytes between pictures are passed over.
TEST_F(CodedPictureSize, EveryJpegPictureOfAStreamIsRead) {
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const Bytes small = encoded_jpeg(64, 48, progressive);
    Bytes stream = small;
    stream.insert(stream.end(), {'x', 0xFF, 0x00, 0xFF});
    const Bytes hostile = claiming(encoded_jpeg(32, 16, progressive), 20000, 20000);
    stream.insert(stream.end(), hostile.begin(), hostile.end());
    stream.insert(stream.end(), small.begin(), small.end());
    const Sizes all = {{64, 48}, {20000, 20000}};
    EXPECT_EQ(sizes_of(coded(CodedFormat::Jpeg), stream), all);
    for (size_t piece : {1, 7, 100, 4096}) {
      SCOPED_TRACE(piece);
      CodedStream walking = coded(CodedFormat::Jpeg);
      Sizes sizes;
      for (size_t at = 0; at < stream.size(); at += piece) {
        ovra::coded_sizes(walking, stream.data() + at, std::min(piece, stream.size() - at),
                          [&](long long w, long long h) { sizes.insert({w, h}); });
      }
      EXPECT_EQ(sizes, all);
    }
  }
}

// ---- the guard before real decoders ----

// Runs `appsrc ! <decoder> ! fakesink` with the guard on, handing the decoder `buffers`
// (those in `as_list` as one buffer list) and then the end. Each buffer carries its index
// as its offset; the indexes the decoder was handed, the error and GLib's criticals are
// kept.
struct GuardRun {
  std::set<guint64> handed;
  std::string error;
  bool ended = false;
  int criticals = 0;
};

std::atomic<int> g_criticals{0};
void count_critical(const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++g_criticals; }

GuardRun run_guarded(const std::string& decoder, GstCaps* caps, const std::vector<Bytes>& buffers,
                     std::set<size_t> as_list = {}, const std::string& format = "time") {
  GuardRun run;
  const std::string description =
      "appsrc name=src format=" + format + " ! " + decoder + " name=dec ! fakesink sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  if (pipeline == nullptr) return run;
  ovra::guard_picture_sizes(pipeline);
  GstElement* dec = gst_bin_get_by_name(GST_BIN(pipeline), "dec");
  GstPad* pad = gst_element_get_static_pad(dec, "sink");
  std::mutex lock;
  const auto record = [&](GstBuffer* b) {
    std::lock_guard<std::mutex> hold(lock);
    run.handed.insert(GST_BUFFER_OFFSET(b));
  };
  auto probe = [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
    auto& rec = *static_cast<std::function<void(GstBuffer*)>*>(data);
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) rec(GST_PAD_PROBE_INFO_BUFFER(info));
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) rec(gst_buffer_list_get(list, i));
    }
    return GST_PAD_PROBE_OK;
  };
  std::function<void(GstBuffer*)> recorder = record;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    probe, &recorder, nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  gst_app_src_set_caps(GST_APP_SRC(src), caps);
  g_criticals = 0;
  const guint handlers[] = {
      g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, count_critical, nullptr),
      g_log_set_handler("GLib-GObject", G_LOG_LEVEL_CRITICAL, count_critical, nullptr),
      g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, count_critical, nullptr)};
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBufferList* list = nullptr;
  for (size_t i = 0; i < buffers.size(); ++i) {
    GstBuffer* b = gst_buffer_new_memdup(buffers[i].data(), buffers[i].size());
    GST_BUFFER_OFFSET(b) = i;
    GST_BUFFER_PTS(b) = i * GST_SECOND / 25;
    if (as_list.count(i) != 0) {
      if (list == nullptr) list = gst_buffer_list_new();
      gst_buffer_list_add(list, b);
      if (as_list.count(i + 1) == 0) {
        gst_app_src_push_buffer_list(GST_APP_SRC(src), list);
        list = nullptr;
      }
    } else {
      gst_app_src_push_buffer(GST_APP_SRC(src), b);
    }
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                   static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
    if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
      GError* error = nullptr;
      gst_message_parse_error(end, &error, nullptr);
      run.error = error != nullptr ? error->message : "?";
      if (error != nullptr) g_error_free(error);
    } else {
      run.ended = true;
    }
    gst_message_unref(end);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  g_log_remove_handler("GStreamer", handlers[0]);
  g_log_remove_handler("GLib-GObject", handlers[1]);
  g_log_remove_handler("GLib", handlers[2]);
  run.criticals = g_criticals;
  gst_object_unref(bus);
  gst_object_unref(src);
  gst_object_unref(pad);
  gst_object_unref(dec);
  gst_object_unref(pipeline);
  return run;
}

std::string refusal(int width, int height) {
  return "Picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels refused";
}

// A real stream plays to its end through the guard; the same stream with one buffer
// claiming a size beyond the limit stops with the refusal before the decoder is handed that
// buffer or any after it, with no critical from GStreamer.
TEST_F(CodedPictureSize, NoDecoderIsHandedASizeBeyondTheLimit) {
  H264Sps huge;
  huge.width_mbs = 1025;
  huge.height_units = 1;
  const struct {
    const char* what;
    std::string raw;
    std::string encoder;
    std::string decoder;
    std::function<Bytes(const Encoded&)> hostile;
    int width, height;
  } cases[] = {
      {"H.264", kRaw, "x264enc key-int-max=5", "avdec_h264",
       [&](const Encoded& e) {
         Bytes b = with_start_code(h264_sps(huge));
         b.insert(b.end(), e.buffers[0].begin(), e.buffers[0].end());
         return b;
       },
       16400, 16},
      {"H.265", kRaw, "x265enc", "avdec_h265",
       [](const Encoded& e) {
         Bytes b = with_start_code(h265_sps(16400, 16));
         b.insert(b.end(), e.buffers[0].begin(), e.buffers[0].end());
         return b;
       },
       16400, 16},
      {"VP8", kRaw, "vp8enc", "vp8dec",
       [](const Encoded& e) {
         Bytes b = e.buffers[0];
         b[6] = b[8] = 0xFF;
         b[7] = b[9] = 0x3F;
         return b;
       },
       16383, 16383},
      {"VP9", kRaw, "vp9enc", "vp9dec",
       [](const Encoded& e) {
         Bytes b = e.buffers[0];
         vp9_key_frame_claiming(b, 16400, 16);
         return b;
       },
       16400, 16},
      {"AV1", kRaw, "av1enc cpu-used=8 usage-profile=realtime", "av1dec",
       [](const Encoded& e) {
         Bytes b = {0x12, 0x00};
         const Bytes header = av1_sequence_header(true, 16400, 64);
         b.insert(b.end(), header.begin(), header.end());
         b.insert(b.end(), e.buffers[0].begin(), e.buffers[0].end());
         return b;
       },
       16400, 64},
      {"MPEG-2", kRaw, "mpeg2enc format=3", "avdec_mpeg2video",
       [](const Encoded& e) {
         Bytes b = e.buffers[0];
         mpeg2_claiming_8k_more(b);
         return b;
       },
       8392, 8312},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Encoded encoded;
    encode(c.raw, c.encoder, 6, encoded);
    if (HasFatalFailure()) return;
    const GuardRun plain = run_guarded(c.decoder, encoded.caps, encoded.buffers);
    EXPECT_TRUE(plain.ended) << plain.error;
    EXPECT_EQ(plain.handed.size(), encoded.buffers.size());

    std::vector<Bytes> buffers = encoded.buffers;
    buffers.insert(buffers.begin() + 3, c.hostile(encoded));
    const GuardRun hostile = run_guarded(c.decoder, encoded.caps, buffers);
    EXPECT_EQ(hostile.error.find(refusal(c.width, c.height)), 0u) << hostile.error;
    EXPECT_EQ(hostile.handed, (std::set<guint64>{0, 1, 2}));
    EXPECT_EQ(hostile.criticals, 0);
  }
}

// JPEG pictures in a buffer list are each checked as alone: a list whose second picture
// claims 20000 x 20000 never reaches the decoder.
TEST_F(CodedPictureSize, JpegPicturesInABufferListAreEachChecked) {
  Encoded jpeg;
  encode("video/x-raw,width=64,height=48,framerate=25/1", "jpegenc", 4, jpeg);
  if (HasFatalFailure()) return;
  std::vector<Bytes> buffers = jpeg.buffers;
  const std::vector<unsigned char> claiming =
      kestrova_testing::jpegClaiming(std::vector<unsigned char>(buffers[2].begin(), buffers[2].end()), 20000, 20000);
  buffers[2].assign(claiming.begin(), claiming.end());
  const GuardRun run = run_guarded("jpegdec", jpeg.caps, buffers, {1, 2, 3});
  EXPECT_EQ(run.error.find(refusal(20000, 20000)), 0u) << run.error;
  EXPECT_EQ(run.handed, (std::set<guint64>{0}));
  EXPECT_EQ(run.criticals, 0);
}

// A decoder that finds the pictures in the bytes itself (the JPEG decoder fed bytes rather
// than timed pictures, as from a file or an HTTP answer) is handed no piece of a picture
// beyond the limit: an MJPEG stream cut into pieces of 100 bytes (no picture whole in one),
// a picture of 20000 x 20000 after one within it, is stopped at the piece that completes
// the large picture's frame header.
TEST_F(CodedPictureSize, JpegPiecesAreReadAsTheDecoderJoinsThem) {
  const Bytes small = encoded_jpeg(64, 48, false);
  const Bytes hostile = claiming(encoded_jpeg(32, 16, false), 20000, 20000);
  Bytes stream = small;
  stream.insert(stream.end(), hostile.begin(), hostile.end());
  stream.insert(stream.end(), small.begin(), small.end());
  size_t header = small.size();
  while (!(hostile[header - small.size()] == 0xFF && hostile[header - small.size() + 1] == 0xC0)) ++header;
  const size_t piece = 100;
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < stream.size(); at += piece) {
    pieces.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece));
  }
  std::set<guint64> before;
  for (guint64 i = 0; i < (header + 8) / piece; ++i) before.insert(i);
  GstCaps* caps = gst_caps_from_string("image/jpeg,width=64,height=48,framerate=0/1");
  const GuardRun run = run_guarded("jpegdec", caps, pieces, {}, "bytes");
  gst_caps_unref(caps);
  EXPECT_EQ(run.error.find(refusal(20000, 20000)), 0u) << run.error;
  EXPECT_EQ(run.handed, before);
  EXPECT_EQ(run.criticals, 0);
}

using kestrova_testing::status_kb;

// An RTSP camera's picture whose last packet never comes (H.264 fragments of one unit, on
// and on) is refused once 32 MiB of it are held, instead of the depayloader keeping all the
// camera sends (formerly 557 MB for 420 MB sent).
TEST_F(CodedPictureSize, AnRtpPictureThatNeverEndsIsRefused) {
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time block=true max-bytes=200000 "
      "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! "
      "rtph264depay ! fakesink sync=false",
      nullptr);
  ASSERT_NE(pipeline, nullptr);
  ovra::guard_picture_sizes(pipeline);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
  const long before = status_kb("VmHWM:");
  std::string error;
  Bytes packet(12 + 2 + 1400, 0);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[12] = 0x7C;   // a fragment of a unit (type 28), then its header: start, type 5
  for (int i = 0; i < 96000 && error.empty(); ++i) {
    packet[2] = static_cast<uint8_t>(i >> 8);
    packet[3] = static_cast<uint8_t>(i);
    packet[13] = i == 0 ? 0x85 : 0x05;
    gst_app_src_push_buffer(GST_APP_SRC(src), gst_buffer_new_memdup(packet.data(), packet.size()));
    if (i % 1000 != 999) continue;
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(message, &e, nullptr);
      error = e != nullptr ? e->message : "?";
      if (e != nullptr) g_error_free(e);
      gst_message_unref(message);
    }
  }
  const double grown_mb = (status_kb("VmHWM:") - before) / 1024.0;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  EXPECT_EQ(error.find("More than 32 MiB of one picture refused"), 0u) << error;
  EXPECT_LT(grown_mb, 80.0);
}

// A format whose size is not read before its decoder reads it is not decoded at all.
TEST_F(CodedPictureSize, FormatsWithoutASizeReadingAreNotDecoded) {
  Encoded theora;
  encode(kRaw, "theoraenc", 3, theora);
  if (HasFatalFailure()) return;
  const GuardRun run = run_guarded("theoradec", theora.caps, theora.buffers);
  EXPECT_EQ(run.error, "Video coded as video/x-theora refused: its picture size cannot be checked before decoding");
  EXPECT_TRUE(run.handed.empty());
  EXPECT_EQ(run.criticals, 0);
}

}  // namespace
