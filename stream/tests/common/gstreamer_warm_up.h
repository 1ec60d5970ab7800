// GStreamer's first use in a process (and in a fresh root, the first use at all) scans
// every plugin into the registry and loads the plugins' libraries: seconds on a busy
// machine. Tests that time a pipeline include this header, so that cost is paid once
// before the first test instead of inside whichever timed test runs first.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace stream_test {

class GStreamerWarmUp : public ::testing::Environment {
public:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    // Loading a feature loads its plugin's library; a missing one is simply skipped.
    for (const char* name : {"videotestsrc", "videoconvert", "videoscale", "appsink", "decodebin", "filesrc",
                             "qtdemux", "rtspsrc", "rtph264depay", "rtph265depay", "rtpjpegdepay", "h264parse",
                             "h265parse", "avdec_h264", "avdec_h265", "jpegdec", "x264enc", "mp4mux"}) {
      if (GstElementFactory* factory = gst_element_factory_find(name)) {
        if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) {
          gst_object_unref(loaded);
        }
        gst_object_unref(factory);
      }
    }
    // One short pipeline to its end, so the first timed one starts no threads or caches
    // of GStreamer's for the first time. Bounded: it either ends or the wait gives up.
    GstElement* pipeline =
        gst_parse_launch(
        "videotestsrc num-buffers=2 ! videoconvert ! appsink name=sink sync=false wait-on-eos=false", nullptr);
    if (pipeline == nullptr) return;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* message = gst_bus_timed_pop_filtered(
            bus, 20 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
      gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};

// Registered once per test program, however many test files include this header.
inline ::testing::Environment* const gstreamer_warm_up =
    ::testing::AddGlobalTestEnvironment(new GStreamerWarmUp);

}  // namespace stream_test
