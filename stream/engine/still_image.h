// Decoding of still images that arrive from outside (callers' encoded frames, masks, samples).
#pragma once

#include <cstddef>

#include <opencv2/core.hpp>

namespace ovra {

// The formats callers send: JPEG, PNG, BMP, PNM (P1-P6), TIFF and WebP. Recognised by their
// leading bytes; nullptr for anything else.
const char* stillImageFormat(const void* bytes, size_t length);

// Decodes a still image of one of those formats to 3-channel BGR. Bytes of any other format
// never reach a decoder (the system's image libraries carry codecs, such as medical formats,
// that abort on crafted input); they give an empty image, as bytes that do not decode do,
// and so does a JPEG beyond ovrasupport::jpegWithinLimits.
cv::Mat decodeStillImage(const void* bytes, size_t length);

}  // namespace ovra
