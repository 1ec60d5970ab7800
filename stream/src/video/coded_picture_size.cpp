#include "coded_picture_size.h"

#include <algorithm>
#include <cstring>

#include "h264/sequence_header.h"

namespace ovra {

namespace {

// Reads bits most significant first; in H.264 and H.265 units, skips the byte that
// prevents a start code (0x03 after two zero bytes). Reading past the end fails the
// reader, which then gives zeros.
class Bits {
public:
  Bits(const uint8_t* data, size_t size, bool escaped) : data_(data), size_(size), escaped_(escaped) {}

  bool ok() const { return !failed_; }

  uint32_t u(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  void skip(int count) {
    for (int i = 0; i < count && !failed_; ++i) bit();
  }
  // Exp-Golomb: more than 31 leading zeros is no value a decoder takes.
  uint64_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return ((uint64_t{1} << zeros) - 1) + u(zeros);
  }
  void se() { ue(); }
  // AV1's variable-length number.
  void uvlc() {
    int zeros = 0;
    while (bit() == 0 && !failed_) ++zeros;
    if (zeros < 32) skip(zeros);
  }

private:
  uint32_t bit() {
    if (bit_ == 0) {
      if (escaped_ && zeros_ >= 2 && at_ < size_ && data_[at_] == 0x03) {
        ++at_;
        zeros_ = 0;
      }
      if (at_ >= size_) {
        failed_ = true;
        return 0;
      }
      current_ = data_[at_++];
      zeros_ = current_ == 0 ? zeros_ + 1 : 0;
      bit_ = 8;
    }
    --bit_;
    return (current_ >> bit_) & 1u;
  }

