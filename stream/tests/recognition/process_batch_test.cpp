// Batch processing on the caller's thread: what a call takes from the queue, still
// batches, the full-frame JPEG policy, uuids, coordinates of reduced JPEGs, frames the
// engine cannot read, skipping, the frame JSON and vehicle classification.
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <ovrastream/ovra_stream.h>

#include "kestrova_testing/damaged_jpegs.h"
#include "recognition_support.h"
#include "stream_test_support.h"

namespace {

using ovra::OvraStream;
using ovra::StreamFrameResult;
using stream_test::LogWatch;

// A fixed start makes {time} in uuids predictable: the second frame has epoch 1700000000040.
constexpr int64_t kStart = 1700000000000LL;

// A 1280x720 frame with one vehicle carrying a plate of `text`, drawn at (x, y) with 32 px
// characters.
cv::Mat plate_frame(const std::string& text, int x = 400, int y = 420) {
  kestrova_testing::PlatePlacement p;
  p.text = text;
  p.top_left = cv::Point(x, y);
  p.text_height = 32;
  p.vehicle = true;
  return kestrova_testing::makeFrame(cv::Size(1280, 720), {p});
}

cv::Mat empty_frame() { return kestrova_testing::makeFrame(cv::Size(1280, 720), {}); }

// Returns push_frame's result, which these tests read as the queue length after the push, 1 to 5
// here.
int push(OvraStream& s, const cv::Mat& m, int64_t epoch) {
  return s.push_frame(m.data, m.channels(), m.cols, m.rows, epoch);
}

struct Bench {
  stream_test::EngineFiles files;
  std::unique_ptr<ovra::Ovra> engine = files.engine();
};

// With nothing queued, a batch is empty. process_frame and skip_frame each give a record marked
// no_frame, with -1 for times, frame number and width.
TEST(ProcessBatch, EmptyQueue) {
  Bench b;
  OvraStream s(5, false);
  EXPECT_TRUE(s.process_batch(b.engine.get()).empty());
  for (const StreamFrameResult& r : {s.process_frame(b.engine.get()), s.skip_frame(true)}) {
    EXPECT_TRUE(r.no_frame);
    EXPECT_FALSE(r.has_jpeg);
    EXPECT_TRUE(r.jpeg.empty());
    EXPECT_EQ(r.epoch_ms, -1);
    EXPECT_EQ(r.frame_number, -1);
    EXPECT_EQ(r.results.img_width, -1);
  }
}

// Five frames are queued and each call takes exactly one, oldest first, so the queue shrinks to 4
// − i.
TEST(ProcessBatch, ACpuEngineTakesTheOldestFrameOnEachCall) {
  Bench b;
  OvraStream s(5, false);
  const cv::Mat frame = empty_frame();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(push(s, frame, kStart + 40 * i), i + 1);
  for (int i = 0; i < 5; ++i) {
    const std::vector<StreamFrameResult> records = s.process_batch(b.engine.get());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].no_frame);
    EXPECT_EQ(records[0].frame_number, i);
    EXPECT_EQ(records[0].epoch_ms, kStart + 40 * i);
    EXPECT_EQ(records[0].results.epoch_time, kStart + 40 * i) << "the engine's times are replaced";
    EXPECT_EQ(records[0].results.img_width, 1280);
    EXPECT_EQ(s.get_queue_size(), 4 - i);
  }
  // All five frames have been taken.
  EXPECT_TRUE(s.process_batch(b.engine.get()).empty());
  // process_frame with a CPU engine is a batch of one.
  push(s, plate_frame("PRC1234"), kStart + 1000);
  const StreamFrameResult r = s.process_frame(b.engine.get());
  EXPECT_FALSE(r.no_frame);
  ASSERT_EQ(r.results.plates.size(), 1u);
  EXPECT_EQ(r.results.plates[0].bestPlate.characters, "PRC1234");
}

// Fourteen identical scene frames. Under policy 1, frames after the detector settles skip the
// engine and get no JPEG. Under policy 2, every frame goes to the engine and is encoded.
TEST(ProcessBatch, StillBatchesSkipTheEngineUnlessEveryFrameIsEncoded) {
  for (int policy : {1, 2}) {
    Bench b;
    OvraStream s(20, true);
    s.set_encode_jpeg(static_cast<ovra::EncodeJpeg>(policy));
    const cv::Mat scene = stream_test::scene();
    std::vector<StreamFrameResult> records;
    for (int i = 0; i < 14; ++i) {
      push(s, scene, kStart + 40 * i);
      for (auto& r : s.process_batch(b.engine.get())) records.push_back(std::move(r));
    }
    ASSERT_EQ(records.size(), 14u);
    // The detector reports the whole frame while it warms up, then nothing.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(records[static_cast<size_t>(i)].results.img_width, 1280) << i;
    // Frame 10 is left out as the transition; from frame 11 on, the behaviour depends on the
    // policy.
    for (int i = 11; i < 14; ++i) {
      const StreamFrameResult& r = records[static_cast<size_t>(i)];
      EXPECT_FALSE(r.no_frame) << "the frame is consumed";
      if (policy == 1) {
        EXPECT_EQ(r.results.img_width, -1) << i << ": no engine call";
        EXPECT_FALSE(r.has_jpeg) << i;
      } else {
        EXPECT_EQ(r.results.img_width, 1280) << i << ": policy 2 sends it to the engine";
        EXPECT_TRUE(r.has_jpeg) << i;
      }
    }
  }
}

