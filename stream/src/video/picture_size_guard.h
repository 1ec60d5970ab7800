// Keeps every video or picture decoder of a pipeline within the picture size limit
// (ovrasupport::imageSizeWithinLimits). A size beyond it is refused with an error on the
// pipeline's bus and the decoder is handed nothing more, before it sees the bytes that
// declare it: on the decoder's input, from the caps (the size a parser or demuxer read,
// and the parameter sets of their codec data), and from each buffer's own bytes (every
// sequence header, key frame or picture header that states a size: coded_picture_size.h),
// since a container's size says nothing of what the coded pictures declare. A format whose
// size is not read there is not decoded. Last, a decoder that announces a size beyond the
// limit in the allocation query it makes before allocating is offered a pool that takes no
// configuration, its negotiation fails and the pipeline stops on the error.
// What gathers a unit before them from pushed bytes (a demuxer's sample, chunk or packet,
// whatever the container; a parser's unit; a multipart part; an RTP depayloader's unit),
// and a decoder itself (the units it has not decoded), holds at most kMaxPartBytes before
// something comes out of it.
#pragma once

#include <gst/gst.h>

#include <cstdint>

namespace ovra {

// The name of the details of the error a refusal posts (fields "width" and "height", or
// "format" for a codec not decoded, or "part-bytes" for a part too large).
constexpr const char* kPictureRefusedDetails = "picture-refused";

// The most bytes a demuxer, parser or depayloader may take in before a unit comes out of
// it (for a picture output, before a unit comes out there): it keeps them until then.
constexpr uint64_t kMaxPartBytes = 32u << 20;

// Watches the decoders in `pipeline` now and every one plugged later (decodebin and
// uridecodebin add theirs while the pipeline starts).
void guard_picture_sizes(GstElement* pipeline);

}  // namespace ovra
