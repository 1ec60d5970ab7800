// Area-averaging scaling of 8-bit planes, for pictures shown smaller than they are: each
// output sample is the mean of the picture under it, weighted by how much of each source
// sample it covers, so fine lines and small print stay as a smoothing scaler leaves them
// instead of breaking into moiré as sampled pixels do.
#pragma once

#include <cstdint>
#include <vector>

namespace ovrasupport::detail {

// One axis of such scaling: output sample j takes `count[j]` source samples from `first[j]`
// with weights `weight[offset[j]...]` that add up to `unit`.
struct AreaAxis {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int> offset;
  std::vector<uint16_t> weight;
};
// `sources` samples each `sourceSpan` picture pixels wide and `targets` samples each
// `targetSpan` wide, both from the picture's edge; `extent` is the picture's own width, which
// the last sample of either may reach past (that part is not the picture's).
AreaAxis areaAxis(int sources, double sourceSpan, int targets, double targetSpan, double extent, int unit);

// Benchmark hook: whether scalers made from now on use the processor's byte shuffle where
// it has one (the default), or only the plain loops that processors without it (ARM) run.
void useVectorScaling(bool use);

// Scales one plane whose rows come top to bottom (as a decoder hands them out): only the
// sums of the output rows still open are kept, never the whole source plane.
class AreaScaler {
public:
  // A source plane of `width` x `height` samples, each `spanX` x `spanY` picture pixels, to
  // an output plane of `outWidth` x `outHeight` at `dst` (rows `dstStride` bytes apart),
  // each sample `outSpanX` x `outSpanY`, of a picture `extentX` x `extentY` pixels.
  AreaScaler(int width, int height, double spanX, double spanY, int outWidth, int outHeight, double outSpanX,
             double outSpanY, double extentX, double extentY, uint8_t* dst, int dstStride);
  // The next source row.
  void row(const uint8_t* src);
  // Whether every output row was written.
  bool complete() const { return done == outHeight; }

private:
  void finish(int j);

  int width;
  int outWidth;
  int outHeight;
  uint8_t* dst;
  int dstStride;
  AreaAxis down;
  // Across, every output sample takes `taps` samples from `tapFirst` (unused ones weighing
  // nothing), so the inner loop has a fixed length. Where the processor has the byte
  // shuffle, the first `blocks` groups of 4 output samples are made by vector code: each
  // group's samples lie within 16 from `blockFirst`, `blockMask` (64 bytes a group) picks
  // them, `blockWeight` (16 a group) weighs them.
  int taps = 0;
  std::vector<int> tapFirst;
  std::vector<int16_t> tapWeight;
  int blocks = 0;
  std::vector<int> blockFirst;
  std::vector<uint8_t> blockMask;
  std::vector<int16_t> blockWeight;
  int next = 0;        // the next source row
  int open = 0;        // the lowest output row not yet written
  int done = 0;
  int slots = 1;       // output rows open at once, each summing its source rows
  std::vector<uint16_t> sums;
};

}  // namespace ovrasupport::detail
