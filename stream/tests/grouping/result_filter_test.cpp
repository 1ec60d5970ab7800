// The result filter with hand-built engine results: which reads are grouped, how groups
// match and merge, when they close, previews and peeks, the trajectory distance, the
// frame-time clock, and vehicle-only groups of tracks without a plate.
#include <gtest/gtest.h>

#include <ovrastream/result_filter.h>

#include "best_image.h"
#include "frame_queue.h"
#include "recognition_support.h"
#include "stream_test_support.h"

namespace {

using ovra::BestImage;
using ovra::OvraGroupResult;
using ovra::OvraPlateResult;
using ovra::OvraResults;
using ovra::PlateData;
using ovra::PlateSet;
using ovra::ResultFilterRealtime;
using ovra::StreamConfig;
using stream_test::read;

// The frame size is fixed at 640 x 480 to match the images the fixture hands in.
OvraResults frame_results(int64_t epoch, int64_t frame, std::vector<OvraPlateResult> plates) {
  OvraResults r;
  r.epoch_time = epoch;
  r.frame_number = frame;
  r.img_width = 640;
  r.img_height = 480;
  r.plates = std::move(plates);
  return r;
}

struct Fixture {
  StreamConfig config;
  // config is declared first, so it is built before the queue and filter that receive its address.
  ovra::FrameQueue queue{5, nullptr, &config, false};
  ResultFilterRealtime filter{&config, false};
  cv::Mat frame{480, 640, CV_8UC3, cv::Scalar(90, 90, 90)};

