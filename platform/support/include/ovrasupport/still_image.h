// Still images that arrive from outside (callers' encoded frames and masks, the images of an
// image list, pictures named in files other accounts may write), decoded here by decoders
// that keep the size limit on the header they read themselves, before any pixel buffer:
// JPEG (jpeg.h's decoder, with its scan and memory bounds) and PNG (libpng, with its own
// limits, inflating the pixels alone: no side data, nothing past the last row). Other
// formats are not decoded: their decoders (OpenCV's, Qt's) read headers their own way (a
// TIFF naming its width twice or with tiles larger than the picture, a PNM number after
// "#") and allocate before a check made beside them could see it.
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace ovrasupport {

// A PNG's ancillary chunks (text, colour profiles and the rest) are not read, only its
// pixels and transparency; should a chunk be kept, at most this many of them, each at most
// this many bytes once decompressed.
constexpr int kMaxPngChunks = 256;
constexpr size_t kMaxPngChunkBytes = 8u << 20;

// Decodes a JPEG or PNG of at most imageSizeWithinLimits (jpeg.h) to 8-bit BGR (with
// `withAlpha`, BGRA: a picture without transparency gets an opaque alpha; 16-bit samples
// are scaled to 8). Anything else, a larger picture, or bytes that do not decode whole give
// an empty image.
cv::Mat decodeStillImage(const void* bytes, size_t length, bool withAlpha = false);

}  // namespace ovrasupport
