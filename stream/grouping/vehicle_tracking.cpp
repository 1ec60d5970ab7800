/*
 * Matches each new vehicle detection, by signature similarity, against every node of every live
 * track, and either adds it to the best-scoring track or starts a new one. While matching it also
 * picks the track's best view. The tracks map, navg, matched_nodes, vehicle_count and the last
 * frame size are shared by all methods. cleanup_track_matches prunes outlier nodes and expires
 * tracks by the age of their newest node. choose_track ties plate-group boxes to a track,
 * pop_finished_vehicles turns ungrouped long tracks into cDetectedVehicleData, and draw_tracks
 * renders the state for debugging.
 */
#include <ovrastream/vehicle_tracking.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include <ovrasupport/ovrasupport.h>
#include <ovrastream/direction_calculator.h>

#include "best_image.h"
#include "debug_display.h"
#include "profile_scope.h"

namespace ovra {

namespace {

// Pixels from any frame side within which a box counts as near the edge when the best view is
// chosen.
constexpr int kEdgeMargin = 50;
// A new node at this Manhattan distance or less from the track's newest node refreshes that node
// instead of being appended.
constexpr float kStillDistance = 10.0f;
constexpr size_t kMaxTrackNodes = 100;
// Ages count from the newest node's seen_ms. A track below min_nodes goes after 5 s; a long track
// goes after 1 s once grouped, emitted or redundant, otherwise after 60 s.
constexpr uint32_t kShortTrackAgeMs = 5000;
constexpr uint32_t kClosedTrackAgeMs = 1000;
constexpr uint32_t kOpenTrackAgeMs = 60000;
// A gallery score must be strictly above this to count as a match.
constexpr double kMatchScore = 0.5;

// Truncated to 32 bits; the unsigned age subtractions still give the right difference across a
// wrap.
uint32_t now_ms() { return static_cast<uint32_t>(ovrasupport::getEpochTimeMs()); }

// Manhattan distance between centres, e.g. (0,0) to (3,4) gives 7.
float node_distance(const cVehiclePositionNode& a, const cVehiclePositionNode& b) {
  return static_cast<float>(std::abs(a.center_x - b.center_x) + std::abs(a.center_y - b.center_y));
}

// Degrees of travel from `from` to `to`, clockwise from image-up.
float heading(const cVehiclePositionNode& from, const cVehiclePositionNode& to) {
  // A vertical move gives 180 when going down the image, otherwise 0, which includes two equal
  // points.
  if (to.center_x == from.center_x) {
    return to.center_y > from.center_y ? 180.0f : 0.0f;
  }
  const float slope = static_cast<float>(to.center_y - from.center_y) /
                      static_cast<float>(to.center_x - from.center_x);
  float a = std::atan(slope) / 3.1415927f * 180.0f;
  // Worked examples: (0,0) to (10,-10) has slope -1, atan gives -45, and +90 gives 45, which is
  // up-right. A move straight left has slope 0 and gives 270.
  a += to.center_x > from.center_x ? 90.0f : 270.0f;
  return a;
}

// Exact match on box and capture time; this is how plate-group boxes are found among a track's
// nodes.
bool same_box(const VehicleBoxRecord& record, const cVehiclePositionNode& node) {
  return record.x == node.box.x && record.y == node.box.y && record.w == node.box.width &&
         record.h == node.box.height && record.epoch_ms == node.epoch_ms;
}

// Indexed by draw_tracks: 0 for grouped or endpoint marks, 1 to 12 for long tracks, 13 for short
// or redundant tracks, 14 for emitted tracks.
const cv::Scalar kColours[15] = {
    cv::Scalar(0, 0, 255),     cv::Scalar(0, 255, 0),     cv::Scalar(255, 0, 0),
    cv::Scalar(255, 0, 255),   cv::Scalar(200, 200, 0),   cv::Scalar(255, 255, 0),
    cv::Scalar(255, 255, 255), cv::Scalar(0, 0, 128),     cv::Scalar(0, 128, 0),
    cv::Scalar(128, 0, 0),     cv::Scalar(128, 0, 128),   cv::Scalar(0, 126, 128),
    cv::Scalar(128, 128, 0),   cv::Scalar(128, 128, 128), cv::Scalar(0, 255, 255)};

}  // namespace

cVehicleTrack::~cVehicleTrack() {
  // Nodes go with the track even when someone still holds the list.
  if (nodes) {
    nodes->clear();
  }
}

cVehicleSignatureTrackingEngine::~cVehicleSignatureTrackingEngine() = default;

int cVehicleSignatureTrackingEngine::min_nodes() const {
  // For example, navg 6 gives 0.5*6+5 = 8 nodes, and navg 10 or more caps the result at 10.
  // Because cleanup only ever raises navg, the result never falls.
  return std::min(static_cast<int>(0.5f * navg + 5.0f), 10);
}

void cVehicleSignatureTrackingEngine::add_vehicle_node(BestImage* image, const OvraBox& box,
                                                       const VehicleSignatureData& signature,
                                                       const OvraResults& results,
                                                       const std::string& uuid, StreamConfig* config) {
  // With no descriptor there is nothing to compare, so the detection is dropped.
  if (signature.descriptor.empty()) {
    return;
  }
  auto node = std::make_shared<cVehiclePositionNode>();
  node->id = next_node_id++;
  node->epoch_ms = results.epoch_time;
  node->frame_number = results.frame_number;
  node->signature = signature;
  node->box = box;
  node->center_x = box.x + box.width / 2;
  node->center_y = box.y + box.height / 2;
  node->seen_ms = now_ms();
  node->uuid = uuid;
  node->config = config;
  // The frame size is stored on the engine because load_gallery's edge test reads it for this
  // node.
  if (image != nullptr) {
    frame_width = image->width;
    frame_height = image->height;
  } else {
    frame_width = results.img_width;
    frame_height = results.img_height;
  }
  load_gallery(node, node->center_x, node->center_y, image);
}

// The track takes the id of its first node and is stored in the map under that id.
std::shared_ptr<cVehicleTrack> cVehicleSignatureTrackingEngine::new_track(
    const std::shared_ptr<cVehiclePositionNode>& node) {
  auto track = std::make_shared<cVehicleTrack>();
  track->id = node->id;
  track->country = ovra != nullptr ? ovra->getCountry() : std::string();
  track->nodes->push_back(node);
  tracks[track->id] = track;
  return track;
}

void cVehicleSignatureTrackingEngine::load_gallery(const std::shared_ptr<cVehiclePositionNode>& node,
                                                   int /*center_x*/, int /*center_y*/,
                                                   BestImage* image) {
  // The first detection seeds a track with no search at all.
  if (tracks.empty()) {
    new_track(node);
    return;
  }

  // Maps each gallery index back to its node and track. The raw pointers stay valid because tracks
  // are not changed until the search is done.
  struct Owner {
    cVehiclePositionNode* node;
    cVehicleTrack* track;
  };
  std::vector<VehicleSignatureData> gallery;
  std::vector<Owner> owners;
  {
    ProfileScope profile("Load gallery");
    for (auto& entry : tracks) {
      for (auto& n : *entry.second->nodes) {
        gallery.push_back(n->signature);
        owners.push_back(Owner{n.get(), entry.second.get()});
      }
    }
  }
  std::vector<double> scores;
  // With no engine the scores stay empty, so the node starts its own track.
  if (ovra != nullptr && !gallery.empty()) {
    scores = ovra->vehicle_similarity_search(node->signature, gallery, kMatchScore);
  }

  double best_score = kMatchScore;
  int best = -1;
  // Guards against a score list that is shorter than the gallery.
  const size_t count = std::min(scores.size(), owners.size());
  for (size_t i = 0; i < count; ++i) {
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = static_cast<int>(i);
      owners[i].node->track_id = owners[i].track->id;
    }
  }
  // No score above 0.5 means a new track whose id is this node's id.
  if (best < 0) {
    node->track_id = node->id;
    new_track(node);
    return;
  }