  Fixture() {
    config.company_id.set("c1");
    config.agent_uid.set("a1");
    config.camera_id = 3;
    // Without the queue the filter expires by the wall clock, as the expiry test shows. With it,
    // the queue's times become the clock.
    filter.set_frame_queue(&queue);
  }
  // The clock the filter expires by: the capture time of the frame being processed.
  void processing(int64_t epoch) {
    queue.newest_epoch_ms = epoch;
    queue.processing_epoch_ms = epoch;
  }
  void add(int64_t epoch, int64_t frame_number, std::vector<OvraPlateResult> plates,
           const std::string& uuid = "") {
    // Each call builds its own holder over the shared fixture frame.
    BestImage image(640, 480, &config);
    image.set_cpu_frame(frame);
    // The default uuid "u" plus the frame number is what the uuid sets in later tests expect, e.g.
    // u4.
    filter.newResult(frame_results(epoch, frame_number, std::move(plates)), &config, nullptr, &image,
                     uuid.empty() ? "u" + std::to_string(frame_number) : uuid);
  }
  // The key is company, agent and camera joined by colons, as get_unique_hash returns it.
  // operator[] creates an empty list if none exists.
  std::list<PlateSet>& open() { return filter.groups["c1:a1:3"]; }
  std::vector<OvraGroupResult> pop_at(int64_t epoch) {
    // The clock is set before popping, because popping decides expiry by it.
    processing(epoch);
    return filter.popCompletePlates();
  }
};

TEST(ResultFilter, ConfidenceFloorAndCameraKeys) {
  StreamConfig config;
  config.company_id.set("c1");
  config.agent_uid.set("a1");
  config.camera_id = 3;
  ResultFilterRealtime filter(&config, false);
  EXPECT_EQ(filter.get_unique_hash("c1", "a1", 3), "c1:a1:3");
  // With true, every camera shares the single key "span".
  ResultFilterRealtime span(&config, true);
  EXPECT_EQ(span.get_unique_hash("c1", "a1", 3), "span");

  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
  BestImage below(640, 480, &config);
  below.set_cpu_frame(frame);
  // 83.99 is just below the floor of 84. The next read at exactly 84 is accepted.
  OvraPlateResult weak = read({{"ABC123", 83.99f}}, 100, 100);
  weak.has_vehicle_box = true;
  weak.vehicle_box = {50, 50, 200, 200};
  filter.newResult(frame_results(1000, 1, {weak}), &config, nullptr, &below, "u1");
  EXPECT_TRUE(filter.groups.empty()) << "below the floor: no group";
  // A rejected read leaves the holder's vehicle and plate regions untouched, at width 0.
  EXPECT_EQ(below.vehicle_region.w, 0) << "and no trace in the holder";
  EXPECT_EQ(below.plate_region.w, 0);

  BestImage at(640, 480, &config);
  at.set_cpu_frame(frame);
  filter.newResult(frame_results(1000, 1, {read({{"ABC123", 84.0f}}, 100, 100)}), &config, nullptr, &at, "u1");
  ASSERT_EQ(filter.groups.size(), 1u);
  EXPECT_EQ(filter.groups.begin()->first, "c1:a1:3");
  EXPECT_EQ(filter.groups.begin()->second.size(), 1u);
  EXPECT_GT(at.plate_region.w, 0);

  // Another camera of a stream sharing this filter groups under its own key.
  StreamConfig other = config;
  other.camera_id = 4;
  BestImage image(640, 480, &other);
  image.set_cpu_frame(frame);
  filter.newResult(frame_results(1000, 1, {read({{"ABC123", 90.0f}}, 100, 100)}), &other, nullptr, &image, "v1");
  EXPECT_EQ(filter.groups.size(), 2u);
  EXPECT_EQ(filter.groups.count("c1:a1:4"), 1u);
}

TEST(ResultFilter, TimeRangeExpiryAndTheFrameClock) {
  StreamConfig config;
  config.max_delta_time_ms = 2000;
  ResultFilterRealtime filter(&config, false);
  const struct {
    long long t;
    bool in;
  } cases[] = {{8000, false}, {8001, true}, {10000, true}, {10250, true},
               {10500, true}, {12499, true}, {12500, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(filter.is_in_range(c.t, 10000, 10500), c.in) << c.t;
  }

  // The test clock fixes the wall clock, so expiry without frames is exactly now minus 2000.
  stream_test::TestClock clock(1700000000000LL);
  EXPECT_EQ(filter.get_expire_time(), 1700000000000LL - 2000) << "no queue: the wall clock";
  ovra::FrameQueue queue(5, nullptr, &config, false);
  filter.set_frame_queue(&queue);
  // A queue that has seen no frame still falls back to the wall clock.
  EXPECT_EQ(filter.get_expire_time(), 1700000000000LL - 2000) << "no frame yet";
  queue.newest_epoch_ms = 1600;
  queue.processing_epoch_ms = 1500;
  // 1500 - 2000 would be -500. The filter reports -1 instead.
  EXPECT_EQ(filter.get_expire_time(), -1) << "early in a file: below every capture time";
  queue.processing_epoch_ms = 0;
  EXPECT_EQ(filter.get_expire_time(), -1) << "a file starting at time 0 runs on its own clock";
  PlateSet first(&config, read({{"ABC123", 90.0f}}), 0, 0, "u0", 84.0f, nullptr,
                 std::make_shared<ovra::ParkedCarFilter>());
  EXPECT_FALSE(filter.is_expired(first, filter.get_expire_time()))
      << "a read at time 0 stays open while the file is in its first seconds";
  queue.processing_epoch_ms = 9000;
  // Once processing reaches 9000, expiry is 9000 - 2000 = 7000.
  EXPECT_EQ(filter.get_expire_time(), 7000);

  PlateSet g(&config, read({{"ABC123", 90.0f}}), 0, 7000, "u", 84.0f, nullptr,
             std::make_shared<ovra::ParkedCarFilter>());
  // A group whose last update equals the expire time counts as expired. One millisecond earlier it
  // does not.
  EXPECT_TRUE(filter.is_expired(g, 7000));
  EXPECT_FALSE(filter.is_expired(g, 6999));
}

// Two open groups A and B that a new read loosely matches, and sometimes a group C that
// it matches exactly.
TEST(ResultFilter, LooseMatchesMergeAndAnExactMatchWins) {
  for (bool with_exact : {false, true}) {
    Fixture f;
    // The parked filter is shared with the hand-built groups, as the filter's own groups would
    // share it.
    auto filter_parked = f.filter.parked_filter;
    std::list<PlateSet>& list = f.open();
    list.emplace_back(&f.config, read({{"ABC123", 90.0f}}), 1, 1000, "a", 84.0f, nullptr, filter_parked);
    list.emplace_back(&f.config, read({{"ABC125", 90.0f}}), 2, 1000, "b", 84.0f, nullptr, filter_parked);
    if (with_exact) {
      list.emplace_back(&f.config, read({{"ABC124", 90.0f}}), 3, 1000, "c", 84.0f, nullptr, filter_parked);
    }
    // ABC124 is one edit from ABC123 and from ABC125, and zero from ABC124.
    f.add(1100, 4, {read({{"ABC124", 91.0f}})});
    if (!with_exact) {
      ASSERT_EQ(list.size(), 1u) << "A absorbed B";
      EXPECT_EQ(list.front().uuids, (std::set<std::string>{"a", "b", "u4"}));
    } else {
      ASSERT_EQ(list.size(), 3u) << "A and B stay apart";
      EXPECT_EQ(list.front().size(), 1u);
      EXPECT_EQ(std::next(list.begin())->size(), 1u);
      // The exact match takes the read, and A and B each keep their single read.
      EXPECT_EQ(list.back().uuids, (std::set<std::string>{"c", "u4"}));
    }
  }
}

TEST(ResultFilter, ReadsOfOneFrameInOneGroup) {
  Fixture f;
  OvraPlateResult p = read({{"ABC123", 90.0f}}, 100, 100);
  p.has_vehicle_box = true;
  p.vehicle_box = {40, 40, 300, 200};
  // Both plates come from frame 1, 300 px apart.
  OvraPlateResult q = read({{"ABC123", 95.0f}}, 400, 100);
  q.has_vehicle_box = true;
  q.vehicle_box = {340, 40, 300, 200};
  f.add(1000, 1, {p, q});
  ASSERT_EQ(f.open().size(), 1u);
  const PlateSet& g = f.open().front();
  // size() counts stored reads, and one frame gives one uuid.
  EXPECT_EQ(g.size(), 1u) << "the frame's uuid is stored once";
  EXPECT_EQ(g.vehicle_boxes.size(), 2u) << "both vehicle boxes are kept";
  EXPECT_EQ(g.vehicle_boxes[1].x, 340);
  // Each kept vehicle box carries the frame's epoch and the read's text.
  EXPECT_EQ(g.vehicle_boxes[1].epoch_ms, 1000);
  EXPECT_EQ(g.vehicle_boxes[1].text, "ABC123");
}

TEST(ResultFilter, ClosingPreviewsAndPeeks) {
  // Previews: once, on the first pop after the sixth read.
  {
    Fixture f;
    // Preview after 5 reads; the preview comes when a pop finds more than 5.
    f.filter.set_group_preview(true, 5);
    for (int i = 0; i < 5; ++i) f.add(1000 + 40 * i, i, {read({{"ABC123", 90.0f}})});
    // After five reads the group is not yet past the preview size.
    EXPECT_TRUE(f.pop_at(1200).empty());
    f.add(1240, 5, {read({{"ABC123", 90.0f}})});
    std::vector<OvraGroupResult> out = f.pop_at(1240);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].is_preview);
    EXPECT_EQ(out[0].uuids.size(), 6u);
    f.add(1280, 6, {read({{"ABC123", 90.0f}})});
    EXPECT_TRUE(f.pop_at(1280).empty()) << "previewed once";
    // The last read was at 1280. Popping at 1280 + 2000 hits expiry at equality and closes the
    // group with all 7 reads.
    out = f.pop_at(1280 + 2000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].is_preview);
    EXPECT_EQ(out[0].uuids.size(), 7u);
  }
  // Closing by size, by expiry, and dropping groups below the minimum.
  const struct {
    const char* name;
    int min_events;
    int max_events;
    int reads;
    int64_t pop_at;
    size_t emitted;
    size_t left_open;
  } cases[] = {
      {"full", 2, 3, 3, 1100, 1, 0},
      {"below the maximum, in time", 2, 3, 2, 1100, 0, 1},
      {"expired at equality", 2, 500, 2, 1040 + 2000, 1, 0},
      {"expired but too small: dropped", 3, 500, 2, 1040 + 2000, 0, 0},
      {"negative maximum: only by expiry", 2, -1, 40, 3000, 0, 1},
      {"negative maximum, expired", 2, -1, 40, 1000 + 39 * 40 + 2000, 1, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.filter.set_min_group_events(c.min_events);
    f.filter.set_max_group_events(c.max_events);
    for (int i = 0; i < c.reads; ++i) f.add(1000 + 40 * i, i, {read({{"ABC123", 90.0f}})});
    // peekPlates counts only groups that reached the minimum, whatever the clock says.
    EXPECT_EQ(f.filter.peekPlates().size(), c.reads >= c.min_events ? 1u : 0u) << c.name;
    EXPECT_EQ(f.pop_at(c.pop_at).size(), c.emitted) << c.name;
    // groups is checked first because open() uses operator[], which would insert an empty list for
    // the key.
    EXPECT_EQ(f.filter.groups.empty() ? 0u : f.open().size(), c.left_open) << c.name;
  }
}

