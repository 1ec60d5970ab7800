#include "sequence_header.h"

#include <algorithm>
#include <vector>

namespace ovra {
namespace h264 {

namespace {

// Bits of a NAL unit's payload with emulation prevention bytes taken out; reading past the
// end sets `overrun` and gives zeros.
class Bits {
public:
  Bits(const uint8_t* nal, size_t size) {
    // A parameter set is small: at most a few kilobytes hold every field read here.
    const size_t end = std::min<size_t>(size, 16384);
    int zeros = 0;
    for (size_t i = 1; i < end; ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      bytes_.push_back(nal[i]);
    }
  }
  unsigned bit() {
    if (at_ >= bytes_.size() * 8) {
      overrun = true;
      return 0;
    }
    const unsigned b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return b;
  }
  unsigned bits(int n) {
    unsigned v = 0;
    while (n-- > 0) v = (v << 1) | bit();
    return v;
  }
  unsigned ue() {
    int zeros = 0;
    while (bit() == 0 && !overrun) {
      if (++zeros > 31) {
        overrun = true;
        return 0;
      }
    }
    return zeros == 0 ? 0 : static_cast<unsigned>(((1ull << zeros) - 1) + bits(zeros));
  }
  // In a type wide enough for every value ue() reads (up to 2^32 - 2).
  long long se() {
    const long long v = ue();
    return v % 2 == 1 ? (v + 1) / 2 : -(v / 2);
  }
  bool overrun = false;

private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

void skip_scaling_list(Bits& in, int entries) {
  long long last = 8;
  long long next = 8;
  for (int j = 0; j < entries && !in.overrun; ++j) {
    // A delta of any size the bits hold, taken modulo 256 as the syntax does.
    if (next != 0) next = ((last + in.se()) % 256 + 256) % 256;
    last = next == 0 ? last : next;
  }
}

bool has_chroma_fields(unsigned profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: case 144:
      return true;
    default:
      return false;
  }
}

}  // namespace

SequenceRead read_sequence_header(const uint8_t* nal, size_t size, SequenceFacts& out) {
  if (size < 1 || (nal[0] & 0x1F) != 7) return SequenceRead::not_sequence;
  Bits in(nal, size);
  SequenceFacts facts;
  const unsigned profile = in.bits(8);
  in.bits(16);   // constraints, level
  in.ue();       // id
  if (has_chroma_fields(profile)) {
    facts.chroma_format = static_cast<int>(std::min(in.ue(), 3u));
    if (facts.chroma_format == 3) in.bit();
    const unsigned luma = in.ue();
    const unsigned chroma = in.ue();
    facts.bit_depth = 8 + static_cast<int>(std::min(std::max(luma, chroma), 8u));
    in.bit();
    if (in.bit()) {
      for (int i = 0; i < (facts.chroma_format == 3 ? 12 : 8) && !in.overrun; ++i) {
        if (in.bit()) skip_scaling_list(in, i < 6 ? 16 : 64);
      }
    }
  }
  in.ue();   // log2 of the frame number's range
  const unsigned order = in.ue();
  if (order == 0) {
    in.ue();
  } else if (order == 1) {
    in.bit();
    in.se();
    in.se();
    // The decoder keeps at most 255 offsets: a longer cycle is no set it reads.
    const unsigned cycle = in.ue();
    if (cycle > 255) return SequenceRead::unreadable;
    for (unsigned i = 0; i < cycle && !in.overrun; ++i) in.se();
  }
  facts.reference_frames = static_cast<int>(std::min(in.ue(), 1000u));
  in.bit();   // gaps allowed
  const unsigned long long width_mbs = in.ue() + 1ULL;
  const unsigned long long height_units = in.ue() + 1ULL;
  const unsigned frames_only = in.bit();
  // A set cut short before its size: the decoder may read on into what follows it.
  if (in.overrun) return SequenceRead::unreadable;
  facts.width = static_cast<long long>(std::min<unsigned long long>(16 * width_mbs, kMaxToldSide));
  facts.height = static_cast<long long>(
      std::min<unsigned long long>(16 * height_units * (frames_only ? 1 : 2), kMaxToldSide));
  out = facts;
  return SequenceRead::read;
}

void for_each_unit(const uint8_t* data, size_t size, int length_size,
                   const std::function<void(const uint8_t* nal, size_t size)>& each) {
  if (length_size > 0) {
    for (size_t at = 0; at + static_cast<size_t>(length_size) <= size;) {
      size_t length = 0;
      for (int i = 0; i < length_size; ++i) length = (length << 8) | data[at + i];
      at += static_cast<size_t>(length_size);
      if (length > size - at) return;
      if (length > 0) each(data + at, length);
      at += length;
    }
    return;
  }
  // Start codes: 00 00 01 (a 00 00 00 01 ends with one); a unit runs to the next.
  size_t start = size;
  for (size_t i = 0; i + 2 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (start < size) {
      size_t end = i;
      while (end > start && data[end - 1] == 0) --end;
      if (end > start) each(data + start, end - start);
    }
    start = i + 3;
    i += 2;
  }
  if (start < size) each(data + start, size - start);
}

int avcc_length_size(const uint8_t* data, size_t size) {
  if (size < 7 || data[0] != 1) return 0;
  return (data[4] & 3) + 1;
}

bool read_codec_data_sps(const uint8_t* data, size_t size,
                         const std::function<void(const uint8_t* nal, size_t size)>& each) {
  if (data == nullptr || size == 0) return true;
  if (data[0] != 1) {
    for_each_unit(data, size, 0, each);
    return true;
  }
  if (size < 7) return false;
  // Version, profile, compatibility, level, length size, then the sequence parameter sets
  // and the picture parameter sets, each after a 16-bit length.
  const int count = data[5] & 0x1F;
  size_t at = 6;
  for (int i = 0; i < count; ++i) {
    if (size - at < 2) return false;
    const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (length > size - at) return false;
    each(data + at, length);
    at += length;
  }
  return true;
}

bool is_inband_avcc(const uint8_t* data, size_t size) {
  if (size < 9 || data[0] != 1 || data[2] != 0 || (data[4] & 0xFC) != 0xFC) return false;
  // One or more sequence parameter sets, then one or more picture parameter sets, each
  // within the packet.
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= size) return false;
    const int count = list == 0 ? (data[at] & 0x1F) : data[at];
    ++at;
    if (count == 0) return false;
    for (int i = 0; i < count; ++i) {
      if (size - at < 3) return false;
      const size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
      if (length > size - at - 2 || (data[at + 2] & 0x1F) != (list == 0 ? 7 : 8)) return false;
      at += 2 + length;
    }
  }
  return true;
}

}  // namespace h264
}  // namespace ovra
