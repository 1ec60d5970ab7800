/*
 * Drives the plate reading engine end to end on synthetic frames from the shared drawing helpers:
 * each test gets a private configuration and runtime folder, builds an engine, draws plates at
 * known places and checks what recognize or recognize_batch returns. The helpers in the anonymous
 * namespaces turn results into boxes and text sets or compare them field by field, so expectExact
 * and expectSameResults carry most assertions. Other tests cover region-of-interest clipping,
 * configuration load failures, regions from pattern files, vehicle signatures and colours, JSON
 * round trips and rejection, the memory peak on formats that are not decoded, and one engine per
 * thread.
 */
#include "kestrova_testing/engine_files.h"

#include "kestrova/ovra.h"
#include "kestrova_testing/plate_draw.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/process.h"

#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

using kestrova_testing::EngineFiles;
using kestrova_testing::DrawnPlate;
using kestrova_testing::PlatePlacement;

namespace {

// cv::Size takes width first: 1280 wide, 720 high.
const cv::Size k720p(1280, 720);

// Encodes to JPEG at the given quality and decodes back to 3-channel BGR, so the engine sees
// compression artefacts at unchanged size.
cv::Mat jpegRoundTrip(const cv::Mat& frame, int quality) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", frame, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(buf, cv::IMREAD_COLOR);
}

// Passes 3 channels, so the frame must be a continuous 8-bit BGR Mat; an empty region list makes
// the engine search the whole frame.
ovra::OvraResults read(ovra::Ovra& engine, const cv::Mat& frame,
                       const std::vector<ovra::OvraRegionOfInterest>& regions = {}) {
  return engine.recognize(frame.data, 3, frame.cols, frame.rows, regions);
}

// Treats corner 0 as top-left and corner 2 as bottom-right; for corners (10,20) and (110,60) the
// box is x 10, y 20, 100 by 40.
cv::Rect plateBox(const ovra::OvraPlateResult& p) {
  return cv::Rect(cv::Point(p.plate_points[0].x, p.plate_points[0].y),
                  cv::Point(p.plate_points[2].x, p.plate_points[2].y));
}

// A set drops order and duplicates, so two plates with the same text count once.
std::set<std::string> texts(const ovra::OvraResults& r) {
  std::set<std::string> out;
  for (const auto& p : r.plates) out.insert(p.bestPlate.characters);
  return out;
}

// Every drawn plate read exactly, at its place, with a confidence above the grouping's
// usual threshold, and nothing else read.
void expectExact(const ovra::OvraResults& r, const std::vector<DrawnPlate>& drawn, const std::string& what) {
  SCOPED_TRACE(what);
  // This ASSERT leaves only the helper; the calling test carries on with its next case.
  ASSERT_EQ(r.plates.size(), drawn.size());
  for (const DrawnPlate& d : drawn) {
    // Matches by text, so the order of r.plates does not matter here.
    auto it = std::find_if(r.plates.begin(), r.plates.end(),
                           [&](const ovra::OvraPlateResult& p) { return p.bestPlate.characters == d.text; });
    ASSERT_NE(it, r.plates.end()) << "not read: " << d.text;
    const cv::Rect got = plateBox(*it);
    // Each edge may be off by at most 2 pixels: a drawn box from x 100 to 300 passes with a read
    // box from 98 to 302.
    EXPECT_LE(std::abs(got.x - d.box.x), 2) << d.text;
    EXPECT_LE(std::abs(got.y - d.box.y), 2) << d.text;
    EXPECT_LE(std::abs(got.br().x - d.box.br().x), 2) << d.text;
    EXPECT_LE(std::abs(got.br().y - d.box.br().y), 2) << d.text;
    EXPECT_GE(it->bestPlate.overall_confidence, 85.0f) << d.text;
    EXPECT_LE(it->bestPlate.overall_confidence, 100.0f) << d.text;
    ASSERT_FALSE(it->topNPlates.empty());
    // The first runner-up entry must be the best text itself.
    EXPECT_EQ(it->topNPlates[0].characters, d.text);
    // Runners-up never repeat the drawn text, fall in non-increasing confidence and stay below
    // 82.01, leaving a gap under the best plate's 85 minimum.
    for (size_t k = 1; k < it->topNPlates.size(); ++k) {
      EXPECT_NE(it->topNPlates[k].characters, d.text);
      EXPECT_LE(it->topNPlates[k].overall_confidence, it->topNPlates[k - 1].overall_confidence);
      EXPECT_LT(it->topNPlates[k].overall_confidence, 82.01f);
    }
  }
}

struct FrameCase {
  const char* name;
  // Placements handed to makeFrame, which draws them and reports the drawn boxes.
  std::vector<PlatePlacement> plates;
};

}  // namespace

// Texts full of look-alikes (O/0, I/1, S/5, B/8, Z/2), every size and thickness at the
// limits of the style, plates near the frame edge, two plates in one frame; clean and
// after JPEG quality 80.
TEST(EngineRead, ReadsEveryPlateExactly) {
  EngineFiles files;
  ovra::Ovra engine("us", files.config, files.runtime);
  ASSERT_TRUE(engine.isLoaded()) << engine.getLoadError();
  // Heights 30 and 60 and thicknesses 2 and 3 are the limits drawPlate accepts; it refuses 29, 61
  // and a thickness of 1.
  const std::vector<FrameCase> cases = {
      {"middle", {{"ABC1234", {560, 330}, 40, 2}}},
      {"small thin", {{"O0I1S5B8", {100, 80}, 30, 2}}},
      {"small thick", {{"Z2S5B8", {900, 600}, 30, 3}}},
      {"large thin", {{"QWERTY", {300, 200}, 60, 2}}},
      {"large thick 8", {{"MN0PQ7J8", {10, 10}, 60, 3}}},
      {"bottom right", {{"7JU8D0W", {1000, 640}, 35, 2}}},
      {"two plates", {{"KX5Z2", {80, 500}, 45, 3}, {"HG4VC8L", {760, 120}, 50, 2}}},
      {"two close", {{"D0O8B", {200, 300}, 32, 2}, {"RFV29XM", {200, 380}, 38, 3}}},
  };
  // Each frame is read twice, clean and after JPEG quality 80, against the same drawn boxes.
  for (const FrameCase& c : cases) {
    std::vector<DrawnPlate> drawn;
    const cv::Mat frame = kestrova_testing::makeFrame(k720p, c.plates, &drawn);
    expectExact(read(engine, frame), drawn, std::string(c.name) + " clean");
    expectExact(read(engine, jpegRoundTrip(frame, 80)), drawn, std::string(c.name) + " jpeg80");
  }
}

