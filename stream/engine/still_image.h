// Decoding of still images that arrive from outside (callers' encoded frames and masks).
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace ovra {

// Decodes a still image of the formats ovrasupport::stillImageFormat names, within
// ovrasupport::stillImageWithinLimits, to 8-bit BGR (with `withAlpha`, BGRA: an image
// without transparency gets an opaque alpha). Bytes of any other format never reach a
// decoder, nor does a header declaring a larger picture; they give an empty image, as
// bytes that do not decode do.
cv::Mat decodeStillImage(const void* bytes, size_t length, bool withAlpha = false);

}  // namespace ovra
