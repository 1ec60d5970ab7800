// Plate grouping of a stream: turns the plate reads of successive frames into plate
// groups and hands out finished groups. ResultFilter leaves the notion of time to four
// virtual operations; ResultFilterRealtime takes its clock from a stream's frame queue,
// so a file processed faster or slower than real time expires its groups by frame time.
//
// Lock order: a stream's groups mutex is taken before `lock`; `lock` covers all
// grouping state. A filter shared by several streams (OvraStream::combine_grouping)
// expires all of them by the frames of the stream that created it.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <kestrova/ovra.h>
#include <ovrastream/group_result.h>
#include <ovrastream/parked_car_filter.h>
#include <ovrastream/plate_set.h>
#include <ovrastream/stream_config.h>
#include <ovrastream/vehicle_tracking.h>

namespace ovra {

class FrameQueue;
class BestImage;

class ResultFilter {
public:
  ResultFilter(StreamConfig* config, bool span_cameras);
  virtual ~ResultFilter();
  ResultFilter(const ResultFilter&) = delete;
  ResultFilter& operator=(const ResultFilter&) = delete;

  virtual int get_max_delta_time_ms() = 0;
  virtual long long get_expire_time() = 0;
  virtual bool is_expired(PlateSet& group, long long t) = 0;
  virtual bool is_in_range(long long t, long long start, long long end) = 0;

  void set_max_group_events(int value);
  void set_min_group_events(int value);
  void set_min_confidence(int value);            // stored as float
  void set_group_preview(bool enabled, int min_plates);
  bool detect_parked_cars(bool enabled, long long window_ms, float distance_factor,
                          int max_edit_distance);
  // Drops outlying vehicle positions and ended vehicle tracks. Takes `lock`.
  void clean_vehicle_tracks();

  // Groups the plate reads of one processed frame. `config` is the calling stream's
  // settings (it differs from the filter's own with a shared grouping), `ovra` the
  // engine that produced the results, `image` the frame's best-image holder.
  void newResult(OvraResults results, StreamConfig* config, Ovra* ovra, BestImage* image,
                 std::string uuid);
  // The same for a stream whose settings are shared: the filter keeps them alive, since
  // its groups and vehicle tracks point at them and may outlive the stream
  // (combine_grouping).
  void newResult(OvraResults results, const std::shared_ptr<StreamConfig>& config, Ovra* ovra,
                 BestImage* image, std::string uuid);
  // Removes and returns the finished groups: previews of growing groups and groups
  // closed by size or expiry (in camera-key and creation order), then vehicle-only
  // groups of finished vehicle tracks. Groups with fewer than min_group_events reads
  // are dropped silently.
  std::vector<OvraGroupResult> popCompletePlates();
  // Copies of the open groups with at least min_group_events reads; nothing changes
  // except that the parked-car filter records them.
  std::vector<OvraGroupResult> peekPlates();
  // Appends the vehicle-only groups of finished tracks. Takes `lock`.
  void popTrackedVehicles(std::vector<OvraGroupResult>* out);

  // Distance in pixels from a plate (its corners 0 and 2) to the path of a group's
  // reads extended along its mean direction; `draw` draws the path into the frame.
  float plateToGroupDistance(OvraCoordinate corner0, OvraCoordinate corner2,
                             const std::vector<PlateData>& plates, BestImage* image, bool draw);
  static double lineSegmentMinDistance(std::pair<double, double> a, std::pair<double, double> b,
                                       std::pair<double, double> p);

  // The camera key of a stream: "company:agent:camera", or "span" when all cameras
  // share one key.
  std::string get_unique_hash(std::string company_id, std::string agent_uid, int camera_id);
  // Writes the open groups to standard output. Takes `lock`.
  void print_debug_output();

  // The setters run on the controlling thread while processing threads group, so the
  // tunables are atomics; everything else is guarded by `lock`.
  std::mutex lock;
  StreamConfig* config;                          // not owned
  std::atomic<int> max_group_events;
  std::atomic<int> min_group_events;
  std::atomic<float> min_confidence;
  bool span_cameras;
  std::atomic<bool> group_preview{false};
  std::atomic<int> group_preview_min{5};
  std::shared_ptr<ParkedCarFilter> parked_filter;
  // Open groups per camera key; each list in creation order.
  std::map<std::string, std::list<PlateSet>> groups;
  cVehicleSignatureTrackingEngine vehicle_tracker;

protected:
  // Settings of every stream that grouped into this filter (see newResult).
  std::vector<std::shared_ptr<StreamConfig>> held_configs_;
  // The work of popTrackedVehicles; the caller holds `lock`.
  void pop_tracked_vehicles_locked(std::vector<OvraGroupResult>* out);
};

class ResultFilterRealtime : public ResultFilter {
public:
  ResultFilterRealtime(StreamConfig* config, bool span_cameras);
  // Keeps the settings record alive for as long as the filter lives: a filter shared
  // through combine_grouping can outlive the stream that created it.
  ResultFilterRealtime(std::shared_ptr<StreamConfig> config, bool span_cameras);
  ~ResultFilterRealtime() override;

  int get_max_delta_time_ms() override;
  // The capture time of the frame being processed minus the group time-out (not below
  // 0) while the linked queue has delivered frames; the wall clock minus the time-out
  // otherwise.
  long long get_expire_time() override;
  bool is_expired(PlateSet& group, long long t) override;
  bool is_in_range(long long t, long long start, long long end) override;

  void set_max_delta_time_ms(int value);
  void set_frame_queue(FrameQueue* queue);
  // Drops the link to `queue` if it is the linked one (the stream that owns it is going
  // away); expiry then follows the wall clock. Takes `lock`.
  void unlink_frame_queue(FrameQueue* queue);

  std::atomic<FrameQueue*> frame_queue{nullptr}; // not owned
  std::atomic<int> max_delta_time_ms;

private:
  std::shared_ptr<StreamConfig> config_owner_;
};

}  // namespace ovra