  cVehicleTrack& track = *owners[static_cast<size_t>(best)].track;
  ++matched_nodes;
  // The heading is measured from the best-matching node, which need not be the track's newest.
  node->heading = heading(*owners[static_cast<size_t>(best)].node, *node);
  node->highlight = true;

  // Best view: prefer a view away from the frame's edges, then a clearly larger one.
  const OvraBox& b = node->box;
  // Example: in a 1920-wide frame, a box with x 1800 and width 80 leaves 40 px on the right, so it
  // is near the edge.
  const bool near_edge = b.x <= kEdgeMargin || b.y <= kEdgeMargin ||
                         frame_width - (b.x + b.width) <= kEdgeMargin ||
                         frame_height - (b.y + b.height) <= kEdgeMargin;
  // t is 10% of the best width and serves both sides. With a best of 200x100, t is 20: 225x105
  // counts as grown (25 > 20), but 215x110 does not.
  const int t = track.best_width / 10;
  const bool grown = b.width > track.best_width && b.height > track.best_height &&
                     (b.width - track.best_width > t || b.height - track.best_height > t);
  bool take = false;
  // The first view is always taken.
  if (track.best_width == 0 && track.best_height == 0) {
    take = true;
    track.best_near_edge = near_edge;
  } else if (!near_edge) {
    take = track.best_near_edge || grown;
    track.best_near_edge = false;
  } else {
    take = track.best_near_edge && grown;
  }
  if (take) {
    std::vector<unsigned char> crop;
    if (image != nullptr) {
      image->set_vehicle_region(b);
      image->encode_vehicle_crop(crop);
      track.image_width = image->width;
      track.image_height = image->height;
    }
    // Without an image the stored crop becomes empty, while the best size and uuid still move to
    // this view.
    track.vehicle_crop_jpeg.swap(crop);
    track.best_width = b.width;
    track.best_height = b.height;
    track.best_uuid = node->uuid;
    track.best_uuid_epoch_ms = node->epoch_ms;
  }