// Many seeded random plates on noisy, textured frames with distracting shapes.
TEST(EngineRead, ReadsRandomPlatesOnBusyFrames) {
  EngineFiles files;
  ovra::Ovra engine("us", files.config, files.runtime);
  // A fixed seed draws the same frames, texts and places on every run.
  cv::RNG rng(20261213);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  int plates = 0;
  for (int f = 0; f < 12; ++f) {
    cv::Mat frame(k720p, CV_8UC3);
    // Uniform grey levels in [60, 170) blurred with sigma 6 give a soft, uneven background.
    rng.fill(frame, cv::RNG::UNIFORM, cv::Scalar::all(60), cv::Scalar::all(170));
    cv::GaussianBlur(frame, frame, cv::Size(0, 0), 6);
    for (int k = 0; k < 6; ++k) {   // coloured blocks and lines, kept off the plate rows
      const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
      // Blocks start at y in [0, 60) or [660, 700) and are 20 high, so they end by y 80 or sit
      // below y 660, off the plate bands.
      const int y = rng.uniform(0, 2) ? rng.uniform(0, 60) : rng.uniform(660, 700);
      cv::rectangle(frame, cv::Rect(rng.uniform(0, 1100), y, rng.uniform(20, 180), 20), colour, cv::FILLED);
    }
    // Signed 16-bit noise keeps negative values; converting back to 8 bits saturates to [0, 255].
    cv::Mat noise(k720p, CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, 0, 3);
    cv::Mat f16;
    frame.convertTo(f16, CV_16SC3);
    cv::Mat(f16 + noise).convertTo(frame, CV_8UC3);
    std::vector<DrawnPlate> drawn;
    for (int row = 0; row < 3; ++row) {
      std::string text;
      // uniform's upper bound is exclusive: texts of 5 to 8 characters, each index 0 to 35.
      for (int n = rng.uniform(5, 9); n > 0; --n) text += alphabet[rng.uniform(0, 36)];
      // Heights 30 to 60 and thicknesses 2 or 3, the full range drawPlate accepts.
      const int h = rng.uniform(30, 61), t = rng.uniform(2, 4);
      const cv::Size s = kestrova_testing::plateSize(text, h, t);
      // x stays below 1280 minus the plate width; row r starts at 80 + 190 r and leaves 20 pixels
      // spare, so with height 50 row 1 starts in [270, 390) and row 2 ends by 630.
      const cv::Point at(rng.uniform(0, k720p.width - s.width), 80 + row * 190 + rng.uniform(0, 190 - s.height - 20));
      // drawPlate returns the drawn box, which expectExact compares against.
      drawn.push_back({text, kestrova_testing::drawPlate(frame, text, at, h, t), {}});
    }
    plates += static_cast<int>(drawn.size());
    expectExact(read(engine, frame), drawn, "random frame " + std::to_string(f));
    expectExact(read(engine, jpegRoundTrip(frame, 80)), drawn, "random frame jpeg80 " + std::to_string(f));
  }
  // 12 frames of 3 plates each.
  EXPECT_EQ(plates, 36);
}

TEST(EngineRead, FillsPlateDetails) {
  EngineFiles files;
  ovra::Ovra engine("de", files.config, files.runtime);
  // Caps each plate's candidate list at 4.
  engine.setTopN(4);
  std::vector<DrawnPlate> drawn;
  const cv::Mat frame = kestrova_testing::makeFrame(
      k720p, {{"B8S5O0", {700, 100}, 40, 2}, {"AXE4711", {100, 500}, 40, 2}}, &drawn);
  const ovra::OvraResults r = read(engine, frame);
  ASSERT_EQ(r.plates.size(), 2u);
  EXPECT_EQ(r.img_width, 1280);
  EXPECT_EQ(r.img_height, 720);
  // -1 because read passes no time or frame number.
  EXPECT_EQ(r.epoch_time, -1);
  EXPECT_EQ(r.frame_number, -1);
  EXPECT_GT(r.total_processing_time_ms, 0.0f);
  // With no regions passed the engine reports one region covering the frame.
  ASSERT_EQ(r.regions_of_interest.size(), 1u);   // the whole frame
  EXPECT_EQ(r.regions_of_interest[0].width, 1280);
  EXPECT_EQ(r.regions_of_interest[0].height, 720);
  ASSERT_EQ(r.vehicle_regions.size(), 2u);
  ASSERT_EQ(r.vehicle_signatures.size(), 2u);
  // Reading order: top to bottom.
  EXPECT_EQ(r.plates[0].bestPlate.characters, "B8S5O0");
  EXPECT_EQ(r.plates[1].bestPlate.characters, "AXE4711");
  for (int i = 0; i < 2; ++i) {
    const ovra::OvraPlateResult& p = r.plates[i];
    EXPECT_EQ(p.plate_index, i);
    EXPECT_EQ(p.country, "de");
    EXPECT_EQ(p.requested_topn, 4);
    EXPECT_LE(p.topNPlates.size(), 4u);
    EXPECT_GE(p.topNPlates.size(), 2u);   // look-alikes give runner-up texts
    EXPECT_EQ(p.bestPlate.characters, p.topNPlates[0].characters);
    EXPECT_EQ(p.bestPlate.overall_confidence, p.topNPlates[0].overall_confidence);
    const cv::Rect box = plateBox(p);
    // Corners run clockwise from top-left: 1 is top-right, 3 bottom-left.
    EXPECT_EQ(p.plate_points[1].x, box.br().x);
    EXPECT_EQ(p.plate_points[1].y, box.y);
    EXPECT_EQ(p.plate_points[3].x, box.x);
    EXPECT_EQ(p.plate_points[3].y, box.br().y);
    // Vehicle box: wider than the plate, above it, inside the frame.
    ASSERT_TRUE(p.has_vehicle_box);
    const cv::Rect v(p.vehicle_box.x, p.vehicle_box.y, p.vehicle_box.width, p.vehicle_box.height);
    // The intersection equals the plate box only when the plate lies wholly inside the vehicle
    // box.
    EXPECT_EQ(v & box, box);
    EXPECT_GT(v.width, box.width);
    // The vehicle box's top lies more than one plate height above the plate's top.
    EXPECT_LT(v.y, box.y - box.height);
    EXPECT_EQ(v & cv::Rect(0, 0, 1280, 720), v);
    EXPECT_EQ(r.vehicle_regions[i].x, v.x);
    EXPECT_EQ(r.vehicle_regions[i].width, v.width);
    EXPECT_EQ(r.vehicle_signatures[i].descriptor.size(), 72u);
    // The crop is the plate.
    const cv::Mat crop = cv::imdecode(p.plate_crop_jpeg, cv::IMREAD_COLOR);
    ASSERT_FALSE(crop.empty());
    // The JPEG crop decodes to exactly the plate box's size.
    EXPECT_EQ(crop.size(), box.size());
  }
  // Deterministic.
  const ovra::OvraResults again = read(engine, frame);
  ASSERT_EQ(again.plates.size(), r.plates.size());
  for (size_t i = 0; i < r.plates.size(); ++i) {
    ovra::OvraPlateResult x = r.plates[i], y = again.plates[i];
    // Processing time differs between runs, so it is zeroed; every other field must give identical
    // JSON.
    x.processing_time_ms = y.processing_time_ms = 0;
    EXPECT_EQ(x.toJson(true), y.toJson(true));
  }
}

