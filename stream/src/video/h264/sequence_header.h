// What an H.264 sequence parameter set says about the memory its pictures take: the
// picture size, the reference pictures kept, the chroma format and the sample depth. Read
// from the bit stream before any decoder sees it, so that a stream is sized before it is
// decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ovra {
namespace h264 {

struct SequenceFacts {
  long long width = 0;       // in pixels, whole macroblocks (cropping not taken off)
  long long height = 0;
  int reference_frames = 0;  // max_num_ref_frames
  int chroma_format = 1;     // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int bit_depth = 8;         // the larger of luma and chroma
  // pic_order_cnt_type: 2 when the pictures come out in the order they are decoded.
  int picture_order = 0;
};

// Sides beyond this are told as this: refused all the same, and their products stay far
// within 64 bits.
constexpr long long kMaxToldSide = 1LL << 28;

enum class SequenceRead {
  not_sequence,   // no sequence parameter set
  unreadable,     // one the decoder may take, that cannot be read whole up to its size
  read,
};

// Reads a sequence parameter set NAL unit (its header byte first, emulation prevention
// bytes still in): the one reader of them, for every check that sizes a stream.
SequenceRead read_sequence_header(const uint8_t* nal, size_t size, SequenceFacts& out);

// Calls `each` with every NAL unit of `data`: start-code delimited (Annex B) when
// `length_size` is 0, else each unit preceded by its length in `length_size` bytes (1-4),
// as in MP4; a length running past the end stops the walk.
void for_each_unit(const uint8_t* data, size_t size, int length_size,
                   const std::function<void(const uint8_t* nal, size_t size)>& each);

// The size of the length fields the packets after an avcC configuration record (MP4's
// codec data) use; 0 when `data` is no such record: the decoder then takes every packet's
// units after start codes, whatever the container said.
int avcc_length_size(const uint8_t* data, size_t size);
// Calls `each` with each sequence parameter set of codec data as the decoder takes it: an
// avcC record (first byte 1), else units after start codes; false when the record is cut
// short (a set, or the list of them, running past its end).
bool read_codec_data_sps(const uint8_t* data, size_t size,
                         const std::function<void(const uint8_t* nal, size_t size)>& each);
// Whether a packet of a stream whose units come after their lengths is laid out as an
// avcC record whole: the decoder takes such a packet as new codec data.
bool is_inband_avcc(const uint8_t* data, size_t size);

}  // namespace h264
}  // namespace ovra
