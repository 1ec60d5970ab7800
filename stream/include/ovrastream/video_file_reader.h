// Reads a video file's pictures in file order as 8-bit BGR images, on libavformat and
// libavcodec, within the picture size limit (ovrasupport::imageSizeWithinLimits). The bound
// is kept by the decoder itself before it allocates a picture: the stream's size as the
// container or the probing reads it is checked before the decoder opens, the decoder is
// given the limit as its own pixel ceiling (the probing decoder too), every size it reads
// is checked when it reports it (a stream that switches size mid-file), and so is every
// picture it hands out. A picture beyond the limit ends the file with error() saying so.
#pragma once

#include <memory>
#include <string>

namespace cv {
class Mat;
}

namespace ovra {

class VideoFileReader {
public:
  VideoFileReader();
  ~VideoFileReader();
  VideoFileReader(const VideoFileReader&) = delete;
  VideoFileReader& operator=(const VideoFileReader&) = delete;

  // Opens the first video stream of `path`; at most one file is being opened in the process
  // at a time. False when the file cannot be read or its pictures are refused (error()).
  bool open(const std::string& path);
  bool is_open() const;

  // Decodes the next picture into `image` (kept when its size and type already fit, so an
  // image the caller no longer shares is decoded into again). False at the end of the file,
  // for a damaged picture (the next read goes on after it) and once the file has ended or a
  // picture was refused (every later read is false then: see ended()).
  bool read(cv::Mat& image);
  // As read(), without making the BGR image.
  bool grab();
  // No picture can come any more: the end of the file, or a picture refused.
  bool ended() const;

  // Position of the last picture read in milliseconds from the stream's start: 0 when the
  // picture has no time stamp, not a number when the stream has no start time.
  double position_ms() const;
  // The stream's average frame rate, or the inverse of its time base when it has none.
  double fps() const;
  // The stream's frame count, or its duration times fps() when the container counts none
  // (far out of range when neither is known, as for raw streams).
  double frame_count() const;

  // Why the file could not be read or stopped: "Picture of W x H pixels refused: ..." for a
  // picture beyond the limit; empty otherwise.
  const std::string& error() const;
  bool refused() const;

  void close();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra
