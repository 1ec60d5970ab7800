// The settings record of one stream and the full-frame JPEG policy.
//
// One controlling thread writes the settings while puller, pipeline and processing
// threads read them, so every scalar is an atomic and every text a SyncString: readers
// always see whole values, and a change takes effect on some later frame.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace ovra {

// Full-frame JPEG policy. Values outside 0..2 are stored unchecked and act like 0.
enum EncodeJpeg : int {
  ENCODE_JPEG_NEVER = 0,
  ENCODE_JPEG_WITH_PLATES = 1,   // only frames in which the engine found a plate
  ENCODE_JPEG_ALWAYS = 2,
};

// A text field that may be replaced on one thread while others read it.
class SyncString {
public:
  SyncString() = default;
  SyncString(std::string value) : value_(std::move(value)) {}   // NOLINT: implicit on purpose
  SyncString(const char* value) : value_(value ? value : "") {}  // NOLINT
  SyncString(const SyncString& other) : value_(other.get()) {}
  SyncString& operator=(const SyncString& other) {
    set(other.get());
    return *this;
  }
  SyncString& operator=(std::string value) {
    set(std::move(value));
    return *this;
  }

  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.swap(value);
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.empty();
  }
  operator std::string() const { return get(); }   // NOLINT: reads like the plain field

private:
  mutable std::mutex mutex_;
  std::string value_;
};

// Settings of one stream. Owned by the stream; the frame queue, pullers, pipeline,
// result filter and best-image holders keep a pointer to it and read fields when needed.
class StreamConfig {
public:
  StreamConfig() = default;
  StreamConfig(const StreamConfig& other);
  StreamConfig& operator=(const StreamConfig& other);
  virtual ~StreamConfig() = default;

  std::atomic<bool> gpu_enabled{false};
  std::atomic<int> gpu_id{-1};
  std::atomic<int> max_fps{-1};                 // -1: no cap
  std::atomic<float> latitude{-1.0f};
  std::atomic<float> longitude{-1.0f};
  std::atomic<EncodeJpeg> encode_jpeg{ENCODE_JPEG_WITH_PLATES};
  std::atomic<int> jpeg_max_width{-1};          // -1: unlimited
  std::atomic<int> jpeg_max_height{-1};
  std::atomic<int> jpeg_quality{80};            // 1..99
  std::atomic<int> plate_crop_quality{75};      // 1..99
  std::atomic<int> vehicle_crop_quality{55};    // 1..99
  std::atomic<bool> overview_enabled{false};
  std::atomic<int> overview_quality{55};        // 1..99
  std::atomic<int> overview_width{560};         // 128..1920
  std::atomic<int> overview_height{315};        // 128..1080
  std::atomic<bool> debug{false};
  std::atomic<int> min_group_events{2};
  std::atomic<int> max_group_events{500};
  std::atomic<float> min_confidence{84.0f};
  std::atomic<int> max_delta_time_ms{2000};
  SyncString uuid_format{"{time}-{random}"};
  SyncString user_data;
  SyncString company_id;
  SyncString agent_uid;
  std::atomic<int> camera_id{-1};
  std::atomic<bool> use_motion{false};
  std::atomic<bool> consider_trajectory{false};

  // Scale factor of the whole-frame JPEG of a width x height frame under the maximum
  // JPEG size: 1 without a limit; may be 0 or negative for odd limits (then no JPEG).
  void get_resize_factor(int width, int height, float& factor) const;
};

}  // namespace ovra