  NodeList& nodes = *track.nodes;
  // A track is never empty here: each starts with one node, and cleanup erases emptied tracks.
  cVehiclePositionNode& newest = *nodes.back();
  const float d = node_distance(newest, *node);
  // Moving nodes are appended with their step. They are then sorted by capture time, so a late
  // frame lands in its place.
  if (d > kStillDistance) {
    node->step = d;
    node->track_id = track.id;
    nodes.push_back(node);
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const std::shared_ptr<cVehiclePositionNode>& a,
                        const std::shared_ptr<cVehiclePositionNode>& c) { return a->epoch_ms < c->epoch_ms; });
    // Past the cap, the last node after sorting is removed, and the new last node takes the newest
    // capture time and a fresh seen_ms.
    if (nodes.size() > kMaxTrackNodes) {
      nodes.pop_back();
      nodes.back()->seen_ms = now_ms();
      nodes.back()->epoch_ms = node->epoch_ms;
    }
  } else if (node->uuid == track.best_uuid) {
    newest = *node;
  } else {
    newest.seen_ms = now_ms();
    newest.epoch_ms = node->epoch_ms;
    newest.signature = node->signature;
  }
}

void cVehicleSignatureTrackingEngine::cleanup_track_matches() {
  ProfileScope profile("Cleanup Track Matches");
  const uint32_t now = now_ms();
  uint64_t counted = 0;
  for (auto it = tracks.begin(); it != tracks.end();) {
    cVehicleTrack& track = *it->second;
    NodeList& nodes = *track.nodes;
    const size_t n = nodes.size();
    counted += n;
    // A single node has no steps to judge.
    if (n != 1) {
      float sum = 0.0f;
      int steps = 0;
      // The mean step leaves out the last node and any node whose step is not positive, such as a
      // track's first node.
      for (size_t i = 0; i + 1 < n; ++i) {
        if (nodes[i]->step > 0.0f) {
          sum += nodes[i]->step;
          ++steps;
        }
      }
      const float u = steps > 0 ? sum / static_cast<float>(steps) : 0.0f;
      // Removes a node whose step exceeds four times the mean (with a mean of 20, a step of 85
      // goes). It also removes a node that is farther from its predecessor than the next node is,
      // which is a detour. Index 0 is never removed.
      for (size_t j = 1; j < nodes.size(); ++j) {
        if (u > 0.0f && nodes[j]->step > 4.0f * u) {
          nodes.erase(nodes.begin() + static_cast<long>(j));
        } else if (nodes.size() > 2 && j < nodes.size() - 1 &&
                   node_distance(*nodes[j], *nodes[j - 1]) > node_distance(*nodes[j + 1], *nodes[j - 1])) {
          nodes.erase(nodes.begin() + static_cast<long>(j));
        }
      }
    }
    if (!tracks.empty()) {
      // navg ratchets up to the largest ratio of nodes counted so far to tracks still in the map.
      navg = std::max(navg, static_cast<float>(counted) / static_cast<float>(tracks.size()));
    }
    if (nodes.empty()) {
      it = tracks.erase(it);
      continue;
    }
    // Age runs from the newest node's seen_ms. Association and emission refresh it, so the closing
    // period starts then.
    const uint32_t age = now - nodes.back()->seen_ms;
    if (static_cast<int>(nodes.size()) < min_nodes()) {
      if (age > kShortTrackAgeMs) {
        it = tracks.erase(it);
        continue;
      }
    } else {
      const uint32_t limit =
          (track.in_plate_group || track.emitted || track.redundant) ? kClosedTrackAgeMs : kOpenTrackAgeMs;
      if (age > limit) {
        // Only long tracks that expire add to the vehicle count.
        ++vehicle_count;
        it = tracks.erase(it);
        continue;
      }
    }
    ++it;
  }
}

