/*
 * Collects the reads of one plate into a group and turns them into a group result. Each add
 * indexes candidate texts in the similarity list that match queries and widens the time and frame
 * range. When a new read beats the best confidence, add also pulls the four JPEG products from the
 * BestImage holder. merge replays another group's reads through holders preset with that group's
 * stored JPEGs. to_group_result votes on text and region, fills the result from the best read and
 * config, thins the path, reorders reads by time, and then runs the parked filter, direction and
 * resize scaling.
 */
#include <ovrastream/plate_set.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <ovrastream/direction_calculator.h>

#include "best_image.h"

namespace ovra {

namespace {

// Texts are indexed while at most 100 reads are stored before the new one, so the first 101 reads
// feed the index and later ones only join the group.
constexpr size_t kIndexedReads = 100;   // reads already stored while texts are still indexed
// Up to ten candidates per read take part in the vote, and the voted list is cut to ten.
constexpr size_t kVotedCandidates = 10;

int scaled(int value, float factor) {
  return static_cast<int>(std::lround(static_cast<float>(value) * factor));
}

}  // namespace

// The add below always stores the first read because no uuid is known yet, so plates is never
// empty afterwards. The image size is taken from the holder only here.
PlateSet::PlateSet(StreamConfig* config_, const OvraPlateResult& plate, int64_t frame_number,
                   int64_t epoch_ms, const std::string& uuid, float min_confidence_,
                   BestImage* image, std::shared_ptr<ParkedCarFilter> parked_filter_)
    : first_epoch(epoch_ms),
      last_epoch(epoch_ms),
      best_epoch(epoch_ms),
      first_frame(frame_number),
      last_frame(frame_number),
      image_width(image != nullptr ? image->width : 0),
      image_height(image != nullptr ? image->height : 0),
      min_confidence(min_confidence_),
      parked_filter(std::move(parked_filter_)),
      config(config_) {
  add(plate, frame_number, epoch_ms, uuid, image);
}

void PlateSet::add(const OvraPlateResult& plate, int64_t frame_number, int64_t epoch_ms,
                   const std::string& uuid, BestImage* image) {
  // Indexing and the range update run before the duplicate-uuid check, so a repeated read still
  // adds its texts and widens the range but is not stored again.
  if (plates.size() <= kIndexedReads) {
    for (size_t i = 0; i < plate.topNPlates.size(); ++i) {
      const OvraPlate& candidate = plate.topNPlates[i];
      // Only the top candidate and other candidates above 80 confidence are indexed.
      if (i == 0 || candidate.overall_confidence > 80.0f) {
        similarity.add(candidate.characters);   // a text too long to index is left out
      }
    }
  }
  last_epoch = std::max(last_epoch, epoch_ms);
  first_epoch = std::min(first_epoch, epoch_ms);
  last_frame = std::max(last_frame, frame_number);
  first_frame = std::min(first_frame, frame_number);

  if (!uuids.insert(uuid).second) {
    return;
  }
  plates.push_back(PlateData{plate, uuid, frame_number, epoch_ms});

  // plates.size() == 1 short-circuits before best_index is read. A tie in confidence keeps the
  // earlier best.
  if (plates.size() == 1 ||
      plate.bestPlate.overall_confidence > plates[static_cast<size_t>(best_index)].plate.bestPlate.overall_confidence) {
    // Fresh vectors: a product the holder cannot make must not leave the previous best
    // read's image in place.
    std::vector<unsigned char> full, vehicle, overview, crop;
    if (image != nullptr) {
      image->encode_full_image(full);
      image->encode_vehicle_crop(vehicle);
      if (config != nullptr && config->overview_enabled.load()) {
        image->encode_overview(overview);
      }
      image->encode_plate_crop(crop);
    }
    full_image_jpeg.swap(full);
    vehicle_crop_jpeg.swap(vehicle);
    overview_jpeg.swap(overview);
    plate_crop_jpeg.swap(crop);
    best_epoch = epoch_ms;
    best_index = static_cast<int>(plates.size()) - 1;
  }
}

bool PlateSet::match(const OvraPlateResult& plate, int max_distance, bool all_candidates) const {
  // Without all_candidates only the top candidate is tried, or none for an empty list. query
  // returns a distance, and any value within max_distance counts as a match.
  const size_t n = all_candidates ? plate.topNPlates.size() : std::min<size_t>(1, plate.topNPlates.size());
  for (size_t i = 0; i < n; ++i) {
    if (similarity.query(plate.topNPlates[i].characters, max_distance) <= max_distance) {
      return true;
    }
  }
  return false;
}

bool PlateSet::match(const std::vector<SimilarityQuery>& candidates, int max_distance,
                     bool all_candidates) const {
  const size_t n = all_candidates ? candidates.size() : std::min<size_t>(1, candidates.size());
  for (size_t i = 0; i < n; ++i) {
    if (similarity.query(candidates[i], max_distance) <= max_distance) {
      return true;
    }
  }
  return false;
}

// Each of other's reads is added with a fresh holder preset with other's stored best images. A
// read that wins here therefore brings other's best images, not its own frame, and add skips reads
// whose uuid is already present. Overview bytes are preset only when overviews are on, matching
// when add asks for them.
void PlateSet::merge(const PlateSet& other) {
  similarity.copy_from(other.similarity);
  const bool overview = config != nullptr && config->overview_enabled.load();
  for (const PlateData& read : other.plates) {
    // The other group's frames are gone; its stored images stand in for them.
    BestImage holder(other.image_width, other.image_height, config);
    holder.set_vehicle_crop_jpeg(other.vehicle_crop_jpeg);
    holder.set_full_image_jpeg(other.full_image_jpeg);
    holder.set_plate_crop_jpeg(other.plate_crop_jpeg);
    if (overview) {
      holder.set_overview_jpeg(other.overview_jpeg);
    }
    add(read.plate, read.frame_number, read.epoch_ms, read.uuid, &holder);
  }
  if (other.previewed) {
    previewed = true;
  }
}

std::vector<OvraPlate> PlateSet::vote_best_plate() const {
  struct Vote {
    float score = 0.0f;
    float confidence = -1.0f;
    bool matches_template = false;
  };
  std::map<std::string, Vote> votes;
  for (const PlateData& read : plates) {
    const std::vector<OvraPlate>& candidates = read.plate.topNPlates;
    for (size_t i = 0; i < candidates.size() && i < kVotedCandidates; ++i) {
      const OvraPlate& c = candidates[i];
      if (c.overall_confidence < min_confidence) {
        continue;
      }
      // A candidate scores 65 at rank 0, 6.5 less per rank, plus 4 per confidence point above 60
      // (negative below), plus 30 for a template match. Example: rank 0 at 90 gives 185, and rank
      // 1 at 70 gives 98.5.
      float score = (65.0f - 6.5f * static_cast<float>(i)) + (c.overall_confidence - 60.0f) * 4.0f;
      if (c.matches_template) {
        score += 30.0f;
      }
      Vote& v = votes[c.characters];
      v.score += score;
      v.confidence = std::max(v.confidence, c.overall_confidence);
      v.matches_template = c.matches_template;
    }
  }

  std::vector<OvraPlate> list;
  float s_max = -1.0f;
  float c_max = -1.0f;
  for (const auto& entry : votes) {
    // The summed score rides in overall_confidence until it is rescaled below. The stable sort
    // keeps ties in the map's text order.
    list.push_back(OvraPlate{entry.first, entry.second.score, entry.second.matches_template});
    s_max = std::max(s_max, entry.second.score);
    c_max = std::max(c_max, entry.second.confidence);
  }
  std::stable_sort(list.begin(), list.end(), [](const OvraPlate& a, const OvraPlate& b) {
    return a.overall_confidence > b.overall_confidence;
  });
  if (list.size() > kVotedCandidates) {
    list.resize(kVotedCandidates);
  }
  if (list.empty()) {
    return list;
  }
  // The top score maps to the best confidence seen, c_max, and lower scores fall linearly toward
  // 65 with their share of the top score. With c_max 95, a text with half the top score gets 80
  // and one scoring zero gets 65.
  if (s_max > 0.0f) {
    const float n = static_cast<float>(plates.size());
    const float mean = s_max / n;
    for (OvraPlate& p : list) {
      p.overall_confidence = c_max - ((mean - p.overall_confidence / n) / mean) * (c_max - 65.0f);
    }
  } else {
    // No positive score to scale against (only with a very low minimum confidence):
    // each text keeps the best confidence it was read with.
    for (OvraPlate& p : list) {
      p.overall_confidence = votes[p.characters].confidence;
    }
  }
  return list;
}

// Sums regionConfidence per region over reads whose best text reaches min_confidence. The largest
// sum wins, with the earlier region in map order taking ties, and its mean confidence goes out
// through mean_confidence. With no positive sum the region is empty and the mean is 0.
std::string PlateSet::vote_best_region(float& mean_confidence) const {
  std::map<std::string, std::pair<float, int>> regions;
  for (const PlateData& read : plates) {
    if (read.plate.bestPlate.overall_confidence >= min_confidence) {
      auto& r = regions[read.plate.region];
      r.first += static_cast<float>(read.plate.regionConfidence);
      r.second += 1;
    }
  }
  float best = -1.0f;
  const std::pair<const std::string, std::pair<float, int>>* winner = nullptr;
  for (const auto& entry : regions) {
    if (entry.second.first > best) {
      best = entry.second.first;
      winner = &entry;
    }
  }
  if (winner != nullptr && best > 0.0f) {
    mean_confidence = winner->second.first / static_cast<float>(winner->second.second);
    return winner->first;
  }
  mean_confidence = 0.0f;
  return std::string();
}

OvraGroupResult PlateSet::to_group_result(bool preview) {
  OvraGroupResult r;
  const std::vector<OvraPlate> candidates = vote_best_plate();
  // Copied, not referenced, because plates is re-sorted further down.
  const PlateData best = plates[static_cast<size_t>(best_index)];
  const std::string voted = candidates.empty() ? std::string() : candidates.front().characters;
  float region_mean = 0.0f;
  const std::string region = vote_best_region(region_mean);

  r.best_plate = best.plate;
  r.best_plate.plate_crop_jpeg = plate_crop_jpeg;
  r.best_confidence = best.plate.bestPlate.overall_confidence;
  r.matches_template = best.plate.bestPlate.matches_template;
  r.best_plate_jpeg = full_image_jpeg;
  r.vehicle_crop_jpeg = vehicle_crop_jpeg;
  r.overview_jpeg = overview_jpeg;
  r.best_image_width = image_width;
  r.best_image_height = image_height;
  r.best_plate_number = voted;
  r.best_uuid_epoch_ms = best_epoch;
  r.epoch_start = first_epoch;
  r.epoch_end = last_epoch;
  r.frame_start = first_frame;
  r.frame_end = last_frame;
  r.best_uuid = best.uuid;
  r.best_region = region;
  r.best_region_confidence = region_mean;
  r.country = best.plate.country;
  if (config != nullptr) {
    r.company_id = config->company_id.get();
    r.agent_uid = config->agent_uid.get();
    r.camera_id = config->camera_id.load();
    r.user_data = config->user_data.get();
    r.gps_latitude = config->latitude.load();
    r.gps_longitude = config->longitude.load();
  }
  // When the vote picks a different text than the best read's, the best plate takes the voted
  // text, the voted region (its confidence truncated) and the voted list.
  if (best.plate.bestPlate.characters != voted) {
    r.best_plate.bestPlate.characters = voted;
    r.best_plate.region = region;
    r.best_plate.regionConfidence = static_cast<int>(region_mean);
    r.best_plate.topNPlates = candidates;
  }
  r.has_plates = true;
  r.candidates = candidates;

  const size_t n = plates.size();
  // uuids and path keep every step-th read plus the last one. Below 200 reads every read is kept;
  // with 250 reads, step 2 keeps 126.
  const size_t step = std::max<size_t>(1, n / 100);
  for (size_t i = 0; i < n; ++i) {
    if (i % step != 0 && i != n - 1) {
      continue;
    }
    const PlateData& read = plates[i];
    r.add_uuid(read.uuid, read.plate.plate_index);
    const OvraCoordinate* c = read.plate.plate_points;
    OvraPathEntry e;
    e.x = c[0].x;
    e.y = c[0].y;
    e.w = c[2].x - c[0].x;
    e.h = c[2].y - c[0].y;
    e.t = read.epoch_ms;
    e.f = read.frame_number;
    r.plate_path.push_back(e);
  }

  // Time order, with the best read followed to its new place so that the best read and
  // the kept images stay one read.
  std::stable_sort(plates.begin(), plates.end(),
                   [](const PlateData& a, const PlateData& b) { return a.epoch_ms < b.epoch_ms; });
  for (size_t i = 0; i < plates.size(); ++i) {
    if (plates[i].uuid == best.uuid) {
      best_index = static_cast<int>(i);
      break;
    }
  }

  // The filter is shared, so this call also updates its entries. It uses the voted text and the
  // latest read's corners.
  if (!plates.empty() && parked_filter) {
    const PlateData& last = plates.back();
    r.is_parked = parked_filter->check(voted, last.epoch_ms, last.plate.plate_points);
  }

  DirectionCalculator direction;
  for (const PlateData& read : plates) {
    direction.add_point(static_cast<uint64_t>(read.epoch_ms), read.plate.plate_points);
  }
  r.travel_direction = direction.compute();
  r.is_preview = preview;

  if (config != nullptr) {
    float factor = 1.0f;
    config->get_resize_factor(r.best_image_width, r.best_image_height, factor);
    // Coordinates follow the full-frame JPEG, which was encoded at the reduced size. A
    // factor outside (0, 1) means no reduction (or no JPEG at all): nothing moves.
    if (factor > 0.0f && factor < 1.0f) {
      // Example with factor 0.5: plate points and the vehicle box are scaled whenever the factor
      // is below 1. The path and image size are scaled only when the image exceeds the configured
      // JPEG maximum, so 1920x1080 becomes 960x540 and a path x of 1001 becomes 501.
      if (r.best_image_width > config->jpeg_max_width.load() ||
          r.best_image_height > config->jpeg_max_height.load()) {
        for (OvraPathEntry& e : r.plate_path) {
          e.x = scaled(e.x, factor);
          e.y = scaled(e.y, factor);
          e.w = scaled(e.w, factor);
          e.h = scaled(e.h, factor);
        }
        r.best_image_width = scaled(r.best_image_width, factor);
        r.best_image_height = scaled(r.best_image_height, factor);
      }
      for (OvraCoordinate& c : r.best_plate.plate_points) {
        c.x = scaled(c.x, factor);
        c.y = scaled(c.y, factor);
      }
      if (r.best_plate.has_vehicle_box) {
        OvraBox& b = r.best_plate.vehicle_box;
        b.x = scaled(b.x, factor);
        b.y = scaled(b.y, factor);
        b.width = scaled(b.width, factor);
        b.height = scaled(b.height, factor);
      }
    }
  }
  return r;
}

// similarity.print writes out the index by itself; the returned text carries only the read count
// and the last update.
std::string PlateSet::to_string() const {
  std::string text = "Size: " + std::to_string(plates.size()) + " " + "Last update: " +
                     std::to_string(last_epoch) + "  " + "\n" + "Plates: ";
  similarity.print();
  return text;
}

}  // namespace ovra
