// Video sources of a stream: at most one puller, replaced on every connect.
#include "ovra_stream_impl.h"

#include <ovralog/ovralog.h>

#include <ovrastream/video_file_reader.h>

#include "video_file_puller.h"
#include "video_puller.h"
#include "video_stream_puller.h"

namespace ovra {

namespace {

std::unique_ptr<VideoPuller> make_stream_puller(FrameQueue* queue, StreamConfig* settings,
                                                const std::string& gstreamer_format,
                                                const std::map<std::string, std::string>& options) {
  return std::make_unique<VideoStreamPuller>(queue, settings, gstreamer_format, options);
}

}  // namespace

// Replaces any current source with a stream puller. Under source_mutex the old puller is
// disconnected and destroyed before the new one exists, so two sources never feed the queue at
// once. The URL travels both in options under "url" and as the connect argument, and max_fps is
// handed to the puller before it connects.
void OvraStreamImpl::connect_video_stream_url(std::string url, std::string gstreamer_format,
                                              std::map<std::string, std::string> options) {
  options["url"] = url;
  std::lock_guard<std::mutex> lock(source_mutex);
  if (puller) {
    puller->disconnect();
    puller.reset();
  }
  // Stream mode, so video_file_error answers empty.
  file_mode = false;
  puller = make_stream_puller(&frame_queue, settings.get(), gstreamer_format, options);
  if (!puller) {
    return;
  }
  puller->set_int_option(settings->max_fps.load());
  puller->connect(options["url"]);
}

void OvraStreamImpl::disconnect_video_stream() {
  std::lock_guard<std::mutex> lock(source_mutex);
  if (puller) {
    // Only disconnects: the puller stays, so get_stream_url still answers. disconnect_video_file
    // destroys the puller instead.
    puller->disconnect();
  }
}

std::string OvraStreamImpl::get_stream_url() {
  std::lock_guard<std::mutex> lock(source_mutex);
  return puller ? puller->get_url() : std::string();
}

void OvraStreamImpl::connect_video_file(std::string path, long long start_epoch_ms) {
  connect_video_file(nullptr, std::move(path), start_epoch_ms);
}

// Takes an already opened reader, or null together with a path as the single-argument overload
// passes. File mode lets video_file_error report the puller's error.
void OvraStreamImpl::connect_video_file(std::unique_ptr<VideoFileReader> opened, std::string path,
                                        long long start_epoch_ms) {
  std::lock_guard<std::mutex> lock(source_mutex);
  if (puller) {
    puller->disconnect();
    puller.reset();
  }
  file_mode = true;
  auto file = std::make_unique<VideoFilePuller>(&frame_queue, settings.get(), start_epoch_ms);
  file->connect(std::move(opened), std::move(path));
  puller = std::move(file);
}

void OvraStreamImpl::disconnect_video_file() {
  std::lock_guard<std::mutex> lock(source_mutex);
  if (puller) {
    puller->disconnect();
    puller.reset();
  }
}

bool OvraStreamImpl::video_file_active() {
  std::lock_guard<std::mutex> lock(source_mutex);
  // Reports on any puller, stream pullers included, not only file pullers.
  return puller ? puller->is_connected() : false;
}

std::string OvraStreamImpl::video_file_error() {
  std::lock_guard<std::mutex> lock(source_mutex);
  return puller && file_mode ? puller->get_error() : std::string();
}

double OvraStreamImpl::get_video_file_fps() {
  std::lock_guard<std::mutex> lock(source_mutex);
  return puller ? puller->get_fps() : 0.0;
}

}  // namespace ovra