// Policy 0 encodes only the stream's first recognised frame. Policy 1 adds frames with a plate.
// Policy 2 encodes every frame.
TEST(ProcessBatch, FullFrameJpegPolicy) {
  const struct {
    int policy;
    std::vector<bool> expected;   // frames: no plate, plate, no plate, plate
  } cases[] = {
      {0, {true, false, false, false}},   // the stream's first recognised frame always
      {1, {true, true, false, true}},
      {2, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    Bench b;
    OvraStream s(5, false);
    s.set_encode_jpeg(static_cast<ovra::EncodeJpeg>(c.policy));
    const cv::Mat frames[] = {empty_frame(), plate_frame("JPG1234"), empty_frame(), plate_frame("JPG1234")};
    for (int i = 0; i < 4; ++i) {
      push(s, frames[i], kStart + 40 * i);
      const auto records = s.process_batch(b.engine.get());
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].has_jpeg, c.expected[static_cast<size_t>(i)]) << "policy " << c.policy << " frame " << i;
      EXPECT_EQ(records[0].jpeg.empty(), !c.expected[static_cast<size_t>(i)]);
    }
  }
  // A size limit that allows no JPEG at all: nothing is claimed.
  Bench b;
  OvraStream s(5, false);
  s.set_encode_jpeg(ovra::ENCODE_JPEG_ALWAYS);
  // A width of -1 allows no JPEG at all, so even the always policy must report none.
  s.set_encode_jpeg_max_size(-1, 720);
  push(s, plate_frame("JPG1234"), kStart);
  const auto records = s.process_batch(b.engine.get());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].has_jpeg);
  EXPECT_TRUE(records[0].jpeg.empty());
}

// Each template is checked on the second frame: its time is kStart + 40 and its frame number is 1.
// Any {random} part is 16 alphanumerics.
TEST(ProcessBatch, UuidsFollowTheTemplate) {
  const struct {
    const char* format;
    const char* pattern;
  } cases[] = {
      {"{time}-{random}", "^1700000000040-[0-9A-Za-z]{16}$"},
      {"{camera}-{frame}", "^7-1$"},
      {"{company_uuid}", "^comp-9$"},
      {"{agent_uid}/{random}", "^agent-4/[0-9A-Za-z]{16}$"},
  };
  for (const auto& c : cases) {
    Bench b;
    OvraStream s(5, false);
    s.set_env_parameters("comp-9", "agent-4", 7);
    s.set_uuid_format(c.format);
    const cv::Mat frame = empty_frame();
    push(s, frame, kStart);
    push(s, frame, kStart + 40);
    const std::string first = s.process_batch(b.engine.get()).at(0).results.uuid;
    const std::string second = s.process_batch(b.engine.get()).at(0).results.uuid;
    EXPECT_TRUE(std::regex_match(second, std::regex(c.pattern))) << c.format << " gave " << second;
    // The last 16 characters are the random part; they must differ between the two frames.
    if (std::string(c.format).find("{random}") != std::string::npos) {
      EXPECT_NE(first.substr(first.size() - 16), second.substr(second.size() - 16)) << "fresh random part";
    }
  }
}