TEST(ResultFilter, TrajectoryDistance) {
  Fixture f;
  // The helper places a 20 x 10 plate centred on (cx, cy).
  auto plate_at = [](int cx, int cy) {
    PlateData d;
    d.plate = read({{"ABC123", 90.0f}}, cx - 10, cy - 5, 20, 10);
    return d;
  };
  const ovra::OvraCoordinate c0{90, 95};
  const ovra::OvraCoordinate c2{110, 105};   // centre (100, 100)
  // An empty group gives the fixed distance 99999.99.
  EXPECT_FLOAT_EQ(f.filter.plateToGroupDistance(c0, c2, {}, nullptr, false), 99999.99f);
  // From (100, 100) to the single centre (130, 140) is sqrt(30² + 40²) = 50.
  EXPECT_FLOAT_EQ(f.filter.plateToGroupDistance(c0, c2, {plate_at(130, 140)}, nullptr, false), 50.0f);
  // Centres on one horizontal line make no path: the distance to the first one.
  EXPECT_FLOAT_EQ(f.filter.plateToGroupDistance(c0, c2, {plate_at(130, 140), plate_at(200, 140)}, nullptr, false),
                  50.0f);
  // (0,0) is passed over, (10,10) starts the path, (20,20) makes one step; the path runs
  // on 1280 px along the diagonal, through (100,100).
  const std::vector<PlateData> diagonal = {plate_at(0, 0), plate_at(10, 10), plate_at(20, 20)};
  EXPECT_NEAR(f.filter.plateToGroupDistance(c0, c2, diagonal, nullptr, false), 0.0f, 1e-3);
  const ovra::OvraCoordinate off0{190, -5};
  const ovra::OvraCoordinate off2{210, 5};   // centre (200, 0), 100 * sqrt(2) off the line
  // The centre (200, 0) lies |200 - 0| / sqrt(2) = 141.42 from the line y = x.
  EXPECT_NEAR(f.filter.plateToGroupDistance(off0, off2, diagonal, nullptr, false), 141.421f, 1e-2);

  // (5, 3) projects inside the segment, at (5, 0).
  EXPECT_DOUBLE_EQ(ResultFilterRealtime::lineSegmentMinDistance({0, 0}, {10, 0}, {5, 3}), 3.0);
  // (13, 4) is nearest to the end (10, 0): sqrt(3² + 4²) = 5.
  EXPECT_DOUBLE_EQ(ResultFilterRealtime::lineSegmentMinDistance({0, 0}, {10, 0}, {13, 4}), 5.0);
  // (-3, -4) is nearest to the start (0, 0): sqrt(9 + 16) = 5.
  EXPECT_DOUBLE_EQ(ResultFilterRealtime::lineSegmentMinDistance({0, 0}, {10, 0}, {-3, -4}), 5.0);

  // Drawing marks the path into the frame.
  BestImage image(640, 480, &f.config);
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  image.set_cpu_frame(frame);
  // The last argument turns on drawing into the holder's frame. The colours below are in OpenCV's
  // BGR order.
  f.filter.plateToGroupDistance(c0, c2, diagonal, &image, true);
  EXPECT_EQ(frame.at<cv::Vec3b>(15, 15), cv::Vec3b(0, 0, 255)) << "the path";
  EXPECT_EQ(frame.at<cv::Vec3b>(300, 300), cv::Vec3b(150, 150, 150)) << "its extension";
  // (60, 60) is halfway between the centre (100, 100) and the path end (20, 20).
  EXPECT_EQ(frame.at<cv::Vec3b>(60, 60), cv::Vec3b(0, 255, 0)) << "to the nearest segment";
}

