/*
 * Renders a street video of two moving plates for `count` frames, adds Gaussian noise, encodes
 * each frame as a quality-85 JPEG and pairs it with made-up engine results: a plate quad, a
 * 900x640 vehicle box and two motion regions. videoInfo then wraps one frame as a valid record of
 * camera "cam_1".
 */
#include "liveview_frames.h"

#include <opencv2/core.hpp>

#include <ovrasupport/jpeg.h>

#include "kestrova_testing/plate_draw.h"
#include "kestrova_testing/plate_video.h"

namespace liveview_bench {

std::vector<Frame> frames(int count, bool fineDetail) {
  kestrova_testing::PlateVideo video;
  video.size = cv::Size(1920, 1080);
  video.frames = count;
  video.plates = {{"KST4821", 0, count - 1, {100, 700}, {6, -1}, 60, 3},
                  {"7OVR450", 0, count - 1, {1300, 200}, {-5, 2}, 60, 3}};
  ovrasupport::FastJpegEncoder encoder;
  // A fixed seed gives the same noise, and so the same JPEG bytes, in every process that calls
  // this.
  cv::RNG rng(7);
  std::vector<Frame> out;
  for (int i = 0; i < count; ++i) {
    cv::Mat image = kestrova_testing::drawFrame(video, i);
    if (fineDetail) {
      // The drawn frame is replaced, but `video` still supplies each plate's text and its position
      // at frame i.
      image = kestrova_testing::fineDetailScene(video.size);
      for (const kestrova_testing::MovingPlate& p : video.plates) {
        kestrova_testing::drawPlate(image, p.text, kestrova_testing::plateCorner(p, i), p.text_height, p.thickness);
      }
    }
    cv::Mat noise(image.size(), image.type());
    rng.fill(noise, cv::RNG::NORMAL, 0, 6);
    image += noise;
    Frame f;
    encoder.encode(image, 85, f.jpeg);
    for (int p = 0; p < 2; ++p) {
      const cv::Point c = kestrova_testing::plateCorner(video.plates[p], i);
      ovra::OvraPlateResult plate;
      plate.bestPlate.characters = video.plates[p].text;
      // The first plate gets confidence 70, the second 82.
      plate.bestPlate.overall_confidence = 70.0f + 12.0f * p;
      plate.plate_points[0] = {c.x, c.y};
      // The quad is 300 wide and 80 tall, with its right edge 4 pixels lower.
      plate.plate_points[1] = {c.x + 300, c.y + 4};
      plate.plate_points[2] = {c.x + 300, c.y + 84};
      plate.plate_points[3] = {c.x, c.y + 80};
      plate.region = "us-la";
      plate.regionConfidence = 100;
      f.results.plates.push_back(plate);
      f.results.vehicle_regions.push_back({c.x - 300, c.y - 600, 900, 640});
    }
    f.results.regions_of_interest = {{0, 300, 1920, 780}, {1200, 0, 700, 500}};
    f.results.img_width = 1920;
    f.results.img_height = 1080;
    out.push_back(std::move(f));
  }
  return out;
}

VideoInfo videoInfo(const Frame& frame) {
  VideoInfo v;
  v.valid = true;
  v.jpeg = QByteArray(reinterpret_cast<const char*>(frame.jpeg.data()), static_cast<int>(frame.jpeg.size()));
  v.cameraId = "cam_1";
  v.results = frame.results;
  return v;
}

}  // namespace liveview_bench
