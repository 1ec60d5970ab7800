// Fixtures of the video input tests: a temporary folder, generated video files whose
// frames carry their index as a plate, the engine that reads those plates back, and
// emptying a frame queue.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <kestrova/ovra.h>
#include <kestrova_testing/engine_files.h>
#include <kestrova_testing/plate_draw.h>
#include <kestrova_testing/temp_dir.h>

#include "frame_queue.h"

namespace video_test {

using kestrova_testing::TempDir;

// The plate text that marks frame `index`: "F" and four digits.
inline std::string frame_label(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "F%04d", index);
  return text;
}

// A frame carrying its index as a plate, on a grey background with a moving block.
inline cv::Mat labelled_frame(int index, cv::Size size) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar(95, 105, 100));
  cv::rectangle(frame, cv::Rect((10 + 7 * index) % std::max(1, size.width - 80), size.height - 70, 70, 40),
                cv::Scalar(60, 140, 200), cv::FILLED);
  kestrova_testing::drawPlate(frame, frame_label(index), cv::Point(size.width / 4, size.height / 4));
  return frame;
}

enum class VideoKind { H264Mp4, MjpgAvi };

inline const char* kind_name(VideoKind kind) { return kind == VideoKind::H264Mp4 ? "h264.mp4" : "mjpg.avi"; }

// Writes `count` labelled frames; false when this machine cannot write the format.
inline bool write_video(const std::string& path, VideoKind kind, int count, cv::Size size, double fps) {
  cv::VideoWriter writer;
  if (kind == VideoKind::H264Mp4) {
    writer.open("appsrc ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast ! "
                "h264parse ! mp4mux ! filesink location=" + path,
                cv::CAP_GSTREAMER, 0, fps, size, true);
  } else {
    writer.open(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size, true);
  }
  if (!writer.isOpened()) return false;
  for (int i = 0; i < count; ++i) writer.write(labelled_frame(i, size));
  writer.release();
  return std::filesystem::exists(path) && std::filesystem::file_size(path) > 0;
}

// An engine with a private configuration and runtime folder.
class Engine {
public:
  Engine() : engine_(std::make_unique<ovra::Ovra>("us", files_.config, files_.runtime)) {}
  bool loaded() const { return engine_->isLoaded(); }
  // The best plate texts found in a BGR frame, top to bottom.
  std::vector<std::string> read(const cv::Mat& frame) {
    std::vector<std::string> texts;
    if (frame.empty()) return texts;
    cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
    const ovra::OvraResults r = engine_->recognize(packed.data, 3, packed.cols, packed.rows);
    for (const auto& plate : r.plates) texts.push_back(plate.bestPlate.characters);
    return texts;
  }
  // The first plate's text, or "" when none is read.
  std::string read_one(const cv::Mat& frame) {
    const std::vector<std::string> texts = read(frame);
    return texts.empty() ? std::string() : texts.front();
  }

private:
  kestrova_testing::EngineFiles files_;
  std::unique_ptr<ovra::Ovra> engine_;
};

// Takes every frame waiting in the queue, oldest first.
inline std::vector<ovra::QueuedFrame> take_all(ovra::FrameQueue& queue) {
  std::vector<ovra::QueuedFrame> frames;
  queue.lock();
  while (queue.size() > 0) frames.push_back(queue.pop());
  queue.unlock();
  return frames;
}

}  // namespace video_test