std::shared_ptr<cVehicleTrack> cVehicleSignatureTrackingEngine::choose_track(
    const std::vector<VehicleBoxRecord>& boxes, const std::string* only_text,
    std::vector<std::shared_ptr<cVehicleTrack>>* overtaken) {
  // Each eligible track counts its nodes that match the boxes. Whenever a track's count reaches
  // the running threshold, that track becomes leader and the threshold rises by one. Example:
  // track A with 3 matches leads and leaves the threshold at 3. A later track B with 3 matches
  // reaches 3 on its last match and takes over, so ties go to the later track in map order.
  const int needed = min_nodes();
  int threshold = 0;
  std::shared_ptr<cVehicleTrack> leader;
  std::vector<std::shared_ptr<cVehicleTrack>> leaders;
  for (auto& entry : tracks) {
    const std::shared_ptr<cVehicleTrack>& track = entry.second;
    if (track->in_plate_group || track->redundant ||
        static_cast<int>(track->nodes->size()) < needed) {
      continue;
    }
    int k = 0;
    for (const VehicleBoxRecord& record : boxes) {
      // With a text given, boxes read as other texts are ignored.
      if (only_text != nullptr && record.text != *only_text) {
        continue;
      }
      for (const auto& node : *track->nodes) {
        if (!same_box(record, *node)) {
          continue;
        }
        ++k;
        if (k >= threshold) {
          if (leader != track) {
            leaders.push_back(track);
          }
          leader = track;
          ++threshold;
        }
      }
    }
  }
  // Every track that led at some point but lost the lead is reported as overtaken.
  if (overtaken != nullptr) {
    for (const auto& track : leaders) {
      if (track != leader) {
        overtaken->push_back(track);
      }
    }
  }
  return leader;
}

void cVehicleSignatureTrackingEngine::mark_open_group_track(const std::vector<VehicleBoxRecord>& boxes,
                                                            const std::string& text) {
  std::shared_ptr<cVehicleTrack> winner = choose_track(boxes, nullptr, nullptr);
  if (winner) {
    winner->in_open_group = true;
    winner->label = text;
  }
}

