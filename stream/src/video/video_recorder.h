// The recorder sink of one live pipeline: it takes the encoded H.264 branch that ends
// in the appsink named "recorder_sink" and hands every buffer, with the frame size and
// the recording gate (always open, or the camera's motion when the stream uses motion),
// to its camera's clip writer. Samples are pulled only while recording is switched on
// in the process. The writer, with its key frame and pre-buffer, outlives pipeline
// restarts; destroying the recorder writes out an open clip.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <mutex>

#include "video_writer_impl.h"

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
  // Logs "Unloading video recorder sink" and releases the sink: once per pipeline
  // unload. Attaching again and destruction release quietly, so the log shows each
  // teardown once.
  void detach();
  bool is_attached() const { return sink != nullptr; }

protected:
  static GstFlowReturn on_new_sample(GstAppSink* appsink, gpointer user_data);
  static GstFlowReturn on_new_preroll(GstAppSink* appsink, gpointer user_data);
  // One encoded buffer of a width x height stream, under the recorder's mutex.
  virtual void handle_sample(const guint8* data, gsize size, int width, int height);

  long long camera_id;
  GstElement* sink = nullptr;   // a reference while attached
  std::mutex mutex;             // serialises all work on the writer
  VideoWriterImpl writer;
  StreamConfig* config;         // not owned

private:
  void release_sink();
};

}  // namespace ovra
