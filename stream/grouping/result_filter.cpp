/*
 * Collects plate reads from successive frames into groups, one list of groups per camera key or a
 * single shared list when cameras are spanned, and later hands each closed group out as an
 * OvraGroupResult. newResult first feeds vehicle regions to the vehicle tracker. It then places
 * each read confident enough into a group whose texts match it within the time window and, with
 * trajectory checking, near that group's path of plate centres, merging any other qualifying
 * groups into it. popCompletePlates closes groups that are full or whose last read lies at or
 * before the expire mark, emits those with enough reads, and appends the tracker's finished
 * vehicles. The methods that touch groups or the tracker hold the mutex `lock`, and
 * ResultFilterRealtime supplies the time rules from the linked frame queue or the wall clock.
 */
#include <ovrastream/result_filter.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include <ovrasupport/ovrasupport.h>

#include "best_image.h"
#include "debug_display.h"
#include "frame_queue.h"
#include "profile_scope.h"

namespace ovra {

namespace {

// Returned for a group with no plates; it exceeds the newResult threshold unless the frame
// diagonal passes about two million pixels.
constexpr float kNoDistance = 99999.99f;
// Length in pixels by which the averaged direction of travel extends a group's path past its last
// centre, so a read further along the same course still lies near the path.
constexpr double kPathExtension = 1280.0;

// Centre of a plate from its corners 0 and 2, in integer arithmetic.
cv::Point centre_of(const OvraCoordinate& c0, const OvraCoordinate& c2) {
  // Integer division truncates, e.g. corners (10,20) and (15,27) give (12,23).
  return cv::Point(c0.x + (c2.x - c0.x) / 2, c0.y + (c2.y - c0.y) / 2);
}

int scaled(int value, float factor) {
  // std::lround rounds halves away from zero, e.g. 101 at factor 0.5 gives 51.
  return static_cast<int>(std::lround(static_cast<float>(value) * factor));
}

// Position and size of each entry are scaled in place by the same factor, so the path fits a JPEG
// shrunk by that factor.
void scale_path(std::vector<OvraPathEntry>& path, float factor) {
  for (OvraPathEntry& e : path) {
    e.x = scaled(e.x, factor);
    e.y = scaled(e.y, factor);
    e.w = scaled(e.w, factor);
    e.h = scaled(e.h, factor);
  }
}

// The factor by which coordinates of a width x height frame follow its reduced JPEG, or 1
// when the frame is not reduced.
float path_factor(const StreamConfig* config, int width, int height) {
  if (config == nullptr) {
    return 1.0f;
  }
  float factor = 1.0f;
  // get_resize_factor writes into factor, which is kept only when the frame exceeds a JPEG limit
  // and the factor lies strictly between 0 and 1; a frame within limits, or a factor of 1, gives
  // 1.
  config->get_resize_factor(width, height, factor);
  if ((width > config->jpeg_max_width.load() || height > config->jpeg_max_height.load()) &&
      factor > 0.0f && factor < 1.0f) {
    return factor;
  }
  return 1.0f;
}

}  // namespace

// ---- ResultFilter -------------------------------------------------------------------

ResultFilter::ResultFilter(StreamConfig* config_, bool span_cameras_)
    : config(config_),
      max_group_events(config_ != nullptr ? config_->max_group_events.load() : 500),
      min_group_events(config_ != nullptr ? config_->min_group_events.load() : 2),
      min_confidence(config_ != nullptr ? config_->min_confidence.load() : 84.0f),
      span_cameras(span_cameras_),
      parked_filter(std::make_shared<ParkedCarFilter>()) {}

ResultFilter::~ResultFilter() = default;

void ResultFilter::set_max_group_events(int value) { max_group_events = value; }

void ResultFilter::set_min_group_events(int value) { min_group_events = value; }

// Stored as a float because reads are compared against their float overall_confidence.
void ResultFilter::set_min_confidence(int value) { min_confidence = static_cast<float>(value); }

// A group is previewed once it holds more than min_plates reads; see popCompletePlates.
void ResultFilter::set_group_preview(bool enabled, int min_plates) {
  group_preview = enabled;
  group_preview_min = min_plates;
}

bool ResultFilter::detect_parked_cars(bool enabled, long long window_ms, float distance_factor,
                                      int max_edit_distance) {
  // Every PlateSet created later receives this same ParkedCarFilter object, so the new parameters
  // reach groups already open as well.
  parked_filter->set_params(enabled, window_ms, distance_factor, max_edit_distance);
  return true;
}

void ResultFilter::clean_vehicle_tracks() {
  std::lock_guard<std::mutex> guard(lock);
  vehicle_tracker.cleanup_track_matches();
}

void ResultFilter::newResult(OvraResults results, const std::shared_ptr<StreamConfig>& stream_config,
                             Ovra* ovra, BestImage* image, std::string uuid) {
  // The mutex is released at the end of this block before delegating, because the other overload
  // locks the same non-recursive std::mutex again.
  if (stream_config != nullptr) {
    std::lock_guard<std::mutex> guard(lock);
    // Configs are compared by pointer, so each is held once; holding it keeps the raw pointer
    // handed to groups and the tracker alive while held_configs_ keeps it.
    if (std::find(held_configs_.begin(), held_configs_.end(), stream_config) == held_configs_.end()) {
      held_configs_.push_back(stream_config);
    }
  }
  newResult(std::move(results), stream_config.get(), ovra, image, std::move(uuid));
}

void ResultFilter::newResult(OvraResults results, StreamConfig* stream_config, Ovra* ovra,
                             BestImage* image, std::string uuid) {
  std::lock_guard<std::mutex> guard(lock);
  // A per-call config overrides the filter's own; cfg may still be null, and the code below checks
  // it before use.
  StreamConfig* cfg = stream_config != nullptr ? stream_config : config;
  // Without a holder the groups keep no images, but the reads are still grouped.
  std::unique_ptr<BestImage> fallback;
  // The fallback is destroyed when this call returns.
  if (image == nullptr) {
    fallback.reset(new BestImage(results.img_width, results.img_height, cfg));
    image = fallback.get();
  }
  // The tracker uses the ovra of the most recent call.
  vehicle_tracker.ovra = ovra;

  {
    ProfileScope profile("Add Vehicle Tracking Nodes");
    // Regions and signatures pair by index; regions past the end of the signature list, and all
    // regions when there are no signatures, are not tracked.
    if (!results.vehicle_signatures.empty()) {
      for (size_t i = 0; i < results.vehicle_regions.size(); ++i) {
        if (i < results.vehicle_signatures.size()) {
          vehicle_tracker.add_vehicle_node(image, results.vehicle_regions[i],
                                           results.vehicle_signatures[i], results, uuid, cfg);
        }
      }
    }
  }

  // Debug output follows the filter's own config, while trajectory checking follows the per-call
  // config.
  const bool debug = config != nullptr && config->debug.load();
  const bool trajectory = cfg != nullptr && cfg->consider_trajectory.load();
  const bool draw = debug && trajectory && debug_display_available();
  {
    ProfileScope tracking("Plate Tracking");
    const float floor = min_confidence.load();
    for (const OvraPlateResult& p : results.plates) {
      // Only reads strictly below the floor are dropped, so with a floor of 84 a read at exactly
      // 84.0 is kept.
      if (floor > p.bestPlate.overall_confidence) {
        continue;
      }
      image->set_vehicle_region(p.vehicle_box);
      std::vector<cv::Point2f> corners;
      for (const OvraCoordinate& c : p.plate_points) {
        corners.emplace_back(static_cast<float>(c.x), static_cast<float>(c.y));
      }
      image->set_plate_region(corners);

      // E.g. company "c", agent "a", camera 3 give the key "c:a:3"; with span_cameras every key is
      // "span".
      const std::string key = cfg != nullptr
                                  ? get_unique_hash(cfg->company_id.get(), cfg->agent_uid.get(),
                                                    cfg->camera_id.load())
                                  : get_unique_hash("", "", -1);
      // operator[] creates an empty list the first time a key is seen.
      std::list<PlateSet>& list = groups[key];

      PlateSet* chosen = nullptr;
      {
        ProfileScope compare("Plate compare loop");
        // The read's texts are prepared once and looked up in every group's tree.
        std::vector<SimilarityQuery> texts;
        texts.reserve(p.topNPlates.size());
        for (const OvraPlate& candidate : p.topNPlates) {
          texts.emplace_back(candidate.characters);
        }
        // A twentieth of the frame diagonal, e.g. 1920x1080 gives about 2202.9 / 20 = 110.1
        // pixels.
        const float threshold =
            static_cast<float>(std::hypot(static_cast<double>(static_cast<float>(image->width)),
                                          static_cast<double>(static_cast<float>(image->height)))) /
            20.0f;
        // std::list::erase invalidates only the erased element, so the iterators still stored here
        // remain usable while earlier ones are erased.
        std::vector<std::list<PlateSet>::iterator> merge_list;
        bool strict = false;
        for (auto it = list.begin(); it != list.end(); ++it) {
          PlateSet& g = *it;
          if (!is_in_range(results.epoch_time, g.first_epoch, g.last_epoch)) {
            continue;
          }
          // Only a group passing the looser match (1, true) is considered further; one that also
          // passes the stricter match (0, false) is taken at once, drops any pending merges and
          // ends the search.
          const bool loose = g.match(texts, 1, true);
          if (draw) {
            (void)plateToGroupDistance(p.plate_points[0], p.plate_points[2], g.plates, image, true);
          }
          if (!loose) {
            continue;
          }
          if (g.match(texts, 0, false)) {
            chosen = &g;
            merge_list.clear();
            strict = true;
            break;
          }
          // Without trajectory checking the distance is 0, so every loose match in the time window
          // qualifies.
          const float d = trajectory
                              ? plateToGroupDistance(p.plate_points[0], p.plate_points[2], g.plates,
                                                     image, false)
                              : 0.0f;
          // The first qualifying group becomes the target and later ones queue for merging, e.g.
          // qualifying groups A, B and C leave B and C merged into A and erased.
          if (d <= threshold) {
            if (chosen == nullptr) {
              chosen = &g;
            } else {
              merge_list.push_back(it);
            }
          }
        }
        if (!strict && chosen != nullptr) {
          for (auto& m : merge_list) {
            chosen->merge(*m);
            list.erase(m);
          }
        }
      }

      {
        ProfileScope merge("Plate merge");
        PlateSet* target = chosen;
        if (target == nullptr) {
          // std::list keeps element addresses stable, so the pointer to the new back element stays
          // valid while other groups are added or erased.
          list.emplace_back(cfg, p, results.frame_number, results.epoch_time, uuid,
                            min_confidence.load(), image, parked_filter);
          target = &list.back();
        } else {
          target->add(p, results.frame_number, results.epoch_time, uuid, image);
        }
        if (p.has_vehicle_box) {
          // Each box keeps its time and the read's best text for later association with vehicle
          // tracks.
          target->vehicle_boxes.push_back(VehicleBoxRecord{p.vehicle_box.x, p.vehicle_box.y,
                                                           p.vehicle_box.width, p.vehicle_box.height,
                                                           results.epoch_time,
                                                           p.bestPlate.characters});
        }
      }
    }
  }

  if (debug && debug_display_available()) {
    ProfileScope profile("Vehicle Tracking Debug");
    // debug being true implies config is non-null here; GPU frames are downloaded first so
    // image->frame holds the picture to show.
    if (config->gpu_enabled.load()) {
      image->download_frame();
    }
    cv::Mat frame = image->frame;
    // Without trajectory checking the tracker draws its own overlay; with it, the frame already
    // carrying the paths drawn above is shown.
    if (!trajectory) {
      vehicle_tracker.draw_debug(frame);
    } else {
      debug_show("Trajectory Tracking", frame);
    }
  }
}

float ResultFilter::plateToGroupDistance(OvraCoordinate corner0, OvraCoordinate corner2,
                                         const std::vector<PlateData>& plates, BestImage* image,
                                         bool draw) {
  // Returns the pixel distance from the read's centre to the group: to the first plate's centre
  // when there is one plate or no movement, otherwise to the nearest segment of the centre path
  // plus its extension.
  const cv::Point c = centre_of(corner0, corner2);
  if (plates.empty()) {
    return kNoDistance;
  }
  auto centre = [](const PlateData& d) {
    const cv::Point q = centre_of(d.plate.plate_points[0], d.plate.plate_points[2]);
    return cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
  };
  const cv::Point2f first = centre(plates.front());
  const float d0 = static_cast<float>(
      std::hypot(static_cast<double>(first.x - static_cast<float>(c.x)),
                 static_cast<double>(first.y - static_cast<float>(c.y))));
  if (plates.size() == 1) {
    return d0;
  }

  std::vector<cv::Point2f> path;
  cv::Point2f previous(0.0f, 0.0f);
  cv::Point2f sum(0.0f, 0.0f);
  int steps = 0;
  for (const PlateData& plate : plates) {
    const cv::Point2f q = centre(plate);
    // A centre sharing x or y with the previous kept centre is skipped, so consecutive path points
    // differ on both axes; the initial (0,0) also drops a first centre lying on x = 0 or y = 0.
    if (q.x == previous.x || q.y == previous.y) {
      continue;
    }
    path.push_back(q);
    // Only the first kept centre fails this test, because every kept centre differs from (0,0) on
    // both axes.
    if (previous.x != 0.0f && previous.y != 0.0f) {
      const cv::Point2f step = q - previous;
      const float length =
          static_cast<float>(std::hypot(static_cast<double>(step.x), static_cast<double>(step.y)));
      // Each step adds its unit vector, so long and short steps weigh the same, e.g. steps (3,4)
      // and (6,8) each add (0.6,0.8).
      sum.x += step.x / length;
      sum.y += step.y / length;
      ++steps;
    }
    previous = q;
  }
  // No step means only one distinct centre was kept, so the first-plate distance is the answer.
  if (steps == 0 || path.empty()) {
    return d0;
  }
  const cv::Point2f last = path.back();
  // The extension point is the last centre plus the mean unit step times 1280, e.g. mean (0.6,0.8)
  // puts it 768 and 1024 pixels beyond; steps in opposite directions cancel and shorten it.
  path.emplace_back(
      static_cast<float>(static_cast<double>(last.x) + static_cast<double>(sum.x / static_cast<float>(steps)) * kPathExtension),
      static_cast<float>(static_cast<double>(last.y) + static_cast<double>(sum.y / static_cast<float>(steps)) * kPathExtension));

  double best = 99999.99;
  cv::Point2f best_start = path.front();
  const std::pair<double, double> p(c.x, c.y);
  // Every consecutive pair forms a segment, the extension included; best_start records where the
  // nearest segment begins, for drawing.
  for (size_t k = 0; k + 1 < path.size(); ++k) {
    const double s = lineSegmentMinDistance({path[k].x, path[k].y}, {path[k + 1].x, path[k + 1].y}, p);
    if (s < best) {
      best = s;
      best_start = path[k];
    }
  }

  if (draw && image != nullptr && !image->frame.empty()) {
    for (size_t k = 0; k + 1 < path.size(); ++k) {
      // The final segment is the extension, drawn grey; the measured path is drawn red in OpenCV's
      // BGR order.
      const bool extension = k + 2 == path.size();
      cv::line(image->frame, path[k], path[k + 1],
               extension ? cv::Scalar(150, 150, 150) : cv::Scalar(0, 0, 255), 3, 8);
    }
    // A green link from the read to its nearest segment is drawn only within 100 pixels.
    if (best < 100.0) {
      cv::line(image->frame, c, best_start, cv::Scalar(0, 255, 0), 3, 8);
    }
  }
  return static_cast<float>(best);
}

double ResultFilter::lineSegmentMinDistance(std::pair<double, double> a, std::pair<double, double> b,
                                            std::pair<double, double> p) {
  // E.g. a = (0,0), b = (10,0), p = (5,3): neither dot-product test fires and the cross product
  // gives |10*3 - 0*5| / 10 = 3.
  const double dx = b.first - a.first;
  const double dy = b.second - a.second;
  // The projection of p lies beyond b, so b is the nearest point of the segment.
  if (dx * (p.first - b.first) + dy * (p.second - b.second) > 0.0) {
    return std::hypot(p.first - b.first, p.second - b.second);
  }
  // The projection of p lies before a, so a is the nearest point.
  if (dx * (p.first - a.first) + dy * (p.second - a.second) < 0.0) {
    return std::hypot(p.first - a.first, p.second - a.second);
  }
  // Otherwise the perpendicular distance: cross-product magnitude divided by segment length.
  return std::fabs(dx * (p.second - a.second) - dy * (p.first - a.first)) / std::hypot(dx, dy);
}

std::vector<OvraGroupResult> ResultFilter::popCompletePlates() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<OvraGroupResult> out;
  // One expire mark taken up front applies to every group in this pass.
  const long long t = get_expire_time();
  const int max_events = max_group_events.load();
  const long long min_events = min_group_events.load();
  const bool preview = group_preview.load();
  const int preview_min = group_preview_min.load();