  const uint8_t* data_;
  size_t size_;
  bool escaped_;
  size_t at_ = 0;
  int bit_ = 0;
  uint8_t current_ = 0;
  int zeros_ = 0;
  bool failed_ = false;
};

// ---- H.264 and H.265 units ----

// A sequence parameter set: the size in macroblocks the decoder sets up its pictures and
// tables for, read by the stream's one reader of them.
void h264_sps(const uint8_t* unit, size_t size, const SizeSeen& seen) {
  h264::SequenceFacts facts;
  switch (h264::read_sequence_header(unit, size, facts)) {
    case h264::SequenceRead::read:
      seen(facts.width, facts.height);
      break;
    case h264::SequenceRead::unreadable:
      seen(kUnreadable, kUnreadable);
      break;
    case h264::SequenceRead::not_sequence:
      break;
  }
}

void h265_sps(const uint8_t* unit, size_t size, const SizeSeen& seen) {
  Bits bits(unit + 2, size - 2, true);
  bits.skip(4);
  const uint32_t sub_layers = bits.u(3);
  bits.skip(1);
  bits.skip(88 + 8);   // the general profile, tier and level
  bool profile_present[8] = {};
  bool level_present[8] = {};
  for (uint32_t i = 0; i < sub_layers; ++i) {
    profile_present[i] = bits.u(1) != 0;
    level_present[i] = bits.u(1) != 0;
  }
  if (sub_layers > 0) bits.skip(2 * (8 - static_cast<int>(sub_layers)));
  for (uint32_t i = 0; i < sub_layers; ++i) {
    if (profile_present[i]) bits.skip(88);
    if (level_present[i]) bits.skip(8);
  }
  bits.ue();   // id
  if (bits.ue() == 3) bits.skip(1);
  const uint64_t width = bits.ue();
  const uint64_t height = bits.ue();
  if (!bits.ok()) {
    seen(kUnreadable, kUnreadable);
    return;
  }
  seen(static_cast<long long>(std::min<uint64_t>(width, h264::kMaxToldSide)),
       static_cast<long long>(std::min<uint64_t>(height, h264::kMaxToldSide)));
}

void parameter_set(CodedFormat format, const uint8_t* unit, size_t size, const SizeSeen& seen) {
  if (format == CodedFormat::H264) {
    if (size >= 1) h264_sps(unit, size, seen);
  } else if (size >= 1 && ((unit[0] >> 1) & 0x3F) == 33) {
    // Only the base layer's: decoders leave the others' units aside.
    if (size < 3) {
      seen(kUnreadable, kUnreadable);
    } else if ((((unit[0] & 1) << 5) | (unit[1] >> 3)) == 0) {
      h265_sps(unit, size, seen);
    }
  }
}

void units_after_start_codes(CodedFormat format, const uint8_t* data, size_t size, const SizeSeen& seen) {
  size_t start = 0;   // where the current unit begins; 0 while none has
  for (size_t i = 2; i < size; ++i) {
    if (data[i] != 1 || data[i - 1] != 0 || data[i - 2] != 0) continue;
    if (start != 0) parameter_set(format, data + start, i - 2 - start, seen);
    start = i + 1;
  }
  if (start != 0 && start < size) parameter_set(format, data + start, size - start, seen);
}

void units_after_lengths(CodedFormat format, int length_size, const uint8_t* data, size_t size,
                         const SizeSeen& seen) {
  size_t at = 0;
  while (size - at > static_cast<size_t>(length_size)) {
    size_t length = 0;
    for (int i = 0; i < length_size; ++i) length = (length << 8) | data[at + i];
    at += static_cast<size_t>(length_size);
    length = std::min(length, size - at);
    parameter_set(format, data + at, length, seen);
    at += length;
  }
}

// ---- VP8, VP9 ----

void vp8_frame(const uint8_t* data, size_t size, const SizeSeen& seen) {
  // A key frame: its tag (bit 0 clear), the start code, then 14-bit width and height.
  if (size < 10 || (data[0] & 1) != 0 || data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return;
  seen((data[6] | (data[7] << 8)) & 0x3FFF, (data[8] | (data[9] << 8)) & 0x3FFF);
}

void vp9_colour(Bits& bits, uint32_t profile) {
  if (profile >= 2) bits.skip(1);
  const uint32_t space = bits.u(3);
  if (space != 7) {   // not RGB
    bits.skip(1);
    if (profile == 1 || profile == 3) bits.skip(3);
  } else if (profile == 1 || profile == 3) {
    bits.skip(1);
  }
}

void vp9_frame(const uint8_t* data, size_t size, const SizeSeen& seen) {
  Bits bits(data, size, false);
  if (bits.u(2) != 2) return;   // frame marker
  uint32_t profile = bits.u(1);
  profile |= bits.u(1) << 1;
  if (profile == 3) bits.skip(1);
  if (bits.u(1) != 0) return;   // shows a frame decoded before
  const bool key = bits.u(1) == 0;
  const bool shown = bits.u(1) != 0;
  const bool resilient = bits.u(1) != 0;
  if (key) {
    bits.skip(24);   // sync code
    vp9_colour(bits, profile);
  } else {
    const bool intra_only = !shown && bits.u(1) != 0;
    if (!resilient) bits.skip(2);
    if (intra_only) {
      bits.skip(24);
      if (profile > 0) vp9_colour(bits, profile);
      bits.skip(8);
    } else {
      bits.skip(8 + 3 * 4);   // references refreshed, the three references used
      for (int i = 0; i < 3; ++i) {
        if (bits.u(1) != 0) return;   // the size of a reference, read when it was coded
      }
    }
  }
  const long long width = static_cast<long long>(bits.u(16)) + 1;
  const long long height = static_cast<long long>(bits.u(16)) + 1;
  if (bits.ok()) seen(width, height);
}

void vp9_buffer(const uint8_t* data, size_t size, const SizeSeen& seen) {
  if (size == 0) return;
  // A super frame: its frames' sizes in an index at its end, framed by one marker byte.
  const uint8_t marker = data[size - 1];
  if ((marker & 0xE0) == 0xC0) {
    const size_t frames = (marker & 7u) + 1;
    const size_t field = ((marker >> 3) & 3u) + 1;
    const size_t index = 2 + field * frames;
    if (size >= index && data[size - index] == marker) {
      const uint8_t* entry = data + size - index + 1;
      size_t at = 0;
      for (size_t f = 0; f < frames; ++f, entry += field) {
        size_t length = 0;
        for (size_t b = 0; b < field; ++b) length |= static_cast<size_t>(entry[b]) << (8 * b);
        if (length > size - index - at) return;
        vp9_frame(data + at, length, seen);
        at += length;
      }
      return;
    }
  }
  vp9_frame(data, size, seen);
}

// ---- AV1 ----

bool leb128(const uint8_t* data, size_t size, size_t& at, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= size) return false;
    const uint8_t byte = data[at++];
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return true;
}

void av1_sequence_header(const uint8_t* data, size_t size, const SizeSeen& seen) {
  Bits bits(data, size, false);
  bits.skip(3);   // profile
  bits.skip(1);   // still picture
  if (bits.u(1) != 0) {   // reduced header
    bits.skip(5);
  } else {
    uint32_t delay_length = 0;
    bool decoder_model = false;
    if (bits.u(1) != 0) {   // timing
      bits.skip(64);
      if (bits.u(1) != 0) bits.uvlc();
      decoder_model = bits.u(1) != 0;
      if (decoder_model) {
        delay_length = bits.u(5) + 1;
        bits.skip(32 + 5 + 5);
      }
    }
    const bool display_delay = bits.u(1) != 0;
    const uint32_t points = bits.u(5) + 1;
    for (uint32_t i = 0; i < points && bits.ok(); ++i) {
      bits.skip(12);
      if (bits.u(5) > 7) bits.skip(1);
      if (decoder_model && bits.u(1) != 0) bits.skip(2 * static_cast<int>(delay_length) + 1);
      if (display_delay && bits.u(1) != 0) bits.skip(4);
    }
  }
  const int width_bits = static_cast<int>(bits.u(4)) + 1;
  const int height_bits = static_cast<int>(bits.u(4)) + 1;
  const long long width = static_cast<long long>(bits.u(width_bits)) + 1;
  const long long height = static_cast<long long>(bits.u(height_bits)) + 1;
  if (bits.ok()) seen(width, height);
}

// One unit: its header, an optional extension byte and an optional length, then its payload
// (up to `size` without a length).
void av1_unit(const uint8_t* data, size_t size, size_t& at, const SizeSeen& seen) {
  if (at >= size) return;
  const uint8_t header = data[at++];
  if ((header & 0x04) != 0) ++at;   // extension
  uint64_t length = size > at ? size - at : 0;
  if ((header & 0x02) != 0 && !leb128(data, size, at, length)) {
    at = size;
    return;
  }
  if (at > size) return;
  const size_t payload = static_cast<size_t>(std::min<uint64_t>(length, size - at));
  if (((header >> 3) & 0x0F) == 1) av1_sequence_header(data + at, payload, seen);
  at += payload;
}

void av1_units(const uint8_t* data, size_t size, const SizeSeen& seen) {
  size_t at = 0;
  while (at < size) av1_unit(data, size, at, seen);
}

// Temporal units, frame units and units, each after its length.
void av1_delimited(const uint8_t* data, size_t size, const SizeSeen& seen) {
  size_t at = 0;
  uint64_t length = 0;
  while (at < size && leb128(data, size, at, length)) {
    const size_t temporal_end = at + static_cast<size_t>(std::min<uint64_t>(length, size - at));
    while (at < temporal_end && leb128(data, temporal_end, at, length)) {
      const size_t frame_end = at + static_cast<size_t>(std::min<uint64_t>(length, temporal_end - at));
      while (at < frame_end && leb128(data, frame_end, at, length)) {
        const size_t unit_end = at + static_cast<size_t>(std::min<uint64_t>(length, frame_end - at));
        size_t in = 0;
        av1_unit(data + at, unit_end - at, in, seen);
        at = unit_end;
      }
      at = frame_end;
    }
    at = temporal_end;
  }
}

// ---- MPEG-1, MPEG-2 ----

void mpeg_video(const uint8_t* data, size_t size, const SizeSeen& seen) {
  // The 12 bits of each side of the last sequence header; an extension alone (its header in
  // another buffer) is taken with the most those bits can say.
  long long width = 0xFFF;
  long long height = 0xFFF;
  for (size_t i = 3; i + 3 <= size; ++i) {
    if (data[i - 1] != 1 || data[i - 2] != 0 || data[i - 3] != 0) continue;
    const uint8_t* p = data + i + 1;
    const size_t left = size - i - 1;
    if (data[i] == 0xB3 && left >= 3) {
      width = (p[0] << 4) | (p[1] >> 4);
      height = ((p[1] & 0x0F) << 8) | p[2];
      seen(width, height);
    } else if (data[i] == 0xB5 && left >= 3 && (p[0] >> 4) == 1) {
      const long long wide = ((p[1] & 1) << 1) | (p[2] >> 7);
      const long long high = (p[2] >> 5) & 3;
      seen((wide << 12) | (width & 0xFFF), (high << 12) | (height & 0xFFF));
    }
  }
}

// ---- JPEG ----

bool starts_frame(uint8_t marker) {
  return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
         marker == 0xF7;   // JPEG-LS
}

// A marker read (after its 0xFF): what follows it. A byte below 0xC0 after 0xFF is no
// marker to the decoder, which passes over it and looks on.
void jpeg_marker(JpegWalk& walk, uint8_t marker) {
  if (marker == 0xD8) {            // a picture starts
    walk.mode = JpegWalk::Mode::Header;
  } else if (marker == 0xD9) {     // it ends
    walk.mode = JpegWalk::Mode::Seek;
  } else if (marker == 0xDA) {     // a scan: its header and coded data run to the next marker
    walk.mode = JpegWalk::Mode::Entropy;
  } else if (marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD7)) {
    walk.mode = JpegWalk::Mode::Header;
  } else {                         // a segment: its length first
    walk.marker = marker;
    walk.have = 0;
  }
}

// Segments whose whole length the decoder passes over (or fails on): application data,
// comments, Huffman tables, the restart interval.
bool passed_over_whole(uint8_t marker) {
  return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xC4 || marker == 0xDD;
}

// The first bytes of a segment are in: its length, and for a frame header the size. After
// a frame header, and a segment the decoder reads no further than its marker, the bytes are
// looked through for markers as the decoder does; quantisation tables are passed over table
// by table, as the decoder reads them whatever the length says.
void jpeg_segment(JpegWalk& walk, const SizeSeen& seen) {
  const size_t length = (walk.bytes[0] << 8) | walk.bytes[1];
  const bool frame = starts_frame(walk.marker);
  if (frame && length < 7) {
    // A frame header too short to hold its size: the decoder may read the size from the
    // bytes after it.
    seen(kUnreadable, kUnreadable);
  } else if (frame && walk.have < 7) {
    return;
  } else if (frame) {
    seen((walk.bytes[5] << 8) | walk.bytes[6], (walk.bytes[3] << 8) | walk.bytes[4]);
  }
  walk.mode = JpegWalk::Mode::Header;
  walk.skip = 0;
  if (!frame && walk.marker == 0xDB && length >= 2) {
    walk.mode = JpegWalk::Mode::Tables;
    walk.tables_left = static_cast<long>(length) - 2;
  } else if (!frame && passed_over_whole(walk.marker) && length >= 2) {
    walk.skip = length - 2;
  }
  walk.marker = 0;
}

// Follows the markers as a decoder that joins the stream's pieces does: segment by
// segment, across buffers, through each scan's coded data (where 0xFF is followed by 0 or a
// restart) to the next marker, and past a picture's end marker to the next picture (its
// start marker, or a frame header without one). As a decoder handed each buffer as a
// picture (a packet) reads it, `packet` walks one buffer from a fresh start: a segment
// longer than the rest of the buffer is abandoned after its length, and the bytes after are
// looked through for markers.
void jpeg_walk(JpegWalk& walk, const uint8_t* data, size_t size, bool packet, const SizeSeen& seen) {
  size_t at = 0;
  while (at < size) {
    if (walk.skip > 0) {
      const size_t step = std::min(walk.skip, size - at);
      at += step;
      walk.skip -= step;
      continue;
    }
    if (walk.marker != 0) {
      const uint8_t marker = walk.marker;
      walk.bytes[walk.have++] = data[at++];
      if (walk.have >= 2) jpeg_segment(walk, seen);
      // The decoder takes an application segment only with two bytes after it.
      const size_t after = marker >= 0xE0 && marker <= 0xEF ? 2 : 0;
      if (packet && walk.marker == 0 &&
          (walk.skip + after > size - at ||
           (walk.mode == JpegWalk::Mode::Tables && walk.tables_left > static_cast<long>(size - at)))) {
        walk.skip = 0;
        walk.mode = JpegWalk::Mode::Header;
      }
      continue;
    }
    if (walk.mode == JpegWalk::Mode::Tables) {
      // A table: its precision and number, then 64 values of 1 or 2 bytes; what is left
      // short of a table is looked through for markers.
      if (walk.tables_left < 65) {
        walk.mode = JpegWalk::Mode::Header;
        continue;
      }
      const unsigned precision = data[at++] >> 4;
      if (precision > 1) {
        walk.mode = JpegWalk::Mode::Header;
        continue;
      }
      walk.skip = 64 * (precision + 1);
      walk.tables_left -= 1 + static_cast<long>(walk.skip);
      continue;
    }
    const uint8_t byte = data[at];
    if (!walk.after_ff) {
      if (walk.mode == JpegWalk::Mode::Header && byte != 0xFF) {   // bytes the decoder passes over
        ++at;
        continue;
      }
      const void* ff = std::memchr(data + at, 0xFF, size - at);
      if (ff == nullptr) return;
      at = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data) + 1;
      walk.after_ff = true;
      continue;
    }
    ++at;
    if (byte == 0xFF) continue;   // fill
    walk.after_ff = false;
    if (walk.mode == JpegWalk::Mode::Seek) {
      if (byte == 0xD8 || starts_frame(byte)) jpeg_marker(walk, byte);
    } else if (walk.mode == JpegWalk::Mode::Entropy && (byte == 0x00 || (byte >= 0xD0 && byte <= 0xD7))) {
      // coded data
    } else {
      jpeg_marker(walk, byte);
    }
  }
}

