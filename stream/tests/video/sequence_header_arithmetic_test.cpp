// The H.264 sequence parameter set reader's arithmetic, built with the undefined behaviour
// sanitizer (a program of its own, which stops at the first fault): scaling lists whose
// deltas are as large as their bits can say, in a parameter set alone and in 21 bytes of
// MP4 codec data, read without overflow; ordinary deltas read the size as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coded_picture_size.h"
#include "h264/sequence_header.h"

namespace {

class Bits {
public:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(1 << (7 - count_ % 8));
    ++count_;
  }
  void bits(unsigned long long v, int n) {
    while (n-- > 0) bit((v >> n) & 1);
  }
  // Exp-Golomb of any value up to 2^32 - 2, as the reader reads them.
  void ue(unsigned long long v) {
    int length = 0;
    while ((v + 1) >> (length + 1)) ++length;
    bits(0, length);
    bits(v + 1, length + 1);
  }
  void se(long long v) { ue(v > 0 ? static_cast<unsigned long long>(2 * v - 1) : static_cast<unsigned long long>(-2 * v)); }
  std::vector<uint8_t> nal() {
    bit(1);
    std::vector<uint8_t> out = {0x67};
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    return out;
  }

private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

// A High profile parameter set of 320x240 whose first scaling list's first delta is `delta`.
std::vector<uint8_t> sps_with_scaling_delta(long long delta) {
  Bits b;
  b.bits(100, 8);   // profile
  b.bits(30, 16);   // constraints, level
  b.ue(0);          // id
  b.ue(1);          // 4:2:0
  b.ue(0);          // luma depth 8
  b.ue(0);          // chroma depth 8
  b.bit(0);
  b.bit(1);         // scaling matrices
  b.bit(1);         // the first list, its deltas: the first, then zeros (the rest repeat)
  b.se(delta);
  b.se(-((8 + delta) % 256 + 256) % 256);
  for (int i = 1; i < 8; ++i) b.bit(0);
  b.ue(0);          // frame number range
  b.ue(2);          // no picture order count fields
  b.ue(4);          // reference frames
  b.bit(0);
  b.ue(320 / 16 - 1);
  b.ue(240 / 16 - 1);
  b.bit(1);         // frames only
  return b.nal();
}

TEST(SequenceHeaderArithmetic, ScalingDeltasOfAnySizeReadWithoutOverflow) {
  for (long long delta : {-128LL, 0LL, 127LL, 2147483530LL, 2147483647LL, -2147483647LL, 4294967294LL / 2}) {
    SCOPED_TRACE(delta);
    const std::vector<uint8_t> nal = sps_with_scaling_delta(delta);
    ovra::h264::SequenceFacts facts;
    ASSERT_EQ(ovra::h264::read_sequence_header(nal.data(), nal.size(), facts), ovra::h264::SequenceRead::read);
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 240);
    EXPECT_EQ(facts.reference_frames, 4);
    // The same as MP4 codec data (a configuration record of the one set), as the file
    // reader and the camera pictures' checks read it.
    std::vector<uint8_t> record = {1, 100, 0, 30, 0xFF, 0xE1, 0, static_cast<uint8_t>(nal.size())};
    record.insert(record.end(), nal.begin(), nal.end());
    ovra::CodedStream stream;
    stream.format = ovra::CodedFormat::H264;
    std::vector<std::pair<long long, long long>> sizes;
    ovra::codec_data_sizes(stream, record.data(), record.size(),
                           [&](long long w, long long h) { sizes.emplace_back(w, h); });
    EXPECT_EQ(sizes, (std::vector<std::pair<long long, long long>>{{320, 240}}));
  }
}

}  // namespace
