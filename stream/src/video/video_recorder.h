// The recorder sink of one live pipeline: it takes the encoded H.264 branch that ends
// in the appsink named "recorder_sink" while clip recording is on. Samples are pulled
// only while recording is switched on in the process; the clip writer they feed comes
// with clip recording.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <mutex>

namespace ovra {

class StreamConfig;

class GStreamerVideoRecorder {
public:
  GStreamerVideoRecorder(long long camera_id, StreamConfig* config);
  virtual ~GStreamerVideoRecorder();
  GStreamerVideoRecorder(const GStreamerVideoRecorder&) = delete;
  GStreamerVideoRecorder& operator=(const GStreamerVideoRecorder&) = delete;

  // Takes the pipeline's "recorder_sink" appsink (none: nothing happens).
  void attach(GstElement* pipeline);
  // Lets go of the appsink; its callbacks stay on the (already stopped) element.
  void detach();
  bool is_attached() const { return sink != nullptr; }

protected:
  static GstFlowReturn on_new_sample(GstAppSink* appsink, gpointer user_data);
  static GstFlowReturn on_new_preroll(GstAppSink* appsink, gpointer user_data);
  // One encoded buffer of a width x height stream, under the recorder's mutex.
  virtual void handle_sample(const guint8* data, gsize size, int width, int height);

  long long camera_id;
  GstElement* sink = nullptr;   // a reference while attached
  std::mutex mutex;
  StreamConfig* config;         // not owned
};

}  // namespace ovra
