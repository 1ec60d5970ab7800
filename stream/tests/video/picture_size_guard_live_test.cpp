// A camera or file whose pictures claim a size beyond the limit is refused before any
// decoder allocates a picture of that size, with a clear error, whatever the codec and
// wherever the size is first read: an HTTP MJPEG camera on 127.0.0.1 whose parts claim
// 20000 x 20000 (no parser in front of the JPEG decoder: the decoder's own reading is
// checked), an MJPEG file whose container says 64 x 48 while each picture claims
// 20000 x 20000 (the same file within the limit still gives its frames), and an HTTP camera
// sending WebM whose track says 64 x 64 while its VP8 key frames say 16383 x 16383, and an
// HTTP MJPEG camera whose part never ends.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <ovrastream/ovra_video_check.h>

#include "endless_camera.h"
#include "gstreamer_warm_up.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

const char* kRefusal = "Picture of 20000 x 20000 pixels refused: beyond the limit of 8192 x 8192 pixels";

// A small real JPEG of `width` x `height`, made by GStreamer's own encoder.
std::vector<unsigned char> jpegOf(int width, int height) {
  const std::string description = "videotestsrc num-buffers=1 ! video/x-raw,width=" + std::to_string(width) +
                                  ",height=" + std::to_string(height) + " ! jpegenc ! appsink name=out";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  std::vector<unsigned char> bytes;
  if (pipeline == nullptr) return bytes;
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstSample* sample = nullptr;
  g_signal_emit_by_name(out, "pull-sample", &sample);
  if (sample != nullptr) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      bytes.assign(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return bytes;
}

// An MJPEG camera's answer: `parts` JPEGs as multipart parts.
std::string multipart(const std::vector<unsigned char>& jpeg, int parts) {
  std::string body;
  for (int i = 0; i < parts; ++i) {
    body += "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
    body.append(jpeg.begin(), jpeg.end());
    body += "\r\n";
  }
  return body;
}

TEST(PictureSizeGuard, AnHttpMjpegCameraClaimingHugePicturesIsRefused) {
  const std::vector<unsigned char> small = jpegOf(64, 48);
  ASSERT_FALSE(small.empty());
  kestrova_testing::FakeWebServer camera;
  kestrova_testing::WebReply hostile;
  hostile.content_type = "multipart/x-mixed-replace; boundary=frame";
  hostile.body = multipart(kestrova_testing::jpegClaiming(small, 20000, 20000), 40);
  camera.route("/hostile", [&](const kestrova_testing::WebRequest&) { return hostile; });

  OvraVideoCheck refused(camera.url("/hostile"), 10.0f, "httpmjpeg");
  refused.connect();
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.log.find(kRefusal), std::string::npos) << refused.log;
  // The person is told why.
  EXPECT_EQ(refused.reason.find(kRefusal), 0u) << refused.reason;
}

