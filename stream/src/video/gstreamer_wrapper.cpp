/*
 * Runs a GStreamer pipeline built from a launch description and turns the samples its appsink
 * gives into BGR frames, either in CPU memory (converted with libyuv or OpenCV) or on a GPU
 * through the accelerated reader. The constructor initialises GStreamer once per process, lowers
 * the rank of plug-ins that must not be autoplugged and builds the description; start parses and
 * plays it, read_frame pulls and converts one sample per call and hands over the newest frame, and
 * unload tears it all down. A bus sync handler, run on whichever thread posts, records the first
 * error and moves the shared state to stopped, which read_frame answers by reloading the pipeline
 * when looping. The state, the frame and the first failure are shared between the caller's thread
 * and GStreamer's threads under lock_.
 */
#include "gstreamer_wrapper.h"

#include <gst/video/video.h>
#include <libyuv/convert_argb.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include <ovragpu/ovragpu.h>
#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrastream/stream_config.h>

#include "picture_size_guard.h"
#include "recording_manager.h"
#include "ovrasupport/url_mask.h"

namespace ovra {

namespace {

// Minimum time between two starts; start sleeps off whatever is left of it.
constexpr int64_t kMinStartSpacingMs = 2000;
// How long each appsink pull waits, in nanoseconds as GstClockTime counts: 100,000 ns is 0.1 ms,
// so read_frame never blocks long on an empty sink.
constexpr GstClockTime kPullWaitNs = 100000;
// Conversion time that pays for one extra pull after a slow conversion; see late_pull_attempts.
constexpr double kLatePullCostMs = 20.0;

// Raw formats convert_cpu can turn into BGR; without a GPU the appsink accepts only these, so
// upstream must produce one of them.
const char* kCapsCpu = "video/x-raw,format={I420,NV12,NV21,BGR,GRAY8}";
// With a GPU the sink also takes H.264, H.265 and JPEG still encoded, which sample_to_frame hands
// to the accelerated reader.
const char* kCapsGpu = "video/x-raw,format={I420,NV12,NV21,BGR,GRAY8}; video/x-h264; video/x-h265; image/jpeg";

// libavformat's demuxers, as GStreamer's FFmpeg plug-in offers them, are never chosen by a
// decodebin: a file or stream a pipeline plays is demuxed by GStreamer's own demuxers, which
// take a container's tables in as its bytes come, where libavformat sizes them from the
// counts the bytes state (the video file reader runs it in a process of its own for that).
void keep_libavformat_demuxers_out() {
  // Only factories registered so far are listed; plug-ins scanned in later need another pass,
  // which scan_plugin_folder_once makes.
  GList* features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_ELEMENT_FACTORY);
  for (GList* f = features; f != nullptr; f = f->next) {
    GstPluginFeature* feature = GST_PLUGIN_FEATURE(f->data);
    if (g_str_has_prefix(gst_plugin_feature_get_name(feature), "avdemux_")) {
      // Rank none keeps a factory out of autoplugging while it can still be named in a launch
      // description.
      gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
  }
  gst_plugin_feature_list_free(features);
}

void init_gstreamer_once() {
  static std::mutex init_mutex;
  static bool initialised = false;
  // Concurrent first constructions wait here until gst_init and the demotion are done, so no
  // wrapper parses a pipeline against a half-prepared registry.
  std::lock_guard<std::mutex> lock(init_mutex);
  if (!initialised) {
    gst_init(nullptr, nullptr);
    keep_libavformat_demuxers_out();
    initialised = true;
  }
}

// Plug-ins installed beside the executable are found as well.
void scan_plugin_folder_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string folder = ovrasupport::getExeDir() + "/gstreamer-1.0";
    if (ovrasupport::DirectoryExists(folder.c_str())) {
      gst_registry_scan_path(gst_registry_get(), folder.c_str());
      // Plug-ins found in the folder are new to the registry, so the demotion runs again to cover
      // any libavformat demuxer they bring.
      keep_libavformat_demuxers_out();
    }
  });
}

}  // namespace

// One attempt for each time the budget stays above zero after taking 20 ms off: 45 ms gives 25
// then 5, so 2 attempts; exactly 40 ms gives 20 then 0, so 1; 20 ms or less gives none.
int GStreamerWrapper::late_pull_attempts(double conversion_ms) {
  int attempts = 0;
  double budget = conversion_ms;
  while ((budget -= kLatePullCostMs) > 0.0) {
    ++attempts;
  }
  return attempts;
}

