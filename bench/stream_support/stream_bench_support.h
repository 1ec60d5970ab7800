// Shared by the stream benchmarks: camera-like frames and the frame intake rate.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace stream_bench {

// Camera-like 1280x720 BGR frames: a textured street with a car-sized block moving
// across it, and a little noise. With `scenery`, twenty coloured blocks stand in the
// street and the car carries a plate-like text.
std::vector<cv::Mat> street_frames(int count, bool scenery);

// push_frame rate (frames/s) of a fresh stream with motion detection on or off, after
// 20 warm-up frames past the detector's start; nothing pops, so once the queue is full
// a push also drops a frame. Exits the program when a push fails.
double push_fps(bool motion, std::vector<cv::Mat>& frames, int pushes);

}  // namespace stream_bench
