// Launch descriptions: golden texts per strategy and option, URL detection, recording
// branches, and that no URL or option value adds elements or properties.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <string>
#include <vector>

#include "pipeline_template.h"
#include "stream_test_support.h"

namespace {

using ovra::GStreamerStringFormatter;
using ovra::StreamOptions;

const std::string kQ = "max_size_time=5000000000 max-size-bytes=400000000 max-size-buffers=0 leaky=upstream";
std::string rtspsrc(const std::string& location) {
  return "rtspsrc location=" + location +
         " timeout=3000000 drop_on_latency=true udp_buffer_size=1572864 do_retransmission=false latency=600";
}
const std::string kUrl = "rtsp://127.0.0.1:8554/test";
const std::string kRtspQueue = " ! queue " + kQ + " name=rtspqueue";
const std::string kTail = " ! videoconvert  ! appsink name=sink sync=false max-buffers=60 drop=1 wait-on-eos=false";
const std::string kFileTail = " ! videoconvert  ! appsink name=sink sync=true max-buffers=60 drop=1 wait-on-eos=false";
const std::string kEncoder =
    "x264enc key-int-max=60 pass=quant quantizer=30 vbv-buf-capacity=1   byte-stream=true  speed-preset=fast     "
    "rc-lookahead=2 sliced-threads=false threads=1  ! video/x-h264,stream-format=byte-stream,alignment=au,"
    "profile=baseline  ! h264parse  ! video/x-h264,stream-format=avc3,alignment=au  ! appsink name=recorder_sink "
    "sync=false async=false max-buffers=30 wait-on-eos=false t. ! queue " + kQ;

struct Case {
  const char* name;
  std::string url;
  std::string format;
  StreamOptions options;
  std::string expected;
  bool recording = false;
  bool jetson = false;
  bool gpu = false;
  int max_fps = -1;
};

std::vector<Case> cases() {
  return {
      {"rtsph264", kUrl, "rtsph264", {}, rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode" + kTail},
      {"detect_drive_path", "C:\\video.mp4", "", {},
       "filesrc location=\"C:/video.mp4\" ! queue  ! decodebin name=videodecode" + kFileTail},
      {"tcp_short_header", kUrl, "rtsph264alttcp", {{"short_header", "1"}},
       rtspsrc(kUrl) + " protocols=GST_RTSP_LOWER_TRANS_TCP short-header=1" + kRtspQueue +
           " ! rtph264depay  ! h264parse  ! avdec_h264 name=videodecode" + kTail},
      {"short_header_2", kUrl, "rtsph264alttcp", {{"short_header", "2"}},
       rtspsrc(kUrl) + " protocols=GST_RTSP_LOWER_TRANS_TCP" + kRtspQueue +
           " ! rtph264depay  ! h264parse  ! avdec_h264 name=videodecode" + kTail},
      {"short_header_yes", kUrl, "rtsph264alt", {{"short_header", "yes"}},
       rtspsrc(kUrl) + kRtspQueue + " ! rtph264depay  ! h264parse  ! avdec_h264 name=videodecode" + kTail},
      {"rtspmjpeg", kUrl, "rtspmjpeg", {},
       rtspsrc(kUrl) + kRtspQueue + " ! rtpjpegdepay  ! jpegdec  ! decodebin name=videodecode" + kTail},
      {"rtsph265", kUrl, "rtsph265", {}, rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode" + kTail},
      {"rtsp_other_name", kUrl, "rtsph264x", {}, rtspsrc(kUrl) + kRtspQueue + kTail},
      {"detect_capitals", "RTSP://127.0.0.1/x", "", {},
       rtspsrc("RTSP://127.0.0.1/x") + kRtspQueue + " ! decodebin name=videodecode" + kTail},
      {"detect_ftp_auto", "ftp://host/x", "", {},
       "uridecodebin uri=ftp://host/x name=videodecode ! queue " + kQ + kTail},
      {"auto_rate_and_size", "file:///x.mp4", "auto",
       {{"max_fps", "10"}, {"resize_width", "640"}, {"resize_height", "360"}},
       "uridecodebin uri=file:///x.mp4 name=videodecode ! queue " + kQ +
           " ! videorate  ! video/x-raw,framerate=10/1  ! videoscale  ! video/x-raw,width=640,height=360 " + kTail},
      {"settings_rate", kUrl, "rtsph264", {},
       rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode ! videorate  ! video/x-raw,framerate=5/1 " + kTail,
       false, false, false, 5},
      {"option_rate_0_disables", kUrl, "rtsph264", {{"max_fps", "0"}},
       rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode" + kTail, false, false, false, 5},
      {"width_without_height", kUrl, "rtsph264", {{"resize_width", "640"}},
       rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode" + kTail},
      {"detect_dev_video2", "/dev/video2", "", {},
       "v4l2src device=/dev/video2 ! decodebin name=videodecode" + kTail},
      {"detect_dev_video12", "/dev/video12", "", {},
       "v4l2src device=/dev/video12 ! decodebin name=videodecode" + kTail},
      {"detect_webcam", "WebCam", "", {}, "v4l2src device=/dev/video0 ! decodebin name=videodecode" + kTail},
      {"webcamidx", "3", "webcamidx", {}, "v4l2src device=/dev/video3 ! decodebin name=videodecode" + kTail},
      {"httpmjpeg", "http://cam/x", "httpmjpeg", {},
       "souphttpsrc location=http://cam/x is-live=1 ! decodebin name=videodecode" + kTail},
      {"genericalt", "videotestsrc num-buffers=3", "genericalt", {},
       "videotestsrc num-buffers=3  ! decodebin name=videodecode" + kTail},
      {"filenvidia_without_gpu", "/v/a.mp4", "filenvidia", {},
       "filesrc location=\"/v/a.mp4\" ! queue  ! decodebin name=videodecode" + kFileTail},
      {"filenvidia_gpu", "/v/a.mp4", "filenvidia", {},
       "filesrc location=\"/v/a.mp4\" ! queue  ! qtdemux  ! h264parse config-interval=-1 ! "
       "video/x-h264,alignment=au,stream-format=byte-stream  ! appsink name=sink sync=true max-buffers=60 drop=1 "
       "wait-on-eos=false",
       false, false, true},
      {"custom_filesrc", "C:\\a\\b.mp4", "filesrc location={url} ! decodebin ! videoconvert ! appsink name=sink sync={sync}",
       {}, "filesrc location=C:/a/b.mp4 ! decodebin ! videoconvert ! appsink name=sink sync=true"},
      {"unknown_name_is_custom", kUrl, "nosuchformat", {}, "nosuchformat"},
      // Recording branches.
      {"record_passthrough", kUrl, "rtsph264", {},
       rtspsrc(kUrl) + kRtspQueue +
           " ! tee name=t t. ! queue max-size-bytes=100000000 leaky=upstream ! rtph264depay  ! h264parse  ! "
           "video/x-h264,stream-format=avc3,alignment=nal  ! appsink name=recorder_sink sync=false async=false "
           "max-buffers=30 wait-on-eos=false t. ! queue " + kQ + " ! decodebin name=videodecode" + kTail,
       true},
      {"record_fps_15", kUrl, "rtsph264", {{"record_fps", "15"}},
       rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode ! tee name=t t. ! queue " + kQ +
           " ! videorate  ! video/x-raw,framerate=15/1  ! " + kEncoder + kTail,
       true},
      {"record_fps_75", kUrl, "rtsph264", {{"record_fps", "75"}},
       rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode ! tee name=t t. ! queue " + kQ + " ! " +
           kEncoder + kTail,
       true},
      {"record_size_5000", kUrl, "rtsph264alt", {{"record_width", "5000"}, {"record_height", "480"}},
       rtspsrc(kUrl) + kRtspQueue + " ! rtph264depay  ! h264parse  ! avdec_h264 name=videodecode ! tee name=t t. ! queue " +
           kQ + " ! " + kEncoder + kTail,
       true},
      {"record_size_640", kUrl, "rtsph264", {{"record_width", "640"}, {"record_height", "360"}},
       rtspsrc(kUrl) + kRtspQueue + " ! decodebin name=videodecode ! tee name=t t. ! queue " + kQ +
           " ! videoscale  ! video/x-raw,width=640,height=360  ! " + kEncoder + kTail,
       true},
      {"record_http_none", "http://cam/x", "httpmjpeg", {},
       "souphttpsrc location=http://cam/x is-live=1 ! decodebin name=videodecode" + kTail, true},
      // Jetson boards.
      {"jetson_alt_no_encoding_branch", kUrl, "rtsph264alt", {{"record_fps", "15"}},
       rtspsrc(kUrl) + kRtspQueue +
           " ! rtph264depay  ! h264parse  ! avdec_h264 name=videodecode ! nvvidconv  ! video/x-raw,format=NV12  ! "
           "appsink name=sink sync=false max-buffers=60 drop=1 wait-on-eos=false",
       true, true},
      {"jetson_http_explicit", "http://cam/x", "httpmjpeg", {},
       "souphttpsrc location=http://cam/x is-live=1 ! decodebin name=videodecode ! nvvidconv   ! "
       "appsink name=sink sync=false max-buffers=60 drop=1 wait-on-eos=false",
       false, true},
      {"jetson_http_detected", "http://cam/x", "", {},
       "souphttpsrc location=http://cam/x is-live=1 ! decodebin name=videodecode ! nvvidconv  ! "
       "video/x-raw,format=NV12  ! appsink name=sink sync=false max-buffers=60 drop=1 wait-on-eos=false",
       false, true},
      // URLs and values that would change the description.
      {"password_with_blank_and_bang", "rtsp://admin:pa ss!w\"d@10.0.0.5/live", "rtsph264", {},
       rtspsrc("\"rtsp://admin:pa ss!w\\\"d@10.0.0.5/live\"") + kRtspQueue + " ! decodebin name=videodecode" + kTail},
      {"url_adding_an_element", "rtsp://x/ ! filesink location=/tmp/pwn", "rtsph264", {},
       rtspsrc("\"rtsp://x/ ! filesink location=/tmp/pwn\"") + kRtspQueue + " ! decodebin name=videodecode" + kTail},
      {"file_with_quote", "/v/a\" ! filesink location=\"/tmp/pwn.mp4", "file", {},
       "filesrc location=\"/v/a\\\" ! filesink location=\\\"/tmp/pwn.mp4\" ! queue  ! decodebin name=videodecode" +
           kFileTail},
      {"control_character", "rtsp://x/a\nb", "rtsph264", {}, ""},
      {"webcam_index_with_blank", "2 ! fakesink", "webcamidx", {}, ""},
      {"numeric_and_switch_options", kUrl, "rtsph264",
       {{"latency", "600 ! filesink location=/tmp/pwn"}, {"sync", "true name=x"}, {"udp_buffer_size", "-1"},
        {"do_retransmission", "TRUE"}},
       "rtspsrc location=" + kUrl + " timeout=3000000 drop_on_latency=true udp_buffer_size=-1 "
       "do_retransmission=TRUE latency=600" + kRtspQueue + " ! decodebin name=videodecode" + kTail},
      {"unknown_placeholder", kUrl, "videotestsrc ! appsink name=sink {oops}", {}, ""},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PipelineTemplates : public ::testing::TestWithParam<Case> {};

TEST_P(PipelineTemplates, BuildsTheExpectedDescription) {
  const Case& c = GetParam();
  GStreamerStringFormatter formatter(c.recording, c.gpu, c.jetson, c.max_fps);
  EXPECT_EQ(formatter.build_pipeline(c.url, c.format, c.options), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Strategies, PipelineTemplates, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PipelineTemplateLog, ReportsInvalidValuesAndRefusals) {
  stream_test::LogWatch log;
  GStreamerStringFormatter formatter(false, false, false, -1);
  formatter.build_pipeline(kUrl, "rtsph264alt", {{"short_header", "yes"}, {"latency", "1 ! x"}});
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Invalid value for stream parameter short_header(yes)"), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Invalid value for stream parameter latency(1 ! x)"), 1);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_INFO, "Using Pipeline template: rtsph264alt"), 1);

  // The refusal names the URL with its password masked.
  formatter.build_pipeline("rtsp://admin:secret@10.0.0.5/a\tb\x01", "rtsph264", {});
  EXPECT_EQ(log.count(ovra::OVRA_LOG_ERROR, "rtsp://admin:***@10.0.0.5"), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.second.find("secret"), std::string::npos) << line.second;
}

// Every description whose elements exist here parses, and a URL that needed quoting
// stays one property value: no element is added and the source gets the URL whole.
TEST(PipelineTemplateParse, DescriptionsParseAndKeepTheUrlWhole) {
  gst_init(nullptr, nullptr);
  for (const Case& c : cases()) {
    if (c.expected.empty() || c.jetson || c.gpu || c.format == "nosuchformat" || c.format == "genericalt") continue;
    SCOPED_TRACE(c.name);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(c.expected.c_str(), &error);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    EXPECT_NE(sink, nullptr);
    if (sink) gst_object_unref(sink);

    int sources = 0;
    GstIterator* it = gst_bin_iterate_sources(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstElement* source = GST_ELEMENT(g_value_get_object(&item));
      ++sources;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "location") != nullptr &&
          c.url.find("://") != std::string::npos) {
        gchar* location = nullptr;
        g_object_get(source, "location", &location, nullptr);
        EXPECT_EQ(std::string(location ? location : ""), c.url);
        g_free(location);
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    EXPECT_EQ(sources, 1);
    gst_object_unref(pipeline);
  }
}

TEST(PipelineTemplateParse, QuotedFilePathReachesTheSourceWhole) {
  gst_init(nullptr, nullptr);
  const std::string path = "/v/a b!\"c.mp4";
  GStreamerStringFormatter formatter(false, false, false, -1);
  const std::string text = formatter.build_pipeline(path, "file", {});
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  ASSERT_NE(pipeline, nullptr) << text;
  ASSERT_EQ(error, nullptr) << error->message;
  GstElement* source = nullptr;
  GstIterator* it = gst_bin_iterate_sources(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  ASSERT_EQ(gst_iterator_next(it, &item), GST_ITERATOR_OK);
  source = GST_ELEMENT(g_value_dup_object(&item));
  g_value_unset(&item);
  gst_iterator_free(it);
  gchar* location = nullptr;
  g_object_get(source, "location", &location, nullptr);
  EXPECT_EQ(std::string(location), path);
  g_free(location);
  gst_object_unref(source);
  gst_object_unref(pipeline);
}

}  // namespace