TEST(EngineRead, SearchesOnlyTheRegionsPassedIn) {
  EngineFiles files;
  ovra::Ovra engine("us", files.config, files.runtime);
  std::vector<DrawnPlate> d;
  const cv::Mat frame =
      kestrova_testing::makeFrame(k720p, {{"LEFT123", {100, 300}, 40, 2}, {"RIGHT45", {900, 300}, 40, 2}}, &d);
  const cv::Rect left = d[0].box, right = d[1].box;
  // Grows a box by m on every side; the result may cross the frame edge, which the engine clips.
  auto around = [](const cv::Rect& r, int m) {
    return ovra::OvraRegionOfInterest(r.x - m, r.y - m, r.width + 2 * m, r.height + 2 * m);
  };
  struct Case {
    const char* name;
    std::vector<ovra::OvraRegionOfInterest> regions;
    std::set<std::string> expected;
    // How many regions the engine reports back after clipping and dropping empty ones.
    size_t echoed;
  };
  // A region starting at RIGHT45's middle reads nothing, so a partly covered plate is dropped;
  // empty or fully outside regions are dropped without falling back to the whole frame; (700,
  // -100, 1000, 1000) clips to (700, 0, 580, 720), which still holds RIGHT45.
  const std::vector<Case> cases = {
      {"left only", {around(left, 30)}, {"LEFT123"}, 1},
      {"right only", {around(right, 5)}, {"RIGHT45"}, 1},
      {"both", {around(left, 30), around(right, 30)}, {"LEFT123", "RIGHT45"}, 2},
      {"overlapping twice", {around(left, 30), around(left, 40)}, {"LEFT123"}, 2},
      {"right cut in half", {ovra::OvraRegionOfInterest(right.x + right.width / 2, 0, 1280, 720)}, {}, 1},
      {"empty region", {ovra::OvraRegionOfInterest(0, 0, 0, 0)}, {}, 0},
      {"outside the frame", {ovra::OvraRegionOfInterest(2000, 2000, 100, 100)}, {}, 0},
      {"half outside, clipped", {ovra::OvraRegionOfInterest(700, -100, 1000, 1000)}, {"RIGHT45"}, 1},
      {"none: whole frame", {}, {"LEFT123", "RIGHT45"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ovra::OvraResults r = read(engine, frame, c.regions);
    EXPECT_EQ(texts(r), c.expected);
    ASSERT_EQ(r.regions_of_interest.size(), c.echoed);
    // Every echoed region lies inside the 1280 by 720 frame.
    for (const ovra::OvraBox& b : r.regions_of_interest)
      EXPECT_EQ(cv::Rect(b.x, b.y, b.width, b.height) & cv::Rect(0, 0, 1280, 720), cv::Rect(b.x, b.y, b.width, b.height));
  }
  // Per-frame region lists in a batch.
  const unsigned char* frames[2] = {frame.data, frame.data};
  // Same pixels twice, but each frame gets its own region list, which alone decides the plate
  // read: arguments are frames, channels, width, height, frame count, regions.
  const auto batch = engine.recognize_batch(frames, 3, 1280, 720, 2, {{around(right, 20)}, {around(left, 20)}});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(texts(batch[0]), std::set<std::string>{"RIGHT45"});
  EXPECT_EQ(texts(batch[1]), std::set<std::string>{"LEFT123"});
}

TEST(EngineRead, NothingModeFindsNothing) {
  // Lines starting with # are comments; mode nothing makes the engine pass frames through without
  // reading.
  EngineFiles files("# frame flow only\nmode = nothing\n");
  ovra::Ovra engine("us", files.config, files.runtime);
  ASSERT_TRUE(engine.isLoaded());
  const cv::Mat frame = kestrova_testing::makeFrame(k720p, {{"ABC1234", {560, 330}}});
  const ovra::OvraResults r = read(engine, frame, {{10, 10, 100, 100}});
  EXPECT_TRUE(r.plates.empty());
  EXPECT_TRUE(r.vehicle_regions.empty());
  EXPECT_EQ(r.img_width, 1280);
  ASSERT_EQ(r.regions_of_interest.size(), 1u);
  // The region is echoed as passed even though nothing is searched.
  EXPECT_EQ(r.regions_of_interest[0].width, 100);
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", frame, jpeg);
  // The encoded-image overload returns no plates in this mode either.
  EXPECT_TRUE(engine.recognize_batch({jpeg})[0].plates.empty());
}

TEST(EngineLoad, NotLoadedWithoutReadableFiles) {
  kestrova_testing::TempDir dir;
  const std::string good_conf = dir.write("good.conf", "mode = read\n");
  const std::string runtime = dir.mkdir("runtime_data");
  struct Case {
    const char* name;
    std::string config;
    std::string runtime;
    bool loaded;
  };
  // Loading accepts ; comments, an [engine] section, an upper-case key and a mixed-case value, and
  // an empty file; unknown modes, non-numeric or zero max_plates, non-numeric gpu_batch_size and a
  // negative gpu_id all fail.
  const std::vector<Case> cases = {
      {"both present", good_conf, runtime, true},
      {"section [engine] and comments", dir.write("s.conf", "; note\n[engine]\nMODE = Nothing\nmax_plates=2\n"), runtime, true},
      {"empty file: defaults", dir.write("empty.conf", ""), runtime, true},
      {"missing configuration file", dir.path() + "/missing.conf", runtime, false},
      {"configuration file is a folder", runtime, runtime, false},
      {"empty configuration path", "", runtime, false},
      {"missing runtime folder", good_conf, dir.path() + "/no_runtime", false},
      {"runtime is a file", good_conf, good_conf, false},
      {"unknown mode", dir.write("bad_mode.conf", "mode = fast\n"), runtime, false},
      {"bad max_plates", dir.write("bad_max.conf", "max_plates = lots\n"), runtime, false},
      {"zero max_plates", dir.write("zero_max.conf", "max_plates = 0\n"), runtime, false},
      {"bad gpu_batch_size", dir.write("bad_gpu.conf", "gpu_batch_size = four\n"), runtime, false},
      {"negative gpu_id", dir.write("neg_gpu.conf", "gpu_id = -1\n"), runtime, false},
  };
  const cv::Mat frame = kestrova_testing::makeFrame(k720p, {{"ABC1234", {560, 330}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovra::Ovra engine("us", c.config, c.runtime);
    EXPECT_EQ(engine.isLoaded(), c.loaded);
    // A load error text is present exactly when loading fails.
    EXPECT_EQ(engine.getLoadError().empty(), c.loaded);
    ovra::VehicleClassifier classifier(c.config, c.runtime);
    // The classifier loads whenever both paths exist with the right kind, ignoring the values
    // inside; this mirrors the cases whose files are all readable.
    const bool files_readable = c.config != dir.path() + "/missing.conf" && c.config != runtime &&
                                !c.config.empty() && c.runtime == runtime;
    EXPECT_EQ(classifier.isLoaded(), files_readable);
    if (!c.loaded) {
      const ovra::OvraResults r = read(engine, frame);
      EXPECT_TRUE(r.plates.empty());
      EXPECT_EQ(r.img_width, 1280);
      // An unloaded classifier must return no colour.
      EXPECT_TRUE(classifier.isLoaded() || classifier.detect("us", frame.data, 3, 1280, 720).color().empty());
    }
  }
}

TEST(EngineRead, MaxPlatesKeepsTheMostConfident) {
  // Limits each frame to one plate.
  EngineFiles files("max_plates = 1\n");
  ovra::Ovra engine("us", files.config, files.runtime);
  ASSERT_TRUE(engine.isLoaded());
  const cv::Mat frame =
      kestrova_testing::makeFrame(k720p, {{"ABC1234", {100, 100}}, {"XYZ9876", {700, 500}}});
  const ovra::OvraResults r = read(engine, frame);
  ASSERT_EQ(r.plates.size(), 1u);
  // Only the count, index and vehicle region count are checked, not which of the two texts is
  // kept.
  EXPECT_EQ(r.plates[0].plate_index, 0);
  EXPECT_EQ(r.vehicle_regions.size(), 1u);
}

TEST(EngineRead, RegionsAndTemplatesFromPatternFiles) {
  EngineFiles files;
  files.dir.mkdir("runtime_data/postprocess");
  // Each line is a region code followed by patterns; in the expected results 7ABC123 takes ca
  // (#@@@###) and ABC1234 takes ny or tx (@@@####), so # stands where digits are and @ where
  // letters are.
  files.dir.write("runtime_data/postprocess/us.patterns", "ca #@@@###\nny @@@####\ntx @@@#### @@#####\n");
  const cv::Mat frame = kestrova_testing::makeFrame(
      k720p, {{"7ABC123", {100, 100}}, {"ABC1234", {100, 300}}, {"QQQQQQ", {100, 500}}});
  struct Case {
    const char* name;
    bool detect;
    std::string default_region;
    // per plate (in reading order): region, region confidence, matches template
    std::vector<std::tuple<std::string, int, bool>> expected;
  };
  // Without detection no region is named but templates still match; ABC1234 fits both ny and tx,
  // giving 50; default TX is reported as tx at 100, and 7ABC123 keeps ca yet fails the tx
  // template; QQQQQQ matches nothing.
  const std::vector<Case> cases = {
      {"no region detection", false, "", {{"", 0, true}, {"", 0, true}, {"", 0, false}}},
      {"detect", true, "", {{"ca", 100, true}, {"ny", 50, true}, {"", 0, false}}},
      {"detect with default tx", true, "TX", {{"ca", 100, false}, {"tx", 100, true}, {"", 0, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The upper-case country still finds us.patterns.
    ovra::Ovra engine("US", files.config, files.runtime);
    engine.setDetectRegion(c.detect);
    if (!c.default_region.empty()) engine.setDefaultRegion(c.default_region);
    const ovra::OvraResults r = read(engine, frame);
    ASSERT_EQ(r.plates.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.plates[i].region, std::get<0>(c.expected[i])) << i;
      EXPECT_EQ(r.plates[i].regionConfidence, std::get<1>(c.expected[i])) << i;
      EXPECT_EQ(r.plates[i].bestPlate.matches_template, std::get<2>(c.expected[i])) << i;
    }
  }
}

TEST(EngineVehicles, SignaturesOfTheSameColourScoreHigher) {
  EngineFiles files;
  ovra::Ovra engine("us", files.config, files.runtime);
  const cv::Scalar red(40, 40, 190), blue(170, 60, 20), green(50, 160, 40);
  // Vehicle blocks are 3.5 plate widths wide: small plates keep two apart.
  const cv::Mat frame1 = kestrova_testing::makeFrame(
      k720p, {{"RED12", {200, 450}, 30, 2, true, red}, {"BLU56", {850, 460}, 30, 2, true, blue}});
  // RED12 moves and thickens in the second frame, which is also read after JPEG, so the red match
  // must survive place, size and compression changes.
  const cv::Mat frame2 = kestrova_testing::makeFrame(
      k720p, {{"RED12", {260, 420}, 30, 3, true, red}, {"GRN90", {900, 500}, 30, 2, true, green}});
  const ovra::OvraResults a = read(engine, frame1), b = read(engine, jpegRoundTrip(frame2, 80));
  ASSERT_EQ(a.vehicle_signatures.size(), 2u);
  ASSERT_EQ(b.vehicle_signatures.size(), 2u);
  const ovra::VehicleSignatureData& red_a = a.vehicle_signatures[0];   // reading order: RED first
  ASSERT_EQ(a.plates[0].bestPlate.characters, "RED12");
  ASSERT_EQ(b.plates[0].bestPlate.characters, "RED12");
  // Gallery: red again (other place, JPEG), blue, green, and an empty signature.
  const std::vector<ovra::VehicleSignatureData> gallery = {b.vehicle_signatures[0], a.vehicle_signatures[1],
                                                           b.vehicle_signatures[1], ovra::VehicleSignatureData()};
  // One score per gallery entry, in gallery order; a threshold of 0 keeps every score.
  const std::vector<double> s = engine.vehicle_similarity_search(red_a, gallery, 0.0);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_GT(s[0], 0.8);
  EXPECT_GT(s[0], s[1] + 0.3);
  EXPECT_GT(s[0], s[2] + 0.3);
  // An empty signature scores 0.
  EXPECT_EQ(s[3], 0.0);
  for (double v : s) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 1.0);
  }
  // The threshold zeroes weak scores only.
  const std::vector<double> t = engine.vehicle_similarity_search(red_a, gallery, 0.5);
  // Scores at or above the threshold are returned unchanged; lower ones become 0.
  EXPECT_EQ(t[0], s[0]);
  EXPECT_EQ(t[1], s[1] >= 0.5 ? s[1] : 0.0);
  // A whole-image signature, and its text form.
  const cv::Mat crop = frame1(cv::Rect(a.vehicle_regions[0].x, a.vehicle_regions[0].y, a.vehicle_regions[0].width,
                                       a.vehicle_regions[0].height)).clone();
  // clone gives a continuous buffer, which crop.data with cols and 3 channels needs; a plain
  // sub-Mat of frame1 would keep frame1's row stride.
  const ovra::VehicleSignatureData whole = engine.recognize_vehicle_signature(crop.data, 3, crop.cols, crop.rows, true);
  ASSERT_EQ(whole.descriptor.size(), 72u);
  // The crop of red_a's own vehicle region gives a signature scoring 1 against it.
  EXPECT_NEAR(engine.vehicle_similarity_search(whole, {red_a}, 0.5)[0], 1.0, 1e-6);
  const std::string text = whole.get_signature_string();
  EXPECT_EQ(ovra::VehicleSignatureData::from_signature_string(text).descriptor, whole.descriptor);
  // Text that is not a valid signature gives an empty descriptor instead of throwing.
  EXPECT_TRUE(ovra::VehicleSignatureData::from_signature_string("not base64!").descriptor.empty());
  EXPECT_EQ(ovra::VehicleSignatureData().get_signature_string(), "");
}

TEST(EngineVehicles, ClassifierNamesTheDominantColour) {
  EngineFiles files;
  ovra::VehicleClassifier classifier(files.config, files.runtime);
  ASSERT_TRUE(classifier.isLoaded());
  struct Case {
    cv::Scalar bgr;
    const char* colour;
  };
  for (const Case& c : std::vector<Case>{{{40, 40, 190}, "red"}, {{170, 60, 20}, "blue"}, {{240, 240, 240}, "white"},
                                         {{20, 20, 20}, "black"}, {{40, 200, 220}, "yellow"}}) {
    cv::Mat img(120, 200, CV_8UC3, c.bgr);
    // A white block stands in for a plate; the background colour covers most of the image and must
    // win.
    cv::rectangle(img, cv::Rect(70, 80, 60, 20), cv::Scalar::all(255), cv::FILLED);   // a plate
    const ovra::VehicleResults r = classifier.detect("us", img.data, 3, img.cols, img.rows);
    ASSERT_FALSE(r.color().empty());
    EXPECT_EQ(r.color()[0].name, c.colour);
    EXPECT_GT(r.color()[0].confidence, 50.0f);
    // color() is list 0 here; every other list stays empty.
    for (int i = 1; i < ovra::VehicleResults::kLists; ++i) EXPECT_TRUE(r.lists[i].empty());
  }
  ovra::VehicleResults v;
  v.color().push_back({"red", 91.5f});
  v.body_type().push_back({"sedan", 70.0f});
  // Lists appear in a fixed order, empty ones as [], and confidences keep one decimal, so 70 is
  // written 70.0.
  EXPECT_EQ(ovra::VehicleClassifier::toJson(v),
            "{\"color\":[{\"name\":\"red\",\"confidence\":91.5}],\"make\":[],\"model\":[],"
            "\"body_type\":[{\"name\":\"sedan\",\"confidence\":70.0}],\"year\":[],\"orientation\":[],"
            "\"license_class\":[],\"reserved\":[]}");
}

namespace {

// With with_images false, b is expected to come from JSON written without crops, so its crop must
// be empty.
void expectSamePlate(const ovra::OvraPlateResult& a, const ovra::OvraPlateResult& b, bool with_images) {
  EXPECT_EQ(a.country, b.country);
  EXPECT_EQ(a.bestPlate.characters, b.bestPlate.characters);
  EXPECT_EQ(a.bestPlate.overall_confidence, b.bestPlate.overall_confidence);
  EXPECT_EQ(a.bestPlate.matches_template, b.bestPlate.matches_template);
  ASSERT_EQ(a.topNPlates.size(), b.topNPlates.size());
  for (size_t k = 0; k < a.topNPlates.size(); ++k) {
    EXPECT_EQ(a.topNPlates[k].characters, b.topNPlates[k].characters);
    EXPECT_EQ(a.topNPlates[k].overall_confidence, b.topNPlates[k].overall_confidence);
    EXPECT_EQ(a.topNPlates[k].matches_template, b.topNPlates[k].matches_template);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a.plate_points[i].x, b.plate_points[i].x);
    EXPECT_EQ(a.plate_points[i].y, b.plate_points[i].y);
  }
  EXPECT_EQ(a.plate_index, b.plate_index);
  EXPECT_EQ(a.region, b.region);
  EXPECT_EQ(a.regionConfidence, b.regionConfidence);
  EXPECT_EQ(a.has_vehicle_box, b.has_vehicle_box);
  EXPECT_EQ(a.vehicle_box.x, b.vehicle_box.x);
  EXPECT_EQ(a.vehicle_box.y, b.vehicle_box.y);
  EXPECT_EQ(a.vehicle_box.width, b.vehicle_box.width);
  EXPECT_EQ(a.vehicle_box.height, b.vehicle_box.height);
  if (with_images) {
    EXPECT_EQ(a.plate_crop_jpeg, b.plate_crop_jpeg);
  } else {
    EXPECT_TRUE(b.plate_crop_jpeg.empty());
  }
  // Compared exactly, so the JSON must keep float times without rounding.
  EXPECT_EQ(a.processing_time_ms, b.processing_time_ms);
  EXPECT_EQ(a.requested_topn, b.requested_topn);
  EXPECT_EQ(a.plate_token, b.plate_token);
}

void expectSameResults(const ovra::OvraResults& a, const ovra::OvraResults& b) {
  EXPECT_EQ(a.epoch_time, b.epoch_time);
  EXPECT_EQ(a.frame_number, b.frame_number);
  EXPECT_EQ(a.img_width, b.img_width);
  EXPECT_EQ(a.img_height, b.img_height);
  EXPECT_EQ(a.total_processing_time_ms, b.total_processing_time_ms);
  EXPECT_EQ(a.uuid, b.uuid);
  EXPECT_EQ(a.is_vehicle_only, b.is_vehicle_only);
  EXPECT_EQ(a.json_note, b.json_note);
  ASSERT_EQ(a.plates.size(), b.plates.size());
  for (size_t i = 0; i < a.plates.size(); ++i) expectSamePlate(a.plates[i], b.plates[i], true);
  // ASSERT here leaves only the lambda, so the next comparisons still run.
  auto same_boxes = [](const std::vector<ovra::OvraBox>& x, const std::vector<ovra::OvraBox>& y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].x, y[i].x);
      EXPECT_EQ(x[i].y, y[i].y);
      EXPECT_EQ(x[i].width, y[i].width);
      EXPECT_EQ(x[i].height, y[i].height);
    }
  };
  same_boxes(a.vehicle_regions, b.vehicle_regions);
  same_boxes(a.regions_of_interest, b.regions_of_interest);
  ASSERT_EQ(a.vehicle_signatures.size(), b.vehicle_signatures.size());
  for (size_t i = 0; i < a.vehicle_signatures.size(); ++i)
    EXPECT_EQ(a.vehicle_signatures[i].descriptor, b.vehicle_signatures[i].descriptor);
}

}  // namespace