TEST(ResultFilter, TrajectoryKeepsCarsOfDifferentLanesApart) {
  Fixture f;
  f.config.consider_trajectory = true;
  // A car moving diagonally, then a read one character off far from its path.
  for (int i = 0; i < 4; ++i) f.add(1000 + 40 * i, i, {read({{"ABC123", 90.0f}}, 20 + 30 * i, 20 + 20 * i, 60, 20)});
  // ABC124 is one edit away, but its centre (530, 50) is far from that path, so it opens a second
  // group.
  f.add(1200, 5, {read({{"ABC124", 90.0f}}, 500, 40, 60, 20)});
  EXPECT_EQ(f.open().size(), 2u);
  // One close to the path joins.
  f.add(1240, 6, {read({{"ABC128", 90.0f}}, 20 + 30 * 5, 20 + 20 * 5, 60, 20)});
  EXPECT_EQ(f.open().size(), 2u);
  // The front group holds 4 + 1 = 5 reads.
  EXPECT_EQ(f.open().front().size(), 5u);
}

TEST(ResultFilter, DebugOutput) {
  Fixture f;
  // With a minimum of 2, the single AB1 read is reported as INVALID once expired at 9040 - 2000 =
  // 7040.
  f.filter.set_min_group_events(2);
  f.add(1000, 1, {read({{"AB1", 90.0f}})});
  f.add(9000, 2, {read({{"XY2", 90.0f}})});
  f.add(9040, 3, {read({{"XY2", 90.0f}})});
  f.processing(9040);
  testing::internal::CaptureStdout();
  f.filter.print_debug_output();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("BP - BEST_PLATES:\nBP - ----------------------------------------\n"
                     "Iterating camera: c1:a1:3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("BP - EXPIRED INVALID no_of_child 1\n_bkrootnode_\u2500\u2500\u2500AB1\n"
                     "Size: 1 Last update: 1000  \nPlates: \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("BP - ACTIVE no_of_child 1\n_bkrootnode_\u2500\u2500\u2500XY2\n"
                     "Size: 2 Last update: 9040  \nPlates: \n"),
            std::string::npos)
      << out;
  // The last 46 characters are "BP - " (5), forty dashes and a newline.
  EXPECT_EQ(out.substr(out.size() - 46), "BP - ----------------------------------------\n");
}

}  // namespace