// A change counts when either side moves by more than a quarter of the reference, up or down, with
// integer division: against 1920x1080 the limits are 480 and 270, so 1440 wide (off by 480) is not
// significant but 1400 (off by 520) is.
bool GStreamerWrapper::significant_size_change(int reference_width, int reference_height, int width,
                                               int height) {
  return std::abs(width - reference_width) > reference_width / 4 ||
         std::abs(height - reference_height) > reference_height / 4;
}

GStreamerWrapper::GStreamerWrapper(std::string url, std::string gstreamer_format, StreamOptions options,
                                   StreamConfig* settings, bool loop, int max_fps)
    : settings_(settings),
      url_(std::move(url)),
      max_fps_(max_fps),
      loop_(loop),
      recorder_(settings ? static_cast<long long>(settings->camera_id.load()) : -1LL, settings) {
  // GStreamer must be initialised before any registry call below, and the ranks are set before
  // start ever parses the pipeline.
  init_gstreamer_once();
  demote_incompatible_plugins(gstreamer_format);
  scan_plugin_folder_once();

  // GPU use comes only from settings; without settings every frame takes the CPU path.
  if (settings_ != nullptr && settings_->gpu_enabled.load()) {
    gpu_enabled_ = true;
    gpu_id_ = settings_->gpu_id.load();
    gpu_ = OvraGpuSupport::getInstance(gpu_id_);
    // Sets DISPLAY for the whole process, overwriting any value already there.
    if (gpu_->is_jetson()) {
      ::setenv("DISPLAY", ":0", 1);
    }
  }

  // Only the exact value "1" turns recording off for this stream; any other value leaves the
  // recording manager's global choice.
  auto zr = options.find("zandrelone_recording");
  if (zr != options.end() && zr->second == "1") {
    OvraLogEntry().info() << "Skipping video recording because zandrelone_recording is set.  Assuming Zandrel One "
                             "will perform the video recording";
    recording_ = false;
  } else {
    recording_ = RecordingManager::instance().is_enabled();
  }
  // The description is built once here; every start parses this same string anew.
  prepare_pipeline(gstreamer_format, options);
}

GStreamerWrapper::~GStreamerWrapper() {
  // The pipeline goes first, so nothing posts to this object's bus handler any more; the
  // conversion buffer and device copy are then released, each with the allocator that made it.
  unload();
  release_conversion_buffer();
  if (gpu_copy_ != nullptr && gpu_ != nullptr) {
    gpu_->memory_free_gpu_buffer(gpu_copy_);
  }
  gpu_copy_ = nullptr;
}

void GStreamerWrapper::prepare_pipeline(const std::string& gstreamer_format, StreamOptions& options) {
  // The formatter is told whether recording, the GPU and a Jetson are in use and the frame-rate
  // cap, and chooses the elements from them.
  GStreamerStringFormatter formatter(recording_, gpu_enabled_, gpu_ != nullptr && gpu_->is_jetson(), max_fps_);
  launch_description_ = formatter.build_pipeline(url_, gstreamer_format, options);
}

void GStreamerWrapper::demote_incompatible_plugins(const std::string& gstreamer_format) {
  // Only these four formats have the two NVIDIA decoders taken out of autoplugging; the log line
  // below is written for every format.
  if (gstreamer_format == "rtspmjpeg" || gstreamer_format == "generic" || gstreamer_format == "httpmjpeg" ||
      gstreamer_format == "genericalt") {
    GstRegistry* registry = gst_registry_get();
    for (const char* name : {"nvjpegdec", "nvv4l2decoder"}) {
      // The lookup returns a reference, dropped once the rank is set; a decoder that is not
      // installed is skipped.
      if (GstPluginFeature* feature = gst_registry_lookup_feature(registry, name)) {
        gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
        gst_object_unref(feature);
      }
    }
  }
  OvraLogEntry().info() << "Checking for incompatible GStreamer plugins";
}

void GStreamerWrapper::set_state(PipelineState state) {
  std::lock_guard<std::mutex> lock(lock_);
  state_ = state;
}

StreamFailure GStreamerWrapper::first_failure() {
  std::lock_guard<std::mutex> lock(lock_);
  return first_failure_;
}

