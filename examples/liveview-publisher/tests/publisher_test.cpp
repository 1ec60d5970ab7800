// The live-view publisher on a local RTSP camera showing passing plates: it reads the stream,
// stores new plates, records clips, and hands out the plate groups the stream closes, as
// the daemon does (a stream whose groups are never asked for keeps every plate read).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/rtsp_server.h"
#include "ringvault/ringvault.h"

namespace {

TEST(LiveviewPublisher, ReadsACameraStoresPlatesRecordsClipsAndHandsOutPlateGroups) {
  kestrova_testing::InstallTree tree;
  tree.write_file("etc/kestrova/kestrova.conf", "mode = read\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  const std::string plates = tree.data_dir() + "/plates";
  const std::string clips = tree.data_dir() + "/video";

  const kestrova_testing::PlateVideo video = kestrova_testing::threeCarsScene();
  kestrova_testing::RtspServer camera(kestrova_testing::loopingPlateCamera(video));
  ASSERT_TRUE(camera.start());

  std::string out;
  const int rc = kestrova_testing::run_program({tree.install_program("kestrova-liveview-publisher"), "--url",
                                                camera.url(), "--record", clips, "--store", plates, "--seconds",
                                                "35"},
                                               &out, 180000, true);
  ASSERT_EQ(rc, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(published (\d+) frames, (\d+) plates, (\d+) plate groups)")))
      << out;
  EXPECT_GT(std::stoll(m[1].str()), 100) << out;
  EXPECT_GE(std::stoll(m[2].str()), 3) << out;
  // Plates that left the picture closed their groups, and they were taken.
  EXPECT_GE(std::stoll(m[3].str()), 3) << out;

  RingVault plateStore(plates, 1, true);
  EXPECT_GE(plateStore.list_keys(0, UINT64_MAX, "").size(), 3u);
  RingVault clipStore(clips, 1, true);
  const auto recorded = clipStore.list_keys(0, UINT64_MAX, "");
  ASSERT_GE(recorded.size(), 1u) << out;
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(clipStore.read_blob(recorded.front().key, bytes));
  const std::string saved = tree.path("clip.mp4");
  std::ofstream(saved, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  std::string probe;
  ASSERT_EQ(kestrova_testing::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "stream=codec_name,width,height", "-of", "csv=p=0", saved},
                                          &probe, 60000, true),
            0)
      << probe;
  EXPECT_EQ(probe, "h264,1280,720\n");
}

}  // namespace