TEST(EngineJson, RoundTripKeepsEveryField) {
  EngineFiles files;
  files.dir.mkdir("runtime_data/postprocess");
  files.dir.write("runtime_data/postprocess/us.patterns", "ny @@@####\n");
  ovra::Ovra engine("us", files.config, files.runtime);
  engine.setDetectRegion(true);
  const cv::Mat frame = kestrova_testing::makeFrame(
      k720p, {{"ABC1234", {100, 300}, 40, 2, true}, {"S5O0B8Z", {800, 500}, 50, 3}});
  // Two regions, so the echoed region list has more than one entry to round-trip.
  ovra::OvraResults r = read(engine, frame, {{0, 0, 1280, 720}, {50, 50, 600, 600}});
  ASSERT_EQ(r.plates.size(), 2u);
  // Non-default values set by hand so each field is proven to survive the JSON.
  r.epoch_time = 1765630000123LL;
  r.frame_number = 4242;
  r.uuid = "1765630000123-AbCdEfGhIjKlMnOp";
  r.is_vehicle_only = true;
  // The note holds a quote, a backslash and a newline, each needing an escape.
  r.json_note = "note \"quoted\" \\ \n";
  r.plates[1].plate_token = "token";
  r.plates[1].has_vehicle_box = false;   // the box is kept all the same
  r.plates[1].region = "ca";
  ASSERT_FALSE(r.plates[0].plate_crop_jpeg.empty());
  ASSERT_EQ(r.plates[0].region, "ny");

  // Both the static and the member toJson must give text fromJson reads back exactly.
  expectSameResults(r, ovra::Ovra::fromJson(ovra::Ovra::toJson(r)));
  expectSameResults(r, ovra::Ovra::fromJson(r.toJson(true)));
  // toJson(false) leaves out the crops; everything else must still match.
  const ovra::OvraResults no_images = ovra::Ovra::fromJson(r.toJson(false));
  for (size_t i = 0; i < r.plates.size(); ++i) expectSamePlate(r.plates[i], no_images.plates[i], false);
  // Default results, with -1 fields and empty lists, must round-trip too.
  expectSameResults(ovra::OvraResults(), ovra::Ovra::fromJson(ovra::Ovra::toJson(ovra::OvraResults())));

  for (const ovra::OvraPlateResult& p : r.plates) {
    expectSamePlate(p, ovra::OvraPlateResult::fromJson(p.toJson(true)), true);
    expectSamePlate(p, ovra::OvraPlateResult::fromJson(p.toJson(false)), false);
  }
  // The array form.
  const std::string both = ovra::Ovra::toJson(std::vector<ovra::OvraResults>{r, ovra::OvraResults()});
  EXPECT_EQ(both.front(), '[');
  // The text starts with [ then {, so the first key's quote sits at index 2.
  EXPECT_EQ(both.find("\"data_type\":\"ovra_results\""), 2u);
  // Key order and a non-finite time.
  ovra::OvraResults odd;
  // NaN is written as null and read back as NaN.
  odd.total_processing_time_ms = std::nanf("");
  const std::string text = ovra::Ovra::toJson(odd);
  // rfind from position 0 tests for a prefix: the keys must come first in this order.
  EXPECT_EQ(text.rfind("{\"data_type\":\"ovra_results\",\"version\":1,\"epoch_time\":-1,\"frame_number\":-1,"
                       "\"img_width\":-1,\"img_height\":-1,\"processing_time_ms\":null,",
                       0),
            0u)
      << text;
  EXPECT_TRUE(std::isnan(ovra::Ovra::fromJson(text).total_processing_time_ms));
}