  for (auto key = groups.begin(); key != groups.end();) {
    std::list<PlateSet>& list = key->second;
    for (auto it = list.begin(); it != list.end();) {
      PlateSet& g = *it;
      const size_t n = g.size();
      // A negative maximum never closes by size; a negative preview minimum never previews.
      const bool below_max = max_events < 0 || n < static_cast<size_t>(max_events);
      if (below_max && !is_expired(g, t)) {
        // The preview is emitted at most once per group, e.g. with preview_min 3 on the pass after
        // its fourth read.
        if (preview && !g.previewed && preview_min >= 0 && n > static_cast<size_t>(preview_min)) {
          g.previewed = true;
          out.push_back(g.to_group_result(true));
        }
        ++it;
        continue;
      }
      // Every closed group is erased, but groups with fewer than min_events reads are dropped
      // without a result.
      if (static_cast<long long>(n) >= min_events) {
        OvraGroupResult r = g.to_group_result(false);
        // The tracker receives the group's vehicle boxes, the result's vehicle path and the best
        // plate's text.
        vehicle_tracker.associate_plate_group(g.vehicle_boxes, r.vehicle_path,
                                              r.best_plate.bestPlate.characters);
        // The vehicle path follows the best image like the plate path does.
        const float factor = path_factor(g.config, g.image_width, g.image_height);
        if (factor != 1.0f) {
          scale_path(r.vehicle_path, factor);
        }
        out.push_back(std::move(r));
      }
      it = list.erase(it);
    }
    // Keys whose lists run empty are removed, so groups never keeps an empty list.
    if (list.empty()) {
      key = groups.erase(key);
    } else {
      ++key;
    }
  }
  // Called with `lock` already held by this method.
  pop_tracked_vehicles_locked(&out);
  return out;
}