TEST(PictureSizeGuard, AFileClaimingHugePicturesIsRefused) {
  kestrova_testing::TempDir dir;
  const std::string good = dir.file("good.avi");
  const std::string made = "videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=10/1 ! jpegenc ! "
                           "avimux ! filesink location=" + good;
  GstElement* pipeline = gst_parse_launch(made.c_str(), nullptr);
  ASSERT_NE(pipeline, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);

  // Every picture's frame header claims 20000 x 20000; the container still says 64 x 48.
  std::string bytes;
  {
    FILE* f = std::fopen(good.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  int patched = 0;
  for (size_t at = bytes.find("\xFF\xC0"); at != std::string::npos; at = bytes.find("\xFF\xC0", at + 2)) {
    bytes[at + 5] = static_cast<char>(20000 >> 8);
    bytes[at + 6] = static_cast<char>(20000 & 0xFF);
    bytes[at + 7] = static_cast<char>(20000 >> 8);
    bytes[at + 8] = static_cast<char>(20000 & 0xFF);
    ++patched;
  }
  ASSERT_GE(patched, 50);
  const std::string hostile = dir.write("hostile.avi", bytes);

  OvraVideoCheck refused(hostile, 10.0f, "file");
  refused.connect();
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.log.find(kRefusal), std::string::npos) << refused.log;

  OvraVideoCheck taken(good, 10.0f, "file");
  taken.connect();
  EXPECT_TRUE(taken.success) << taken.log;
}


using kestrova_testing::status_kb;

std::atomic<int> criticals{0};
void count_critical(const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++criticals; }

// The VP8 key frame's size is read from the frame itself before the decoder sees it: the
// camera test refuses it without the decoder setting up 16383 x 16383 pictures (formerly
// 969 MB and 6 s), and GStreamer reports nothing critical on the way.
TEST(PictureSizeGuard, AnHttpWebmCameraWhoseKeyFramesClaimHugePicturesIsRefused) {
  kestrova_testing::TempDir dir;
  const std::string made = dir.file("made.webm");
  const std::string description = "videotestsrc num-buffers=30 ! video/x-raw,width=64,height=64,framerate=10/1 ! "
                                  "vp8enc keyframe-max-dist=10 ! webmmux ! filesink location=" + made;
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  ASSERT_NE(pipeline, nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
  gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  std::string webm;
  {
    std::ifstream in(made, std::ios::binary);
    webm.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Each key frame (its start code 9D 01 2A) says 16383 x 16383.
  int patched = 0;
  for (size_t at = webm.find("\x9D\x01\x2A"); at != std::string::npos && at + 7 <= webm.size();
       at = webm.find("\x9D\x01\x2A", at + 3)) {
    webm[at + 3] = webm[at + 5] = static_cast<char>(0xFF);
    webm[at + 4] = webm[at + 6] = static_cast<char>(0x3F);
    ++patched;
  }
  ASSERT_GE(patched, 3);
  ASSERT_LT(webm.size(), 64000u);

  kestrova_testing::FakeWebServer camera;
  kestrova_testing::WebReply hostile;
  hostile.content_type = "video/webm";
  hostile.body = webm;
  camera.route("/camera.webm", [&](const kestrova_testing::WebRequest&) { return hostile; });

  // The address alone, as a person enters it (an HTTP camera), and the automatic source.
  for (const char* format : {"", "auto"}) {
    SCOPED_TRACE(std::string("format \"") + format + "\"");
    criticals = 0;
    const guint handler = g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, count_critical, nullptr);
    std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
    const long before = status_kb("VmHWM:");
    OvraVideoCheck refused(camera.url("/camera.webm"), 10.0f, format);
    refused.connect();
    const double grown_mb = (status_kb("VmHWM:") - before) / 1024.0;
    g_log_remove_handler("GStreamer", handler);
    EXPECT_FALSE(refused.success);
    EXPECT_NE(refused.log.find("Picture of 16383 x 16383 pixels refused"), std::string::npos) << refused.log;
    EXPECT_LT(grown_mb, 150.0);
    EXPECT_EQ(criticals, 0);
  }
}


// The demuxer that splits the camera's answer holds at most 32 MiB of a part whose boundary
// does not come: the camera test is refused saying why, instead of the part growing with
// all the camera sends (formerly 1 GB for 500 MB sent).
TEST(PictureSizeGuard, AnHttpMjpegCameraWhosePartNeverEndsIsRefused) {
  // An MJPEG camera whose answer is one part that never ends: after the part's headers and a
  // JPEG's first bytes, zeros until the client goes away (at most 512 MiB).
  EndlessStream part;
  part.content_type = "multipart/x-mixed-replace; boundary=frame";
  part.head = "--frame\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8";
  part.more = [](std::string& chunk, long long) { chunk.assign(1 << 16, '\0'); };
  part.limit = 512LL << 20;
  EndlessCamera camera(std::move(part), "/video.mjpg");
  ASSERT_FALSE(camera.url().empty());
  std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
  const long before = status_kb("VmHWM:");
  OvraVideoCheck refused(camera.url(), 10.0f, "httpmjpeg");
  refused.connect();
  const double grown_mb = (status_kb("VmHWM:") - before) / 1024.0;
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.log.find("More than 32 MiB of one picture refused"), std::string::npos) << refused.log;
  EXPECT_EQ(refused.reason.find("More than 32 MiB of one picture refused"), 0u) << refused.reason;
  EXPECT_LT(grown_mb, 150.0) << camera.sent() / 1048576 << " MiB sent";
}

}  // namespace