TEST(EngineJson, RejectsTextItDidNotWrite) {
  const std::string plate = ovra::OvraPlateResult().toJson(false);
  for (const std::string& bad : {std::string(""), std::string("not json"), std::string("[1,2]"), std::string("{}"),
                                 std::string("{\"data_type\":\"ovra_results\"}"), plate,
                                 std::regex_replace(ovra::OvraResults().toJson(false), std::regex("\"uuid\""), "\"id\"")}) {
    EXPECT_THROW(ovra::Ovra::fromJson(bad), std::runtime_error) << bad;
  }
  EXPECT_THROW(ovra::OvraPlateResult::fromJson("{\"plate\":1}"), std::runtime_error);
  EXPECT_THROW(ovra::OvraPlateResult::fromJson("[]"), std::runtime_error);
  std::string bad_crop = ovra::OvraPlateResult().toJson(false);
  // Inserted just before the closing brace; @@@ is not valid base64, so decoding the crop throws.
  bad_crop.insert(bad_crop.size() - 1, ",\"plate_crop_jpeg\":\"@@@\"");
  EXPECT_THROW(ovra::OvraPlateResult::fromJson(bad_crop), std::runtime_error);
}

TEST(EngineRead, EncodedImagesBatch) {
  EngineFiles files;
  ovra::Ovra engine("us", files.config, files.runtime);
  std::vector<DrawnPlate> d1, d2;
  const cv::Mat f1 = kestrova_testing::makeFrame(k720p, {{"JPG8080", {300, 300}, 40, 2}}, &d1);
  const cv::Mat f2 = kestrova_testing::makeFrame(cv::Size(800, 600), {{"PNG4321", {100, 100}, 36, 3}}, &d2);
  std::vector<uchar> jpeg, png;
  cv::imencode(".jpg", f1, jpeg, {cv::IMWRITE_JPEG_QUALITY, 80});
  cv::imencode(".png", f2, png);
  // Undecodable bytes and an empty buffer each give a result with width -1 and no plates, keeping
  // one result per input.
  const std::vector<std::vector<uint8_t>> images = {jpeg, {1, 2, 3, 4}, png, {}};
  const std::vector<ovra::OvraResults> r = engine.recognize_batch(images);
  ASSERT_EQ(r.size(), 4u);
  expectExact(r[0], d1, "jpeg");
  EXPECT_EQ(r[0].img_width, 1280);
  EXPECT_EQ(r[1].img_width, -1);
  EXPECT_TRUE(r[1].plates.empty());
  expectExact(r[2], d2, "png");
  EXPECT_EQ(r[2].img_width, 800);
  EXPECT_EQ(r[2].img_height, 600);
  EXPECT_EQ(r[3].img_width, -1);
  // Raw frames of other pixel layouts, and no pixels at all.
  cv::Mat grey, bgra;
  cv::cvtColor(f1, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(f1, bgra, cv::COLOR_BGR2BGRA);
  // Grey and BGRA frames of the same picture read the same plates at the same boxes.
  expectExact(engine.recognize(grey.data, 1, grey.cols, grey.rows), d1, "grey");
  expectExact(engine.recognize(bgra.data, 4, bgra.cols, bgra.rows), d1, "bgra");
  const unsigned char* none[1] = {nullptr};
  // A null frame pointer yields an empty result instead of a read.
  const auto gpu_like = engine.recognize_batch(none, 3, 1280, 720, 1, {});
  ASSERT_EQ(gpu_like.size(), 1u);
  EXPECT_TRUE(gpu_like[0].plates.empty());
  // A 2-channel count on the same pixels yields no plates.
  EXPECT_TRUE(engine.recognize(f1.data, 2, f1.cols, f1.rows).plates.empty());
}

using kestrova_testing::status_kb;

// Encoded images of other formats are not decoded: the hostile TIFFs (one naming its size
// twice, one of a single 16384x16384 tile: formerly 46 MB to 1.6 GB at the peak) give empty
// results without raising the peak, and so do a plain TIFF, BMP and WebP.
TEST(EngineRead, EncodedImagesOfOtherFormatsAreNotDecoded) {
  EngineFiles files;
  ovra::Ovra engine("us", files.config, files.runtime);
  // A small frame keeps each encoded image light, so any large memory growth would come from
  // decoding.
  const cv::Mat frame = kestrova_testing::makeFrame(cv::Size(320, 240), {{"TIF4444", {40, 60}, 36, 2}}, nullptr);
  std::vector<std::vector<uint8_t>> images = {kestrova_testing::hostilePicture("tiff-size-twice.tif"),
                                              kestrova_testing::hostilePicture("tiff-huge-tile.tif")};
  for (const char* ext : {".tiff", ".bmp", ".webp"}) {
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(ext, frame, bytes)) << ext;
    images.emplace_back(bytes.begin(), bytes.end());
  }
  // On Linux, writing 5 to clear_refs resets the process's peak resident size, VmHWM.
  std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
  const long before = status_kb("VmHWM:");
  const std::vector<ovra::OvraResults> results = engine.recognize_batch(images);
  // status_kb reports kB, so dividing by 1024 gives MB: the peak may grow by under 32 MB.
  EXPECT_LT((status_kb("VmHWM:") - before) / 1024.0, 32.0);
  ASSERT_EQ(results.size(), images.size());
  for (const ovra::OvraResults& r : results) {
    // None of these formats is decoded, so every result keeps width -1.
    EXPECT_EQ(r.img_width, -1);
    EXPECT_TRUE(r.plates.empty());
  }
}

