// Plates read exactly after an H.264 round trip (x264 through GStreamer into MP4,
// decoded again), still and moving.
#include "kestrova_testing/engine_files.h"

#include "kestrova/ovra.h"
#include "kestrova_testing/plate_draw.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <set>

namespace {

// At frame f the plate's top-left corner is start + step * f.
struct Moving {
  std::string text;
  cv::Point start;
  // For example M0V1NG5 with step (3, -1) is at (387, 391) on frame 29.
  cv::Point step;   // pixels per frame
  int height;
  int thickness;
};

}  // namespace

TEST(EngineH264, ReadsPlatesAfterVideoCoding) {
  kestrova_testing::EngineFiles files;
  const std::string clip = files.dir.path() + "/clip.mp4";
  const cv::Size size(1280, 720);
  const int frames = 30;
  const std::vector<Moving> plates = {
      {"H264OK7", {100, 120}, {0, 0}, 42, 2},
      {"M0V1NG5", {300, 420}, {3, -1}, 36, 3},
      {"SLO8W", {900, 520}, {-1, 2}, 52, 2},
  };
  // Each written frame passes through appsrc, is converted to I420, encoded with x264 and muxed
  // into the MP4 at clip; with CAP_GSTREAMER the pipeline string sets the format, so the fourcc is
  // 0; 25 fps, colour frames.
  cv::VideoWriter writer("appsrc ! videoconvert ! video/x-raw,format=I420 ! x264enc ! h264parse ! mp4mux ! "
                         "filesink location=" + clip,
                         cv::CAP_GSTREAMER, 0, 25.0, size, true);
  // Builds without a GStreamer H.264 encoder skip the test instead of failing.
  if (!writer.isOpened()) GTEST_SKIP() << "no GStreamer H.264 writer";
  // A light moving block as well, so the encoder has motion outside the plates too.
  for (int f = 0; f < frames; ++f) {
    cv::Mat frame(size, CV_8UC3, cv::Scalar(95, 105, 100));
    // The block's x grows 8 pixels per frame, from 20 on frame 0 to 252 on frame 29.
    cv::rectangle(frame, cv::Rect(20 + 8 * f, 300, 120, 60), cv::Scalar(60, 140, 200), cv::FILLED);
    for (const Moving& m : plates) kestrova_testing::drawPlate(frame, m.text, m.start + m.step * f, m.height, m.thickness);
    writer.write(frame);
  }
  // Releasing finalises the MP4 so the FFmpeg reader below can open it.
  writer.release();

  ovra::Ovra engine("us", files.config, files.runtime);
  ASSERT_TRUE(engine.isLoaded());
  cv::VideoCapture reader(clip, cv::CAP_FFMPEG);
  ASSERT_TRUE(reader.isOpened());
  const std::set<std::string> want = {"H264OK7", "M0V1NG5", "SLO8W"};
  int decoded = 0;
  cv::Mat frame;
  // Reads at most the number of frames written; the check after the loop catches a clip that
  // decodes fewer.
  while (decoded < frames && reader.read(frame)) {
    // VideoCapture yields 8-bit BGR, so 3 channels are passed.
    const ovra::OvraResults r = engine.recognize(frame.data, 3, frame.cols, frame.rows);
    std::set<std::string> got;
    for (const auto& p : r.plates) {
      got.insert(p.bestPlate.characters);
      EXPECT_GE(p.bestPlate.overall_confidence, 85.0f) << p.bestPlate.characters << " frame " << decoded;
    }
    EXPECT_EQ(got, want) << "frame " << decoded;
    EXPECT_EQ(r.plates.size(), 3u) << "frame " << decoded;
    ++decoded;
  }
  EXPECT_EQ(decoded, frames);
}