// A 640x480 limit on a 1280x720 frame keeps the aspect ratio and gives 640x360, a scale of 0.5.
// Plate corners, vehicle boxes and regions are scaled and rounded to nearest.
TEST(ProcessBatch, CoordinatesFollowTheReducedJpegWhileGroupingSeesTheFrame) {
  Bench b;
  OvraStream s(5, false);
  s.set_encode_jpeg_max_size(640, 480);
  const cv::Mat frame = plate_frame("HALF123", 301, 401);
  // A direct engine call on the full frame gives the unscaled reference points.
  const ovra::OvraResults direct = b.engine->recognize(frame.data, 3, frame.cols, frame.rows);
  ASSERT_EQ(direct.plates.size(), 1u);
  const ovra::OvraPlateResult& original = direct.plates[0];
  ASSERT_EQ(original.plate_points[0].x, 301);

  push(s, frame, kStart);
  const auto records = s.process_batch(b.engine.get());
  ASSERT_EQ(records.size(), 1u);
  const ovra::OvraResults& r = records[0].results;
  EXPECT_EQ(r.img_width, 640);
  EXPECT_EQ(r.img_height, 360);
  ASSERT_EQ(r.plates.size(), 1u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.plates[0].plate_points[i].x, std::lround(original.plate_points[i].x * 0.5f)) << i;
    EXPECT_EQ(r.plates[0].plate_points[i].y, std::lround(original.plate_points[i].y * 0.5f)) << i;
  }
  // 301 × 0.5 = 150.5, and lround rounds it to 151.
  EXPECT_EQ(r.plates[0].plate_points[0].x, 151) << "150.5 goes away from zero";
  EXPECT_EQ(r.plates[0].vehicle_box.width, std::lround(original.vehicle_box.width * 0.5f));
  ASSERT_EQ(r.vehicle_regions.size(), 1u);
  EXPECT_EQ(r.vehicle_regions[0].x, std::lround(direct.vehicle_regions[0].x * 0.5f));
  const cv::Mat jpeg = cv::imdecode(records[0].jpeg, cv::IMREAD_COLOR);
  EXPECT_EQ(jpeg.size(), cv::Size(640, 360));

  // The group was built from full-frame coordinates and reduced once.
  const auto groups = s.peek_active_groups();
  ASSERT_TRUE(groups.empty()) << "one read is below the minimum group size";
  // Lowering the minimum group size to 1 makes the single read's group visible without feeding it
  // again.
  s.set_group_parameters(1, 500, 84.0f, 2000);
  const auto open = s.peek_active_groups();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].best_image_width, 640);
  ASSERT_EQ(open[0].plate_path.size(), 1u);
  // The group kept the full-frame point 301 and reduced it once, to 151.
  EXPECT_EQ(open[0].plate_path[0].x, 151);
}

// Grey and BGRA frames are accepted into the queue but not recognised. Each one logs a warning and
// gets no JPEG. Only the 3-channel frame is read.
TEST(ProcessBatch, FramesTheEngineCannotReadComeBackUnrecognised) {
  Bench b;
  OvraStream s(5, false);
  s.set_encode_jpeg(ovra::ENCODE_JPEG_ALWAYS);
  const cv::Mat bgr = plate_frame("CHN1234");
  cv::Mat grey, bgra;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  LogWatch log;
  ASSERT_GT(push(s, grey, kStart), 0);
  ASSERT_GT(push(s, bgra, kStart + 40), 0);
  ASSERT_GT(push(s, bgr, kStart + 80), 0);
  std::vector<StreamFrameResult> records;
  for (int i = 0; i < 3; ++i) {
    auto batch = s.process_batch(b.engine.get());
    ASSERT_EQ(batch.size(), 1u);
    records.push_back(batch[0]);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(records[static_cast<size_t>(i)].no_frame);
    EXPECT_EQ(records[static_cast<size_t>(i)].results.img_width, -1) << i;
    EXPECT_FALSE(records[static_cast<size_t>(i)].has_jpeg) << i;
  }
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "not recognised: recognition needs 3 channels"), 2);
  ASSERT_EQ(records[2].results.plates.size(), 1u);
  EXPECT_EQ(records[2].results.plates[0].bestPlate.characters, "CHN1234");
}

// No engine is involved: skipped frames are taken in order. Only the encoding form returns a
// full-size 1280x720 JPEG.
TEST(ProcessBatch, SkipFrame) {
  OvraStream s(5, false);
  push(s, plate_frame("SKP1234"), kStart);
  push(s, plate_frame("SKP1234"), kStart + 40);
  const StreamFrameResult plain = s.skip_frame(false);
  EXPECT_FALSE(plain.no_frame);
  EXPECT_FALSE(plain.has_jpeg);
  EXPECT_TRUE(plain.jpeg.empty());
  EXPECT_EQ(plain.frame_number, 0);
  EXPECT_EQ(plain.results.img_width, -1);
  const StreamFrameResult encoded = s.skip_frame(true);
  EXPECT_TRUE(encoded.has_jpeg);
  EXPECT_EQ(encoded.epoch_ms, kStart + 40);
  EXPECT_EQ(cv::imdecode(encoded.jpeg, cv::IMREAD_COLOR).size(), cv::Size(1280, 720));
  // Skipped frames reach no group even though they hold plates.
  EXPECT_TRUE(s.peek_active_groups().empty()) << "skipped frames reach no group";
}