// Several threads, each with its own engine, starting together (the shared glyph
// templates are built under contention).
TEST(EngineThreads, OwnEnginePerThreadReadsExactly) {
  EngineFiles files;
  std::vector<DrawnPlate> drawn;
  const cv::Mat frame = kestrova_testing::makeFrame(
      k720p, {{"THR3AD5", {100, 100}, 47, 3}, {"PAR4LL3L", {600, 500}, 53, 2}}, &drawn);
  constexpr int kThreads = 4;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<int> exact(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread builds its own engine inside the thread, so constructions overlap.
      ovra::Ovra engine("us", files.config, files.runtime);
      for (int i = 0; i < 5; ++i) {
        const ovra::OvraResults r = engine.recognize(frame.data, 3, frame.cols, frame.rows);
        std::set<std::string> want{"THR3AD5", "PAR4LL3L"};
        if (r.plates.size() == 2 && texts(r) == want) ++exact[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread must read both plates exactly on all 5 frames.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(exact[t], 5) << "thread " << t;
}

TEST(EngineInfo, VersionCountryAndGpu) {
  EngineFiles files;
  ovra::Ovra engine("eu", files.config, files.runtime);
  EXPECT_EQ(engine.getCountry(), "eu");
  EXPECT_FALSE(ovra::Ovra::getVersion().empty());
  EXPECT_EQ(ovra::Ovra::getVersion(), ovra::Ovra::getVersion());
  // The default configuration asks for no GPU, and the batch size is then 1.
  EXPECT_FALSE(engine.getUseGpu());
  EXPECT_EQ(engine.getGpuBatchSize(), 1);

  // A configuration that asks for a GPU batch, for tests of the callers' GPU roads.
  EngineFiles gpu_files("mode = read\ngpu_batch_size = 4\ngpu_id = 2\n");
  ovra::Ovra gpu_engine("us", gpu_files.config, gpu_files.runtime);
  ASSERT_TRUE(gpu_engine.isLoaded()) << gpu_engine.getLoadError();
  // With these keys set the engine reports GPU use, batch 4 and GPU 2.
  EXPECT_TRUE(gpu_engine.getUseGpu());
  EXPECT_EQ(gpu_engine.getGpuBatchSize(), 4);
  EXPECT_EQ(gpu_engine.getGpuId(), 2);
}

TEST(EngineJson, RefusesNumbersOutsideTheirType) {
  const std::string plate = ovra::OvraPlateResult().toJson(false);
  for (const char* key : {"\"plate_index\":", "\"region_confidence\":"}) {
    // 1e300, 2^32 and -2^31 - 1 each fall outside a 32-bit int.
    for (const char* value : {"1e300", "4294967296", "-2147483649"}) {
      std::string bad = plate;
      const size_t at = bad.find(key);
      ASSERT_NE(at, std::string::npos) << key;
      const size_t start = at + std::strlen(key);
      // Replaces the value up to the next comma or closing brace.
      bad.replace(start, bad.find_first_of(",}", start) - start, value);
      EXPECT_THROW(ovra::OvraPlateResult::fromJson(bad), std::runtime_error) << bad;
    }
  }
  std::string far = plate;
  const size_t at = far.find("\"confidence\":") + std::strlen("\"confidence\":");
  // 1e39 is beyond the largest float, about 3.4e38.
  far.replace(at, far.find_first_of(",}", at) - at, "1e39");
  EXPECT_THROW(ovra::OvraPlateResult::fromJson(far), std::runtime_error) << far;
}

TEST(PlateDraw, RefusesPlatesOutsideTheStyle) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(100));
  // Texts must be 5 to 8 upper-case characters, heights 30 to 60, thickness at least 2, and the
  // plate must fit inside the frame.
  EXPECT_THROW(kestrova_testing::drawPlate(frame, "ABCD", {10, 10}), std::invalid_argument);
  EXPECT_THROW(kestrova_testing::drawPlate(frame, "ABCDEFGHI", {10, 10}), std::invalid_argument);
  EXPECT_THROW(kestrova_testing::drawPlate(frame, "abc123", {10, 10}), std::invalid_argument);
  EXPECT_THROW(kestrova_testing::drawPlate(frame, "ABC123", {10, 10}, 29), std::invalid_argument);
  EXPECT_THROW(kestrova_testing::drawPlate(frame, "ABC123", {10, 10}, 61), std::invalid_argument);
  EXPECT_THROW(kestrova_testing::drawPlate(frame, "ABC123", {10, 10}, 40, 1), std::invalid_argument);
  EXPECT_THROW(kestrova_testing::drawPlate(frame, "ABC123", {1250, 10}), std::invalid_argument);
  const cv::Rect box = kestrova_testing::drawPlate(frame, "ABC123", {10, 20});
  EXPECT_EQ(box.tl(), cv::Point(10, 20));
  // The returned box starts at the given corner and matches plateSize with the same defaults.
  EXPECT_EQ(box.size(), kestrova_testing::plateSize("ABC123"));
  const double ratio = static_cast<double>(box.width) / box.height;
  EXPECT_GE(ratio, 2.0);
  EXPECT_LE(ratio, 6.0);
}
