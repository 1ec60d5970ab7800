// Writes H.264 MP4 files of moving plates drawn with the shared plate helper, so that
// tests, examples and benchmarks know which plate is where in which frame.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

namespace kestrova_testing {

// A plate visible from first_frame to last_frame (inclusive), its top-left corner at
// start + step * (frame - first_frame).
struct MovingPlate {
  std::string text;
  int first_frame = 0;
  int last_frame = 0;
  cv::Point start;
  cv::Point step;
  int text_height = 36;
  int thickness = 2;
};

struct PlateVideo {
  cv::Size size{640, 360};
  int fps = 25;
  int frames = 100;
  std::vector<MovingPlate> plates;
  cv::Scalar background{110, 110, 110};
  int bitrate_kbps = 2000;
  // The grain of a camera's sensor: each sample moved by Gaussian noise of this standard
  // deviation, different every frame (the same for the same frame). Without it a flat
  // picture takes the encoder almost no bits, whatever the bit rate asked for.
  double sensor_noise = 0;
  // As cameras may code them: H.265 instead of H.264, each picture in this many slices,
  // and B pictures between the others (which then come out in another order than decoded).
  bool h265 = false;
  int slices = 1;
  int b_frames = 0;
};

// Top-left corner of the plate in a frame.
cv::Point plateCorner(const MovingPlate& plate, int frame);
// The frame as drawn (before coding).
cv::Mat drawFrame(const PlateVideo& video, int frame);
// Writes a video file made by `encode`, which writes the file it is given by name (in a
// fresh folder of this process's own, with the extension of `path`) and returns false with
// the reason in *error when it fails. The result replaces `path` whole (mode 0644 less the
// umask): a name planted there is replaced, never written through, and a failure leaves
// no partial file. False (with the reason in *error) when encoding or writing fails.
using VideoEncoder = std::function<bool(const std::string& file, std::string* error)>;
bool writeVideoFile(const std::string& path, const VideoEncoder& encode, std::string* error = nullptr);

// Writes the file as writeVideoFile does: x264 (x265 for H.265) through GStreamer, or for
// H.264 in one slice without B pictures FFmpeg's H.264 encoder when GStreamer has none.
// False (with the reason in *error) when no writer works or the file was not written whole.
bool writePlateVideo(const std::string& path, const PlateVideo& video, std::string* error = nullptr);

// A still camera picture of `size` (at least 640x360) with the fine detail a picture shown
// smaller loses first when it is sampled instead of averaged: a fence of 1-pixel posts 9
// pixels apart, chain-link of thin diagonals, thin rails, rows of small print in several
// colours and sizes, and two plates. The same for the same size.
cv::Mat fineDetailScene(cv::Size size);

// Ten seconds of 1280x720 at 25 fps with three cars passing, as the live-view publisher
// shows them: a camera picture that loops.
PlateVideo threeCarsScene();

}  // namespace kestrova_testing
