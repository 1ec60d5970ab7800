// Clip recording costs:
//   1. the clip writer on a pass-through clip: 1280x720 H.264 access units (x264, made
//      once) buffered with the gate open, then written, read back and stored; MB/s of
//      clip bytes for the buffering and for the write, in the same run.
//   bench_recording [clips=10] [frames=240]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>

#include "recording_manager.h"
#include "video_writer_impl.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Access units of 1280x720 noise held to about 4 Mbit/s, a key frame a second.
std::vector<Bytes> encode(int frames) {
  const std::string description =
      "videotestsrc pattern=snow num-buffers=" + std::to_string(frames) +
      " ! video/x-raw,format=I420,width=1280,height=720,framerate=30/1 ! x264enc speed-preset=ultrafast "
      "bitrate=4000 bframes=0 key-int-max=30 ! h264parse config-interval=-1 ! "
      "video/x-h264,stream-format=avc3,alignment=au ! appsink name=sink sync=false";
  std::vector<Bytes> out;
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  if (pipeline == nullptr) return out;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      out.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return out;
}

void bench_writer(int clips, int frames) {
  const std::vector<Bytes> units = encode(frames);
  if (static_cast<int>(units.size()) != frames) {
    std::printf("writer: encoder gave %zu of %d frames\n", units.size(), frames);
    return;
  }
  size_t clip_bytes = 0;
  for (const Bytes& u : units) clip_bytes += u.size();
  char pattern[] = "/tmp/bench-recording-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const std::string folder = pattern;
  ovra::RecordingManager::instance().configure("bench", true, 10, folder + "/clips");

  double buffer_seconds = 0, write_seconds = 0;
  const int64_t start_ms = ovrasupport::getEpochTimeMs();
  for (int c = 0; c < clips; ++c) {
    ovra::VideoWriterImpl writer;
    writer.set_camera_id(c);
    writer.set_frame_size(1280, 720);
    writer.set_recording_gate(true);
    // 30 frames a second on the test clock, so the whole run is one clip.
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
      ovrasupport::set_test_clock(start_ms + i * 1000 / 30);
      writer.add_packet(units[i].data(), units[i].size());
    }
    buffer_seconds += seconds_since(t0);
    t0 = Clock::now();
    writer.write_mp4_clip();
    write_seconds += seconds_since(t0);
  }
  ovrasupport::clear_test_clock();
  ovra::RecordingManager::instance().configure("", false, 0, "");
  const double mb = clip_bytes * static_cast<double>(clips) / 1e6;
  std::printf("writer: %d clips of %d frames, %.2f MB each\n", clips, frames, clip_bytes / 1e6);
  std::printf("  buffering (add_packet):             %8.1f MB/s\n", mb / buffer_seconds);
  std::printf("  write, read back and store (1 clip): %8.1f MB/s  (%.1f ms per clip)\n", mb / write_seconds,
              1000 * write_seconds / clips);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_WARN);
  const int clips = argc > 1 ? std::atoi(argv[1]) : 10;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 240;
  bench_writer(clips, frames);
  return 0;
}