// Both ways a JPEG decoder takes a buffer: as the next piece of the stream, and as a
// picture of its own, read from its first byte for markers.
void jpeg_buffer(JpegWalk& walk, const uint8_t* data, size_t size, const SizeSeen& seen) {
  jpeg_walk(walk, data, size, false, seen);
  JpegWalk packet;
  packet.mode = JpegWalk::Mode::Header;
  jpeg_walk(packet, data, size, true, seen);
}

}  // namespace

void coded_sizes(CodedStream& stream, const uint8_t* data, size_t size, const SizeSeen& seen) {
  if (data == nullptr || size == 0) return;
  switch (stream.format) {
    case CodedFormat::Jpeg:
      jpeg_buffer(stream.jpeg, data, size, seen);
      break;
    case CodedFormat::H264:
    case CodedFormat::H265:
      if (stream.length_size > 0) {
        // A packet laid out as a decoder configuration whole is taken by the H.264
        // decoder as new codec data: read both ways.
        if (stream.format == CodedFormat::H264 && h264::is_inband_avcc(data, size)) {
          codec_data_sizes(stream, data, size, seen);
        }
        units_after_lengths(stream.format, stream.length_size, data, size, seen);
        if (stream.framing_unknown) units_after_start_codes(stream.format, data, size, seen);
      } else {
        units_after_start_codes(stream.format, data, size, seen);
      }
      break;
    case CodedFormat::Vp8:
      vp8_frame(data, size, seen);
      break;
    case CodedFormat::Vp9:
      vp9_buffer(data, size, seen);
      break;
    case CodedFormat::Av1:
      if (stream.length_delimited) {
        av1_delimited(data, size, seen);
      } else {
        av1_units(data, size, seen);
      }
      break;
    case CodedFormat::MpegVideo:
      mpeg_video(data, size, seen);
      break;
    case CodedFormat::Mpeg4Part2:
    case CodedFormat::Other:
      break;
  }
}

