// Keeps every video or picture decoder of a pipeline within the picture size limit
// (ovrasupport::imageSizeWithinLimits), whatever the codec. A size beyond it is refused with
// an error on the pipeline's bus and the decoder is handed nothing more, before it decodes:
// on the decoder's input, from the caps there when they carry the size (a parser's or
// demuxer's reading, as for H.264 and H.265), and for JPEG pictures from each picture's
// header read by the decoder library the JPEG decoder uses. A decoder fed by neither (a
// custom pipeline without a parser) is refused when it announces the size it read in the
// allocation query it makes before allocating: it is offered a pool that takes no
// configuration, its negotiation fails and the pipeline stops on the error.
#pragma once

#include <gst/gst.h>

namespace ovra {

// The name of the details of the error a refusal posts (fields "width" and "height").
constexpr const char* kPictureRefusedDetails = "picture-refused";

// Watches the decoders in `pipeline` now and every one plugged later (decodebin and
// uridecodebin add theirs while the pipeline starts).
void guard_picture_sizes(GstElement* pipeline);

}  // namespace ovra