void GStreamerWrapper::start() {
  const std::string url = ovrasupport::mask_url_passwords(url_);
  OvraLogEntry().info() << "Video Stream Starting: " << url;
  OvraLogEntry().debug() << "Video Stream Pipeline: " << ovrasupport::mask_url_passwords(launch_description_);

  const int64_t now = ovrasupport::getEpochTimeMs();
  const int64_t since = now - last_start_ms_;
  // Example: last start at 10,000 ms and now 10,500 gives since 500, so the call sleeps 1,500 ms;
  // a since of 0 or less is never delayed.
  if (since >= 1 && since < kMinStartSpacingMs) {
    OvraLogEntry().debug() << "Video Stream delaying stream restart for minimum of " << kMinStartSpacingMs
                           << " milliseconds";
    ovrasupport::sleep_ms(static_cast<int>(last_start_ms_ + kMinStartSpacingMs - now));
  }
  // The time recorded is the one before the sleep, so the next spacing counts from it.
  last_start_ms_ = now;

  if (pipeline_ != nullptr) {
    unload();   // a start without unload must not leak the running pipeline
  }
  // The previous copy of the description is freed before a new one is made; g_free accepts null.
  g_free(launch_copy_);
  launch_copy_ = g_strdup(launch_description_.c_str());
  GError* error = nullptr;
  // A pipeline and an error can come back together; the error check below then ends the start with
  // the pipeline kept but not played, released by the next start or by unload.
  pipeline_ = gst_parse_launch(launch_copy_, &error);
  if (pipeline_ == nullptr) {
    OvraLogEntry().warn() << "Pipeline failed to load " << url;
  }
  {
    // Reset under the lock: the first sized sample after this start sets a fresh reference, and
    // failures of earlier runs are forgotten.
    std::lock_guard<std::mutex> lock(lock_);
    reference_width_ = -1;
    reference_height_ = -1;
    first_failure_ = StreamFailure();
  }
  if (error != nullptr) {
    OvraLogEntry().info() << "Video Stream Error: " << ovrasupport::mask_url_passwords(error->message);
    g_error_free(error);
    return;
  }
  if (pipeline_ == nullptr) {
    return;
  }

  guard_picture_sizes(pipeline_);
  if (GST_IS_BIN(pipeline_)) {
    appsink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  }
  bus_ = gst_element_get_bus(pipeline_);
  // The handler runs on whatever thread posts, so errors reach state_ without a main loop; unload
  // removes it before the bus is released, so `this` is not used after.
  gst_bus_set_sync_handler(bus_, &GStreamerWrapper::on_bus_message, this, nullptr);

  if (appsink_ != nullptr && GST_IS_APP_SINK(appsink_)) {
    GstCaps* caps = gst_caps_from_string(gpu_enabled_ ? kCapsGpu : kCapsCpu);
    gst_app_sink_set_caps(GST_APP_SINK(appsink_), caps);
    gst_caps_unref(caps);
    // Samples are taken only by the pulls in read_frame; with drop on, a full queue discards its
    // oldest samples instead of blocking the pipeline.
    gst_app_sink_set_emit_signals(GST_APP_SINK(appsink_), FALSE);
    gst_app_sink_set_drop(GST_APP_SINK(appsink_), TRUE);
  } else if (appsink_ != nullptr) {
    gst_object_unref(appsink_);   // an element named "sink" that is no appsink delivers nothing
    appsink_ = nullptr;
  }

  // A plain substring search: any description containing "recorder_sink" gets the recorder
  // attached.
  if (launch_description_.find("recorder_sink") != std::string::npos) {
    OvraLogEntry().info() << "Setting up recorder sink";
    recorder_.attach(pipeline_);
  } else if (recording_) {
    OvraLogEntry().warn() << "Recording enabled, but recorder appsink does not exist - video will NOT be recorded";
  }

  // Waiting before the change, so that an error posted while the pipeline starts is
  // not overwritten afterwards.
  {
    std::lock_guard<std::mutex> lock(lock_);
    new_frame_ = false;
    state_ = PIPELINE_WAITING;
  }
  // A live source may answer asynchronously; only an immediate failure is marked here, later
  // errors come through the bus handler.
  const GstStateChangeReturn result = gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  OvraLogEntry().info() << "Video state change " << static_cast<int>(result);
  OvraLogEntry().info() << "Video Stream Start complete";
  if (result == GST_STATE_CHANGE_FAILURE) {
    set_state(PIPELINE_STOPPED);
  }
}

