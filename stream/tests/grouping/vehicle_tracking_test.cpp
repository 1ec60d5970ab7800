// Vehicle tracking by appearance signature: joining tracks, still vehicles, the node cap,
// best views, cleanup of outliers and ended tracks, association with plate groups, and
// vehicle-only groups handed out by the result filter.
#include <cstdlib>

#include <gtest/gtest.h>

#include <ovrastream/result_filter.h>
#include <ovrastream/vehicle_tracking.h>

#include "best_image.h"
#include "frame_queue.h"
#include "recognition_support.h"
#include "stream_test_support.h"

namespace {

using ovra::BestImage;
using ovra::cVehiclePositionNode;
using ovra::cVehicleSignatureTrackingEngine;
using ovra::cVehicleTrack;
using ovra::OvraBox;
using ovra::OvraResults;
using ovra::VehicleSignatureData;
using stream_test::TestClock;

// Fixture for driving the tracker directly. Members initialise in declaration order, so `files`
// must stay above `engine`, and `engine` above anything that uses it. Each detection is painted
// onto the shared grey 1280x720 frame.
struct Tracking {
  stream_test::EngineFiles files;
  // Created from `files`, so this depends on `files` being declared first.
  std::unique_ptr<ovra::Ovra> engine = files.engine();
  ovra::StreamConfig config;
  cv::Mat frame{720, 1280, CV_8UC3, cv::Scalar(110, 110, 110)};
  cVehicleSignatureTrackingEngine tracker;

  // Gives the tracker this fixture's engine. The pointer stays valid for as long as the fixture
  // does, because the engine is a member.
  Tracking() { tracker.ovra = engine.get(); }