// Reports open groups with enough reads without removing or marking them, ignoring expiry and the
// maximum size.
std::vector<OvraGroupResult> ResultFilter::peekPlates() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<OvraGroupResult> out;
  const long long min_events = min_group_events.load();
  for (auto& key : groups) {
    for (PlateSet& g : key.second) {
      if (static_cast<long long>(g.size()) >= min_events) {
        out.push_back(g.to_group_result(false));
      }
    }
  }
  return out;
}

void ResultFilter::popTrackedVehicles(std::vector<OvraGroupResult>* out) {
  std::lock_guard<std::mutex> guard(lock);
  pop_tracked_vehicles_locked(out);
}

// The caller must hold `lock`; first each open group with enough reads passes its boxes and its
// top voted text, or an empty text when nothing was voted, to the tracker.
void ResultFilter::pop_tracked_vehicles_locked(std::vector<OvraGroupResult>* out) {
  const long long min_events = min_group_events.load();
  for (auto& key : groups) {
    for (PlateSet& g : key.second) {
      if (static_cast<long long>(g.size()) >= min_events) {
        const std::vector<OvraPlate> votes = g.vote_best_plate();
        vehicle_tracker.mark_open_group_track(g.vehicle_boxes,
                                              votes.empty() ? std::string() : votes.front().characters);
      }
    }
  }

  const long long t = get_expire_time();
  std::vector<std::shared_ptr<cDetectedVehicleData>> finished;
  // The tracker hands back the vehicles finished by the expire mark.
  vehicle_tracker.pop_finished_vehicles(finished, t);
  for (const auto& record : finished) {
    // Vehicles without a path yield no result.
    if (record->vehicle_path.empty()) {
      continue;
    }
    OvraGroupResult g;
    g.epoch_start = record->epoch_start;
    g.epoch_end = record->epoch_end;
    g.frame_start = record->frame_start;
    g.frame_end = record->frame_end;
    for (const std::string& uuid : record->uuids) {
      g.add_uuid(uuid, 0);
    }
    g.vehicle_path = record->vehicle_path;
    g.best_uuid = record->best_uuid;
    g.best_uuid_epoch_ms = record->best_uuid_epoch_ms;
    g.best_image_width = static_cast<int32_t>(record->best_image_width);
    g.best_image_height = static_cast<int32_t>(record->best_image_height);
    g.best_plate_jpeg = record->best_plate_jpeg;
    g.vehicle_crop_jpeg = record->vehicle_crop_jpeg;
    g.overview_jpeg = record->overview_jpeg;
    g.travel_direction = record->travel_direction;
    g.country = record->country;
    g.best_confidence = g.best_plate.bestPlate.overall_confidence;
    g.matches_template = g.best_plate.bestPlate.matches_template;
    // The record's own config is preferred, the filter's config otherwise; with neither, these
    // fields keep their defaults.
    const StreamConfig* source = record->config != nullptr ? record->config : config;
    if (source != nullptr) {
      g.company_id = source->company_id.get();
      g.agent_uid = source->agent_uid.get();
      g.camera_id = source->camera_id.load();
      g.user_data = source->user_data.get();
      g.gps_latitude = source->latitude.load();
      g.gps_longitude = source->longitude.load();
    }
    // The filter's config decides the factor; the best image dimensions are scaled too, e.g. 3840
    // at 0.5 becomes 1920.
    const float factor = path_factor(config, g.best_image_width, g.best_image_height);
    if (factor != 1.0f) {
      scale_path(g.vehicle_path, factor);
      scale_path(g.plate_path, factor);
      g.best_image_width = scaled(g.best_image_width, factor);
      g.best_image_height = scaled(g.best_image_height, factor);
    }
    out->push_back(std::move(g));
  }
  vehicle_tracker.cleanup_track_matches();
}