void cVehicleSignatureTrackingEngine::associate_plate_group(const std::vector<VehicleBoxRecord>& boxes,
                                                            std::vector<OvraPathEntry>& path,
                                                            const std::string& text) {
  std::vector<std::shared_ptr<cVehicleTrack>> overtaken;
  // With no winner the path is left untouched.
  std::shared_ptr<cVehicleTrack> winner = choose_track(boxes, &text, &overtaken);
  if (!winner) {
    return;
  }
  const uint32_t now = now_ms();
  // Refreshing seen_ms starts the 1 s closing period from now. The overtaken tracks get the same,
  // as redundant.
  winner->nodes->back()->seen_ms = now;
  winner->in_plate_group = true;
  winner->label = text;
  get_track_path(winner, path);
  for (const auto& track : overtaken) {
    track->nodes->back()->seen_ms = now;
    track->emitted = false;
    track->in_plate_group = false;
    track->redundant = true;
    track->label = "*REDUNDANT*";
  }
}

void cVehicleSignatureTrackingEngine::get_track_path(const std::shared_ptr<cVehicleTrack>& track,
                                                     std::vector<OvraPathEntry>& path) {
  // One entry per node in list order, which is ascending capture time.
  path.clear();
  for (const auto& node : *track->nodes) {
    OvraPathEntry e;
    e.x = node->box.x;
    e.y = node->box.y;
    e.w = node->box.width;
    e.h = node->box.height;
    e.t = node->epoch_ms;
    e.f = node->frame_number;
    path.push_back(e);
  }
}

void cVehicleSignatureTrackingEngine::pop_finished_vehicles(
    std::vector<std::shared_ptr<cDetectedVehicleData>>& out, int64_t cutoff_epoch_ms) {
  const int needed = min_nodes();
  for (auto& entry : tracks) {
    const std::shared_ptr<cVehicleTrack>& track = entry.second;
    NodeList& nodes = *track->nodes;
    // Only ungrouped, non-redundant long tracks whose newest node is at or before the cutoff are
    // emitted, and each is emitted once.
    if (track->in_plate_group || track->emitted || track->in_open_group || track->redundant ||
        static_cast<int>(nodes.size()) < needed || nodes.empty() ||
        nodes.back()->epoch_ms > cutoff_epoch_ms) {
      continue;
    }
    auto data = std::make_shared<cDetectedVehicleData>();
    data->config = nodes.back()->config;
    get_track_path(track, data->vehicle_path);
    data->country = track->country;
    data->best_plate_jpeg = track->best_plate_jpeg;
    data->vehicle_crop_jpeg = track->vehicle_crop_jpeg;
    data->overview_jpeg = track->overview_jpeg;
    data->best_image_width = track->image_width;
    data->best_image_height = track->image_height;
    data->best_uuid_epoch_ms = track->best_uuid_epoch_ms;
    data->best_uuid = track->best_uuid;
    DirectionCalculator direction;
    for (const auto& node : nodes) {
      // The direction comes from the box centres, weighted over capture time.
      direction.add_point(static_cast<uint64_t>(node->epoch_ms), node->box.x + node->box.width / 2,
                          node->box.y + node->box.height / 2);
      data->uuids.push_back(node->uuid);
    }
    data->frame_start = nodes.front()->frame_number;
    data->epoch_start = nodes.front()->epoch_ms;
    data->frame_end = nodes.back()->frame_number;
    data->epoch_end = nodes.back()->epoch_ms;
    data->travel_direction = direction.compute();
    out.push_back(data);
    // Marked emitted, such a track expires 1 s after this.
    nodes.back()->seen_ms = now_ms();
    track->emitted = true;
  }
}