// At most one sample is converted per call, and a frame is reported once, since new_frame_ is
// cleared when it is handed over; false also covers the call that reloads a stopped looping
// pipeline.
bool GStreamerWrapper::read_frame(cv::Mat* out, int size_out[2]) {
  dropped_ = 0;
  if (appsink_ != nullptr) {
    if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink_), kPullWaitNs)) {
      timeval t0{};
      timeval t1{};
      ovrasupport::getTimeMonotonic(t0);
      sample_to_frame(sample);
      ovrasupport::getTimeMonotonic(t1);
      gst_sample_unref(sample);
      // Example: a 45 ms conversion allows 2 extra pulls; each sample they get is discarded and
      // counted in dropped_, so the next call starts nearer the live edge.
      const int attempts = late_pull_attempts(ovrasupport::diffclock(t1, t0));
      for (int i = 0; i < attempts; ++i) {
        if (GstSample* late = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink_), kPullWaitNs)) {
          gst_sample_unref(late);
          ++dropped_;
        }
      }
    }
  }
  // One non-blocking pass of the default main context, dispatching whatever is ready there.
  g_main_context_iteration(nullptr, FALSE);

  std::unique_lock<std::mutex> lock(lock_);
  // STOPPED follows an error, an end of stream (including the one a size change posts) or a failed
  // start; the lock is released first because start takes it.
  if (state_.load() == PIPELINE_STOPPED && loop_) {
    lock.unlock();
    unload();
    start();
    return false;
  }
  if (!new_frame_) {
    return false;
  }
  // On the GPU paths frame_ is empty and the picture is at gpu_frame_, so only the CPU path checks
  // the Mat.
  if (!gpu_enabled_ && (frame_.empty() || frame_.rows == 0 || frame_.cols == 0)) {
    return false;
  }
  // cv::Mat assignment shares pixels: on the CPU paths other than GRAY8 they are the conversion
  // buffer, which the next conversion writes over.
  if (out != nullptr) {
    *out = frame_;
  }
  if (size_out != nullptr) {
    size_out[0] = frame_width_;
    size_out[1] = frame_height_;
  }
  new_frame_ = false;
  return true;
}

void GStreamerWrapper::stop() {
  // Only marks the state; the pipeline keeps running until unload, and a looping read_frame
  // reloads it on its next call.
  std::lock_guard<std::mutex> lock(lock_);
  state_ = PIPELINE_STOPPED;
  new_frame_ = false;
}

void GStreamerWrapper::unload() {
  // Nothing loaded (a second unload, or destruction after unload): nothing to tear down
  // and nothing to log, so the teardown shows once in the log.
  if (pipeline_ == nullptr && bus_ == nullptr && appsink_ == nullptr && launch_copy_ == nullptr) {
    return;
  }
  const std::string url = ovrasupport::mask_url_passwords(url_);
  OvraLogEntry().info() << "Video Stream Unloading: " << url;
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  if (bus_ != nullptr) {
    // Messages still queued are popped with a 100 ns wait each until none is left; then the
    // handler is removed and the bus set flushing, so anything posted later is discarded.
    while (GstMessage* message = gst_bus_timed_pop(bus_, 100)) {
      gst_message_unref(message);
    }
    gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus_, TRUE);
    gst_object_unref(bus_);
    bus_ = nullptr;
  }
  recorder_.detach();
  if (appsink_ != nullptr) {
    gst_object_unref(appsink_);
    appsink_ = nullptr;
  }
  g_free(launch_copy_);
  launch_copy_ = nullptr;
  OvraLogEntry().info() << "Video Stream Unloaded: " << url;
}

void GStreamerWrapper::ensure_conversion_buffer(size_t bytes) {
  // The buffer only grows: going from 1920x1080 (6,220,800 bytes) to 1280x720 keeps the bigger
  // one.
  if (conversion_buffer_ != nullptr && conversion_capacity_ >= bytes) {
    return;
  }
  release_conversion_buffer();
  // Pinned host memory is tried first with a GPU; if that fails, heap memory is used and
  // conversion_pinned_ tells release which free to call.
  if (gpu_enabled_ && gpu_ != nullptr) {
    conversion_buffer_ = static_cast<uint8_t*>(gpu_->memory_allocate_pinned_memory_buffer(bytes));
    conversion_pinned_ = conversion_buffer_ != nullptr;
  }
  if (conversion_buffer_ == nullptr) {
    conversion_buffer_ = new uint8_t[bytes];
    conversion_pinned_ = false;
  }
  conversion_capacity_ = bytes;
}

