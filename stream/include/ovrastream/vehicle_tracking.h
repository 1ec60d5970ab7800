// Follows vehicles from frame to frame by the engine's appearance signatures, with or
// without a plate read. Each detection becomes a position node that joins the most
// similar track (similarity above 0.5) or starts a new one. Tracks are tied to the plate
// groups whose reads they share, so a plate group reports its vehicle path; long tracks
// tied to no plate group are handed out as vehicle-only groups once their newest
// sighting is at or before the grouping's expiry time.
//
// Ordering, emission and plate association use frame times; the ages after which tracks
// are dropped use the (support library's) wall clock. Driven only by the result filter,
// under its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <kestrova/ovra.h>
#include <ovrastream/group_result.h>
#include <ovrastream/stream_config.h>

namespace ovra {

class BestImage;

// The vehicle box of one plate read of a group, with the read's time and text.
struct VehicleBoxRecord {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  int64_t epoch_ms = 0;
  std::string text;
};

// One sighting of a vehicle.
class cVehiclePositionNode {
public:
  cVehiclePositionNode() = default;
  virtual ~cVehiclePositionNode() = default;
  cVehiclePositionNode(const cVehiclePositionNode&) = default;
  cVehiclePositionNode& operator=(const cVehiclePositionNode&) = default;

  int id = 0;
  int track_id = 0;                // for the debug drawing only
  int64_t epoch_ms = 0;            // capture time of the frame
  VehicleSignatureData signature;
  int center_x = 0;
  int center_y = 0;
  uint32_t seen_ms = 0;            // wall clock (low 32 bits) when made or last refreshed
  float step = 0.0f;               // distance from the track's newest node when appended
  float heading = 0.0f;            // degrees, for the debug drawing
  OvraBox box;
  bool highlight = false;
  int64_t frame_number = 0;
  std::string uuid;
  StreamConfig* config = nullptr;  // not owned
};

using NodeList = std::vector<std::shared_ptr<cVehiclePositionNode>>;

// One followed vehicle.
class cVehicleTrack {
public:
  cVehicleTrack() : nodes(std::make_shared<NodeList>()) {}
  virtual ~cVehicleTrack();
  cVehicleTrack(const cVehicleTrack&) = delete;
  cVehicleTrack& operator=(const cVehicleTrack&) = delete;

  std::string country;
  int id = 0;
  bool in_open_group = false;
  bool in_plate_group = false;
  bool emitted = false;
  bool redundant = false;
  std::shared_ptr<NodeList> nodes;   // by epoch_ms ascending; the newest is last
  std::string label;
  std::string best_uuid;
  int64_t best_uuid_epoch_ms = 0;
  int best_width = 0;
  int best_height = 0;
  bool best_near_edge = true;
  int image_width = 0;
  int image_height = 0;
  std::vector<unsigned char> best_plate_jpeg;     // always empty
  std::vector<unsigned char> vehicle_crop_jpeg;
  std::vector<unsigned char> overview_jpeg;       // always empty
};

// A finished track, from which the result filter builds a vehicle-only group.
class cDetectedVehicleData {
public:
  cDetectedVehicleData() = default;
  virtual ~cDetectedVehicleData() = default;

  StreamConfig* config = nullptr;
  std::vector<OvraPathEntry> vehicle_path;
  std::string country;
  int64_t frame_start = 0;
  int64_t frame_end = 0;
  int64_t epoch_start = 0;
  int64_t epoch_end = 0;
  std::vector<std::string> uuids;
  float travel_direction = 0.0f;
  std::string best_uuid;
  int64_t best_uuid_epoch_ms = 0;
  int64_t best_image_width = 0;
  int64_t best_image_height = 0;
  std::vector<unsigned char> best_plate_jpeg;
  std::vector<unsigned char> vehicle_crop_jpeg;
  std::vector<unsigned char> overview_jpeg;
};

class cVehicleSignatureTrackingEngine {
public:
  cVehicleSignatureTrackingEngine() = default;
  virtual ~cVehicleSignatureTrackingEngine();
  cVehicleSignatureTrackingEngine(const cVehicleSignatureTrackingEngine&) = delete;
  cVehicleSignatureTrackingEngine& operator=(const cVehicleSignatureTrackingEngine&) = delete;

  // Nodes a track needs before it takes part in plate association or is handed out:
  // grows from 5 with the running nodes-per-track figure, at most 10.
  int min_nodes() const;

  void add_vehicle_node(BestImage* image, const OvraBox& box, const VehicleSignatureData& signature,
                        const OvraResults& results, const std::string& uuid, StreamConfig* config);
  void load_gallery(const std::shared_ptr<cVehiclePositionNode>& node, int center_x, int center_y,
                    BestImage* image);
  // Draws all tracks into `image` and shows the window "Video Tracking" when a display
  // is present; does nothing otherwise.
  void draw_debug(cv::Mat image);
  // The drawing of draw_debug alone.
  void draw_tracks(cv::Mat& image);
  void mark_open_group_track(const std::vector<VehicleBoxRecord>& boxes, const std::string& text);
  void associate_plate_group(const std::vector<VehicleBoxRecord>& boxes,
                             std::vector<OvraPathEntry>& path, const std::string& text);
  void get_track_path(const std::shared_ptr<cVehicleTrack>& track, std::vector<OvraPathEntry>& path);
  void pop_finished_vehicles(std::vector<std::shared_ptr<cDetectedVehicleData>>& out,
                             int64_t cutoff_epoch_ms);
  void cleanup_track_matches();

  int next_node_id = 0;
  uint32_t vehicle_count = 0;
  float navg = 0.0f;
  Ovra* ovra = nullptr;   // set by the result filter for every frame
  std::map<int, std::shared_ptr<cVehicleTrack>> tracks;
  int frame_width = 0;
  int frame_height = 0;
  uint64_t matched_nodes = 0;

private:
  // The track sharing the most (box, time) pairs with a plate group's reads; with
  // `only_text` only the reads of that text count. Leaders overtaken on the way are
  // reported in `overtaken`.
  std::shared_ptr<cVehicleTrack> choose_track(const std::vector<VehicleBoxRecord>& boxes,
                                              const std::string* only_text,
                                              std::vector<std::shared_ptr<cVehicleTrack>>* overtaken);
  std::shared_ptr<cVehicleTrack> new_track(const std::shared_ptr<cVehiclePositionNode>& node);
};

}  // namespace ovra