  // Signs a plain 200x120 block of one colour, whatever box it is later paired with. Whether two
  // detections look alike is therefore decided by colour alone, not by position.
  VehicleSignatureData signature(const cv::Scalar& colour) {
    cv::Mat block(120, 200, CV_8UC3, colour);
    return engine->recognize_vehicle_signature(block.data, 3, block.cols, block.rows, true);
  }
  // One detection of a vehicle of `colour` at `box` in the frame at `epoch`.
  void see(const cv::Scalar& colour, OvraBox box, int64_t epoch, const std::string& uuid = "") {
    // Fills the box so the best image holds the vehicle's pixels, which later view and crop checks
    // rely on.
    cv::rectangle(frame, cv::Rect(box.x, box.y, box.width, box.height), colour, cv::FILLED);
    BestImage image(frame.cols, frame.rows, &config);
    image.set_cpu_frame(frame);
    OvraResults r;
    r.epoch_time = epoch;
    // Frame numbers assume 40 ms per frame: epoch 1040 gives frame 26.
    r.frame_number = epoch / 40;
    r.img_width = frame.cols;
    r.img_height = frame.rows;
    tracker.add_vehicle_node(&image, box, signature(colour), r,
                             uuid.empty() ? "u" + std::to_string(epoch) : uuid, &config);
    // Restores the grey background so the next detection's frame shows only its own box.
    frame.setTo(cv::Scalar(110, 110, 110));
  }
  // Fails the check softly unless there is exactly one track, but still returns the first track
  // (or null when there are none) so the test can go on.
  std::shared_ptr<cVehicleTrack> only_track() {
    EXPECT_EQ(tracker.tracks.size(), 1u);
    return tracker.tracks.empty() ? nullptr : tracker.tracks.begin()->second;
  }
};

// OpenCV scalars are in BGR order, so this is red and kBlue is blue.
const cv::Scalar kRed(40, 40, 200);
const cv::Scalar kBlue(200, 60, 30);

// The red box moves 40 px right every 40 ms. The blue box appears once, far away and unlike red.
// The tracks map is ordered by key, so the red track, started first, comes first.
TEST(VehicleTracking, SimilarVehiclesJoinATrackOthersStartTheirOwn) {
  Tracking t;
  t.see(kRed, {100, 200, 200, 120}, 1000);
  t.see(kRed, {140, 200, 200, 120}, 1040);
  t.see(kBlue, {600, 300, 200, 120}, 1040);
  t.see(kRed, {180, 200, 200, 120}, 1080);
  ASSERT_EQ(t.tracker.tracks.size(), 2u);
  const auto& red = t.tracker.tracks.begin()->second;
  EXPECT_EQ(red->nodes->size(), 3u);
  EXPECT_EQ(red->country, "us");
  // A step of 40 is the shift of the box centre between consecutive red detections (100, 140,
  // 180).
  EXPECT_EQ(red->nodes->back()->step, 40.0f);
  // Motion straight to the right in the image gives a heading of 90 degrees.
  EXPECT_FLOAT_EQ(red->nodes->back()->heading, 90.0f);
  // Only the second and third red detections joined an existing track. The first red and the blue
  // each started one.
  EXPECT_EQ(t.tracker.matched_nodes, 2u);
  EXPECT_FALSE(t.tracker.tracks.rbegin()->second->nodes->empty());
  // Node ids count from 0 across all detections: red 0, red 1, blue 2, red 3.
  EXPECT_EQ(t.tracker.tracks.rbegin()->second->id, 2) << "keyed by the id of its first node";

  // A detection without a signature never enters the tracker.
  OvraResults r;
  t.tracker.add_vehicle_node(nullptr, {0, 0, 10, 10}, VehicleSignatureData(), r, "x", &t.config);
  // The four signed detections used ids 0 to 3. A call with an empty signature takes no id, so the
  // next id stays 4.
  EXPECT_EQ(t.tracker.next_node_id, 4);
}

// The box jitters between x 300 and 305 for 8 detections. The track keeps a single node and moves
// its time forward instead of adding nodes.
TEST(VehicleTracking, AStillVehicleKeepsOneNodeWhoseTimeMovesOn) {
  Tracking t;
  for (int i = 0; i < 8; ++i) t.see(kRed, {300 + (i % 2) * 5, 200, 200, 120}, 1000 + 40 * i);
  const auto track = t.only_track();
  ASSERT_EQ(track->nodes->size(), 1u);
  EXPECT_EQ(track->nodes->back()->epoch_ms, 1000 + 40 * 7);
  // A single node stays under the minimum track length, so such a track is never long enough.
  EXPECT_LT(static_cast<int>(track->nodes->size()), t.tracker.min_nodes());
}

// 102 detections zig-zag: x alternates between 100 and 300, and y switches between 300 and 400
// every two detections. Each one is a real move, so every detection would add a node, but the
// track stops at 100.
TEST(VehicleTracking, ATrackHoldsAtMost100Nodes) {
  Tracking t;
  for (int i = 0; i <= 101; ++i) t.see(kRed, {(i % 2) * 200 + 100, 300 + (i / 2) % 2 * 100, 200, 120}, 1000 + 40 * i);
  const auto track = t.only_track();
  EXPECT_EQ(track->nodes->size(), 100u);
  // 1000 + 40 × 101 = 5040.
  EXPECT_EQ(track->nodes->back()->epoch_ms, 1000 + 40 * 101) << "the newest carries the latest time";
}

TEST(VehicleTracking, BestViewPrefersAwayFromTheEdgeThenClearlyLarger) {
  Tracking t;
  t.see(kRed, {10, 300, 200, 120}, 1000);                 // starts the track, no best view
  t.see(kRed, {30, 300, 220, 130}, 1040, "edge");         // near the left edge: taken
  auto track = t.only_track();
  EXPECT_EQ(track->best_uuid, "edge");
  EXPECT_TRUE(track->best_near_edge);
  EXPECT_FALSE(track->vehicle_crop_jpeg.empty());
  t.see(kRed, {300, 300, 150, 90}, 1080, "inside");       // smaller but away from edges
  EXPECT_EQ(track->best_uuid, "inside");
  EXPECT_FALSE(track->best_near_edge);
  t.see(kRed, {400, 300, 160, 96}, 1120, "little");       // grows by less than a tenth
  EXPECT_EQ(track->best_uuid, "inside");
  t.see(kRed, {600, 300, 170, 100}, 1160, "larger");      // +20 > 15 in width
  EXPECT_EQ(track->best_uuid, "larger");
  EXPECT_EQ(track->best_width, 170);
  // 1100 + 175 = 1275, which reaches within 5 px of the 1280 right edge.
  t.see(kRed, {1100, 300, 175, 120}, 1200, "edge2");      // larger but at the right edge
  EXPECT_EQ(track->best_uuid, "larger");
  // image_width is taken from the frame the best view came from.
  EXPECT_EQ(track->image_width, 1280);
}

// Builds a node centred at (x, 300) with a 100x100 box. Its frame number (epoch / 40) and uuid
// ("u" plus epoch) follow the same rules as see(). seen_ms sets the age that cleanup measures.
std::shared_ptr<cVehiclePositionNode> node(int id, int x, float step, int64_t epoch, uint32_t seen) {
  auto n = std::make_shared<cVehiclePositionNode>();
  n->id = id;
  n->box = {x - 50, 250, 100, 100};
  n->center_x = x;
  n->center_y = 300;
  n->step = step;
  n->epoch_ms = epoch;
  n->frame_number = epoch / 40;
  n->seen_ms = seen;
  n->uuid = "u" + std::to_string(epoch);
  return n;
}

// Builds count nodes 20 px apart with ids id to id+count-1; the first has step 0. All nodes share
// one seen time, so a single value sets the whole track's age. The track is registered under key
// id.
std::shared_ptr<cVehicleTrack> straight_track(cVehicleSignatureTrackingEngine& tracker, int id,
                                              int count, int64_t epoch, uint32_t seen) {
  auto track = std::make_shared<cVehicleTrack>();
  track->id = id;
  for (int i = 0; i < count; ++i) {
    track->nodes->push_back(node(id + i, 100 + 20 * i, i == 0 ? 0.0f : 20.0f, epoch + 40 * i, seen));
  }
  tracker.tracks[id] = track;
  return track;
}

TEST(VehicleTracking, CleanupDropsOutliersAndEndedTracks) {
  // Fixed start time; `now` is cast to the 32-bit type that seen_ms holds.
  TestClock clock(1700000000000LL);
  const uint32_t now = static_cast<uint32_t>(clock.now());
  {
    cVehicleSignatureTrackingEngine tracker;
    auto track = std::make_shared<cVehicleTrack>();
    int x = 100;
    // The first four steps average about 11, so the final jump of 60 is the outlier that gets
    // removed.
    const float steps[] = {0, 10, 12, 11, 60};
    for (int i = 0; i < 5; ++i) {
      x += static_cast<int>(steps[i]);
      track->nodes->push_back(node(i, x, steps[i], 1000 + 40 * i, now));
    }
    tracker.tracks[0] = track;
    tracker.cleanup_track_matches();
    ASSERT_EQ(track->nodes->size(), 4u) << "60 > 4 x 11";
    EXPECT_EQ(track->nodes->back()->step, 11.0f);
    EXPECT_FLOAT_EQ(tracker.navg, 5.0f) << "counted before the removal";
  }
  const struct {
    float navg;
    int min_nodes;
  } levels[] = {{0.0f, 5}, {9.9f, 9}, {10.0f, 10}, {40.0f, 10}};
  for (const auto& l : levels) {
    cVehicleSignatureTrackingEngine tracker;
    tracker.navg = l.navg;
    EXPECT_EQ(tracker.min_nodes(), l.min_nodes) << l.navg;
  }
  // Ages: short tracks after 5 s; long ones after 1 s once tied or handed out, else 60 s.
  const struct {
    const char* name;
    int nodes;
    bool in_plate_group;
    uint32_t age;
    bool removed;
  } cases[] = {
      {"short, 5 s", 2, false, 5000, false}, {"short, 5.001 s", 2, false, 5001, true},
      {"tied, 1 s", 12, true, 1000, false},   {"tied, 1.001 s", 12, true, 1001, true},
      {"open, 60 s", 12, false, 60000, false}, {"open, 60.001 s", 12, false, 60001, true},
  };
  for (const auto& c : cases) {
    cVehicleSignatureTrackingEngine tracker;
    // The age is set through seen_ms = now − age. The pairs a millisecond apart show that each
    // limit is passed only when exceeded, not when reached.
    auto track = straight_track(tracker, 1, c.nodes, 1000, now - c.age);
    track->in_plate_group = c.in_plate_group;
    tracker.cleanup_track_matches();
    EXPECT_EQ(tracker.tracks.empty(), c.removed) << c.name;
    // vehicle_count counts only removed tracks of at least 10 nodes; here that means the 12-node
    // ones.
    EXPECT_EQ(tracker.vehicle_count, (c.removed && c.nodes >= 10) ? 1u : 0u) << c.name;
  }
}

// Turns a track's first count nodes into box records with their epochs and a plate text, as a
// plate group's reads would carry them.
std::vector<ovra::VehicleBoxRecord> boxes_of(const cVehicleTrack& track, int count, const std::string& text) {
  std::vector<ovra::VehicleBoxRecord> out;
  for (int i = 0; i < count; ++i) {
    const auto& n = *(*track.nodes)[static_cast<size_t>(i)];
    out.push_back({n.box.x, n.box.y, n.box.width, n.box.height, n.epoch_ms, text});
  }
  return out;
}

TEST(VehicleTracking, PlateGroupsAreTiedToTheTrackSharingMostReads) {
  TestClock clock;
  const uint32_t now = static_cast<uint32_t>(clock.now());
  cVehicleSignatureTrackingEngine tracker;
  // Tracks a and b have identical boxes and times, so each shares all four reads. Track c starts
  // at 5000 and matches none.
  auto a = straight_track(tracker, 1, 6, 1000, now);
  auto b = straight_track(tracker, 10, 6, 1000, now);    // same boxes and times as a
  auto c = straight_track(tracker, 20, 6, 5000, now);    // other times: shares nothing
  std::vector<ovra::VehicleBoxRecord> boxes = boxes_of(*a, 4, "ABC123");
  std::vector<ovra::OvraPathEntry> path;
  tracker.associate_plate_group(boxes, path, "ABC123");
  EXPECT_TRUE(b->in_plate_group) << "a tie goes to the later track";
  EXPECT_EQ(b->label, "ABC123");
  EXPECT_TRUE(a->redundant);
  EXPECT_EQ(a->label, "*REDUNDANT*");
  EXPECT_FALSE(c->redundant || c->in_plate_group) << "never led";
  // The path is the chosen track's full six nodes, not just the four reads that matched.
  ASSERT_EQ(path.size(), 6u);
  // Node 2 is centred at 100 + 2 × 20 = 140, so its box starts at 90. It was seen at 1000 + 2 ×
  // 40.
  EXPECT_EQ(path[2].x, 100 + 40 - 50);
  EXPECT_EQ(path[2].t, 1080);

  // Reads of another text do not count for a finished group.
  cVehicleSignatureTrackingEngine other;
  auto d = straight_track(other, 1, 12, 1000, now);   // long enough for the grown minimum
  // Starts with one entry so the test can show that a failed association leaves the path as it
  // was.
  std::vector<ovra::OvraPathEntry> untouched(1);
  other.associate_plate_group(boxes_of(*d, 4, "XYZ999"), untouched, "ABC123");
  EXPECT_FALSE(d->in_plate_group);
  EXPECT_EQ(untouched.size(), 1u);
  // ...but do for an open one, and such a track is never handed out on its own.
  other.mark_open_group_track(boxes_of(*d, 4, "XYZ999"), "XYZ999");
  EXPECT_TRUE(d->in_open_group);
  std::vector<std::shared_ptr<ovra::cDetectedVehicleData>> finished;
  // Even at a time far past every node, a track held by an open group is not handed out.
  other.pop_finished_vehicles(finished, 1000000);
  EXPECT_TRUE(finished.empty());
  // Moves past the 60 s limit for an open track. The 12-node track is removed and counted.
  clock.advance(60001);
  other.cleanup_track_matches();
  EXPECT_TRUE(other.tracks.empty());
  EXPECT_EQ(other.vehicle_count, 1u);
}

TEST(VehicleTracking, ResultFilterHandsOutVehiclesWithoutPlates) {
  TestClock clock;
  Tracking t;
  t.config.company_id.set("c1");
  t.config.agent_uid.set("a1");
  t.config.camera_id = 5;
  t.config.jpeg_max_width = 640;
  t.config.jpeg_max_height = 360;
  ovra::FrameQueue queue(5, nullptr, &t.config, false);
  ovra::ResultFilterRealtime filter(&t.config, false);
  filter.set_frame_queue(&queue);
  // Each call feeds one frame holding one vehicle box and its signature to the filter. Frame
  // numbers start at 0 at epoch 1000, and the queue's times are moved to the fed frame's time.
  auto feed = [&](int64_t epoch, int x, const cv::Scalar& colour) {
    OvraResults r;
    r.epoch_time = epoch;
    r.frame_number = (epoch - 1000) / 40;
    r.img_width = 1280;
    r.img_height = 720;
    const OvraBox box{x, 300, 200, 120};
    cv::rectangle(t.frame, cv::Rect(box.x, box.y, box.width, box.height), colour, cv::FILLED);
    r.vehicle_regions.push_back(box);
    r.vehicle_signatures.push_back(t.signature(colour));
    BestImage image(1280, 720, &t.config);
    image.set_cpu_frame(t.frame);
    filter.newResult(r, &t.config, t.engine.get(), &image, "f" + std::to_string(r.frame_number));
    t.frame.setTo(cv::Scalar(110, 110, 110));
    queue.newest_epoch_ms = epoch;
    queue.processing_epoch_ms = epoch;
  };
  // The track must reach the minimum that its own length raises (at most 10 nodes).
  for (int i = 0; i < 12; ++i) feed(1000 + 40 * i, 100 + 30 * i, kRed);
  EXPECT_TRUE(filter.popCompletePlates().empty()) << "the track is still within the time-out";
  // The blue frame comes 2 s after the last red one, carrying frame time past the red track's
  // time-out.
  feed(1000 + 40 * 11 + 2000, 900, kBlue);   // another vehicle, later
  std::vector<ovra::OvraGroupResult> out = filter.popCompletePlates();
  ASSERT_EQ(out.size(), 1u);
  const ovra::OvraGroupResult& g = out[0];
  EXPECT_FALSE(g.has_plates);
  EXPECT_NE(g.toJson(false, false, false).find("\"data_type\":\"vehicle\""), std::string::npos);
  EXPECT_EQ(g.uuids.size(), 12u);
  EXPECT_EQ(g.uuids.front(), "f0");
  EXPECT_EQ(g.plate_indexes, std::vector<int32_t>(12, 0));
  EXPECT_EQ(g.epoch_start, 1000);
  // 1000 + 40 × 11 = 1440.
  EXPECT_EQ(g.epoch_end, 1440);
  EXPECT_EQ(g.frame_end, 11);
  EXPECT_NEAR(g.travel_direction, 90.0f, 0.01f);
  EXPECT_EQ(g.country, "us");
  EXPECT_EQ(g.company_id, "c1");
  EXPECT_EQ(g.camera_id, 5);
  EXPECT_FALSE(g.vehicle_crop_jpeg.empty());
  EXPECT_EQ(g.best_plate_number, "");
  ASSERT_EQ(g.vehicle_path.size(), 12u);
  // Coordinates follow the half-size best image.
  EXPECT_EQ(g.best_image_width, 640);
  // A 640x360 limit halves the 1280x720 frame: the second box's x of 130 becomes 65 and its width
  // of 200 becomes 100.
  EXPECT_EQ(g.vehicle_path[1].x, 65);
  EXPECT_EQ(g.vehicle_path[1].w, 100);
  EXPECT_TRUE(filter.popCompletePlates().empty()) << "handed out once";
}

// draw_debug draws nothing when neither display variable is set, while draw_tracks draws into the
// given image in any case.
TEST(VehicleTracking, DebugDrawingNeedsADisplay) {
  Tracking t;
  for (int i = 0; i < 6; ++i) t.see(kRed, {100 + 40 * i, 300, 200, 120}, 1000 + 40 * i);
  const char* display = std::getenv("DISPLAY");
  // Copied before unsetenv, since the pointer from getenv may not survive changes to the
  // environment.
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  cv::Mat untouched(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  t.tracker.draw_debug(untouched);
  EXPECT_EQ(cv::countNonZero(untouched.reshape(1)), 0) << "no display: nothing drawn, no window";
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);

  cv::Mat drawn(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  t.tracker.draw_tracks(drawn);
  EXPECT_GT(cv::countNonZero(drawn.reshape(1)), 0);
}

}  // namespace
