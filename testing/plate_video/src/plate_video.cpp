#include "kestrova_testing/plate_video.h"

#include <opencv2/videoio.hpp>

#include "kestrova_testing/plate_draw.h"

namespace kestrova_testing {

cv::Point plateCorner(const MovingPlate& plate, int frame) {
  return plate.start + plate.step * (frame - plate.first_frame);
}

cv::Mat drawFrame(const PlateVideo& video, int frame) {
  cv::Mat image(video.size, CV_8UC3, video.background);
  for (const MovingPlate& p : video.plates) {
    if (frame < p.first_frame || frame > p.last_frame) continue;
    drawPlate(image, p.text, plateCorner(p, frame), p.text_height, p.thickness);
  }
  return image;
}

bool writePlateVideo(const std::string& path, const PlateVideo& video, std::string* error) {
  cv::VideoWriter writer;
  try {
    // The location is quoted so that blanks in the path stay part of it.
    const std::string pipeline =
        "appsrc ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=veryfast bitrate=" +
        std::to_string(video.bitrate_kbps) + " ! h264parse ! mp4mux ! filesink location=\"" + path + "\"";
    if (path.find('"') == std::string::npos)
      writer.open(pipeline, cv::CAP_GSTREAMER, 0, video.fps, video.size, true);
    if (!writer.isOpened())
      writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), video.fps, video.size, true);
    if (!writer.isOpened()) {
      if (error) *error = "no H.264 video writer available";
      return false;
    }
    for (int f = 0; f < video.frames; ++f) writer.write(drawFrame(video, f));
    writer.release();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  return true;
}

PlateVideo threeCarsScene() {
  PlateVideo v;
  v.size = cv::Size(1280, 720);
  v.fps = 25;
  v.frames = 250;
  v.plates = {
      {"KST4821", 0, 100, cv::Point(60, 520), cv::Point(8, -2), 44, 2},
      {"7OVR450", 50, 175, cv::Point(900, 120), cv::Point(-6, 3), 44, 3},
      {"B8S5Z2", 125, 249, cv::Point(100, 600), cv::Point(6, -1), 44, 2},
  };
  return v;
}

}  // namespace kestrova_testing
