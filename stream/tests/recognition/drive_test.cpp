// Whole recognition road through the stream facade with the recognition engine: cars
// with drawn plates crossing the frame become plate groups (best plate, direction,
// vehicle path), close by size and by frame time, merge or stay apart by the text and
// distance rules, parked cars are flagged, and several processing threads share one
// stream without losing or repeating a frame or a read.
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <ovrastream/ovra_stream.h>

#include "recognition_support.h"
#include "stream_test_support.h"

namespace {

using kestrova_testing::PlatePlacement;
using ovra::OvraGroupResult;
using ovra::OvraStream;

constexpr int64_t kStart = 1700000000000LL;
constexpr int64_t kFrameMs = 40;
const cv::Size kFrameSize(1280, 720);

struct Frame {
  int64_t epoch_ms;
  std::vector<PlatePlacement> plates;
};

PlatePlacement car(const std::string& text, int x, int y, cv::Scalar colour) {
  PlatePlacement p;
  p.text = text;
  p.top_left = cv::Point(x, y);
  p.text_height = 32;
  p.vehicle = true;
  p.vehicle_colour = colour;
  return p;
}

// A car moving by (dx, dy) per frame for `count` frames from frame index `first`.
void add_car(std::vector<Frame>& frames, const std::string& text, int first, int count, int x, int y,
             int dx, int dy, cv::Scalar colour, int64_t time_offset = 0) {
  for (int k = 0; k < count; ++k) {
    const int index = first + k;
    while (static_cast<int>(frames.size()) <= index) {
      frames.push_back(Frame{kStart + static_cast<int64_t>(frames.size()) * kFrameMs, {}});
    }
    frames[static_cast<size_t>(index)].epoch_ms = kStart + index * kFrameMs + time_offset;
    frames[static_cast<size_t>(index)].plates.push_back(car(text, x + dx * k, y + dy * k, colour));
  }
}

class Road {
public:
  explicit Road(OvraStream& stream) : stream_(stream), engine_(files_.engine()) {}

  ovra::Ovra& engine() { return *engine_; }

  // Pushes and recognises each frame, popping finished groups after every frame.
  void drive(const std::vector<Frame>& frames) {
    for (const Frame& f : frames) {
      int64_t epoch = f.epoch_ms;
      // Later scenes continue after earlier ones.
      if (epoch <= last_epoch_) epoch = last_epoch_ + kFrameMs;
      last_epoch_ = epoch;
      cv::Mat image = kestrova_testing::makeFrame(kFrameSize, f.plates);
      ASSERT_GT(stream_.push_frame(image.data, 3, image.cols, image.rows, epoch), 0);
      const std::vector<ovra::StreamFrameResult> records = stream_.process_batch(engine_.get());
      ASSERT_EQ(records.size(), 1u);
      for (const auto& r : records) reads_ += r.results.plates.size();
      pop();
    }
  }
  // A frame without plates long after the last one: every open group expires by frame
  // time and is popped.
  void flush(int64_t gap_ms = 3000) {
    Frame later{last_epoch_ + gap_ms, {}};
    drive({later});
  }
  void pop() {
    for (OvraGroupResult& g : stream_.pop_completed_groups()) groups.push_back(std::move(g));
  }
  std::vector<OvraGroupResult> plate_groups() const {
    std::vector<OvraGroupResult> out;
    for (const auto& g : groups) {
      if (g.has_plates) out.push_back(g);
    }
    return out;
  }
  size_t reads() const { return reads_; }
  // Frames of later scenes continue after this capture time.
  void continue_after(int64_t epoch_ms) { last_epoch_ = epoch_ms; }