void GStreamerWrapper::release_conversion_buffer() {
  if (conversion_buffer_ != nullptr) {
    if (conversion_pinned_ && gpu_ != nullptr) {
      gpu_->memory_free_pinned_memory_buffer(conversion_buffer_);
    } else {
      delete[] conversion_buffer_;
    }
  }
  conversion_buffer_ = nullptr;
  conversion_pinned_ = false;
  conversion_capacity_ = 0;
}

// Called with the lock held. The planes are read with the strides the caps describe:
// rows of widths that are not a multiple of four carry padding.
bool GStreamerWrapper::convert_cpu(GstSample* sample, GstBuffer* buffer, const std::string& format, int width,
                                   int height) {
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) {
    return false;
  }
  GstVideoFrame video{};
  if (!gst_video_frame_map(&video, &info, buffer, GST_MAP_READ)) {
    return false;
  }
  const auto plane = [&](int i) { return static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, i)); };
  const auto stride = [&](int i) { return GST_VIDEO_FRAME_PLANE_STRIDE(&video, i); };
  bool ok = true;
  if (format == "GRAY8") {
    const cv::Mat gray(height, width, CV_8UC1, const_cast<uint8_t*>(plane(0)), static_cast<size_t>(stride(0)));
    cv::Mat owned;
    // cvtColor allocates its own output, so frame_ stays valid after the mapped buffer is unmapped
    // below.
    cv::cvtColor(gray, owned, cv::COLOR_GRAY2BGR);
    frame_ = owned;
  } else {
    // Output is packed BGR with no padding, width*3 bytes a row: 640x480 needs 921,600 bytes.
    ensure_conversion_buffer(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint8_t* dst = conversion_buffer_;
    const int dst_stride = width * 3;
    if (format == "I420") {
      // libyuv's RGB24 stores bytes as B, G, R, which is the BGR order OpenCV expects.
      ok = libyuv::I420ToRGB24(plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), dst, dst_stride,
                               width, height) == 0;
    } else if (format == "NV12") {
      ok = libyuv::NV12ToRGB24(plane(0), stride(0), plane(1), stride(1), dst, dst_stride, width, height) == 0;
    } else if (format == "NV21") {
      ok = libyuv::NV21ToRGB24(plane(0), stride(0), plane(1), stride(1), dst, dst_stride, width, height) == 0;
    } else if (format == "BGR") {
      // BGR is already the target layout; rows are copied one by one to drop the source stride's
      // padding.
      for (int y = 0; y < height; ++y) {
        std::memcpy(dst + static_cast<size_t>(y) * dst_stride, plane(0) + static_cast<size_t>(y) * stride(0),
                    static_cast<size_t>(dst_stride));
      }
    } else {
      // An unlisted format leaves the buffer as it was; frame_ is still set over it below and
      // false is returned.
      ok = false;
    }
    // frame_ wraps the conversion buffer without copying or owning it.
    frame_ = cv::Mat(height, width, CV_8UC3, dst);
  }
  gst_video_frame_unmap(&video);
  return ok;
}