std::string ResultFilter::get_unique_hash(std::string company_id, std::string agent_uid,
                                          int camera_id) {
  // A single shared key lets reads from different cameras join the same group.
  if (span_cameras) {
    return "span";
  }
  return company_id + ":" + agent_uid + ":" + std::to_string(camera_id);
}

void ResultFilter::print_debug_output() {
  std::lock_guard<std::mutex> guard(lock);
  const char* dashes = "BP - ----------------------------------------";
  if (!groups.empty()) {
    std::cout << "BP - BEST_PLATES:" << std::endl;
    std::cout << dashes << std::endl;
  }
  const long long t = get_expire_time();
  const long long min_events = min_group_events.load();
  for (auto& key : groups) {
    std::cout << "Iterating camera: " << key.first << std::endl;
    for (PlateSet& g : key.second) {
      const bool expired = is_expired(g, t);
      // Groups not yet expired are active; expired ones are marked invalid when below min_events,
      // valid otherwise.
      const char* state = !expired ? "BP - ACTIVE "
                          : static_cast<long long>(g.size()) < min_events ? "BP - EXPIRED INVALID "
                                                                           : "BP - EXPIRED VALID ";
      // to_string prints the group's text tree itself, between the state and its text.
      std::cout << state << std::flush;
      const std::string text = g.to_string();
      std::cout << text << std::endl;
    }
  }
  if (!groups.empty()) {
    std::cout << dashes << std::endl;
  }
}