// toJson puts the engine's keys first and appends the stream's camera, agent and type. user_data
// and company_id appear only when set; an empty company id is left out.
TEST(ProcessBatch, FrameJsonCarriesTheStreamsIdentity) {
  OvraStream s(5, false);
  s.set_env_parameters("", "agent-1", 12);
  ovra::OvraResults r;
  r.epoch_time = 5;
  std::string json = s.toJson(r, "ovrad", false);
  // Position 1 means the key comes right after the opening brace.
  EXPECT_EQ(json.find("\"data_type\":\"ovra_results\""), 1u) << "the engine's keys first";
  EXPECT_NE(json.find(",\"camera_id\":12,\"agent_uid\":\"agent-1\",\"agent_version\":\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"agent_type\":\"ovrad\"}"), std::string::npos) << json;
  EXPECT_EQ(json.find("user_data"), std::string::npos);
  EXPECT_EQ(json.find("company_id"), std::string::npos);
  s.set_env_parameters("comp", "agent-1", 12);
  s.set_user_data("gate");
  json = s.toJson(r, "ovrad", false);
  EXPECT_NE(json.find("\"agent_type\":\"ovrad\",\"user_data\":\"gate\",\"company_id\":\"comp\"}"), std::string::npos)
      << json;
}

// Classification needs a crop. A classifier that failed to load logs a warning and changes
// nothing. Only the form given the engine adds a signature, and a crop that cannot be decoded logs
// a warning.
TEST(ProcessBatch, VehicleClassificationOfAGroup) {
  Bench b;
  OvraStream s(5, false);
  ovra::VehicleClassifier classifier(b.files.config, b.files.runtime);
  // Points at a config path with an added suffix, so this classifier cannot load.
  ovra::VehicleClassifier broken(b.files.config + ".missing", b.files.runtime);
  ovra::OvraGroupResult g;
  cv::Mat red(120, 200, CV_8UC3, cv::Scalar(30, 30, 200));
  std::vector<uchar> crop;
  cv::imencode(".jpg", red, crop);

  LogWatch log;
  s.recognize_vehicle(&g, &classifier);
  EXPECT_TRUE(g.vehicle.color().empty()) << "no crop: unchanged";
  EXPECT_TRUE(log.lines().empty()) << "and silent";

  g.vehicle_crop_jpeg.assign(crop.begin(), crop.end());
  s.recognize_vehicle(&g, &broken, b.engine.get());
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Unable to analyze vehicle, could not load vehicle classifier"), 1);
  EXPECT_TRUE(g.vehicle_signature.empty());

  s.recognize_vehicle(&g, &classifier);
  ASSERT_FALSE(g.vehicle.color().empty());
  EXPECT_EQ(g.vehicle.color()[0].name, "red");
  EXPECT_TRUE(g.vehicle_signature.empty()) << "only the engine form signs";
  s.recognize_vehicle(&g, &classifier, b.engine.get());
  EXPECT_FALSE(g.vehicle_signature.empty());

  // Three bytes that cannot be decoded as a JPEG.
  g.vehicle_crop_jpeg = {1, 2, 3};
  s.recognize_vehicle(&g, &classifier, b.engine.get());
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "does not decode"), 1);
}

// Crops that fail to decode, or claim more pixels than the JPEG size check allows, are not
// classified, and each leaves its thread classifying the next good crop.
TEST(ProcessBatch, ABadVehicleCropLeavesTheNextOneClassified) {
  Bench b;
  ovra::VehicleClassifier classifier(b.files.config, b.files.runtime);
  cv::Mat red(120, 200, CV_8UC3, cv::Scalar(30, 30, 200));
  std::vector<uchar> good;
  cv::imencode(".jpg", red, good);
  std::vector<kestrova_testing::DamagedJpeg> bad = kestrova_testing::damagedJpegs(good);
  // Adds a crop whose header claims 16385 x 16 pixels, more than the JPEG size check allows.
  bad.push_back({"a crop claiming 16385 x 16 pixels", kestrova_testing::jpegClaiming(good, 16385, 16), true});
  for (const kestrova_testing::DamagedJpeg& crop : bad) {
    SCOPED_TRACE(crop.what);
    // A fresh thread for each crop shows that a failure leaves that same thread able to classify
    // the good crop that follows. Each thread is joined before the next crop.
    std::thread([&] {
      OvraStream s(5, false);
      LogWatch log;
      ovra::OvraGroupResult g;
      g.vehicle_crop_jpeg = crop.bytes;
      s.recognize_vehicle(&g, &classifier);
      EXPECT_TRUE(g.vehicle.color().empty());
      EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "does not decode"), 1);
      g.vehicle_crop_jpeg.assign(good.begin(), good.end());
      s.recognize_vehicle(&g, &classifier);
      ASSERT_FALSE(g.vehicle.color().empty());
      EXPECT_EQ(g.vehicle.color()[0].name, "red");
    }).join();
  }
}

}  // namespace