// Reads size, media type and raw format from the first caps structure, checks the size against the
// reference, then fills frame_ or gpu_frame_ under the lock and marks a new frame; runs on
// read_frame's thread.
void GStreamerWrapper::sample_to_frame(GstSample* sample) {
  int width = 0;
  int height = 0;
  std::string name;
  std::string format;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps != nullptr && gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    name = gst_structure_get_name(s);
    if (const gchar* f = gst_structure_get_string(s, "format")) format = f;
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map{};
  // The buffer stays mapped to the end of every path, since the GPU paths read map.data directly.
  const bool mapped = buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ);

  if (width > 0 && height > 0) {
    int ref_w;
    int ref_h;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // -1 means no reference since the last start; the first sized sample sets it.
      if (reference_width_ == -1) {
        OvraLogEntry().info() << "Video Stream received initial width/height to " << width << "x" << height;
        reference_width_ = width;
        reference_height_ = height;
      }
      ref_w = reference_width_;
      ref_h = reference_height_;
    }
    // Posted without the lock: the bus handler takes it on this thread.
    if (significant_size_change(ref_w, ref_h, width, height)) {
      OvraLogEntry().info() << "Video Stream Detected significant decrease in camera resolution " << ref_w << "x"
                            << ref_h << " -> " << width << "x" << height << " -- Triggering reconnect.";
      if (pipeline_ != nullptr) {
        // The handler marks the pipeline stopped, a looping read_frame reloads it, and start's
        // reset lets the new size become the reference; std::mutex is not recursive, hence the
        // unlocked post.
        gst_element_post_message(pipeline_, gst_message_new_eos(GST_OBJECT(pipeline_)));
      }
    }
  }

  std::unique_lock<std::mutex> lock(lock_);
  // Any sample, even one without a size, moves a waiting pipeline to playing.
  if (state_.load() == PIPELINE_WAITING) {
    state_ = PIPELINE_PLAYING;
  }
  // A sample without size, or one that could not be mapped, yields no frame; the 1 ms sleep is
  // taken outside the lock.
  if (width <= 0 || height <= 0 || !mapped) {
    if (mapped) gst_buffer_unmap(buffer, &map);
    lock.unlock();
    ovrasupport::sleep_ms(1);
    return;
  }

  bool cpu = false;
  if (gpu_enabled_ && format == "NV12") {
    // The reader is made on first use for gpu_id_ and kept across restarts.
    if (!decoder_) decoder_ = std::make_unique<VideoReaderAccelerated>(gpu_id_);
    // A failed conversion also withdraws a frame not yet handed over, since new_frame_ is cleared.
    if (!decoder_->convert_nv12_to_bgr(map.data, width, height)) {
      OvraLogEntry().info() << "Jetson NV12 conversion skipped";
      new_frame_ = false;
      gst_buffer_unmap(buffer, &map);
      return;
    }
    gpu_frame_ = decoder_->get_data_ptr();
    frame_ = cv::Mat();
  } else if (gpu_enabled_ && (name == "video/x-h264" || name == "video/x-h265" || name == "image/jpeg")) {
    if (!decoder_) decoder_ = std::make_unique<VideoReaderAccelerated>(gpu_id_);
    // Anything here that is neither H.264 nor H.265 is treated as JPEG.
    const VideoStreamFormat kind =
        name == "video/x-h264" ? VIDEO_FORMAT_H264 : (name == "video/x-h265" ? VIDEO_FORMAT_H265 : VIDEO_FORMAT_JPEG);
    if (!decoder_->read_stream_frame(map.data, map.size, kind, width, height)) {
      new_frame_ = false;
      gst_buffer_unmap(buffer, &map);
      return;
    }
    gpu_frame_ = decoder_->get_data_ptr();
    frame_ = cv::Mat();
  } else {
    cpu = true;
    if (!convert_cpu(sample, buffer, format, width, height)) {
      OvraLogEntry().warn() << "Failed to convert from GStreamer " << format << " to BGR";
    }
    // A CPU-converted frame is copied to a pitched device buffer, so with a GPU gpu_frame_ is set
    // on every path; a failed allocation leaves it null.
    if (gpu_enabled_ && gpu_ != nullptr && !frame_.empty()) {
      // The device copy follows the frame size (reallocated when it changes).
      if (gpu_copy_ == nullptr || gpu_copy_size_ != frame_.size()) {
        if (gpu_copy_ != nullptr) gpu_->memory_free_gpu_buffer(gpu_copy_);
        size_t pitch = 0;
        gpu_copy_ = gpu_->memory_allocate_gpu_pitched_buffer(frame_.cols, frame_.rows, 3, pitch);
        gpu_copy_size_ = frame_.size();
      }
      if (gpu_copy_ != nullptr) {
        gpu_->copy_image_to_gpu(frame_, gpu_copy_);
      }
      gpu_frame_ = gpu_copy_;
    }
  }
  new_frame_ = true;
  frame_width_ = width;
  frame_height_ = height;
  gst_buffer_unmap(buffer, &map);
  lock.unlock();
  // Only CPU conversions are followed by a 1 ms sleep, taken once the lock is released.
  if (cpu) {
    ovrasupport::sleep_ms(1);
  }
}