  std::vector<OvraGroupResult> groups;

private:
  OvraStream& stream_;
  stream_test::EngineFiles files_;
  std::unique_ptr<ovra::Ovra> engine_;
  int64_t last_epoch_ = 0;
  size_t reads_ = 0;
};

float bearing(int dx, int dy) {
  // Clockwise from image-up.
  float a = static_cast<float>(std::atan2(static_cast<double>(dx), static_cast<double>(-dy)) * 180.0 / M_PI);
  return a < 0 ? a + 360.0f : a;
}

TEST(Drive, ACarCrossingTheFrameBecomesOneGroupWithItsVehiclePath) {
  OvraStream stream(5, false);
  stream.set_env_parameters("c1", "a1", 7);
  Road road(stream);
  std::vector<Frame> frames;
  add_car(frames, "ABC1234", 0, 24, 80, 380, 30, 5, cv::Scalar(40, 40, 170));
  road.drive(frames);
  EXPECT_TRUE(road.groups.empty()) << "open until frame time passes the group's time-out";
  EXPECT_EQ(stream.peek_active_groups().size(), 1u);
  road.flush();

  const auto groups = road.plate_groups();
  ASSERT_EQ(groups.size(), 1u);
  const OvraGroupResult& g = groups[0];
  EXPECT_EQ(g.best_plate_number, "ABC1234");
  EXPECT_EQ(g.best_plate.bestPlate.characters, "ABC1234");
  EXPECT_GE(g.best_confidence, 84.0f);
  EXPECT_EQ(g.uuids.size(), 24u);
  EXPECT_EQ(g.plate_path.size(), 24u);
  EXPECT_EQ(g.epoch_start, kStart);
  EXPECT_EQ(g.epoch_end, kStart + 23 * kFrameMs);
  EXPECT_EQ(g.frame_end - g.frame_start, 23);
  EXPECT_NEAR(g.travel_direction, bearing(30, 5), 2.0f);
  EXPECT_FALSE(g.is_parked);
  EXPECT_FALSE(g.best_plate_jpeg.empty());
  EXPECT_FALSE(g.vehicle_crop_jpeg.empty());
  EXPECT_EQ(g.best_image_width, 1280);
  EXPECT_EQ(g.camera_id, 7);
  EXPECT_EQ(g.company_id, "c1");
  // The vehicle tracker followed the car by its signature and tied it to the group.
  ASSERT_GE(g.vehicle_path.size(), 5u);
  EXPECT_LT(g.vehicle_path.front().x, g.vehicle_path.back().x);
  EXPECT_LT(g.vehicle_path.front().t, g.vehicle_path.back().t);
  // ...so it is not handed out a second time as a vehicle of its own.
  road.flush();
  EXPECT_EQ(road.groups.size(), 1u);
  const std::string json = g.toJson(false, false, false);
  EXPECT_NE(json.find("\"data_type\":\"ovra_group\""), std::string::npos);
  EXPECT_NE(json.find("\"best_plate_number\":\"ABC1234\""), std::string::npos);
}

TEST(Drive, ASecondCarOneCharacterApartMergesByTheDistanceRules) {
  struct Case {
    const char* name;
    bool trajectory;
    int lane_offset;      // y offset of the second car
    int64_t time_gap;     // extra time before the second car
    size_t groups;
  };
  const Case cases[] = {
      {"other lane, trajectory off: text and time decide", false, -250, 0, 1},
      {"same lane, trajectory on: on the first car's path", true, 0, 0, 1},
      {"other lane, trajectory on: off the path", true, -250, 0, 2},
      {"same lane after the time-out", false, 0, 2500, 2},
  };
  for (const Case& c : cases) {
    OvraStream stream(5, false);
    stream.set_plate_groups_consider_trajectory(c.trajectory);
    Road road(stream);
    std::vector<Frame> frames;
    add_car(frames, "ABC1234", 0, 12, 80, 380, 30, 6, cv::Scalar(40, 40, 170));
    add_car(frames, "ABC1235", 12, 12, 80, 380 + c.lane_offset, 30, 6, cv::Scalar(170, 60, 30), c.time_gap);
    road.drive(frames);
    road.flush();
    const auto groups = road.plate_groups();
    ASSERT_EQ(groups.size(), c.groups) << c.name;
    std::set<std::string> texts;
    size_t plates = 0;
    for (const auto& g : groups) {
      texts.insert(g.best_plate_number);
      plates += g.plate_path.size();
    }
    EXPECT_EQ(plates, 24u) << c.name;
    if (c.groups == 2) {
      EXPECT_EQ(texts, (std::set<std::string>{"ABC1234", "ABC1235"})) << c.name;
    }
  }
}

TEST(Drive, ACarParkedAtOnePlaceIsFlaggedFromItsSecondGroupOn) {
  OvraStream stream(5, false);
  stream.set_parked_vehicle_detect_params(true, 180000, 1.2f, 1);
  Road road(stream);
  for (int visit = 0; visit < 3; ++visit) {
    std::vector<Frame> frames;
    add_car(frames, "PRK4321", 0, 6, 500, 420, 0, 0, cv::Scalar(30, 160, 60));
    road.drive(frames);
    road.flush();
  }
  const auto groups = road.plate_groups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_FALSE(groups[0].is_parked);
  EXPECT_TRUE(groups[1].is_parked);
  EXPECT_TRUE(groups[2].is_parked);
  for (const auto& g : groups) EXPECT_EQ(g.best_plate_number, "PRK4321");

  // A car passing the same spot while moving is no parked car.
  std::vector<Frame> frames;
  add_car(frames, "MOV9876", 0, 10, 80, 200, 40, 0, cv::Scalar(30, 160, 60));
  road.drive(frames);
  road.flush();
  ASSERT_EQ(road.plate_groups().size(), 4u);
  EXPECT_FALSE(road.plate_groups()[3].is_parked);
}

TEST(Drive, GroupsCloseBySizeAndByFrameTime) {
  OvraStream stream(5, false);
  stream.set_group_parameters(2, 5, 84.0f, 2000);
  Road road(stream);
  std::vector<Frame> frames;
  add_car(frames, "SIZE777", 0, 12, 80, 380, 30, 5, cv::Scalar(40, 40, 170));
  road.drive(frames);
  // Two full groups were handed out while the car was still in view.
  ASSERT_EQ(road.plate_groups().size(), 2u);
  road.flush(1900);
  EXPECT_EQ(road.plate_groups().size(), 2u) << "within the time-out the last group stays open";
  road.flush(200);
  const auto groups = road.plate_groups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].plate_path.size(), 5u);
  EXPECT_EQ(groups[1].plate_path.size(), 5u);
  EXPECT_EQ(groups[2].plate_path.size(), 2u);
  EXPECT_LT(groups[0].epoch_end, groups[1].epoch_start);
}

