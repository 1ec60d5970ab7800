// Still images that arrive from outside (callers' encoded frames, masks, samples, pictures
// named in files other accounts may write): which format they are and whether their header
// declares a size within the limits, read from the header alone. Decoding is left to the
// libraries that already carry the codecs (the stream library, the configuration
// program's Qt), so this library loads no image codec.
#pragma once

#include <cstddef>

namespace ovrasupport {

// The formats callers send: JPEG, PNG, BMP, PNM (P1-P6), TIFF and WebP. Recognised by their
// leading bytes; nullptr for anything else.
const char* stillImageFormat(const void* bytes, size_t length);

// Whether the bytes are of one of those formats and their header declares a size within
// imageSizeWithinLimits (jpeg.h); read from the header alone, nothing is decoded. Bytes of
// any other format, or of a larger picture, must never reach a decoder (the system's image
// libraries carry codecs, such as medical formats, that abort on crafted input).
bool stillImageWithinLimits(const void* bytes, size_t length);

}  // namespace ovrasupport
