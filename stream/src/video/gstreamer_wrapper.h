// One GStreamer pipeline for one live source. The wrapper builds the launch
// description (pipeline_template.h), launches it, watches its bus and, when asked,
// pulls the newest sample from the appsink named "sink" and converts it to an 8-bit BGR
// image. It drops samples that piled up during a slow conversion, restarts its own
// pipeline when it ended (with loop on), reconnects when the camera's resolution
// changes by more than a quarter, raises the priority of GStreamer's streaming threads
// and owns the recorder sink of the "recorder_sink" branch.
//
// One thread drives a wrapper (start, read_frame, stop, unload, destruction); the bus
// handler and the recorder run on GStreamer's threads. The lock is never held while
// the pipeline changes state, because the bus handler takes it on the posting thread.
// The wrapper starts no thread of its own.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "pipeline_template.h"
#include "video_recorder.h"

namespace ovra {

class StreamConfig;
class OvraGpuSupport;
class VideoReaderAccelerated;

enum PipelineState : int {
  PIPELINE_WAITING = 0,   // started, no sample converted yet
  PIPELINE_PLAYING = 1,   // at least one sample converted
  PIPELINE_STOPPED = 2,   // never started, ended, failed or stopped
};

// The first error a pipeline reported since it was started, as GStreamer gave it: what a
// person can be told about why no video came.
struct StreamFailure {
  bool any = false;
  GQuark domain = 0;            // GST_RESOURCE_ERROR, GST_STREAM_ERROR...
  int code = 0;
  unsigned status = 0;          // the RTSP or HTTP status the source answered with, 0 if none
  bool picture_refused = false; // a decoder refused a picture beyond the size limit
  bool not_linked = false;      // data stopped where nothing took it (a stream of sound only)
  std::string message;          // GStreamer's text, passwords masked
};

class GStreamerWrapper {
public:
  // Prepares the description; launches nothing (the state is stopped). max_fps 0 or
  // less: no frame-rate limit.
  GStreamerWrapper(std::string url, std::string gstreamer_format, StreamOptions options,
                   StreamConfig* settings, bool loop, int max_fps);
  virtual ~GStreamerWrapper();
  GStreamerWrapper(const GStreamerWrapper&) = delete;
  GStreamerWrapper& operator=(const GStreamerWrapper&) = delete;

  // Launches the pipeline, no sooner than 2000 ms after the previous start. Afterwards
  // the state is waiting, or stopped when the pipeline cannot play; a description that
  // does not parse leaves the state as it was.
  void start();
  // The newest converted frame: true with `out` (sharing the wrapper's pixels, valid
  // until the next read_frame) and size_out {width, height}; false when none is ready.
  // A stopped pipeline is restarted here when loop is on.
  bool read_frame(cv::Mat* out, int size_out[2]);
  void stop();
  // Tears the pipeline down; safe to repeat.
  void unload();

  // The first error since the last start (any false when there was none).
  StreamFailure first_failure();

  bool is_waiting() const { return state_.load() == PIPELINE_WAITING; }
  bool is_running() const { return state_.load() != PIPELINE_STOPPED; }
  bool is_stopped() const { return state_.load() == PIPELINE_STOPPED; }
  int get_dropped_count() const { return dropped_; }
  void* get_gpu_frame() const { return gpu_frame_; }
  const std::string& launch_description() const { return launch_description_; }

  // Extra pulls allowed after a conversion that took `conversion_ms`: every pull costs
  // 20 ms of that time and the first 20 ms are free.
  static int late_pull_attempts(double conversion_ms);
  // The reconnect rule: a size differing from the reference by more than a quarter.
  static bool significant_size_change(int reference_width, int reference_height, int width, int height);

private:
  void prepare_pipeline(const std::string& gstreamer_format, StreamOptions& options);
  void demote_incompatible_plugins(const std::string& gstreamer_format);
  void sample_to_frame(GstSample* sample);
  bool convert_cpu(GstSample* sample, GstBuffer* buffer, const std::string& format, int width, int height);
  void ensure_conversion_buffer(size_t bytes);
  void release_conversion_buffer();
  void set_state(PipelineState state);
  static GstBusSyncReply on_bus_message(GstBus* bus, GstMessage* message, gpointer user_data);
  static void on_stream_thread_enter(GstTask* task, GThread* thread, gpointer user_data);

  StreamConfig* settings_;
  int64_t last_start_ms_ = 0;
  GstElement* pipeline_ = nullptr;
  GstElement* appsink_ = nullptr;
  GstBus* bus_ = nullptr;
  gchar* launch_copy_ = nullptr;
  std::string url_;
  int max_fps_;
  std::string launch_description_;

  cv::Mat frame_;
  uint8_t* conversion_buffer_ = nullptr;
  bool conversion_pinned_ = false;
  uint64_t conversion_capacity_ = 0;
  void* gpu_frame_ = nullptr;
  void* gpu_copy_ = nullptr;          // the wrapper's own device copy of CPU frames
  cv::Size gpu_copy_size_;
  int frame_width_ = 0;
  int frame_height_ = 0;
  int reference_width_ = -1;
  int reference_height_ = -1;
  bool new_frame_ = false;
  int dropped_ = 0;
  std::mutex lock_;
  std::atomic<int> state_{PIPELINE_STOPPED};
  StreamFailure first_failure_;   // guarded by lock_
  bool loop_;
  std::unique_ptr<VideoReaderAccelerated> decoder_;
  OvraGpuSupport* gpu_ = nullptr;
  bool gpu_enabled_ = false;
  int gpu_id_ = 0;
  GStreamerVideoRecorder recorder_;
  bool recording_ = false;
};

}  // namespace ovra
