// One plate group: storage and indexing of reads, the text and region votes, merging,
// and the group result built from it (sampling, sorting, parked flag, scaling).
#include <gtest/gtest.h>

#include <ovrastream/plate_set.h>
#include <ovrasupport/jpeg.h>

#include "best_image.h"
#include "recognition_support.h"
#include "stream_test_support.h"

namespace {

using ovra::BestImage;
using ovra::OvraPlateResult;
using ovra::PlateSet;
using ovra::StreamConfig;
using stream_test::read;

std::shared_ptr<ovra::ParkedCarFilter> parked() { return std::make_shared<ovra::ParkedCarFilter>(); }

// A holder over a real frame; each holder encodes its own JPEGs.
struct Holder {
  cv::Mat frame;
  BestImage image;
  // The frame is declared before the image, so member initialisation builds the frame first and it
  // already exists when the constructor body hands it to set_cpu_frame.
  Holder(StreamConfig* config, int shade, int width = 640, int height = 480)
      : frame(height, width, CV_8UC3, cv::Scalar(shade, shade, shade)), image(width, height, config) {
    image.set_cpu_frame(frame);
  }
};

TEST(PlateSet, StoresIndexesAndKeepsTheBestRead) {
  StreamConfig config;
  Holder h1(&config, 50), h2(&config, 100), h3(&config, 150);
  h1.image.set_plate_region({{100, 100}, {200, 100}, {200, 130}, {100, 130}});
  // After the read come the frame number 10, the epoch 1000, the uuid, the group minimum 84, the
  // image holder and the parked filter. The later add with frame 3 and epoch 900 shows that order.
  PlateSet g(&config, read({{"ABC123", 88.0f}, {"ABC128", 80.0f}, {"ABC129", 80.01f}}), 10, 1000, "u1",
             84.0f, &h1.image, parked());
  EXPECT_EQ(g.size(), 1u);
  EXPECT_EQ(g.best_index, 0);
  EXPECT_FALSE(g.full_image_jpeg.empty());
  EXPECT_FALSE(g.plate_crop_jpeg.empty());
  EXPECT_EQ(g.image_width, 640);
  // Candidates above 80 (strictly) are indexed besides the top one.
  EXPECT_EQ(g.similarity.query("ABC129", 0), 0);
  EXPECT_EQ(g.similarity.query("ABC128", 0), ovra::kBkNotFound);

  // A tie keeps the earlier best read and its images.
  const std::vector<unsigned char> first_image = g.full_image_jpeg;
  // The new read's 88 equals the stored best of 88, so the holder h2 is not encoded into the
  // group.
  g.add(read({{"ABC123", 88.0f}}), 11, 1100, "u2", &h2.image);
  EXPECT_EQ(g.best_index, 0);
  EXPECT_EQ(g.best_epoch, 1000);
  EXPECT_EQ(g.full_image_jpeg, first_image);
  // A better read takes over.
  g.add(read({{"ABC123", 91.0f}}), 12, 1200, "u3", &h3.image);
  // Index 2 is the third stored read. Its 91 beats 88, so its frame, epoch and JPEGs replace the
  // first ones.
  EXPECT_EQ(g.best_index, 2);
  EXPECT_EQ(g.best_epoch, 1200);
  EXPECT_NE(g.full_image_jpeg, first_image);

  // A known uuid widens the bounds and indexes its texts, but stores nothing.
  g.add(read({{"XYZ999", 99.0f}}), 3, 900, "u2", &h1.image);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_EQ(g.first_epoch, 900);
  EXPECT_EQ(g.first_frame, 3);
  EXPECT_EQ(g.best_index, 2);
  EXPECT_EQ(g.similarity.query("XYZ999", 0), 0);
  EXPECT_EQ(g.uuids, (std::set<std::string>{"u1", "u2", "u3"}));
}

TEST(PlateSet, OnlyTheFirst101ReadsAreIndexed) {
  StreamConfig config;
  // A null image holder is accepted, so these reads carry no JPEGs.
  PlateSet g(&config, read({{"AAA000", 90.0f}}), 0, 0, "u0", 84.0f, nullptr, parked());
  for (int i = 1; i < 102; ++i) {
    // The constructor's read is the first, so i == 100 is the 101st read and i == 101 the 102nd.
    const std::string text = i == 100 ? "BBB100" : i == 101 ? "CCC101" : "AAA000";
    g.add(read({{text, 90.0f}}), i, i, "u" + std::to_string(i), nullptr);
  }
  EXPECT_EQ(g.size(), 102u);
  EXPECT_EQ(g.similarity.query("BBB100", 0), 0) << "the 101st read";
  EXPECT_EQ(g.similarity.query("CCC101", 0), ovra::kBkNotFound) << "the 102nd read";
}

TEST(PlateSet, Matching) {
  StreamConfig config;
  PlateSet g(&config, read({{"ABC123", 90.0f}}), 0, 0, "u0", 84.0f, nullptr, parked());
  // The second argument is the allowed edit distance: ABC124 is one edit from ABC123, so it
  // matches within 1 and fails within 0.
  EXPECT_TRUE(g.match(read({{"ABC124", 90.0f}}), 1, true));
  EXPECT_FALSE(g.match(read({{"ABC124", 90.0f}}), 0, false));
  // The third argument decides whether lower candidates may match. Here only the 70-point ABC123
  // candidate is close to the group.
  EXPECT_TRUE(g.match(read({{"ZZZ999", 90.0f}, {"ABC123", 70.0f}}), 0, true)) << "any candidate";
  EXPECT_FALSE(g.match(read({{"ZZZ999", 90.0f}, {"ABC123", 70.0f}}), 0, false)) << "top only";
  EXPECT_FALSE(g.match(read({}), 1, true)) << "a read without candidates matches nothing";
  // Sixty A's are more than fifty edits from ABC123, so they fail within distance 1.
  EXPECT_FALSE(g.match(read({{std::string(60, 'A'), 90.0f}}), 1, true));
}

TEST(PlateSet, TextVote) {
  StreamConfig config;
  // Scores: 65 + (90 - 60) * 4 + 30 = 215 for a top candidate at 90 with a template match;
  // 65 - 4 * 6.5 + (70 - 60) * 4 = 79 for a fifth candidate at 70.
  OvraPlateResult r = read({{"AAA111", 90.0f}, {"B1", 99.0f}, {"B2", 99.0f}, {"B3", 99.0f}, {"EEE555", 70.0f}});
  r.topNPlates[0].matches_template = true;
  // The group minimum here is 60. The 60 in the score formula above is a constant, as the second
  // group with minimum 84 shows.
  PlateSet single(&config, r, 0, 0, "u0", 60.0f, nullptr, parked());
  std::vector<ovra::OvraPlate> votes = single.vote_best_plate();
  ASSERT_EQ(votes.size(), 5u);
  // Scores: AAA111 215, B1 58.5 + 156 = 214.5, B2 208, B3 201.5, EEE555 79.
  EXPECT_EQ(votes.front().characters, "AAA111");
  // The top's confidence is the highest candidate confidence seen in the group, which is 99 from
  // B1 to B3, not its own 90.
  EXPECT_FLOAT_EQ(votes.front().overall_confidence, 99.0f) << "the top gets the highest confidence";
  EXPECT_EQ(votes.back().characters, "EEE555");
  // The gap 34 is 99 minus 65. With 79 / 215 = 0.3674, the expected value is 99 - 0.6326 * 34 =
  // 77.49.
  EXPECT_NEAR(votes.back().overall_confidence, 99.0f - (1.0f - 79.0f / 215.0f) * 34.0f, 1e-3);

  // Three reads: ABC123 (90, template) twice and ABC128 (85) once, minimum 84.
  OvraPlateResult a = read({{"ABC123", 90.0f}});
  a.topNPlates[0].matches_template = true;
  a.bestPlate.matches_template = true;
  PlateSet g(&config, a, 0, 0, "u0", 84.0f, nullptr, parked());
  // The same read added again doubles ABC123's score to 430.
  g.add(a, 1, 1, "u1", nullptr);
  // ABC128 scores 65 + (85 - 60) * 4 = 165. It gets no template bonus.
  g.add(read({{"ABC128", 85.0f}}), 2, 2, "u2", nullptr);
  votes = g.vote_best_plate();
  ASSERT_EQ(votes.size(), 2u);
  EXPECT_EQ(votes[0].characters, "ABC123");
  // The highest confidence in the group is ABC123's own 90.
  EXPECT_FLOAT_EQ(votes[0].overall_confidence, 90.0f);
  EXPECT_TRUE(votes[0].matches_template);
  EXPECT_EQ(votes[1].characters, "ABC128");
  // The gap 25 is 90 minus 65. This gives 90 - (1 - 0.3837) * 25 = 74.59.
  EXPECT_NEAR(votes[1].overall_confidence, 90.0f - (1.0f - 165.0f / 430.0f) * 25.0f, 1e-3);

  // Nothing reaches the minimum: no candidates, no text, and the best read is blanked.
  PlateSet low(&config, read({{"ABC123", 80.0f}}), 0, 0, "u0", 84.0f, nullptr, parked());
  EXPECT_TRUE(low.vote_best_plate().empty());
  // The false argument asks for a final result, not a preview.
  const ovra::OvraGroupResult result = low.to_group_result(false);
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(result.best_plate_number, "");
  EXPECT_EQ(result.best_plate.bestPlate.characters, "");

  // Scores at or below zero (a very low minimum) give no division by them.
  PlateSet weak(&config, read({{"ABC123", 20.0f}, {"ABC124", 10.0f}}), 0, 0, "u0", 0.0f, nullptr, parked());
  votes = weak.vote_best_plate();
  ASSERT_EQ(votes.size(), 2u);
  for (const auto& v : votes) EXPECT_TRUE(std::isfinite(v.overall_confidence)) << v.characters;
  // The top keeps its own 20, since no other candidate reads higher.
  EXPECT_FLOAT_EQ(votes[0].overall_confidence, 20.0f);
}

TEST(PlateSet, RegionVote) {
  StreamConfig config;
  // The helper sets the region and its integer confidence on a single-candidate read.
  auto with_region = [](const char* region, int confidence, float read_confidence) {
    OvraPlateResult r = read({{"ABC123", read_confidence}});
    r.region = region;
    r.regionConfidence = confidence;
    return r;
  };
  PlateSet g(&config, with_region("ny", 50, 90.0f), 0, 0, "u0", 84.0f, nullptr, parked());
  g.add(with_region("ca", 100, 90.0f), 1, 1, "u1", nullptr);
  g.add(with_region("ny", 50, 90.0f), 2, 2, "u2", nullptr);
  // The read at 80 is below 84, so its region weight of 400 is not counted.
  g.add(with_region("tx", 400, 80.0f), 3, 3, "u3", nullptr);   // below the minimum
  float mean = -1.0f;
  // ny sums 50 + 50 = 100 and ca sums 100. The tie is broken by text order.
  EXPECT_EQ(g.vote_best_region(mean), "ca") << "equal sums: the first in text order";
  // The mean is that of the winning region: 100 over its one read.
  EXPECT_FLOAT_EQ(mean, 100.0f);

  PlateSet zero(&config, with_region("ny", 0, 90.0f), 0, 0, "u0", 84.0f, nullptr, parked());
  // A region confidence of 0 yields no region, and the mean is reset from 100 to 0.
  EXPECT_EQ(zero.vote_best_region(mean), "");
  EXPECT_FLOAT_EQ(mean, 0.0f);
}

TEST(PlateSet, GroupResultSamplesSortsAndScales) {
  StreamConfig config;
  config.company_id.set("c1");
  config.agent_uid.set("a1");
  config.camera_id = 3;
  config.user_data.set("lane 2");
  // In this read helper the two numbers after the candidates are the plate's x and y. Later reads
  // sit at x = 2i, y = i.
  PlateSet g(&config, read({{"ABC123", 90.0f}}, 0, 0), 0, 0, "u000", 84.0f, nullptr, parked());
  for (int i = 1; i < 250; ++i) {
    // "u%03d" with i below 250 writes four characters plus the terminator.
    char uuid[8];
    std::snprintf(uuid, sizeof(uuid), "u%03d", i);
    g.add(read({{"ABC123", 90.0f}}, 2 * i, i), i, 1000 * i, uuid, nullptr);
  }
  ovra::OvraGroupResult r = g.to_group_result(true);
  // Of 250 reads, every second one (125) is sampled, and the last, 249, is added to them.
  ASSERT_EQ(r.uuids.size(), 126u) << "reads 0, 2, ..., 248 and 249";
  EXPECT_EQ(r.uuids[1], "u002");
  EXPECT_EQ(r.uuids[124], "u248");
  EXPECT_EQ(r.uuids[125], "u249");
  EXPECT_EQ(r.plate_path.size(), 126u);
  // Entry 1 is read 2, so x = 2 * 2 = 4. Width 100 and height 30 are the helper's default plate
  // size.
  EXPECT_EQ(r.plate_path[1].x, 4);
  EXPECT_EQ(r.plate_path[1].w, 100);
  EXPECT_EQ(r.plate_path[1].h, 30);
  // Read 2 was added with epoch 1000 * 2.
  EXPECT_EQ(r.plate_path[1].t, 2000);
  EXPECT_TRUE(r.is_preview);
  EXPECT_TRUE(r.has_plates);
  EXPECT_EQ(r.company_id, "c1");
  EXPECT_EQ(r.camera_id, 3);
  EXPECT_EQ(r.user_data, "lane 2");
  // 116.57 degrees is 90 plus atan(0.5) in degrees (26.57).
  EXPECT_NEAR(r.travel_direction, 116.57f, 0.05f) << "two right, one down";

  // Scaling to the reduced whole-frame JPEG: factor 0.5 on an 800x600 frame.
  config.jpeg_max_width = 400;
  config.jpeg_max_height = 300;
  // The plate is at (400, 300) with size 101 x 41. So its points reach x = 501 and y = 341.
  PlateSet s(&config, read({{"ABC123", 90.0f}}, 400, 300, 101, 41), 0, 0, "u0", 84.0f, nullptr, parked());
  s.image_width = 800;
  s.image_height = 600;
  // The vehicle box is x 301, y 101, width 303, height 201.
  s.plates[0].plate.has_vehicle_box = true;
  s.plates[0].plate.vehicle_box = {301, 101, 303, 201};
  r = s.to_group_result(false);
  ASSERT_EQ(r.plate_path.size(), 1u);
  // The factor is 400 / 800 = 300 / 600 = 0.5, so 400 becomes 200 and 300 becomes 150.
  EXPECT_EQ(r.plate_path[0].x, 200);
  EXPECT_EQ(r.plate_path[0].y, 150);
  EXPECT_EQ(r.plate_path[0].w, 51) << "50.5 goes away from zero";
  // 41 * 0.5 = 20.5 rounds away from zero to 21.
  EXPECT_EQ(r.plate_path[0].h, 21);
  EXPECT_EQ(r.best_image_width, 400);
  EXPECT_EQ(r.best_image_height, 300);
  EXPECT_EQ(r.best_plate.plate_points[2].x, 251);   // 501 * 0.5
  // 301 * 0.5 = 150.5 becomes 151, and the height 201 * 0.5 = 100.5 becomes 101.
  EXPECT_EQ(r.best_plate.vehicle_box.x, 151);
  EXPECT_EQ(r.best_plate.vehicle_box.height, 101);

  // A negative factor (one bound negative) moves nothing.
  config.jpeg_max_width = -1;
  // -1 / 800 is negative, so coordinates are left as stored and not flipped or shrunk.
  r = s.to_group_result(false);
  EXPECT_EQ(r.plate_path[0].x, 400);
  EXPECT_EQ(r.best_plate.plate_points[2].x, 501);
  EXPECT_EQ(r.best_plate.vehicle_box.x, 301);
}

TEST(PlateSet, MergedReadsKeepTheBestReadWithItsImages) {
  StreamConfig config;
  Holder early(&config, 40), late(&config, 200), best(&config, 120);
  // This group saw the car late; the other group saw it earlier and better.
  PlateSet g(&config, read({{"ABC123", 86.0f}}), 20, 2000, "late", 84.0f, &late.image, parked());
  PlateSet other(&config, read({{"ABC123", 85.0f}}), 10, 1000, "early", 84.0f, &early.image, parked());
  // 95 beats 85, so other's best read and its JPEGs come from the holder best.
  other.add(read({{"ABC123", 95.0f}}), 11, 1100, "best", &best.image);
  other.previewed = true;
  const std::vector<unsigned char> best_jpeg = other.full_image_jpeg;

  // g's own best is 86, below 95, so the merge takes over the other group's best index and images.
  // Its first epoch drops from 2000 to 1000, and the previewed flag is carried over.
  g.merge(other);
  EXPECT_EQ(g.size(), 3u);
  EXPECT_TRUE(g.previewed);
  EXPECT_EQ(g.first_epoch, 1000);
  EXPECT_EQ(g.full_image_jpeg, best_jpeg) << "the other group's images come with its best read";
  EXPECT_EQ(g.plates[static_cast<size_t>(g.best_index)].uuid, "best");

  ovra::OvraGroupResult r = g.to_group_result(false);
  // The first result reports uuids in stored order, yet it leaves plates sorted by time, as the
  // next checks show.
  EXPECT_EQ(r.uuids, (std::vector<std::string>{"late", "early", "best"})) << "stored order";
  EXPECT_EQ(r.best_uuid, "best");
  EXPECT_EQ(r.best_plate_jpeg, best_jpeg);
  // After the sort by time the best read is still the one whose images are kept.
  EXPECT_EQ(g.plates.front().uuid, "early");
  EXPECT_EQ(g.plates[static_cast<size_t>(g.best_index)].uuid, "best");
  // A later read at 90 stays below 95. The holder passed here must not replace the kept JPEGs.
  g.add(read({{"ABC123", 90.0f}}), 21, 2100, "after", &early.image);
  r = g.to_group_result(false);
  EXPECT_EQ(r.uuids.front(), "early");
  EXPECT_EQ(r.best_uuid, "best");
  // The result's confidence is the best read's 95, not the latest 90.
  EXPECT_FLOAT_EQ(r.best_confidence, 95.0f);
  EXPECT_EQ(r.best_plate_jpeg, best_jpeg);
}

TEST(PlateSet, ParkedFlagIsAskedOnEveryResult) {
  StreamConfig config;
  auto filter = parked();
  // One filter is shared by both groups, so what the first result records is seen by the second.
  filter->set_params(true, 180000, 1.2f, 1);
  PlateSet first(&config, read({{"ABC123", 90.0f}}, 300, 300), 0, 1000, "u0", 84.0f, nullptr, filter);
  EXPECT_FALSE(first.to_group_result(true).is_parked) << "a preview records the group";
  // The second plate sits 5 px to the right and 8000 ms later than the first, and is reported
  // parked.
  PlateSet second(&config, read({{"ABC124", 90.0f}}, 305, 300), 5, 9000, "u5", 84.0f, nullptr, filter);
  EXPECT_TRUE(second.to_group_result(false).is_parked);
}

TEST(PlateSet, DebugText) {
  StreamConfig config;
  // The epoch 1234 appears as the last update in the text.
  PlateSet g(&config, read({{"AB1", 90.0f}}), 0, 1234, "u0", 84.0f, nullptr, parked());
  // to_string both returns the summary and prints the similarity tree to stdout. Stdout is
  // captured around the call to check each part separately.
  testing::internal::CaptureStdout();
  const std::string text = g.to_string();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, "Size: 1 Last update: 1234  \nPlates: ");
  EXPECT_EQ(printed, "no_of_child 1\n_bkrootnode_\u2500\u2500\u2500AB1\n");
}

}  // namespace
