// kestrova-liveview-publisher [options]
// The daemon's end of the live view, on a generated video: reads the video through the
// stream library, recognises plates with the engine, and publishes the frames with
// their results and the recent plates through the live-view writer gateway, storing
// each new plate's frame and result JSON in the plate store. Frames are published at
// the video's own pace, stamped with the time they are shown.
//
//   --camera <id>        camera id (default cam_1)
//   --video <file>       video to read; generated when missing (default
//                        <data folder>/liveview-sample-<W>x<H>-<fps>.mp4)
//   --size <W>x<H>       size of a generated video (default 1280x720)
//   --fps <n>            frame rate of a generated video (default 25)
//   --seconds <n>        stop after n seconds (default: run until killed); the video loops
//   --url <rtsp url>     read this H.264 RTSP stream instead of the video (a live camera)
//   --record <folder>    record clips of the RTSP stream into the clip store <folder>
//   --store <folder>     plate store (default: store_plates_location of ovrad.conf)
//   --configure          first write stream.d/<camera>.conf and switch plate storing on
//                        in ovrad.conf, so the configuration program lists the camera and
//                        opens plates from the same store
//
// Folders follow the executable (<exe>/../etc/kestrova, <exe>/../var/lib/kestrova), so
// a configuration program started from the same folder finds the segments.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <agent/config/atomic_file.h>
#include <agent/config/daemon_config.h>
#include <kestrova/ovra.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrastream/ovra_stream.h>
#include <ringvault/ringvault.h>

#include "kestrova_testing/plate_video.h"
#include "liveview/sharedmemgateway.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Options {
  std::string camera = "cam_1";
  std::string video;
  int width = 1280;
  int height = 720;
  int fps = 25;
  int seconds = 0;
  std::string url;
  std::string record;
  std::string store;
  bool configure = false;
};

int usage() {
  std::fprintf(stderr,
               "usage: kestrova-liveview-publisher [--camera id] [--video file] [--size WxH] [--fps n]\n"
               "                                   [--seconds n] [--url rtsp-url] [--record folder]\n"
               "                                   [--store folder] [--configure]\n");
  return 1;
}

// Passing cars with plates, about ten seconds long, scaled to the requested size.
kestrova_testing::PlateVideo scene(int width, int height, int fps) {
  kestrova_testing::PlateVideo v;
  v.size = cv::Size(width, height);
  v.fps = fps;
  v.frames = fps * 10;
  const double sx = width / 1280.0;
  const double sy = height / 720.0;
  auto at = [&](int x, int y) { return cv::Point(static_cast<int>(x * sx), static_cast<int>(y * sy)); };
  const int text = std::max(30, static_cast<int>(44 * sy));
  const int f = fps;
  // Steps are pixels per frame at 25 frames per second, scaled to the frame rate and size.
  auto step = [&](int x, int y) {
    return cv::Point(static_cast<int>(x * sx * 25 / f), static_cast<int>(y * sy * 25 / f));
  };
  v.plates = {
      {"KST4821", 0, f * 4, at(60, 520), step(8, -2), text, 2},
      {"7OVR450", f * 2, f * 7, at(900, 120), step(-6, 3), text, 3},
      {"B8S5Z2", f * 5, f * 10 - 1, at(100, 600), step(6, -1), text, 2},
  };
  return v;
}

bool ensureVideo(const Options& o) {
  if (std::filesystem::exists(o.video)) return true;
  std::filesystem::create_directories(std::filesystem::path(o.video).parent_path());
  std::string error;
  std::printf("generating %s\n", o.video.c_str());
  std::fflush(stdout);
  if (!kestrova_testing::writePlateVideo(o.video, scene(o.width, o.height, o.fps), &error)) {
    std::fprintf(stderr, "cannot write the video: %s\n", error.c_str());
    return false;
  }
  return true;
}

