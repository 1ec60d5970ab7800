// The program's engine calls through the plugin (this test links the same forwarding as
// ovradconfig, not the engine), and the libraries ovradconfig loads before its window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/enginecalls.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/linkage.h"
#include "ovrastream/ovra_video_check.h"

namespace {

using kestrova_testing::starting_with;

TEST(EnginePlugin, TheForwardedCallsReachTheEngineAndTheStreamLibrary) {
  std::string error;
  ASSERT_NE(engineCalls(&error), nullptr) << error;
  EXPECT_EQ(engineCallsIfLoaded(), engineCalls());

  EXPECT_FALSE(ovra::Ovra::getVersion().empty());
  ovra::OvraResults results;
  results.img_width = 1280;
  results.img_height = 720;
  const ovra::OvraResults back = ovra::Ovra::fromJson(ovra::Ovra::toJson(results));
  EXPECT_EQ(back.img_width, 1280);
  EXPECT_EQ(back.img_height, 720);
  EXPECT_THROW(ovra::Ovra::fromJson("not json"), std::exception);

  cv::Mat image(90, 160, CV_8UC3, cv::Scalar(10, 200, 30));
  cv::Mat small;
  cv::resize(image, small, cv::Size(80, 45), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(small.cols, 80);
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".JPG", small, jpeg));
  ASSERT_GT(jpeg.size(), 2u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);

  // Nothing listens on the port: the stream library's check answers, it does not hang,
  // and its reason reaches the program.
  OvraVideoCheck check("rtsp://127.0.0.1:1/none", 2.0f, "");
  check.connect();
  EXPECT_FALSE(check.success);
  EXPECT_TRUE(check.frame.empty());
  EXPECT_EQ(check.reason, "The camera refused the connection.");
}

// The forwarding replaces the libraries: neither this test nor the program needs them
// at start, so the first window does not wait for OpenCV's codecs, GStreamer and FFmpeg.
TEST(EnginePlugin, TheProgramLoadsNeitherTheEngineNorTheStreamLibraryAtStart) {
  const std::string bin = kestrova_testing::real_exe_dir();
  for (const std::string& file : {bin + "/ovradconfig", bin + "/ovradconfig_engine_test"}) {
    const std::vector<std::string> needed = kestrova_testing::needed_libraries(file);
    ASSERT_FALSE(needed.empty()) << file;
    for (const char* prefix : {"libovrastream", "libkestrova", "libopencv_imgcodecs"}) {
      EXPECT_TRUE(starting_with(needed, prefix).empty()) << file << " needs " << prefix;
    }
  }
  const std::vector<std::string> loaded = kestrova_testing::loaded_libraries(bin + "/ovradconfig");
  ASSERT_FALSE(starting_with(loaded, "libQt5Widgets").empty());
  for (const char* prefix : {"libovrastream", "libkestrova", "libopencv_imgcodecs", "libopencv_videoio",
                             "libgst", "libavcodec", "libavformat", "libgdal"}) {
    EXPECT_TRUE(starting_with(loaded, prefix).empty()) << prefix;
  }
  // They are all in the plugin.
  const std::vector<std::string> plugin = kestrova_testing::loaded_libraries(bin + "/../lib/libovradconfig_engine.so");
  for (const char* prefix : {"libovrastream", "libkestrova", "libopencv_imgcodecs", "libgst", "libavcodec"}) {
    EXPECT_FALSE(starting_with(plugin, prefix).empty()) << prefix;
  }
}

}  // namespace
