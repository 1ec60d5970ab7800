// Best image: each JPEG product encoded once per holder and region, whole-frame sizes by
// the resize factor, crop geometry, and crops at or past the frame's edges.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <ovrasupport/jpeg.h>
#include <ovrastream/stream_config.h>

#include "best_image.h"
#include "stream_test_support.h"

namespace {

using ovra::BestImage;
using ovra::StreamConfig;
using stream_test::LogWatch;

// Reads the encoder's process-wide encode count; tests compare only differences, so encodes made
// elsewhere before do not matter.
uint64_t encodes() { return ovrasupport::FastJpegEncoder::encode_count(); }

// An empty product maps to (0, 0), so cases can state no JPEG as a size; otherwise the JPEG is
// decoded just to read its size.
cv::Size jpeg_size(const std::vector<unsigned char>& jpeg) {
  if (jpeg.empty()) return cv::Size(0, 0);
  const cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
  return decoded.size();
}

// Corners run clockwise from the top-left: (x, y), (x + w, y), (x + w, y + h), (x, y + h).
std::vector<cv::Point2f> box_corners(float x, float y, float w, float h) {
  return {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
}

TEST(BestImage, EachProductIsEncodedOnceUntilItsRegionChanges) {
  StreamConfig config;
  config.overview_enabled = true;
  const cv::Mat frame = stream_test::scene(640, 480);
  BestImage image(640, 480, &config);
  image.set_cpu_frame(frame);
  image.set_vehicle_region(100, 100, 300, 200);
  image.set_plate_region(box_corners(200, 250, 100, 30));

  using Encoder = void (BestImage::*)(std::vector<unsigned char>&);
  // Member-function pointers let the same encode-twice check run over all four products.
  const std::pair<const char*, Encoder> products[] = {
      {"full image", &BestImage::encode_full_image},
      {"vehicle crop", &BestImage::encode_vehicle_crop},
      {"plate crop", &BestImage::encode_plate_crop},
      {"overview", &BestImage::encode_overview},
  };
  for (const auto& p : products) {
    std::vector<unsigned char> first, second;
    const uint64_t before = encodes();
    (image.*p.second)(first);
    (image.*p.second)(second);
    // Two calls, one encode: the second is served from the cached bytes, which must equal the
    // first.
    EXPECT_EQ(encodes() - before, 1u) << p.first;
    EXPECT_FALSE(first.empty()) << p.first;
    EXPECT_EQ(first, second) << p.first;
  }

  std::vector<unsigned char> out;
  uint64_t before = encodes();
  // Moving the vehicle box 20 px right invalidates only the vehicle crop.
  image.set_vehicle_region(120, 100, 300, 200);
  image.encode_plate_crop(out);
  EXPECT_EQ(encodes() - before, 0u) << "a new vehicle box leaves the plate crop valid";
  image.encode_vehicle_crop(out);
  EXPECT_EQ(encodes() - before, 1u);
  // A new plate box invalidates only the plate crop; the repeated plate call, the full image and
  // the overview all hit their caches, adding just one encode to the vehicle crop's one.
  image.set_plate_region(box_corners(210, 250, 100, 30));
  image.encode_plate_crop(out);
  image.encode_plate_crop(out);
  image.encode_full_image(out);
  image.encode_overview(out);
  EXPECT_EQ(encodes() - before, 2u) << "only the plate crop is made again";
}

TEST(BestImage, PresetProductsAreServedWithoutAFrame) {
  StreamConfig config;
  BestImage holder(1920, 1080, &config);
  const std::vector<unsigned char> a{1, 2}, b{3}, c{4, 5, 6}, d{7};
  // Preset bytes are returned as the products; no CPU frame is ever set.
  holder.set_full_image_jpeg(a);
  holder.set_vehicle_crop_jpeg(b);
  holder.set_plate_crop_jpeg(c);
  holder.set_overview_jpeg(d);
  holder.set_vehicle_region(10, 10, 100, 100);   // a region change invalidates the crop
  std::vector<unsigned char> out;
  const uint64_t before = encodes();
  holder.encode_full_image(out);
  EXPECT_EQ(out, a);
  holder.encode_plate_crop(out);
  EXPECT_EQ(out, c);
  holder.encode_overview(out);
  EXPECT_EQ(out, d);
  // Serving preset products triggers no encode.
  EXPECT_EQ(encodes(), before);
}

TEST(BestImage, WholeFrameSizeFollowsTheResizeFactor) {
  struct Case { int max_w, max_h; cv::Size frame; cv::Size expected; };
  // No limit keeps full size, a limit never enlarges (2000x2000 keeps 640x480), a zero width
  // leaves 1280x720 unchanged, and when both sides bind the smaller ratio wins: 640/1280 = 0.5
  // against 480/720 ≈ 0.67 gives 640x360.
  const Case cases[] = {
      {-1, -1, {1920, 1080}, {1920, 1080}},
      {1280, 720, {1920, 1080}, {1280, 720}},
      {1280, 720, {1280, 720}, {1280, 720}},
      {640, 480, {1280, 720}, {640, 360}},
      {0, 480, {1280, 720}, {1280, 720}},
      {-1, 720, {1920, 1080}, {0, 0}},   // negative factor: no JPEG at all
      {2000, 2000, {640, 480}, {640, 480}},
  };
  for (const Case& c : cases) {
    StreamConfig config;
    config.jpeg_max_width = c.max_w;
    config.jpeg_max_height = c.max_h;
    const cv::Mat frame = stream_test::scene(c.frame.width, c.frame.height);
    BestImage image(frame.cols, frame.rows, &config);
    image.set_cpu_frame(frame);
    std::vector<unsigned char> jpeg;
    image.encode_full_image(jpeg);
    EXPECT_EQ(jpeg_size(jpeg), c.expected) << c.max_w << "x" << c.max_h << " for " << c.frame;
  }
  StreamConfig config;
  config.jpeg_max_width = 1280;
  config.jpeg_max_height = 720;
  float f = 0;
  // The factor is written through the reference: 1280/1920 ≈ 0.667 for a 1920x1080 frame under
  // 1280x720.
  config.get_resize_factor(1920, 1080, f);
  EXPECT_FLOAT_EQ(f, 1280.0f / 1920.0f);
  config.get_resize_factor(1280, 500, f);
  EXPECT_FLOAT_EQ(f, 1.0f) << "exactly as wide as the maximum and not taller";
}

TEST(BestImage, CropAndOverviewSizes) {
  StreamConfig config;
  const cv::Mat frame = stream_test::scene(1280, 720);
  struct Box { cv::Rect box; cv::Size expected; };
  // Vehicle crops scale so the longer side is 224 and keep the aspect: 300x200 × 224/300 is
  // 224x149.3, expected as 224x149; the square 250x250 becomes 224x224.
  for (const Box b : {Box{{100, 100, 300, 200}, {224, 149}}, Box{{100, 100, 200, 300}, {149, 224}},
                      Box{{100, 100, 250, 250}, {224, 224}}}) {
    BestImage image(1280, 720, &config);
    image.set_cpu_frame(frame);
    image.set_vehicle_region(b.box.x, b.box.y, b.box.width, b.box.height);
    std::vector<unsigned char> jpeg;
    image.encode_vehicle_crop(jpeg);
    EXPECT_EQ(jpeg_size(jpeg), b.expected) << b.box;
  }
  BestImage plate(1280, 720, &config);
  plate.set_cpu_frame(frame);
  plate.set_plate_region(box_corners(500, 400, 120, 40));
  std::vector<unsigned char> jpeg;
  plate.encode_plate_crop(jpeg);
  // A 120x40 plate box yields a 150x75 plate crop.
  EXPECT_EQ(jpeg_size(jpeg), cv::Size(150, 75));

  // The overview fits inside the limit keeping aspect: 640x480 is height-bound, 315 × 4/3 = 420;
  // below, 1280x720 under 320x1000 is width-bound, 720 × 320/1280 = 180.
  EXPECT_EQ(BestImage::overview_size(1920, 1080, 560, 315), cv::Size(560, 315));
  EXPECT_EQ(BestImage::overview_size(640, 480, 560, 315), cv::Size(420, 315));
  config.overview_width = 320;
  config.overview_height = 1000;
  BestImage overview(1280, 720, &config);
  overview.set_cpu_frame(frame);
  overview.encode_overview(jpeg);
  EXPECT_EQ(jpeg_size(jpeg), cv::Size(320, 180));
}

TEST(BestImage, PlateRegionGeometryAndEdges) {
  // From these inputs plate_region_for must give exactly (192, 81) sized 115x57 on a 1920x1080
  // frame, so any change in how the region is derived shows here.
  const BestImage::Region r = BestImage::plate_region_for(250, 110, 100, 20, 1920, 1080);
  EXPECT_EQ(cv::Rect(r.x, r.y, r.w, r.h), cv::Rect(192, 81, 115, 57));

  StreamConfig config;
  const cv::Mat frame = stream_test::scene(640, 480);
  struct Case { const char* name; std::vector<cv::Point2f> corners; cv::Rect expected; };
  // Regions are clamped to the frame: the first ends exactly at the edges (584 + 56 = 640, 452 +
  // 28 = 480), the second starts at (0, 0); both still give a full 150x75 plate crop.
  const Case cases[] = {
      {"past the right and bottom edges", box_corners(590, 460, 60, 20), {584, 452, 56, 28}},
      {"left of and above the frame", box_corners(-20, -10, 60, 20), {0, 0, 70, 34}},
  };
  for (const Case& c : cases) {
    BestImage image(640, 480, &config);
    image.set_cpu_frame(frame);
    image.set_plate_region(c.corners);
    EXPECT_EQ(cv::Rect(image.plate_region.x, image.plate_region.y, image.plate_region.w,
                       image.plate_region.h), c.expected) << c.name;
    std::vector<unsigned char> jpeg;
    image.encode_plate_crop(jpeg);
    EXPECT_EQ(jpeg_size(jpeg), cv::Size(150, 75)) << c.name;
  }
}

TEST(BestImage, DegenerateCropsGiveEmptyProductsWithAWarning) {
  StreamConfig config;
  const cv::Mat frame = stream_test::scene(640, 480);
  struct Case {
    const char* name;
    void (*setup)(BestImage&);
    void (BestImage::*encode)(std::vector<unsigned char>&);
    cv::Size expected;       // (0, 0): empty product
    const char* warning;     // nullptr: none
  };
  // A plate wholly right of the 640 px frame yields nothing and warns; collinear corners still
  // make a crop; a vehicle box at (540, 380) clipped to 640x480 leaves 100x100, a square that
  // scales to 224x224; a box fully outside warns; a zero-width box is empty without a warning.
  const Case cases[] = {
      {"plate at the right edge", [](BestImage& b) { b.set_plate_region(box_corners(700, 100, 40, 10)); },
       &BestImage::encode_plate_crop, {0, 0}, "Plate crop skipped"},
      {"collinear plate corners", [](BestImage& b) {
         b.set_plate_region({{10, 10}, {20, 10}, {30, 10}, {40, 10}}); },
       &BestImage::encode_plate_crop, {150, 75}, nullptr},
      {"vehicle box partly outside", [](BestImage& b) { b.set_vehicle_region(540, 380, 300, 200); },
       &BestImage::encode_vehicle_crop, {224, 224}, nullptr},
      {"vehicle box outside", [](BestImage& b) { b.set_vehicle_region(700, 500, 100, 100); },
       &BestImage::encode_vehicle_crop, {0, 0}, "Vehicle crop skipped"},
      {"vehicle box of no width", [](BestImage& b) { b.set_vehicle_region(10, 10, 0, 100); },
       &BestImage::encode_vehicle_crop, {0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    LogWatch log;
    BestImage image(640, 480, &config);
    image.set_cpu_frame(frame);
    c.setup(image);
    std::vector<unsigned char> jpeg;
    // Degenerate geometry must give an empty or valid product, never an exception.
    ASSERT_NO_THROW((image.*c.encode)(jpeg)) << c.name;
    EXPECT_EQ(jpeg_size(jpeg), c.expected) << c.name;
    if (c.warning != nullptr) {
      EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, c.warning), 1) << c.name;
    } else {
      EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, ""), 0) << c.name;
    }
  }
}

TEST(BestImage, AnEmptyFrameWarnsOncePerProductAndNeverThrows) {
  StreamConfig config;
  LogWatch log;
  BestImage image(640, 480, &config);
  // An empty Mat as the CPU frame makes every product empty.
  image.set_cpu_frame(cv::Mat());
  image.set_vehicle_region(10, 10, 100, 100);
  image.set_plate_region(box_corners(50, 50, 60, 20));
  std::vector<unsigned char> jpeg;
  for (int i = 0; i < 2; ++i) {
    image.encode_full_image(jpeg);
    EXPECT_TRUE(jpeg.empty());
    image.encode_vehicle_crop(jpeg);
    EXPECT_TRUE(jpeg.empty());
    image.encode_plate_crop(jpeg);
    EXPECT_TRUE(jpeg.empty());
    image.encode_overview(jpeg);
    EXPECT_TRUE(jpeg.empty());
  }
  // Across two rounds the full-image and overview warnings appear once each, so repeated calls
  // stay silent; the vehicle-analysis warning is seen twice in the eight calls.
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Unable to analyze vehicle, could not load local image "), 2);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Unable to encode overview JPEG, could not load local image "), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Unable to encode full image JPEG"), 1);
}

}  // namespace
