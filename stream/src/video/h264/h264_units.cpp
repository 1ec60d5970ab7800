/*
 * Reads and writes H.264 units in the length-prefixed form. locate_unit and unit_nal_type walk a
 * packet and check each declared length against the bytes left before reading past the field.
 * sps_profile_fields takes the profile bytes from an SPS unit. make_avcc turns a bare SPS and PPS
 * into a configuration record, and append_unit adds units to a packet with the same 4-byte fields
 * that locate_unit reads back.
 */
#include "h264_units.h"

namespace ovra {
namespace h264 {

UnitBounds locate_unit(const uint8_t* data, size_t size, size_t offset, UnitSpan& out) {
  // offset is checked against size first so that size - offset cannot wrap; with size 10 and
  // offset 7 only 3 bytes remain, so the result is no_prefix.
  if (data == nullptr || offset > size || size - offset < kLengthFieldSize) return UnitBounds::no_prefix;
  const uint32_t length = (static_cast<uint32_t>(data[offset]) << 24) |
                          (static_cast<uint32_t>(data[offset + 1]) << 16) |
                          (static_cast<uint32_t>(data[offset + 2]) << 8) |
                          static_cast<uint32_t>(data[offset + 3]);
  // The span is filled before the overrun check, so a caller also sees the declared length of a
  // unit that does not fit.
  out.offset = offset;
  out.payload_size = length;
  // Example: size 20, offset 0 and a declared length of 17 leave room for only 16 payload bytes,
  // so the result is overrun.
  if (static_cast<size_t>(length) > size - offset - kLengthFieldSize) return UnitBounds::overrun;
  return UnitBounds::ok;
}

int unit_nal_type(const uint8_t* unit, size_t size) {
  if (unit == nullptr || size <= kLengthFieldSize) return -1;
  // The NAL header byte follows the length field and its low five bits give the type: 0x65 & 0x1f
  // = 5, an IDR unit.
  return unit[kLengthFieldSize] & 0x1f;
}

bool sps_profile_fields(const std::vector<uint8_t>& sps_unit, uint8_t& profile,
                        uint8_t& compatibility, uint8_t& level) {
  if (sps_unit.size() < kMinSpsUnitSize) return false;
  // Byte 4 is the NAL header, so bytes 5, 6 and 7 are profile_idc, the constraint flags and
  // level_idc.
  profile = sps_unit[5];
  compatibility = sps_unit[6];
  level = sps_unit[7];
  return true;
}

namespace {

// Reads bits of an SPS payload, skipping emulation prevention bytes. Running out of
// data reads zeros and sets `failed`.
class BitReader {
public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t bit() {
    if (bit_ == 0) {
      if (pos_ >= size_) {
        failed = true;
        return 0;
      }
      // 00 00 03: the 03 is not part of the payload.
      if (zeros_ >= 2 && data_[pos_] == 3) {
        zeros_ = 0;
        if (++pos_ >= size_) {
          failed = true;
          return 0;
        }
      }
      current_ = data_[pos_++];
      // zeros_ counts consecutive zero bytes, so a 03 is dropped only when it follows two zeros.
      zeros_ = current_ == 0 ? zeros_ + 1 : 0;
      bit_ = 8;
    }
    --bit_;
    return (current_ >> bit_) & 1u;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int leading = 0;
    while (bit() == 0 && !failed) {
      if (++leading > 31) {
        failed = true;
        return 0;
      }
    }
    if (leading == 0) return 0;
    // Exp-Golomb: the bits 00111 give two leading zeros and then the suffix 11, so the value is
    // (1<<2)-1+3 = 6.
    return ((1u << leading) - 1) + bits(leading);
  }
  bool failed = false;

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int bit_ = 0;
  uint8_t current_ = 0;
  int zeros_ = 0;
};

bool has_chroma_fields(uint8_t profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

}  // namespace

std::vector<uint8_t> make_avcc(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                               uint8_t profile, uint8_t compatibility, uint8_t level) {
  // The SPS must carry its header byte and the three profile bytes; both sets must fit
  // the record's 16-bit length fields.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xffff || pps.size() > 0xffff) return {};
  std::vector<uint8_t> out;
  out.reserve(15 + sps.size() + pps.size());
  out.push_back(1);  // configurationVersion
  out.push_back(profile);
  out.push_back(compatibility);
  out.push_back(level);
  // This gives 0xff: the reserved bits are set and the length size is 4, the same width that
  // append_unit writes.
  out.push_back(0xfc | 3);  // lengthSizeMinusOne = 3
  out.push_back(0xe0 | 1);  // one SPS
  out.push_back(static_cast<uint8_t>(sps.size() >> 8));
  out.push_back(static_cast<uint8_t>(sps.size() & 0xff));
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);  // one PPS
  out.push_back(static_cast<uint8_t>(pps.size() >> 8));
  out.push_back(static_cast<uint8_t>(pps.size() & 0xff));
  out.insert(out.end(), pps.begin(), pps.end());
  // The high profiles add chroma format and bit depths, read from the SPS itself.
  if (has_chroma_fields(sps[1])) {
    // The reader skips the header byte and the three profile bytes, so its first field is
    // seq_parameter_set_id; sps[1] is profile_idc.
    BitReader reader(sps.data() + 4, sps.size() - 4);
    reader.ue();  // seq_parameter_set_id
    const uint32_t chroma_format = reader.ue();
    if (chroma_format == 3) reader.bit();  // separate_colour_plane_flag
    const uint32_t luma_depth = reader.ue();
    const uint32_t chroma_depth = reader.ue();
    // The extra fields are written only when the read succeeded and each value fits its field;
    // otherwise the record ends after the PPS.
    if (!reader.failed && chroma_format <= 3 && luma_depth <= 7 && chroma_depth <= 7) {
      out.push_back(static_cast<uint8_t>(0xfc | chroma_format));
      out.push_back(static_cast<uint8_t>(0xf8 | luma_depth));
      out.push_back(static_cast<uint8_t>(0xf8 | chroma_depth));
      out.push_back(0);  // no SPS extensions
    }
  }
  return out;
}

void append_unit(std::vector<uint8_t>& out, const uint8_t* nal, size_t size) {
  const uint32_t length = static_cast<uint32_t>(size);
  out.push_back(static_cast<uint8_t>(length >> 24));
  out.push_back(static_cast<uint8_t>(length >> 16));
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  // An empty unit adds only its length field, which reads as 0.
  if (size > 0) out.insert(out.end(), nal, nal + size);
}

}  // namespace h264
}  // namespace ovra
