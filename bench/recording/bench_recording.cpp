// Clip recording costs:
//   1. the clip writer on a pass-through clip: 1280x720 H.264 access units (x264, made
//      once) buffered with the gate open, then written, read back and stored; MB/s of
//      clip bytes for the buffering and for the write, in the same run.
//   2. recording overhead on a live 1280x720 H.264 stream at 30 fps from a local RTSP
//      server: frames per second received by the stream and the process's CPU use, with
//      recording off, on (pass-through branch) and on with the re-encoding branch, in
//      the same run (the server's own encoding is part of every CPU figure).
//   bench_recording [clips=10] [frames=240] [seconds=10]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <map>
#include <thread>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <kestrova_testing/rtsp_server.h>
#include <ovralog/ovralog.h>
#include <ovrastream/ovra_stream.h>
#include <ringvault/ringvault.h>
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

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct LiveFigures {
  double fps = 0;
  double cpu_percent = 0;
  int clips = 0;
};

LiveFigures live_run(const std::string& url, bool record, const std::map<std::string, std::string>& options,
                     const std::string& store, int seconds) {
  LiveFigures out;
  ovra::OvraStream stream(5, false);
  stream.set_env_parameters("bench", "bench", 1);
  stream.set_record_video(record, 10, store);
  stream.connect_video_stream_url(url, "rtsph264", options);
  // Past the connection and the first key frame.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (stream.getStats().video_fps <= 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  double fps_sum = 0;
  int samples = 0;
  while (seconds_since(t0) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fps_sum += stream.getStats().video_fps;
    ++samples;
  }
  out.cpu_percent = 100.0 * (cpu_seconds() - cpu0) / seconds_since(t0);
  out.fps = samples > 0 ? fps_sum / samples : 0;
  stream.disconnect_video_stream();
  if (record) {
    RingVault clips(store, 10, true);
    out.clips = static_cast<int>(clips.list_meta(0, UINT64_MAX, "").size());
  }
  return out;
}

void bench_live(int seconds) {
  kestrova_testing::RtspStreamConfig config;
  config.width = 1280;
  config.height = 720;
  config.fps = 30;
  kestrova_testing::RtspServer server(config);
  if (!server.start()) {
    std::printf("live: the RTSP server did not start\n");
    return;
  }
  char pattern[] = "/tmp/bench-recording-live-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const std::string folder = pattern;
  const LiveFigures off = live_run(server.url(), false, {}, folder, seconds);
  const LiveFigures pass = live_run(server.url(), true, {}, folder + "/pass", seconds);
  const LiveFigures encode = live_run(server.url(), true, {{"record_fps", "15"}}, folder + "/encode", seconds);
  ovra::RecordingManager::instance().configure("", false, 0, "");
  std::printf("live 1280x720 at 30 fps, %d s each:\n", seconds);
  std::printf("  recording off:              %6.2f fps  %6.1f%% CPU\n", off.fps, off.cpu_percent);
  std::printf("  pass-through recording:     %6.2f fps  %6.1f%% CPU  (fps ratio %.3f, %d clips)\n", pass.fps,
              pass.cpu_percent, off.fps > 0 ? pass.fps / off.fps : 0, pass.clips);
  std::printf("  re-encoding at 15 fps:      %6.2f fps  %6.1f%% CPU  (fps ratio %.3f, %d clips)\n", encode.fps,
              encode.cpu_percent, off.fps > 0 ? encode.fps / off.fps : 0, encode.clips);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(nullptr, nullptr);
  ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_WARN);
  const int clips = argc > 1 ? std::atoi(argv[1]) : 10;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 240;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  bench_writer(clips, frames);
  bench_live(seconds);
  return 0;
}
