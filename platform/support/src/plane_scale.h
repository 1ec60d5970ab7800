// Nearest-pixel scaling of 8-bit planes, for pictures shown smaller than they are.
#pragma once

#include <cstdint>
#include <vector>

namespace ovrasupport::detail {

// The source index under the centre of output pixel `i` of `to`, from `from` pixels.
inline int nearestSource(int i, int from, int to) {
  return static_cast<int>(((2LL * i + 1) * from) / (2LL * to));
}

// Scales rows of a plane of `sourceWidth` samples to `outputs` samples, for a picture going
// from `from` pixels across to `to`: output sample i takes the source sample under its
// centre, nearestSource(i, from, to), the last one past the edge. The same for a plane at
// the picture's own width and for a subsampled one (each sample two pixels wide in both),
// and planes padded beyond the picture repeat their edge.
class RowScaler {
public:
  RowScaler(int sourceWidth, int outputs, int from, int to);
  void scale(const uint8_t* src, uint8_t* dst) const;

private:
  int to;
  std::vector<int> index;
  // For the vector path, blocks of 8 outputs: where each block's 16 source bytes start
  // and which of them go where.
  std::vector<int> blockStart;
  std::vector<uint8_t> blockShuffle;   // 16 bytes a block
  int blocks = 0;
};

}  // namespace ovrasupport::detail
