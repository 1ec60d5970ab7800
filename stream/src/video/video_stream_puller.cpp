/*
 * Runs the reading thread behind VideoStreamPuller. connect builds a State from the puller's
 * format, options, settings and queue, then starts stream_pull_thread on it through PullThread;
 * disconnect clears running and joins the thread. While running is set, the thread builds a
 * GStreamerWrapper, starts it and runs stream_frame_loop, which returns only when running is
 * cleared or a runtime_error escapes. It then marks the stream disconnected and pauses a second
 * before reopening. The getters read State's atomics from the caller's thread.
 */
#include "video_stream_puller.h"

#include <stdexcept>

#include <opencv2/core.hpp>

#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrastream/stream_config.h>

#include "frame_queue.h"
#include "gstreamer_wrapper.h"
#include "recording_manager.h"
#include "ovrasupport/url_mask.h"

namespace ovra {

namespace {

constexpr int kReconnectPauseMs = 1000;

// Sleeps `ms`, returning early once the puller is told to stop.
void pause_while_running(const VideoStreamPuller::State& state, int ms) {
  // Sleeping in 50 ms steps lets disconnect's join wait at most about 50 ms; 1000 ms becomes 20
  // steps, and the last step is min(50, ms - slept).
  for (int slept = 0; slept < ms && state.running.load(); slept += 50) {
    ovrasupport::sleep_ms(std::min(50, ms - slept));
  }
}

void stream_frame_loop(VideoStreamPuller::State& state, GStreamerWrapper& wrapper) {
  ovrasupport::set_current_thread_high_priority();
  // Starting the clock here gives a new pipeline 90 s from loop entry before the inactivity
  // restart.
  int64_t last_frame_ms = ovrasupport::getEpochTimeMs();
  if (!state.running.load()) {
    return;
  }
  try {
    for (;;) {
      // Refreshed on every pass from the wrapper's state, whether or not a frame arrives.
      state.connected = !wrapper.is_stopped() && !wrapper.is_waiting();
      // Taken before read_frame, so a frame's stamp is the time just before it was read.
      const int64_t t = ovrasupport::getEpochTimeMs();
      cv::Mat frame;
      int size[2] = {0, 0};
      if (wrapper.read_frame(&frame, size)) {
        state.last_update = t;
        // With no settings the CPU path is used.
        if (state.settings != nullptr && state.settings->gpu_enabled.load()) {
          state.queue->push_gpu_frame(size[0], size[1], wrapper.get_gpu_frame(), t);
        } else {
          state.queue->push_frame(frame, t, true);
        }
        state.queue->add_skipped_frames(size[0], size[1], wrapper.get_dropped_count());
        // Camera id -1 is reported when there are no settings.
        RecordingManager::instance().update_camera(state.settings ? state.settings->camera_id.load() : -1, t,
                                                   state.queue->has_motion());
        last_frame_ms = t;
      } else {
        const int64_t now = ovrasupport::getEpochTimeMs();
        // For example, with the last frame at 0 ms, the check at 90001 ms gives 90001 > 90000 and
        // the wrapper is stopped; resetting last_frame_ms means the next stop can come only about
        // 90 s later.
        if (now - last_frame_ms > VideoStreamPuller::kInactivityRestartMs) {
          last_frame_ms = now;
          OvraLogEntry().warn() << "Restarting camera stream due to inactivity";
          wrapper.stop();
        }
        ovrasupport::sleep_ms(10);
      }
      ovrasupport::sleep_ms(1);
      if (!state.running.load()) {
        // A cleared flag is read again 100 ms later before the loop returns.
        ovrasupport::sleep_ms(100);
        if (!state.running.load()) {
          return;
        }
      }
    }
  } catch (const std::runtime_error& e) {
    OvraLogEntry().error() << "Exception happened " << e.what();
  }
}

void stream_pull_thread(VideoStreamPuller::State* state) {
  // The masked URL is used only in logs; the wrapper gets the unmasked one.
  const std::string url = ovrasupport::mask_url_passwords(state->url);
  while (state->running.load()) {
    try {
      OvraLogEntry().info() << "Opening stream: " << url;
      auto loop_option = state->options.find("loop");
      // Looping is on unless "loop" is exactly "false" or "0": an absent option or "no" both mean
      // true.
      const bool loop = !(loop_option != state->options.end() &&
                          (loop_option->second == "false" || loop_option->second == "0"));
      const int max_fps = state->settings ? state->settings->max_fps.load() : -1;
      // The wrapper is local, so each pass builds a fresh pipeline and destroys it when the try
      // block ends.
      GStreamerWrapper wrapper(state->url, state->gstreamer_format, state->options, state->settings, loop, max_fps);
      OvraLogEntry().info() << "Video stream connecting... (" << url << ")";
      wrapper.start();
      if (!wrapper.is_stopped()) {
        OvraLogEntry().info() << "Video stream initializing (" << url << ")";
        stream_frame_loop(*state, wrapper);
      } else {
        OvraLogEntry().error() << "Stream " << url << " failed to open";
      }
      // connected is cleared on every exit path, so is_connected reads false while the thread
      // reconnects.
      state->connected = false;
    } catch (const std::runtime_error& e) {
      state->connected = false;
      OvraLogEntry().error() << "VideoPuller exception " << e.what();
    } catch (const std::exception& e) {
      state->connected = false;
      OvraLogEntry().error() << "VideoPuller Generic exception " << e.what();
    } catch (...) {
      state->connected = false;
      OvraLogEntry().error() << "VideoPuller Generic exception (unknown)";
    }
    // The pause follows every pass, whether it succeeded or failed.
    pause_while_running(*state, kReconnectPauseMs);
  }
}

}  // namespace

VideoStreamPuller::VideoStreamPuller(FrameQueue* queue, StreamConfig* settings) : VideoPuller(queue, settings) {}

VideoStreamPuller::VideoStreamPuller(FrameQueue* queue, StreamConfig* settings, std::string gstreamer_format,
                                     StreamOptions options)
    : VideoPuller(queue, settings), gstreamer_format_(std::move(gstreamer_format)), options_(std::move(options)) {}

VideoStreamPuller::~VideoStreamPuller() { disconnect(); }

void VideoStreamPuller::connect(std::string url) {
  // The old thread is stopped and joined before a new State replaces it.
  if (pull_.state()) {
    disconnect();
  }
  auto state = std::make_unique<State>();
  state->url = std::move(url);
  state->gstreamer_format = gstreamer_format_;
  state->options = options_;
  state->settings = settings;
  // last_update starts at connect time, so it is non-zero before the first frame arrives.
  state->last_update = ovrasupport::getEpochTimeMs();
  state->queue = queue;
  pull_.start(std::move(state), stream_pull_thread);
}

void VideoStreamPuller::disconnect() {
  pull_.stop();
}

bool VideoStreamPuller::is_connected() { return pull_.state() && pull_.state()->connected.load(); }

int64_t VideoStreamPuller::get_last_update() {
  return pull_.state() ? pull_.state()->last_update.load() : 0;
}

// The unmasked URL is returned, as it was given to connect.
std::string VideoStreamPuller::get_url() { return pull_.state() ? pull_.state()->url : std::string(); }

void VideoStreamPuller::set_int_option(int value) { int_option_ = value; }

double VideoStreamPuller::get_fps() { return 0.0; }

}  // namespace ovra
