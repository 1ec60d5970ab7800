// The frame rate of a video file as the file reader reports it, made usable.
#pragma once

namespace ovra {

// Frames a second of a file whose reader reported `reported`. Streams without time stamps
// (raw MJPEG) report none, or the inverse of their time base (over a million): those
// take 25, the rate the raw demuxers themselves assume.
double usable_video_rate(double reported);

}  // namespace ovra
