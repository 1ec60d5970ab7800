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
};

// Reads a sequence parameter set NAL unit (its header byte first, emulation prevention
// bytes still in); false when it is not one or ends before the size.
bool read_sequence_header(const uint8_t* nal, size_t size, SequenceFacts& out);

// Calls `each` with every NAL unit of `data`: start-code delimited (Annex B) when
// `length_size` is 0, else each unit preceded by its length in `length_size` bytes (1-4),
// as in MP4; a length running past the end stops the walk.
void for_each_unit(const uint8_t* data, size_t size, int length_size,
                   const std::function<void(const uint8_t* nal, size_t size)>& each);

// The sequence parameter sets of an avcC configuration record (MP4's codec data), and the
// size of the length fields its packets use (0 when `data` is no such record: its units
// then come with start codes, read with for_each_unit).
int avcc_length_size(const uint8_t* data, size_t size);
void for_each_avcc_sps(const uint8_t* data, size_t size,
                       const std::function<void(const uint8_t* nal, size_t size)>& each);

}  // namespace h264
}  // namespace ovra
