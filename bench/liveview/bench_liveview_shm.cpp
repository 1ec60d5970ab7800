// Shared-memory round trip of a 1920x1080 JPEG frame record: the daemon's gateway side
// writes a VideoInfo into the video segment, the configuration program's side reads and
// decodes it. Baseline in the same run: a plain memcpy of the same number of bytes.
//   bench_liveview_shm [records=600]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <QBuffer>

#include <ovrasupport/ovrasupport.h>

#include "kestrova_testing/temp_dir.h"
#include "liveview/records.h"
#include "liveview_frames.h"

using liveview_bench::Clock;
using liveview_bench::seconds;

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
  kestrova_testing::TempDir tree;
  ovrasupport::set_exe_dir_override(tree.mkdir("bin"));
  const std::vector<liveview_bench::Frame> frames = liveview_bench::frames(30);

  VideoStream reader(true);
  VideoStream writer(false);
  if (!reader.opened() || !writer.opened()) {
    std::fprintf(stderr, "segments not available\n");
    return 1;
  }
  std::vector<VideoInfo> infos;
  qint64 recordBytes = 0;
  for (const auto& f : frames) {
    VideoInfo v = liveview_bench::videoInfo(f);
    v.width = 1920;
    v.height = 1080;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    recordBytes += v.serialize(&buffer);
    infos.push_back(v);
  }
  recordBytes /= static_cast<qint64>(infos.size());

  // Each record needs a newer write time than the last one read: drive the test clock.
  ovrasupport::set_test_clock(1700000000000);
  int valid = 0;
  auto start = Clock::now();
  for (int i = 0; i < records; ++i) {
    ovrasupport::advance_test_clock(1);
    writer.write(infos[i % infos.size()]);
    valid += reader.read().valid ? 1 : 0;
  }
  const double shm = records / seconds(start);
  ovrasupport::clear_test_clock();
  if (valid != records) {
    std::fprintf(stderr, "only %d of %d records arrived\n", valid, records);
    return 1;
  }

  std::vector<char> source(static_cast<size_t>(recordBytes), 'x');
  std::vector<char> target(source.size());
  const int copies = records * 20;
  start = Clock::now();
  for (int i = 0; i < copies; ++i) {
    source[static_cast<size_t>(i) % source.size()] = static_cast<char>(i);
    std::memcpy(target.data(), source.data(), source.size());
  }
  const double copy = copies / seconds(start);
  volatile char sink = target[static_cast<size_t>(records) % target.size()];
  (void)sink;

  std::printf("record size: %lld bytes (1920x1080 JPEG and results JSON)\n", static_cast<long long>(recordBytes));
  std::printf("shared-memory round trip (write + read + decode): %.0f records/s\n", shm);
  std::printf("plain memcpy of the same bytes:                   %.0f copies/s\n", copy);
  std::printf("round trip / memcpy: %.3f\n", shm / copy);
  return 0;
}