void codec_data_sizes(CodedStream& stream, const uint8_t* data, size_t size, const SizeSeen& seen) {
  if (data == nullptr || size == 0) return;
  if (stream.format == CodedFormat::H264) {
    // As the decoder takes it: a configuration record, else units after start codes.
    if (!h264::read_codec_data_sps(data, size, [&](const uint8_t* nal, size_t n) { h264_sps(nal, n, seen); })) {
      seen(kUnreadable, kUnreadable);
    }
    // The framing of every unit after it is the codec data's, whatever the caps said.
    stream.length_size = h264::avcc_length_size(data, size);
    stream.framing_unknown = false;
  } else if (stream.format == CodedFormat::H265) {
    // Anything but a start code first is a configuration record to the decoder.
    // Units after it come after lengths only behind a record.
    stream.framing_unknown = false;
    if (size <= 3 || (data[0] == 0 && data[1] == 0 && data[2] <= 1)) {
      stream.length_size = 0;
      units_after_start_codes(CodedFormat::H265, data, size, seen);
      return;
    }
    if (size < 23) {
      seen(kUnreadable, kUnreadable);
      return;
    }
    stream.length_size = (data[21] & 3) + 1;
    const int arrays = data[22];
    size_t at = 23;
    for (int a = 0; a < arrays; ++a) {
      if (size - at < 3) {
        seen(kUnreadable, kUnreadable);
        return;
      }
      const int count = (data[at + 1] << 8) | data[at + 2];
      at += 3;
      for (int i = 0; i < count; ++i) {
        const size_t length = size - at >= 2 ? static_cast<size_t>((data[at] << 8) | data[at + 1]) : size;
        if (length > size - at - 2 || size - at < 2) {
          seen(kUnreadable, kUnreadable);
          return;
        }
        parameter_set(CodedFormat::H265, data + at + 2, length, seen);
        at += 2 + length;
      }
    }
  } else if (stream.format == CodedFormat::Av1 && size > 4 && (data[0] & 0x80) != 0) {
    av1_units(data + 4, size - 4, seen);
  }
}

}  // namespace ovra
