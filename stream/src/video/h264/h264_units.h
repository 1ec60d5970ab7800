// Helpers for H.264 in the AVC form that the recorder receives: every NAL unit preceded by
// its length as a 4-byte big-endian integer. The lengths come from the camera, so every
// walk checks them against the end of its packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovra {
namespace h264 {

constexpr int kNalSlice = 1;
constexpr int kNalIdr = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalAud = 9;

constexpr size_t kLengthFieldSize = 4;
// A sequence parameter set with its length field must reach level_idc (byte 7).
constexpr size_t kMinSpsUnitSize = 8;

// Where the unit that starts at `offset` lies, prefix included.
enum class UnitBounds {
  ok,          // the prefix and the whole unit lie inside the packet
  no_prefix,   // fewer than 4 bytes left for the length field
  overrun,     // the declared length runs past the end of the packet
};

struct UnitSpan {
  size_t offset = 0;        // of the length field
  size_t payload_size = 0;  // the declared length (bytes after the field)
  size_t total_size() const { return payload_size + kLengthFieldSize; }
};

// Reads the length field at `offset` and checks the unit against `size`.
UnitBounds locate_unit(const uint8_t* data, size_t size, size_t offset, UnitSpan& out);

// NAL unit type of a length-prefixed unit (-1 when it has no header byte).
int unit_nal_type(const uint8_t* unit, size_t size);

// profile_idc, constraint flags (the avcC "profile compatibility") and level_idc of a
// sequence parameter set unit given with its length field; false when it is too short.
bool sps_profile_fields(const std::vector<uint8_t>& sps_unit, uint8_t& profile,
                        uint8_t& compatibility, uint8_t& level);

// The avcC configuration record for one SPS and one PPS (NAL units without length
// fields) with 4-byte length fields; profile, compatibility and level are the values the
// track was created with. Empty when either set is empty or too short.
std::vector<uint8_t> make_avcc(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                               uint8_t profile, uint8_t compatibility, uint8_t level);

// Appends a 4-byte big-endian length field and the bytes.
void append_unit(std::vector<uint8_t>& out, const uint8_t* nal, size_t size);

}  // namespace h264
}  // namespace ovra