// Runs on the posting thread, a streaming thread or the caller's own for sample_to_frame's end of
// stream, so a thread holding lock_ must not post; every message is consumed here.
GstBusSyncReply GStreamerWrapper::on_bus_message(GstBus* /*bus*/, GstMessage* message, gpointer user_data) {
  auto* self = static_cast<GStreamerWrapper*>(user_data);
  // No exception may leave a callback called from GStreamer's C code, so all are caught and
  // logged.
  try {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        const char* source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : nullptr;
        const std::string text = ovrasupport::mask_url_passwords(error ? error->message : "");
        OvraLogEntry().warn() << "Video Stream Error: " << text << " " << (source ? source : "(NULL)");
        {
          std::lock_guard<std::mutex> lock(self->lock_);
          // Only the first error since the last start is kept; later ones are logged and still
          // stop the pipeline.
          if (!self->first_failure_.any) {
            StreamFailure& first = self->first_failure_;
            first.any = true;
            first.domain = error ? error->domain : 0;
            first.code = error ? error->code : 0;
            first.message = text;
            // GStreamer's "Internal data stream error" for data no element took: a source
            // with no stream the pipeline can use (sound alone) ends so.
            first.not_linked = debug != nullptr && std::strstr(debug, "not-linked") != nullptr;
            // rtspsrc and souphttpsrc put the server's answer into the details.
            const GstStructure* details = nullptr;
            gst_message_parse_error_details(message, &details);
            if (details != nullptr) {
              guint status = 0;
              if (gst_structure_get_uint(details, "rtsp-status-code", &status) ||
                  gst_structure_get_uint(details, "http-status-code", &status)) {
                // status stays as first_failure_ was reset when neither field is present.
                first.status = status;
              }
              first.picture_refused = gst_structure_has_name(details, kPictureRefusedDetails);
            }
          }
        }
        if (error) g_error_free(error);
        g_free(debug);
        // Set after the lock_guard block has ended, since set_state takes lock_ itself.
        self->set_state(PIPELINE_STOPPED);
        break;
      }
      case GST_MESSAGE_EOS:
        self->set_state(PIPELINE_STOPPED);
        break;
      case GST_MESSAGE_WARNING: {
        GError* error = nullptr;
        gst_message_parse_warning(message, &error, nullptr);
        OvraLogEntry().warn() << "Video Stream Warning: " << ovrasupport::mask_url_passwords(error ? error->message : "");
        if (error) g_error_free(error);
        break;
      }
      case GST_MESSAGE_INFO: {
        GError* error = nullptr;
        gst_message_parse_info(message, &error, nullptr);
        OvraLogEntry().info() << "Video Stream Info: " << ovrasupport::mask_url_passwords(error ? error->message : "");
        if (error) g_error_free(error);
        break;
      }
      case GST_MESSAGE_STREAM_STATUS: {
        GstStreamStatusType type;
        GstElement* owner = nullptr;
        gst_message_parse_stream_status(message, &type, &owner);
        const GValue* object = gst_message_get_stream_status_object(message);
        if (type == GST_STREAM_STATUS_TYPE_CREATE && object != nullptr && G_VALUE_HOLDS_OBJECT(object) &&
            GST_IS_TASK(g_value_get_object(object))) {
          gst_task_set_enter_callback(GST_TASK(g_value_get_object(object)), &GStreamerWrapper::on_stream_thread_enter,
                                      nullptr, nullptr);
        }
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "Video Stream bus handler error: " << e.what();
  } catch (...) {
    OvraLogEntry().error() << "Video Stream bus handler error";
  }
  // Nothing reads this bus: messages passed on would pile up for the pipeline's life.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// Runs on the new streaming thread; a refused priority is only logged with the kernel thread id,
// and any exception is swallowed, as in the bus handler.
void GStreamerWrapper::on_stream_thread_enter(GstTask* /*task*/, GThread* /*thread*/, gpointer /*user_data*/) {
  try {
    if (!ovrasupport::set_current_thread_high_priority()) {
      OvraLogEntry().info() << "Using normal priority for gstreamer thread "
                            << static_cast<unsigned long long>(::syscall(SYS_gettid));
    }
  } catch (...) {
  }
}

}  // namespace ovra
