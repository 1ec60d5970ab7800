// What the work on one picture from a store holds at its peak, the one estimate on which
// both the HTTP API (within web_server_memory_mb) and the WebSocket (against what waits to
// be sent) admit a picture before any of it is decoded: what the coder keeps of a picture
// in several scans, the decoded region, its scaled copy, and the encoded reply, counted at
// half the pixels it is made from (at the qualities used here, pictures of noise come to
// about that). A region sent at its own size may be decoded and encoded a strip at a time
// (JpegRegionDecoder::encodeRegion): then one strip of it is held instead of the whole. That
// is done where it saves memory: a small region (at most kWholeRegionBytes of pixels, a
// 640x480 picture's) is decoded whole and encoded at once, which costs the same CPU on one
// thread and holds its pixels where the next request of its size finds them (the reply is
// byte for byte the same either way).
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

#include "ovrasupport/jpeg_region.h"

// The most pixel bytes a region sent at its own size is decoded into whole.
constexpr size_t kWholeRegionBytes = 1u << 20;

struct PictureWork {
  int reduction = 1;     // the coder's reduction the region is decoded at
  cv::Size decoded;      // the region's size at that reduction
  bool inStrips = false; // decoded and encoded a strip at a time (decodedBytes: one strip)
  size_t decodedBytes = 0, scaledBytes = 0, replyBytes = 0;
  size_t total = 0;      // all of it, the coder's own memory included
};

// The work of decoding `region` of the opened `picture`, scaled to `scaled` when that is not
// empty (decoded at the coder's reduced size where that still gives it); in strips when
// `strips` allows it, nothing is scaled and the region is larger than kWholeRegionBytes.
inline PictureWork pictureWork(const ovrasupport::JpegRegionDecoder& picture, const cv::Rect& region, cv::Size scaled,
                               bool strips = false) {
  PictureWork work;
  work.reduction = scaled.area() > 0 ? picture.reductionFor(region, scaled) : 1;
  work.decoded = picture.decodedSize(region, work.reduction);
  work.inStrips = strips && scaled.area() <= 0 && picture.decodingBytes(region, work.reduction) > kWholeRegionBytes;
  // The rows the coder decodes hold a few columns beside the region.
  work.decodedBytes = work.inStrips ? picture.stripBytes(region, work.reduction)
                                    : picture.decodingBytes(region, work.reduction);
  work.scaledBytes = static_cast<size_t>(scaled.area()) * 3;
  work.replyBytes = (scaled.area() > 0 ? work.scaledBytes : static_cast<size_t>(work.decoded.area()) * 3) / 2;
  work.total = picture.coderBytes() + work.decodedBytes + work.scaledBytes + work.replyBytes;
  return work;
}