void cVehicleSignatureTrackingEngine::draw_tracks(cv::Mat& image) {
  if (image.empty()) {
    return;
  }
  const int needed = min_nodes();
  const int font = cv::FONT_HERSHEY_DUPLEX;
  const double scale = 0.75;
  char text[512];
  for (auto& entry : tracks) {
    cVehicleTrack& track = *entry.second;
    NodeList& nodes = *track.nodes;
    if (nodes.empty()) {
      continue;
    }
    const bool long_track = static_cast<int>(nodes.size()) >= needed;
    const int base = long_track ? 0 : 13;
    // Long tracks take a colour from their first node's track id, e.g. id 25 gives 25%12+1 = 2.
    // Grouped, redundant and emitted tracks override it below.
    int colour = long_track ? (nodes.front()->track_id % 12) + 1 : 13;
    // Falls back to 13 if the remainder comes out negative.
    if (colour < 0) colour = 13;
    if (track.in_plate_group) {
      colour = base;
    } else if (track.redundant) {
      colour = 13;
    } else if (track.emitted) {
      colour = 14;
    }
    cv::Point previous(-1, -1);
    for (size_t i = 0; i < nodes.size(); ++i) {
      cVehiclePositionNode& node = *nodes[i];
      // Skipped so the 20 px square does not start off the image; the line then joins the
      // neighbouring drawn centres.
      if (node.center_x < 10 || node.center_y < 10) {
        continue;
      }
      const cv::Point centre(node.center_x, node.center_y);
      const cv::Rect square(node.center_x - 10, node.center_y - 10, 20, 20);
      // load_gallery sets highlight on each matched node; it is drawn thick once and cleared.
      if (node.highlight) {
        cv::rectangle(image, square, kColours[base], 16);
        node.highlight = false;
      } else {
        const bool end = i == 0 || i + 1 == nodes.size();
        cv::rectangle(image, square, kColours[end ? base : colour], 4);
      }
      if (previous.x >= 0) {
        cv::line(image, previous, centre, kColours[colour], 3);
      }
      previous = centre;
    }
    const cVehiclePositionNode& newest = *nodes.back();
    const cVehiclePositionNode& first = *nodes.front();
    if (newest.center_x > 0 && newest.center_y > 30) {
      std::snprintf(text, sizeof(text), "T%lu : %0.3f : %s", static_cast<unsigned long>(newest.track_id),
                    static_cast<double>(newest.heading), track.label.c_str());
      // Drawn in black and again in white one pixel off, giving a shadowed label.
      cv::putText(image, text, cv::Point(newest.center_x + 25, newest.center_y), font, scale,
                  cv::Scalar(0, 0, 0));
      cv::putText(image, text, cv::Point(newest.center_x + 26, newest.center_y + 1), font, scale,
                  cv::Scalar(255, 255, 255));
    }
    std::snprintf(text, sizeof(text), "T%lu : %s", static_cast<unsigned long>(first.track_id),
                  track.label.c_str());
    cv::putText(image, text, cv::Point(first.center_x + 25, first.center_y), font, scale,
                cv::Scalar(0, 0, 0));
    cv::putText(image, text, cv::Point(first.center_x + 26, first.center_y + 1), font, scale,
                cv::Scalar(255, 255, 255));
    // Short and redundant tracks get no box around their newest detection.
    if (colour != 13) {
      const OvraBox& b = newest.box;
      cv::rectangle(image, cv::Rect(b.x, b.y, b.width, b.height), kColours[colour], 2);
    }
  }
  std::snprintf(text, sizeof(text), "VEHICLE COUNT: %lu NAVG: %0.3f MINNODES: %d TNODES: %lu",
                static_cast<unsigned long>(vehicle_count), static_cast<double>(navg), needed,
                static_cast<unsigned long>(matched_nodes));
  cv::putText(image, text, cv::Point(20, 20), font, scale, cv::Scalar(255, 255, 255));
  cv::putText(image, text, cv::Point(21, 21), font, scale, cv::Scalar(0, 0, 0));
}

// cv::Mat is taken by value, but the header shares the caller's pixels, so the drawing lands in
// the caller's image.
void cVehicleSignatureTrackingEngine::draw_debug(cv::Mat image) {
  if (!debug_display_available()) {
    return;
  }
  draw_tracks(image);
  debug_show("Video Tracking", image);
}

}  // namespace ovra