// ---- ResultFilterRealtime -----------------------------------------------------------

ResultFilterRealtime::ResultFilterRealtime(StreamConfig* config_, bool span_cameras_)
    : ResultFilter(config_, span_cameras_),
      max_delta_time_ms(config_ != nullptr ? config_->max_delta_time_ms.load() : 2000) {}

ResultFilterRealtime::ResultFilterRealtime(std::shared_ptr<StreamConfig> config_, bool span_cameras_)
    : ResultFilterRealtime(config_.get(), span_cameras_) {
  // The delegating constructor uses the raw pointer; storing the owner keeps that config alive as
  // long as the filter.
  config_owner_ = std::move(config_);
}

ResultFilterRealtime::~ResultFilterRealtime() = default;

int ResultFilterRealtime::get_max_delta_time_ms() { return max_delta_time_ms; }

long long ResultFilterRealtime::get_expire_time() {
  // Callers hold `lock`, so the linked queue cannot be unlinked and destroyed meanwhile.
  const FrameQueue* queue = frame_queue.load();
  // E.g. delta 2000 and processing time 5000 give mark 3000; processing time 1500 gives -1.
  const long long delta = max_delta_time_ms.load();
  if (queue != nullptr) {
    const long long newest = queue->newest_epoch_ms.load();
    const long long processing = queue->processing_epoch_ms.load();
    // -1 marks "no frame yet"; 0 is a real capture time (video files start there).
    if (newest >= 0 && processing >= 0) {
      // Within the first `delta` ms of a file the mark stays below every capture time:
      // raising it to 0 would close a group read at time 0 before the file moved on.
      const long long t = processing - delta;
      return t < 0 ? -1 : t;
    }
  }
  // Without a linked queue that has seen frames, the mark is the wall clock less the delta.
  return ovrasupport::getEpochTimeMs() - delta;
}