bool configure(const Options& o, const std::string& store) {
  const std::string config = ovrasupport::install_folder(ovrasupport::InstallFolder::Config);
  std::filesystem::create_directories(config + "/stream.d");
  // The configuration folder may be the group's to write: files are replaced whole, never
  // written through a name.
  const std::string camera = "stream = " + o.video + "\r\ncamera_id = 1\r\ngstreamer_format = file\r\n";
  if (!writeFileAtomically(config + "/stream.d/" + o.camera + ".conf", camera).ok) return false;
  if (!std::filesystem::exists(config + "/ovrad.conf") && !writeFileAtomically(config + "/ovrad.conf", "[daemon]\r\n").ok)
    return false;
  DaemonConfig daemon = DaemonConfig::loadStandard();
  return daemon.saveValues({{"store_plates", "1"}, {"store_plates_location", store}});
}

std::vector<char> asChars(const std::vector<unsigned char>& v) { return std::vector<char>(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  // Frames of a megabyte and more pass between the stream's threads all day: without
  // this, each thread's heap keeps the largest it ever held and the process grows.
  ovrasupport::boundHeapRetention();
  // A size limit on its files fails the write, which is said, instead of ending it.
  ovrasupport::failWritesBeyondFileSizeLimit();
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--configure") {
      o.configure = true;
    } else if ((a == "--camera" || a == "--video" || a == "--size" || a == "--fps" || a == "--seconds" ||
                a == "--url" || a == "--record" || a == "--store") && (v = next())) {
      if (a == "--camera") o.camera = v;
      if (a == "--video") o.video = v;
      if (a == "--fps") o.fps = std::max(1, std::atoi(v));
      if (a == "--seconds") o.seconds = std::max(0, std::atoi(v));
      if (a == "--store") o.store = v;
      if (a == "--url") o.url = v;
      if (a == "--record") o.record = v;
      if (a == "--size" && std::sscanf(v, "%dx%d", &o.width, &o.height) != 2) return usage();
    } else {
      return usage();
    }
  }
  const std::string data = ovrasupport::install_folder(ovrasupport::InstallFolder::Data);
  if (o.video.empty()) {
    o.video = data + "/liveview-sample-" + std::to_string(o.width) + "x" + std::to_string(o.height) + "-" +
              std::to_string(o.fps) + ".mp4";
  }
  if (!o.record.empty() && o.url.empty()) {
    std::fprintf(stderr, "--record needs --url: clips are recorded from a camera stream\n");
    return usage();
  }
  if (o.url.empty() && !ensureVideo(o)) return 1;
  if (o.store.empty()) {
    const std::string configured = DaemonConfig::loadStandard().store_plates_location;
    o.store = o.configure || configured.empty() || configured == "/tmp/" ? data + "/plates" : configured;
  }
  if (o.configure && !configure(o, o.store)) {
    std::fprintf(stderr, "cannot write the configuration\n");
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  const std::string config = ovrasupport::install_folder(ovrasupport::InstallFolder::Config);
  const std::string share = ovrasupport::install_folder(ovrasupport::InstallFolder::Share);
  ovra::Ovra engine("us", config + "/kestrova.conf", share + "/runtime_data");
  if (!engine.isLoaded()) {
    std::fprintf(stderr, "engine not loaded: %s\n", engine.getLoadError().c_str());
    return 1;
  }
  RingVault store(o.store, 1, false);
  SharedMemGatewayImpl gateway;
  ovra::OvraStream stream(30, true);
  stream.set_encode_jpeg(ovra::ENCODE_JPEG_ALWAYS);
  std::printf("publishing %s as camera %s, plates stored in %s\n", (o.url.empty() ? o.video : o.url).c_str(),
              o.camera.c_str(), o.store.c_str());
  std::fflush(stdout);

  const int64_t started = ovrasupport::getEpochTimeMs();
  auto running = [&] {
    return !g_stop && (o.seconds == 0 || ovrasupport::getEpochTimeMs() - started < o.seconds * 1000LL);
  };
  std::map<std::string, int64_t> lastSeen;   // plate text -> last frame time it was read
  int64_t lastHeapRelease = started;
  long long frames = 0;
  long long plates = 0;
  long long groups = 0;
  auto publish = [&](const ovra::StreamFrameResult& r) {
    ++frames;
    const int64_t now = ovrasupport::getEpochTimeMs();
    if (now - lastHeapRelease > 60000) {
      // Pages freed inside the heaps (between frames still held) go back once a minute.
      lastHeapRelease = now;
      ovrasupport::releaseFreeHeap();
    }
    // The stream closes plate groups only when they are asked for; unasked, every read of
    // every plate stays in its groups for good. The daemon uploads them; here they go.
    groups += static_cast<long long>(stream.pop_completed_groups().size());
    const ovra::StreamStatsSnapshot s = stream.getStats();
    VideoStats stats;
    stats.fps = s.video_fps;
    stats.motionFraction = s.motion_ratio;
    stats.recognizedFraction = s.recognition_ratio;
    stats.width = r.results.img_width;
    stats.height = r.results.img_height;
    stats.statusFlag = s.is_streaming;
    gateway.setVideoStats(stats);
    if (r.has_jpeg && gateway.isCameraWatched(o.camera)) {
      gateway.queueFrame(asChars(r.jpeg), o.camera, r.epoch_ms, r.results);
    }
    // A text unread for more than 3 s is new again when it comes back, so it can go:
    // misreads would otherwise pile up here for as long as the camera runs.
    if (lastSeen.size() > 64) {
      for (auto it = lastSeen.begin(); it != lastSeen.end();) {
        it = r.epoch_ms - it->second > 3000 ? lastSeen.erase(it) : std::next(it);
      }
    }
    for (size_t i = 0; i < r.results.plates.size(); ++i) {
      const ovra::OvraPlateResult& p = r.results.plates[i];
      int64_t& seen = lastSeen[p.bestPlate.characters];
      const bool fresh = r.epoch_ms - seen > 3000;
      seen = r.epoch_ms;
      if (!fresh || !r.has_jpeg) continue;
      // One stored result per new plate: the frame as the vehicle image and the
      // frame's JSON with this plate first.
      const std::string key = o.camera + "-" + std::to_string(r.epoch_ms) + "-" + std::to_string(i);
      ovra::OvraResults meta = r.results;
      meta.uuid = key;
      meta.epoch_time = r.epoch_ms;
      std::swap(meta.plates[0], meta.plates[i]);
      std::vector<unsigned char> frameJpeg = r.jpeg;
      store.write_blob_qualified(key, frameJpeg, ovra::Ovra::toJson(meta));
      GatewayPlate plate;
      plate.plateText = p.bestPlate.characters;
      plate.cameraId = o.camera;
      plate.cropJpeg = asChars(p.plate_crop_jpeg);
      plate.region = p.region;
      plate.epochMs = r.epoch_ms;
      plate.resultKey = key;
      plate.vehicleText1 = "vehicle";
      plate.vehicleText2 = p.bestPlate.characters;
      gateway.writePlate(plate);
      ++plates;
      std::printf("plate %s at %lld (key %s)\n", p.bestPlate.characters.c_str(),
                  static_cast<long long>(r.epoch_ms), key.c_str());
      std::fflush(stdout);
    }
  };

  if (!o.url.empty()) {
    // A live camera: frames come at the stream's pace, and the stream reconnects by itself.
    stream.set_env_parameters("", "liveview-publisher", 1);
    if (!o.record.empty()) stream.set_record_video(true, 1, o.record);
    stream.connect_video_stream_url(o.url, "rtsph264");
    while (running()) {
      ovra::StreamFrameResult r = stream.process_frame(&engine);
      if (r.no_frame) {
        ovrasupport::sleep_ms(2);
        continue;
      }
      publish(r);
    }
    stream.disconnect_video_stream();
  }
  while (o.url.empty() && running()) {
    // Each pass over the file starts now, so frame times are the times they are shown.
    stream.connect_video_file(o.video, ovrasupport::getEpochTimeMs());
    while (running()) {
      ovra::StreamFrameResult r = stream.process_frame(&engine);
      if (r.no_frame) {
        if (!stream.video_file_active() && stream.get_queue_size() == 0) break;
        ovrasupport::sleep_ms(2);
        continue;
      }
      const int64_t wait = r.epoch_ms - ovrasupport::getEpochTimeMs();
      if (wait > 0) ovrasupport::sleep_ms(static_cast<int>(wait));
      publish(r);
    }
    stream.disconnect_video_file();
  }
  std::printf("published %lld frames, %lld plates, %lld plate groups\n", frames, plates, groups);
  return 0;
}
