// One open plate group: the reads of successive frames judged to be the same plate.
// Keeps the reads, a BK-tree of their candidate texts, the time and frame bounds, and the
// JPEGs of its best read (encoded only when the best read improves), and turns itself
// into an OvraGroupResult: finished group, preview or peek copy. No lock of its own; the
// result filter calls it under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kestrova/ovra.h>
#include <ovrastream/group_result.h>
#include <ovrastream/parked_car_filter.h>
#include <ovrastream/similarity_list.h>
#include <ovrastream/stream_config.h>
#include <ovrastream/vehicle_tracking.h>

namespace ovra {

class BestImage;

// One stored plate read.
struct PlateData {
  OvraPlateResult plate;
  std::string uuid;          // uuid of the frame result; shared by the reads of a frame
  int64_t frame_number = 0;
  int64_t epoch_ms = 0;
};

class PlateSet {
public:
  // Creates the group from its first read, which becomes its best read.
  PlateSet(StreamConfig* config, const OvraPlateResult& plate, int64_t frame_number,
           int64_t epoch_ms, const std::string& uuid, float min_confidence, BestImage* image,
           std::shared_ptr<ParkedCarFilter> parked_filter);
  PlateSet(const PlateSet&) = default;
  PlateSet& operator=(const PlateSet&) = default;
  virtual ~PlateSet() = default;

  // Texts of the first 101 reads are indexed (top candidate and candidates above 80);
  // a read whose uuid the group already holds widens the bounds but is not stored.
  void add(const OvraPlateResult& plate, int64_t frame_number, int64_t epoch_ms,
           const std::string& uuid, BestImage* image);
  // Whether a candidate text of the read (all, or only the top one) lies within
  // max_distance edits of a text of the group.
  bool match(const OvraPlateResult& plate, int max_distance, bool all_candidates) const;
  // The same with the read's candidate texts prepared once for all groups.
  bool match(const std::vector<SimilarityQuery>& candidates, int max_distance, bool all_candidates) const;
  // Takes over the other group's texts and reads (with its stored images).
  void merge(const PlateSet& other);
  size_t size() const { return plates.size(); }
  // The group's texts, best first, at most 10, with group confidences.
  std::vector<OvraPlate> vote_best_plate() const;
  std::string vote_best_region(float& mean_confidence) const;
  // Sorts the reads by time (the best read stays the same read) and consults the
  // parked-car filter, so it is not a pure read.
  OvraGroupResult to_group_result(bool preview);
  std::string to_string() const;

  std::set<std::string> uuids;
  std::vector<PlateData> plates;
  int64_t first_epoch = 0;
  int64_t last_epoch = 0;
  int64_t best_epoch = 0;
  int64_t first_frame = 0;
  int64_t last_frame = 0;
  bool previewed = false;
  SimilarityList similarity;
  std::vector<VehicleBoxRecord> vehicle_boxes;
  int best_index = 0;
  std::vector<unsigned char> full_image_jpeg;
  std::vector<unsigned char> vehicle_crop_jpeg;
  std::vector<unsigned char> plate_crop_jpeg;
  std::vector<unsigned char> overview_jpeg;
  int image_width = 0;
  int image_height = 0;
  float min_confidence = 0.0f;
  std::shared_ptr<ParkedCarFilter> parked_filter;
  StreamConfig* config = nullptr;   // not owned
};

}  // namespace ovra
