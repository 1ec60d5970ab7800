// Reads a video file's pictures in file order as 8-bit BGR images, on libavformat and
// libavcodec, within the picture size limit (ovrasupport::imageSizeWithinLimits) and within
// one memory bound for the whole decoder of a file (512 MiB: the reference pictures, the
// pictures its threads decode and their tables). Both are kept before the decoder
// allocates anything: the file is opened once, read only as a regular file, and every
// packet's sequence headers are read by the codec's parser (for H.264 the sequence
// parameter sets too: size and reference pictures) before the decoder sees them, the
// first bytes even before the probing decoder does. The stream's size as the container or
// the probing reads it is checked before the decoder opens, the decoder has the limit as
// its own pixel ceiling (the probing decoder too), every size it reads is checked when it
// reports it, every picture buffer it takes is counted against the bound, and every
// picture it hands out is checked. A picture beyond either ends the file with error()
// saying so.
//
// H.264 and H.265, whose parsers read the size of every sequence header, are decoded with
// a thread per picture (as many as the cores, fewer where the bound needs it); other
// codecs with threads over the slices of a picture, or one thread.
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

  // Opens the first video stream of `path`, a regular file (a named pipe or device is not
  // waited on but refused); opening never waits on another reader's file. False when the
  // file cannot be read or its pictures are refused (error()).
  bool open(const std::string& path);
  // As open(), for the stream's facts (fps(), frame_count()) with every check of open(),
  // but with a decoder of one thread: its pictures can still be counted with grab(), one
  // after the other.
  bool open_for_facts(const std::string& path);
  bool is_open() const;

  // Decodes the next picture into `image` (kept when its size and type already fit, so an
  // image the caller no longer shares is decoded into again). A damaged picture is passed
  // over; 120 in a row end the file with error(). False once the file has ended (every
  // later read is false too): at its end, or at a picture refused or a failure (error()).
  bool read(cv::Mat& image);
  // As read(), without making the BGR image.
  bool grab();
  // The luma plane of the picture read last, as the decoder gave it (8 bits a pixel, rows
  // as the decoder lays them out), valid until the next read or grab; empty for pictures
  // without such a plane (RGB forms, more bits a sample).
  cv::Mat luma() const;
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

  // Why the file could not be read or stopped before its end: "Picture of W x H pixels
  // refused: ..." for a picture beyond the size limit or the memory bound (refused() is
  // true then), the failure otherwise; empty while the file reads and after its end.
  const std::string& error() const;
  bool refused() const;
  // Threads decoding a picture each (1 where the decoder works on one picture at a time).
  int decoder_threads() const;

  void close();

private:
  bool open(const std::string& path, bool one_thread);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovra
