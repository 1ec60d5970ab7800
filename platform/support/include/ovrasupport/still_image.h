// Decoding of still images that arrive from outside (callers' encoded frames, masks,
// samples, pictures named in files other accounts may write).
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace ovrasupport {

// The formats callers send: JPEG, PNG, BMP, PNM (P1-P6), TIFF and WebP. Recognised by their
// leading bytes; nullptr for anything else.
const char* stillImageFormat(const void* bytes, size_t length);

// Whether the bytes are of one of those formats and their header declares a size within
// imageSizeWithinLimits (jpeg.h); read from the header alone, nothing is decoded.
bool stillImageWithinLimits(const void* bytes, size_t length);

// Decodes a still image of one of those formats, within those limits, to 8-bit BGR (with
// `withAlpha`, BGRA: an image without transparency gets an opaque alpha). Bytes of any
// other format never reach a decoder (the system's image libraries carry codecs, such as
// medical formats, that abort on crafted input), nor does a header declaring a larger
// picture; they give an empty image, as bytes that do not decode do.
cv::Mat decodeStillImage(const void* bytes, size_t length, bool withAlpha = false);

}  // namespace ovrasupport
