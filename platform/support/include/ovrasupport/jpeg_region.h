// A JPEG from outside decoded in part: one region of it, reduced by the coder's own 1/2, 1/4
// or 1/8 where that still leaves the size wanted, without decoding or holding the rest of
// the picture (rows below the region are not even read). Its header is read first, so that
// the caller can weigh what the decoding will take (the region's pixels, and for a picture
// in several scans all of its coefficients) before any of it is taken. It keeps the bounds
// of every decoding (jpeg.h: size, scans, decoder memory) and gives up when the calling
// thread's work is to stop (ovrasupport::stopRequested).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

namespace ovrasupport {

class JpegRegionDecoder {
public:
  JpegRegionDecoder();
  ~JpegRegionDecoder();
  JpegRegionDecoder(const JpegRegionDecoder&) = delete;
  JpegRegionDecoder& operator=(const JpegRegionDecoder&) = delete;

  // Reads the header of the JPEG in memory (not copied: it must stay until the decoding is
  // done) or in the open file `fd` (read in pieces from where it stands). False when it is
  // not a JPEG, or one of a size beyond imageSizeWithinLimits, or one whose coefficients
  // alone need more than the decoder's memory bound.
  bool open(const unsigned char* data, size_t length);
  bool openFile(int fd);
  // Why open refused the picture, for whoever asked for it: "not a JPEG", a size beyond
  // imageSizeWithinLimits (pictureSizeRefusal's words), or what its coefficients need of the
  // decoder's memory beyond its bound; "" when it did not.
  const std::string& refusal() const;

  // The picture's size as its header declares it (also when open refused it as too large);
  // empty when no header was read.
  cv::Size size() const;
  // The largest of the coder's reductions 1, 2, 4 and 8 that leaves `region` (inside the
  // picture) at least `wanted` in both sides.
  int reductionFor(const cv::Rect& region, cv::Size wanted) const;
  // The size `region` decodes to at 1/`reduction`.
  cv::Size decodedSize(const cv::Rect& region, int reduction) const;
  // The memory the coder takes for itself to decode this picture, beyond a few rows: all of
  // its coefficients when it comes in several scans (progressive), else nothing.
  size_t coderBytes() const;

  // Decodes `region` (inside the picture) at 1/`reduction` into `out`, 3 channels B,G,R of
  // decodedSize(region, reduction); `out` is used as it is when it has that size and type
  // (a buffer the caller provides), else made anew (then a view of the decoder's rows, whose
  // steps may be longer than the region's width). Called once per open. False when the
  // picture does not decode (a warning, such as a cut-off scan, still gives the picture) or
  // the work was stopped (stopped() then says so).
  bool decode(const cv::Rect& region, int reduction, cv::Mat& out);
  // The same, with the decoder's rows written straight into `buffer` (at least
  // decodingBytes(region, reduction) long; the columns the coder decodes around the region
  // need the room) and `out` made the region's view of it: no pixel is copied.
  bool decodeInto(const cv::Rect& region, int reduction, unsigned char* buffer, size_t bytes, cv::Mat& out);
  // 0 for a region or reduction decode() would refuse.
  size_t decodingBytes(const cv::Rect& region, int reduction) const;
  // Decodes `region` at 1/`reduction` a strip of rows at a time into `buffer` (at least
  // stripBytes(region, reduction) long) and encodes each strip as it comes: the JPEG is byte
  // for byte the one FastJpegEncoder::encode makes at `quality` of what decode() gives, and
  // the region is never held whole. `use` gets it where the coder wrote it (valid during the
  // call only). False as decode(), or when it could not be encoded.
  bool encodeRegion(const cv::Rect& region, int reduction, unsigned char* buffer, size_t bytes, int quality,
                    const std::function<void(const unsigned char* data, size_t size)>& use);
  // 0 for a region or reduction decode() would refuse.
  size_t stripBytes(const cv::Rect& region, int reduction) const;
  bool stopped() const;

private:
  struct State;
  struct RowTarget;
  struct IntoRows;
  struct IntoStrips;
  bool accepts(const cv::Rect& region, int reduction) const;
  int decodingWidth(const cv::Rect& region, int reduction) const;
  bool decodeRows(const cv::Rect& region, int reduction, RowTarget& target);
  std::unique_ptr<State> state_;
};

}  // namespace ovrasupport
