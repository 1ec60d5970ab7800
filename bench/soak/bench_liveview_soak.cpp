// The live path for a long run, in one of two ways:
//  - camera (the default): the live-view publisher (the daemon's live-view side) reads a
//    local RTSP camera showing passing plates over and over, recognises them with the
//    engine, publishes frames and plates through the writer gateway, keeps each new plate
//    in the plate store and records clips;
//  - generated: the publisher run as docs/programs.md's live view starts it (`--configure`, nothing else):
//    it generates its plate video, plays it over and over (each pass a new reading of the
//    file) and stores plates in the store it configures.
// Either way a viewer (this program) keeps the camera watched and reads frames and plates
// as they arrive. The publisher's resident memory is printed every minute (median and
// highest reading) with the frames the viewer saw in it. Growth is judged on the minutes'
// medians after warm-up: the median of three minutes from the settling minute on against
// that of the last three minutes, under 5 MB from minute 5 for the camera and under 2 MB
// from minute 10 for the generated video. A run with a minute of under half the usual
// frames is not judged: the publisher (or the machine) stalled, and its memory stood still.
// What grows by design is bounded: the gateway's list of recent plates fills at 180
// plates (about 1.5 MB with their crops, in the sixth minute at 30 plates a minute), the
// plate store's page cache stops at SQLite's default of 2 MB, and the allocator's
// per-thread heaps (at most 8) each grow to what one thread used at once: on the generated
// video each pass starts the reading threads anew and the heaps fill in turn.
//
//   bench_liveview_soak [minutes] [camera|generated]   (minutes: 10 for camera, 60 generated)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/rtsp_server.h"
#include "liveview/records.h"
#include "ovralog/ovralog.h"
#include "ringvault/ringvault.h"
#include "soak_support.h"

namespace {

size_t itemsIn(const std::string& folder) {
  RingVault store(folder, 1, true);
  return store.is_open() ? store.list_keys(0, UINT64_MAX, "").size() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool generated = argc > 2 && std::string(argv[2]) == "generated";
  if (argc > 2 && !generated && std::string(argv[2]) != "camera") {
    std::fprintf(stderr, "usage: bench_liveview_soak [minutes] [camera|generated]\n");
    return 1;
  }
  const int minutes = argc > 1 ? soak::minutesArgument(argc, argv) : generated ? 60 : 10;
  ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_ERROR);
  kestrova_testing::InstallTree tree;
  tree.write_file("etc/kestrova/kestrova.conf", "mode = read\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  const std::string plates = tree.data_dir() + "/plates";
  const std::string clips = tree.data_dir() + "/video";

  const kestrova_testing::PlateVideo video = kestrova_testing::threeCarsScene();
  kestrova_testing::RtspServer camera(kestrova_testing::loopingPlateCamera(video));
  if (!generated && !camera.start()) {
    std::fprintf(stderr, "the RTSP server did not start\n");
    return 1;
  }

  // The viewer's side: the camera stays watched, and frames and plates are taken as they come.
  TokenStream token(true);
  VideoStream frames(true);
  PlateStream plateList(true);
  std::atomic<bool> stop{false};
  std::atomic<long> framesSeen{0};
  std::thread viewer([&] {
    int64_t lastToken = 0;
    while (!stop) {
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      if (now - lastToken > 2000) {
        token.write(TokenInfo(true, "cam_1"));
        lastToken = now;
      }
      if (frames.read().valid) ++framesSeen;
      plateList.read();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const std::string program = tree.install_program("kestrova-liveview-publisher");
  kestrova_testing::BackgroundProgram publisher(
      generated ? std::vector<std::string>{program, "--configure"}
                : std::vector<std::string>{program, "--url", camera.url(), "--record", clips, "--store", plates},
      tree.path("publisher.out"));
  bool met = false;
  if (publisher.start()) {
    if (generated) {
      std::printf("live path: the publisher as docs/programs.md's live view starts it (--configure): it generates its plate video "
                  "(1280x720 at 25 fps, 10 s) and plays it over and over, storing plates in %s; %d minutes\n",
                  plates.c_str(), minutes);
    } else {
      std::printf("live path: the publisher reads %s (1280x720 at 25 fps, plates looping every 10 s), records "
                  "clips into %s and stores plates in %s; %d minutes\n",
                  camera.url().c_str(), clips.c_str(), plates.c_str(), minutes);
    }
    std::printf("publisher pid %d\n", static_cast<int>(publisher.pid()));
    std::fflush(stdout);
    const soak::Work shown{"frames shown", [&] { return framesSeen.load(); }};
    met = soak::runAndReport(publisher.pid(), minutes, shown, [&] {
      return std::to_string(itemsIn(plates)) + " plates stored" +
             (generated ? std::string() : ", " + std::to_string(itemsIn(clips)) + " clips recorded");
    }, generated ? 10 : 5, generated ? 2.0 : 5.0);
  } else {
    std::fprintf(stderr, "the publisher did not start\n");
  }
  const int exitCode = publisher.stop();
  stop = true;
  viewer.join();
  if (exitCode != 0 && exitCode != 128 + 15) std::printf("the publisher exited with %d\n", exitCode);
  return met ? 0 : 3;
}
