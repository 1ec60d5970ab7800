/*
 * Connects a live pipeline's appsink named "recorder_sink" to this camera's clip writer. attach
 * takes a reference to the sink and installs static callbacks that receive the recorder as user
 * data. on_new_sample pulls each sample while recording is enabled, reads the width and height
 * from its caps, maps its buffer and hands it to handle_sample under the mutex; handle_sample sets
 * the frame size and the recording gate on the writer before adding the packet. The same mutex
 * orders sample handling against the destructor's final clip write.
 */
#include "video_recorder.h"

#include <ovralog/ovralog.h>

#include "ovrastream/stream_config.h"
#include "recording_manager.h"

namespace ovra {

GStreamerVideoRecorder::GStreamerVideoRecorder(long long camera_id, StreamConfig* config)
    : camera_id(camera_id), config(config) {
  writer.set_camera_id(camera_id);
}

GStreamerVideoRecorder::~GStreamerVideoRecorder() {
  // The reference is dropped before the clip is written; the callbacks may still hold this pointer
  // as user data.
  release_sink();   // the wrapper's unload already logged the detach
  // The pipeline is stopped by now; finish the open clip under the lock all the same.
  try {
    std::lock_guard<std::mutex> lock(mutex);
    writer.write_mp4_clip();
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "Unable to write the last video clip: " << e.what();
  } catch (...) {
    OvraLogEntry().error() << "Unable to write the last video clip";
  }
}

void GStreamerVideoRecorder::attach(GstElement* pipeline) {
  OvraLogEntry().info() << "Setting up video recorder sink";
  release_sink();   // a sink of an earlier pipeline, detached (and logged) at its unload
  // Every early return below leaves the recorder unattached, because release_sink has already
  // cleared sink.
  if (pipeline == nullptr || !GST_IS_BIN(pipeline)) {
    return;
  }
  // gst_bin_get_by_name returns a new reference: it is either unreffed at once or kept in sink
  // until release_sink.
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), "recorder_sink");
  if (element == nullptr) {
    return;
  }
  if (!GST_IS_APP_SINK(element)) {
    gst_object_unref(element);
    return;
  }
  sink = element;
  GstAppSink* appsink = GST_APP_SINK(sink);
  gst_app_sink_set_emit_signals(appsink, TRUE);
  // With drop on and at most 3 buffers, samples that are not pulled are discarded oldest first
  // instead of piling up.
  gst_app_sink_set_drop(appsink, TRUE);
  gst_app_sink_set_max_buffers(appsink, 3);
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = nullptr;
  callbacks.new_preroll = &GStreamerVideoRecorder::on_new_preroll;
  callbacks.new_sample = &GStreamerVideoRecorder::on_new_sample;
  // `this` is the user_data for both callbacks, with no destroy notify; on_new_sample casts it
  // back to the recorder.
  gst_app_sink_set_callbacks(appsink, &callbacks, this, nullptr);
}

void GStreamerVideoRecorder::detach() {
  OvraLogEntry().info() << "Unloading video recorder sink";
  release_sink();
}

void GStreamerVideoRecorder::release_sink() {
  if (sink != nullptr) {
    gst_object_unref(sink);
    sink = nullptr;
  }
}

GstFlowReturn GStreamerVideoRecorder::on_new_preroll(GstAppSink* /*appsink*/, gpointer /*user_data*/) {
  // The preroll sample is left in the appsink; nothing is recorded from it.
  return GST_FLOW_OK;
}

GstFlowReturn GStreamerVideoRecorder::on_new_sample(GstAppSink* appsink, gpointer user_data) {
  try {
    if (!RecordingManager::instance().is_enabled()) {
      return GST_FLOW_OK;   // not even pulled: the appsink keeps three and drops the oldest
    }
    auto* self = static_cast<GStreamerVideoRecorder*>(user_data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    if (sample == nullptr) {
      return GST_FLOW_OK;
    }
    // Both stay 0 when the caps or their fields are missing, and such a sample is released without
    // reaching the writer.
    int width = 0;
    int height = 0;
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
      if (const GstStructure* s = gst_caps_get_structure(caps, 0)) {
        gst_structure_get_int(s, "width", &width);
        gst_structure_get_int(s, "height", &height);
      }
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map{};
    // mapped is false for a null buffer or a failed map; handle_sample then gets a null pointer
    // and size 0.
    const bool mapped = buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ);
    try {
      std::lock_guard<std::mutex> lock(self->mutex);
      if (width > 0 && height > 0) {
        self->handle_sample(mapped ? map.data : nullptr, mapped ? map.size : 0, width, height);
      }
    } catch (...) {
      // A throw from the writer still unmaps and unrefs the sample before the outer handlers log
      // it.
      if (mapped) gst_buffer_unmap(buffer, &map);
      gst_sample_unref(sample);
      throw;
    }
    if (mapped) gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  } catch (const std::exception& e) {
    OvraLogEntry().error() << "Video recorder error: " << e.what();
  } catch (...) {
    OvraLogEntry().error() << "Video recorder error";
  }
  // Every path ends here with GST_FLOW_OK, so a recorder error never stops the pipeline's data
  // flow.
  return GST_FLOW_OK;
}

void GStreamerVideoRecorder::handle_sample(const guint8* data, gsize size, int width, int height) {
  writer.set_frame_size(width, height);
  // The gate is open unless the stream's config turns on motion use; RecordingManager then decides
  // per camera, with the id narrowed to int.
  bool gate = true;
  if (config != nullptr && config->use_motion.load()) {
    gate = RecordingManager::instance().should_record(static_cast<int>(camera_id));
  }
  writer.set_recording_gate(gate);
  // An unmapped buffer arrives empty and is refused by the writer as too small.
  writer.add_packet(data, size);
}

}  // namespace ovra