TEST(Drive, SeveralThreadsShareOneStreamWithoutLosingOrRepeating) {
  constexpr int kFrames = 48;
  constexpr int kThreads = 4;
  OvraStream stream(100, false);
  stream.set_group_parameters(1, 500, 84.0f, 2000);
  stream_test::EngineFiles files;

  // Two cars per frame, texts far apart, so that each read has exactly one group.
  std::vector<Frame> frames;
  add_car(frames, "THRD111", 0, kFrames, 60, 420, 20, 2, cv::Scalar(40, 40, 170));
  add_car(frames, "WXYZ999", 0, kFrames, 60, 80, 20, 2, cv::Scalar(170, 60, 30));
  for (const Frame& f : frames) {
    cv::Mat image = kestrova_testing::makeFrame(kFrameSize, f.plates);
    ASSERT_GT(stream.push_frame(image.data, 3, image.cols, image.rows, f.epoch_ms), 0);
  }
  ASSERT_EQ(stream.get_queue_size(), kFrames);

  std::mutex mutex;
  std::vector<int64_t> frame_numbers;
  std::multiset<std::pair<std::string, int>> reads;   // (frame uuid, plate index)
  std::vector<OvraGroupResult> groups;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::unique_ptr<ovra::Ovra> engine = files.engine();
      while (taken.load() < kFrames) {
        const auto records = stream.process_batch(engine.get());
        std::vector<OvraGroupResult> popped = stream.pop_completed_groups();
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : records) {
          ++taken;
          frame_numbers.push_back(r.frame_number);
          for (const auto& p : r.results.plates) {
            if (p.bestPlate.overall_confidence >= 84.0f) reads.emplace(r.results.uuid, p.plate_index);
          }
        }
        for (auto& g : popped) groups.push_back(std::move(g));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::sort(frame_numbers.begin(), frame_numbers.end());
  ASSERT_EQ(frame_numbers.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frame_numbers[static_cast<size_t>(i)], i);
  EXPECT_EQ(reads.size(), static_cast<size_t>(2 * kFrames));

  // Expire whatever is still open by frame time.
  Road road(stream);
  road.continue_after(frames.back().epoch_ms);
  road.flush(5000);
  for (auto& g : road.groups) groups.push_back(std::move(g));

  std::multiset<std::pair<std::string, int>> grouped;
  for (const auto& g : groups) {
    ASSERT_TRUE(g.has_plates);
    ASSERT_LT(g.uuids.size(), 100u) << "all reads listed";
    for (size_t i = 0; i < g.uuids.size(); ++i) grouped.emplace(g.uuids[i], g.plate_indexes[i]);
  }
  EXPECT_EQ(grouped, reads) << "every read in exactly one group";
}

}  // namespace
