// Seeds a plate store and a clip store with the fixed test set, prints "seeded", then (unless
// started with --once) keeps writing fresh items into both stores until its standard input
// closes, as the recognition daemon and the recorder do beside the link daemon.
//
//   link_store_writer <plate folder> <clip folder> <clip.mp4> [--once]
//   link_store_writer --add <plate folder> <key> <time>   (one plate, then exits)
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ringvault/ringvault.h"
#include "store_fixture.h"

namespace {

bool inputClosed() {
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  return read(0, buf, sizeof buf) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--add") == 0) {
    // Another process's commit, as the recognition daemon's.
    RingVault plates(argv[2], 1, false);
    return plates.write_blob_at(argv[3], link_fixture::plateJpeg(160, 120), "{}", std::stoll(argv[4])) ? 0 : 1;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <plate folder> <clip folder> <clip.mp4> [--once]\n", argv[0]);
    return 2;
  }
  const std::string plateDir = argv[1], videoDir = argv[2];
  const bool once = argc > 4 && std::strcmp(argv[4], "--once") == 0;
  std::vector<unsigned char> clip = link_fixture::readFile(argv[3]);
  if (clip.empty() || !link_fixture::seedStores(plateDir, videoDir, clip)) {
    std::fprintf(stderr, "seeding the stores failed\n");
    return 1;
  }
  std::printf("seeded\n");
  std::fflush(stdout);
  if (once) return 0;

  RingVault plates(plateDir, 1, false);
  RingVault video(videoDir, 1, false);
  std::vector<unsigned char> image = link_fixture::plateJpeg(160, 120);
  for (long n = 0; !inputClosed(); ++n) {
    const std::string key = "churn-" + std::to_string(n);
    if (!plates.write_blob_qualified(key, image, "{\"uuid\":\"" + key + "\"}")) return 1;
    if (n % 20 == 0) {
      const std::string clipKey = "churn-9-" + std::to_string(n);
      if (!video.write_blob_qualified(clipKey, clip, "{\"uuid\":\"" + clipKey + "\"}")) return 1;
    }
    usleep(3000);
  }
  return 0;
}