// E.g. mark 3000 closes a group whose last read was at 3000 but keeps one at 3001.
bool ResultFilterRealtime::is_expired(PlateSet& group, long long t) { return group.last_epoch <= t; }

// E.g. delta 2000, group spanning 10000 to 12000: a read at 13500 is in range, one at 14000 is
// not, since both gaps must be strictly below the delta.
bool ResultFilterRealtime::is_in_range(long long t, long long start, long long end) {
  const long long delta = max_delta_time_ms.load();
  if (start <= t && t <= end) {
    return true;
  }
  if (start - t > 0 && start - t < delta) {
    return true;
  }
  return t - end > 0 && t - end < delta;
}

void ResultFilterRealtime::set_max_delta_time_ms(int value) { max_delta_time_ms = value; }

void ResultFilterRealtime::set_frame_queue(FrameQueue* queue) { frame_queue = queue; }

void ResultFilterRealtime::unlink_frame_queue(FrameQueue* queue) {
  // Taking `lock` waits out any caller of get_expire_time that is still reading the old queue.
  std::lock_guard<std::mutex> guard(lock);
  FrameQueue* expected = queue;
  // The link is cleared only when it still names this queue, so unlinking an old queue leaves a
  // newer link in place.
  frame_queue.compare_exchange_strong(expected, nullptr);
}

}  // namespace ovra
