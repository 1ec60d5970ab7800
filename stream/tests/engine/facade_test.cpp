// The stream facade: settings written and read back (with their clamps), pushes of raw
// and encoded frames, refused frames and masks, statistics, and the shared grouping's
// clock.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <ovragpu/ovragpu.h>
#include <ovrastream/ovra_stream.h>

#include "kestrova_testing/damaged_jpegs.h"
#include "ovra_stream_impl.h"
#include "stream_test_support.h"

namespace {

using ovra::OvraStream;
using ovra::OvraStreamImpl;
using ovra::StreamConfig;
using stream_test::LogWatch;
using stream_test::TestClock;

// Encodes with OpenCV and copies the bytes into a char vector, the type the encoded push and the
// mask setter take; a failed encode yields an empty vector.
std::vector<char> encode(const cv::Mat& image, const char* ext) {
  std::vector<uchar> bytes;
  cv::imencode(ext, image, bytes);
  return std::vector<char>(bytes.begin(), bytes.end());
}

// A default StreamConfig holds these values, and only use_motion depends on the stream's
// constructor, following its second argument.
TEST(StreamSettings, Defaults) {
  const StreamConfig c;
  EXPECT_FALSE(c.gpu_enabled);
  EXPECT_EQ(c.gpu_id, -1);
  EXPECT_EQ(c.max_fps, -1);
  EXPECT_FLOAT_EQ(c.latitude, -1.0f);
  EXPECT_FLOAT_EQ(c.longitude, -1.0f);
  EXPECT_EQ(c.encode_jpeg, ovra::ENCODE_JPEG_WITH_PLATES);
  EXPECT_EQ(c.jpeg_max_width, -1);
  EXPECT_EQ(c.jpeg_max_height, -1);
  EXPECT_EQ(c.jpeg_quality, 80);
  EXPECT_EQ(c.plate_crop_quality, 75);
  EXPECT_EQ(c.vehicle_crop_quality, 55);
  EXPECT_FALSE(c.overview_enabled);
  EXPECT_EQ(c.overview_quality, 55);
  EXPECT_EQ(c.overview_width, 560);
  EXPECT_EQ(c.overview_height, 315);
  EXPECT_FALSE(c.debug);
  EXPECT_EQ(c.min_group_events, 2);
  EXPECT_EQ(c.max_group_events, 500);
  EXPECT_FLOAT_EQ(c.min_confidence, 84.0f);
  EXPECT_EQ(c.max_delta_time_ms, 2000);
  EXPECT_EQ(c.uuid_format.get(), "{time}-{random}");
  EXPECT_TRUE(c.user_data.empty() && c.company_id.empty() && c.agent_uid.empty());
  EXPECT_EQ(c.camera_id, -1);
  EXPECT_FALSE(c.use_motion);
  EXPECT_FALSE(c.consider_trajectory);
  EXPECT_TRUE(OvraStream(5, true).get_settings().use_motion);
  EXPECT_FALSE(OvraStream(5, false).get_settings().use_motion);
}

// Each case applies one setter to a fresh stream and reads one field; the cases show quality
// clamped to 1..99, overview width to 128..1920, overview height to 128..1080, and max fps outside
// 1..30 turned into -1.
TEST(StreamSettings, ClampedSettings) {
  struct Case {
    const char* name;
    void (*set)(OvraStream&);
    int (*read)(const StreamConfig&);
    int expected;
  };
  const Case cases[] = {
      {"quality 0", [](OvraStream& s) { s.set_jpeg_compression(0); }, [](const StreamConfig& c) { return c.jpeg_quality.load(); }, 1},
      {"quality 100", [](OvraStream& s) { s.set_jpeg_compression(100); }, [](const StreamConfig& c) { return c.jpeg_quality.load(); }, 99},
      {"quality 99", [](OvraStream& s) { s.set_jpeg_compression(99); }, [](const StreamConfig& c) { return c.jpeg_quality.load(); }, 99},
      {"quality -5", [](OvraStream& s) { s.set_jpeg_compression(-5); }, [](const StreamConfig& c) { return c.jpeg_quality.load(); }, 1},
      {"plate crop 150", [](OvraStream& s) { s.set_jpeg_crop_compression(150, 40); }, [](const StreamConfig& c) { return c.plate_crop_quality.load(); }, 99},
      {"vehicle crop 0", [](OvraStream& s) { s.set_jpeg_crop_compression(40, 0); }, [](const StreamConfig& c) { return c.vehicle_crop_quality.load(); }, 1},
      {"overview width 5000", [](OvraStream& s) { s.enable_overview_jpeg(true, 5000, 50, 0); }, [](const StreamConfig& c) { return c.overview_width.load(); }, 1920},
      {"overview height 50", [](OvraStream& s) { s.enable_overview_jpeg(true, 5000, 50, 0); }, [](const StreamConfig& c) { return c.overview_height.load(); }, 128},
      {"overview quality 0", [](OvraStream& s) { s.enable_overview_jpeg(true, 5000, 50, 0); }, [](const StreamConfig& c) { return c.overview_quality.load(); }, 1},
      {"overview width 1919 kept", [](OvraStream& s) { s.enable_overview_jpeg(true, 1919, 1080, 55); }, [](const StreamConfig& c) { return c.overview_width.load(); }, 1919},
      {"overview height 1080 kept", [](OvraStream& s) { s.enable_overview_jpeg(true, 1919, 1080, 55); }, [](const StreamConfig& c) { return c.overview_height.load(); }, 1080},
      {"overview width 127", [](OvraStream& s) { s.enable_overview_jpeg(true, 127, 1081, 55); }, [](const StreamConfig& c) { return c.overview_width.load(); }, 128},
      {"overview height 1081", [](OvraStream& s) { s.enable_overview_jpeg(true, 127, 1081, 55); }, [](const StreamConfig& c) { return c.overview_height.load(); }, 1080},
      {"max fps 0", [](OvraStream& s) { s.set_max_fps(0); }, [](const StreamConfig& c) { return c.max_fps.load(); }, -1},
      {"max fps 31", [](OvraStream& s) { s.set_max_fps(31); }, [](const StreamConfig& c) { return c.max_fps.load(); }, -1},
      {"max fps 30", [](OvraStream& s) { s.set_max_fps(30); }, [](const StreamConfig& c) { return c.max_fps.load(); }, 30},
      {"max fps 1", [](OvraStream& s) { s.set_max_fps(1); }, [](const StreamConfig& c) { return c.max_fps.load(); }, 1},
  };
  // A fresh stream per case keeps one case's setter from reaching another case's reading.
  for (const Case& c : cases) {
    OvraStream stream(5, false);
    c.set(stream);
    EXPECT_EQ(c.read(stream.get_settings()), c.expected) << c.name;
  }
}

TEST(StreamSettings, EverySettingIsStoredAndReadBack) {
  OvraStream s(5, false);
  s.set_encode_jpeg(ovra::ENCODE_JPEG_ALWAYS);
  // A negative height of -3 is kept as given, as the read-back below shows; no clamp applies here.
  s.set_encode_jpeg_max_size(640, -3);
  s.set_jpeg_compression(70);
  s.set_jpeg_crop_compression(60, 50);
  s.enable_overview_jpeg(true, 640, 360, 45);
  // The confidence 84.9 is stored exactly in the settings.
  s.set_group_parameters(3, 40, 84.9f, 1500);
  s.set_plate_groups_consider_trajectory(true);
  s.set_debug(true);
  s.set_env_parameters("c1", "a1", 3);
  s.set_user_data("gate 2");
  s.set_location(48.5f, 9.25f);
  s.set_uuid_format("{camera}-{frame}");
  s.set_max_fps(15);
  const StreamConfig c = s.get_settings();
  EXPECT_EQ(s.get_encode_jpeg(), ovra::ENCODE_JPEG_ALWAYS);
  EXPECT_EQ(c.jpeg_max_width, 640);
  EXPECT_EQ(c.jpeg_max_height, -3);
  EXPECT_EQ(c.jpeg_quality, 70);
  EXPECT_EQ(c.plate_crop_quality, 60);
  EXPECT_EQ(c.vehicle_crop_quality, 50);
  EXPECT_TRUE(c.overview_enabled);
  EXPECT_EQ(c.overview_width, 640);
  EXPECT_EQ(c.overview_height, 360);
  EXPECT_EQ(c.overview_quality, 45);
  EXPECT_EQ(c.min_group_events, 3);
  EXPECT_EQ(c.max_group_events, 40);
  EXPECT_FLOAT_EQ(c.min_confidence, 84.9f);
  EXPECT_EQ(c.max_delta_time_ms, 1500);
  EXPECT_TRUE(c.consider_trajectory);
  EXPECT_TRUE(c.debug);
  EXPECT_EQ(s.get_company_id(), "c1");
  EXPECT_EQ(s.get_agent_uid(), "a1");
  EXPECT_EQ(s.get_camera_id(), 3);
  EXPECT_EQ(s.get_user_data(), "gate 2");
  EXPECT_FLOAT_EQ(c.latitude, 48.5f);
  EXPECT_FLOAT_EQ(c.longitude, 9.25f);
  EXPECT_EQ(c.uuid_format.get(), "{camera}-{frame}");
  EXPECT_EQ(c.max_fps, 15);
  // Values outside the policy's range are stored as given.
  s.set_encode_jpeg(static_cast<ovra::EncodeJpeg>(7));
  EXPECT_EQ(static_cast<int>(s.get_encode_jpeg()), 7);
}

// The settings keep 84.9, but the grouping filter gets 84.0: the fraction is dropped, not rounded
// up.
TEST(StreamSettings, GroupParametersReachTheGroupingWithAnIntegerConfidence) {
  OvraStreamImpl s(5, false);
  s.set_group_parameters(2, 500, 84.9f, 2000);
  EXPECT_FLOAT_EQ(s.settings->min_confidence, 84.9f);
  const auto filter = s.current_filter();
  EXPECT_FLOAT_EQ(filter->min_confidence, 84.0f);
  EXPECT_EQ(filter->min_group_events, 2);
  EXPECT_EQ(filter->max_group_events, 500);
  EXPECT_EQ(filter->max_delta_time_ms, 2000);
}

TEST(StreamSettings, UuidTemplateTheFormatterRejectsIsRefused) {
  // An unknown name, an unclosed brace and a field with a rejected modifier are each refused,
  // leaving the earlier "{frame}" in place and logging one error.
  for (const char* bad : {"{nope}-{time}", "{time", "{time:q}"}) {
    // A new LogWatch each round clears the recent log, so each count covers only this template.
    LogWatch log;
    OvraStream s(5, false);
    s.set_uuid_format("{frame}");
    s.set_uuid_format(bad);
    EXPECT_EQ(s.get_settings().uuid_format.get(), "{frame}") << bad;
    EXPECT_EQ(log.count(ovra::OVRA_LOG_ERROR, "Invalid uuid format"), 1) << bad;
  }
  // All six names accepted together, stored verbatim.
  OvraStream s(5, false);
  s.set_uuid_format("{company_uuid}/{agent_uid}/{camera}/{frame}/{time}/{random}");
  EXPECT_EQ(s.get_settings().uuid_format.get(),
            "{company_uuid}/{agent_uid}/{camera}/{frame}/{time}/{random}");
}

TEST(StreamSettings, TextSettingsAreReadWholeWhileBeingReplaced) {
  OvraStream s(5, false);
  // The two values differ in length and content, so any read mixing them is neither a nor b.
  const std::string a(64, 'a');
  const std::string b(256, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // The writer goes on until the reader has read a while beside it: on a busy machine the
  // reader's thread may not run before a fixed count of writes is done.
  std::thread writer([&] {
    // The writer stops only after 20000 writes and after the reader has counted 1000 reads.
    for (int i = 0; i < 20000 || reads.load() < 1000; ++i) s.set_user_data(i % 2 ? a : b);
    stop = true;
  });
  // Before the first write the value is empty; after that every read must be a or b whole.
  while (!stop.load()) {
    const std::string v = s.get_user_data();
    if (!(v.empty() || v == a || v == b)) {
      ADD_FAILURE() << "torn read of " << v.size() << " bytes";
      // Raising the count lets the writer's loop end once its 20000 writes are done; otherwise it
      // would never stop and the join would hang.
      reads = 1000;  // let the writer end
      break;
    }
    ++reads;
  }
  writer.join();
  // At least 1000 reads prove the reader ran beside the writer.
  EXPECT_GE(reads.load(), 1000);
}

TEST(StreamFrames, PushesReturnTheQueueSizeAndRefuseWhatCannotBeAFrame) {
  TestClock clock;
  OvraStream s(3, false);
  cv::Mat image = stream_test::scene(64, 48);
  // Raw, JPEG and PNG pushes each answer the queue size, which climbs to the capacity of 3.
  EXPECT_EQ(s.push_frame(image.data, 3, 64, 48, -1), 1);
  EXPECT_EQ(s.push_frame(encode(image, ".jpg"), -1), 2);
  EXPECT_EQ(s.push_frame(encode(image, ".png"), 5), 3);
  // A push onto the full queue answers 3, not -1: a full queue is not a refusal.
  EXPECT_EQ(s.push_frame(image.data, 3, 64, 48, 6), 3) << "a full queue stays full";

  // All refused pushes go to one stream, and the size check after each proves none of them queued
  // anything.
  OvraStream empty(3, false);
  struct Refused { const char* name; int (*push)(OvraStream&); };
  const Refused refused[] = {
      {"null pixels", [](OvraStream& st) { return st.push_frame(nullptr, 3, 64, 48, 1); }},
      {"no bytes per pixel", [](OvraStream& st) {
         // The buffer is static because a lambda turned into a plain function pointer cannot
         // capture a local; 16 bytes cover the 2 x 2 x 3 frame.
         static unsigned char px[16] = {};
         return st.push_frame(px, 0, 2, 2, 1); }},
      {"negative size", [](OvraStream& st) {
         static unsigned char px[16] = {};
         return st.push_frame(px, 3, -2, 2, 1); }},
      {"bytes that do not decode", [](OvraStream& st) {
         return st.push_frame(std::vector<char>{'n', 'o', 't', ' ', 'j', 'p', 'g'}, 1); }},
      {"truncated JPEG", [](OvraStream& st) {
         std::vector<char> jpeg = encode(stream_test::scene(64, 48), ".jpg");
         // Keeping only 20 bytes leaves the start of a real JPEG with nothing after it.
         jpeg.resize(20);
         return st.push_frame(jpeg, 1); }},
      {"no bytes", [](OvraStream& st) { return st.push_frame(std::vector<char>(), 1); }},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(r.push(empty), -1) << r.name;
    EXPECT_EQ(empty.get_queue_size(), 0) << r.name;
  }
}

// A one-channel PNG comes out as BGR with the grey value 77 in every channel, the given time kept,
// and, with motion off, the whole frame as its first region.
TEST(StreamFrames, EncodedFramesAreDecodedAsThreeChannelColour) {
  OvraStreamImpl s(3, false);
  cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(77));
  ASSERT_EQ(s.push_frame(encode(grey, ".png"), 42), 1);
  // The test pops straight from the queue, taking the lock around the pop as the queue requires.
  s.frame_queue.lock();
  ovra::QueuedFrame f = s.frame_queue.pop();
  s.frame_queue.unlock();
  EXPECT_EQ(f.image.type(), CV_8UC3);
  EXPECT_EQ(f.image.at<cv::Vec3b>(10, 10), cv::Vec3b(77, 77, 77));
  EXPECT_EQ(f.epoch_ms, 42);
  EXPECT_EQ(f.regions.front(), cv::Rect(0, 0, 64, 48));
}

TEST(StreamFrames, AMaskThatDoesNotDecodeKeepsThePreviousMask) {
  TestClock clock;
  // Motion detection is on here, so the regions come from the background model and the mask.
  OvraStreamImpl s(3, true);
  cv::Mat mask(720, 1280, CV_8UC1, cv::Scalar(0));
  // The mask's right half is white, so only x from 640 to 1279 is kept.
  mask(cv::Rect(640, 0, 640, 720)).setTo(255);
  s.set_detection_mask(encode(mask, ".png"));
  LogWatch log;
  // Bytes that do not decode and a NULL pixel pointer are each ignored with one warning, leaving
  // the PNG mask in force.
  s.set_detection_mask(std::vector<char>{'x', 'y'});
  s.set_detection_mask(nullptr, 3, 1280, 720);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Detection mask ignored"), 2);

  // Each frame is pushed and popped back at once, so the queue of 3 never fills and the first
  // region of that frame is returned.
  auto region_of = [&](const cv::Mat& frame) {
    const int queued = s.push_frame(frame.data, 3, frame.cols, frame.rows, -1);
    EXPECT_EQ(queued, 1);
    if (queued != 1) return cv::Rect(-1, -1, -1, -1);
    s.frame_queue.lock();
    ovra::QueuedFrame f = s.frame_queue.pop();
    s.frame_queue.unlock();
    return f.regions.front();
  };
  // Sixteen identical frames build the background; a block at x 200 lies in the masked-out left
  // half, so the region is empty, while a block at x 900 gives the region (640, 0, 640, 714).
  for (int i = 0; i < 16; ++i) region_of(stream_test::scene());
  EXPECT_EQ(region_of(stream_test::scene_with_block(200, 300)), cv::Rect(0, 0, 0, 0));
  for (int i = 0; i < 5; ++i) region_of(stream_test::scene());
  EXPECT_EQ(region_of(stream_test::scene_with_block(900, 300)), cv::Rect(640, 0, 640, 714));
}

// Outside bytes are decoded only as JPEG or PNG, by decoders that keep the size limit on
// the header they read; every other codec of the system's image libraries (some abort on
// crafted input, as a medical-image header did; others read a header their own way and
// allocate what it claims) never sees them.
std::vector<char> dicom_header(std::vector<char> prefix = {}) {
  // The prefix overwrites the start of a 128-byte block of zeros, then the marker and header bytes
  // follow.
  std::vector<char> bytes(128, 0);
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  for (char c : std::string("DICM")) bytes.push_back(c);
  for (int b : {0x02, 0x00, 0x01, 0x00, 0x4f, 0x42, 0x00, 0x00}) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// JPEG and PNG bytes are taken both as a frame and as a mask, with no mask warning.
TEST(StreamFrames, OnlyJpegAndPngAreDecoded) {
  const cv::Mat image = stream_test::scene(64, 48);
  for (const char* ext : {".jpg", ".png"}) {
    OvraStreamImpl s(3, false);
    std::vector<char> bytes = encode(image, ext);
    ASSERT_FALSE(bytes.empty()) << ext;
    EXPECT_EQ(s.push_frame(bytes, 1), 1) << ext;
    LogWatch log;
    s.set_detection_mask(bytes);
    EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Detection mask ignored"), 0) << ext;
  }

  struct Refused {
    const char* name;
    std::vector<char> bytes;
  };
  auto hostile = [](const char* name) {
    const std::vector<unsigned char> bytes = kestrova_testing::hostilePicture(name);
    return std::vector<char>(bytes.begin(), bytes.end());
  };
  // The grey copy is needed for the one-channel PNM case.
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  const std::vector<Refused> refused = {
      {"BMP", encode(image, ".bmp")},
      {"PNM", encode(image, ".ppm")},
      {"grey PNM", encode(grey, ".pgm")},
      {"TIFF", encode(image, ".tiff")},
      {"WebP", encode(image, ".webp")},
      {"TIFF naming its size twice", hostile("tiff-size-twice.tif")},
      {"TIFF of one huge tile", hostile("tiff-huge-tile.tif")},
      {"PNM with its height after a #", hostile("pnm-height-after-hash.ppm")},
      {"PNM with its side after a #", hostile("pnm-side-after-hash.pgm")},
      {"medical image header", dicom_header()},
      {"PNG signature over a medical image header", dicom_header({'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'})},
      {"TIFF signature over a medical image header", dicom_header({'I', 'I', '*', '\0'})},
      {"BMP signature over a medical image header", dicom_header({'B', 'M'})},
      {"JPEG 2000", {'\0', '\0', '\0', '\x0c', 'j', 'P', ' ', ' ', '\r', '\n', '\x87', '\n', 0, 0}},
      {"radiance picture", {'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E', '\n', '\n', '-', 'Y', ' ', '1'}},
      {"OpenEXR", {'\x76', '\x2f', '\x31', '\x01', 2, 0, 0, 0, 0, 0, 0, 0}},
      {"sun raster", {'\x59', '\xa6', '\x6a', '\x95', 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8}},
      // A real JPEG whose header claims a side beyond the JPEG size check.
      {"JPEG claiming 16385 x 16 pixels", [&] {
         // A real JPEG whose header is rewritten to claim 16385 x 16 pixels.
         const std::vector<char> jpeg = encode(image, ".jpg");
         const auto claiming = kestrova_testing::jpegClaiming({jpeg.begin(), jpeg.end()}, 16385, 16);
         return std::vector<char>(claiming.begin(), claiming.end());
       }()},
  };
  // Each refused case gets a fresh stream: the push answers -1 and the mask setter logs exactly
  // one warning.
  for (const Refused& r : refused) {
    OvraStreamImpl s(3, false);
    EXPECT_EQ(s.push_frame(r.bytes, 1), -1) << r.name;
    LogWatch log;
    s.set_detection_mask(r.bytes);
    EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN, "Detection mask ignored"), 1) << r.name;
  }
}

// A JPEG that fails in its header or its scan is refused and leaves the thread's decoder
// able: the good frame pushed after it on the same thread is taken.
TEST(StreamFrames, AJpegThatFailsLeavesTheNextOneDecoding) {
  // Every damaged JPEG is derived from this good one.
  const std::vector<char> good = encode(stream_test::scene(64, 48), ".jpg");
  for (const kestrova_testing::DamagedJpeg& bad : kestrova_testing::damagedJpegs({good.begin(), good.end()})) {
    SCOPED_TRACE(bad.what);
    // Each case runs on a new thread, so the bad and the good push share that thread's decoder and
    // only that.
    std::thread([&] {
      OvraStreamImpl s(3, false);
      EXPECT_EQ(s.push_frame(std::vector<char>(bad.bytes.begin(), bad.bytes.end()), 1), -1);
      EXPECT_EQ(s.push_frame(good, 2), 1);
    }).join();
  }
}

// Two GPU pushes without set_gpu_async log the warning once, switch the settings to GPU 0 and put
// GPU 0 into async mode.
TEST(StreamFrames, GpuPushBeforeGpuModeWarnsOnceAndTakesGpuZero) {
  LogWatch log;
  OvraStream s(3, false);
  static unsigned char device_stand_in[64 * 48 * 3];
  EXPECT_EQ(s.push_frame_gpu(device_stand_in, 3, 64, 48, 1), 1);
  EXPECT_EQ(s.push_frame_gpu(device_stand_in, 3, 64, 48, 2), 2);
  EXPECT_EQ(log.count(ovra::OVRA_LOG_WARN,
                      "Pushing GPU image, but set_gpu_async not called.  Setting GPU to GPU 0"),
            1);
  const StreamConfig c = s.get_settings();
  EXPECT_TRUE(c.gpu_enabled);
  EXPECT_EQ(c.gpu_id, 0);
  EXPECT_TRUE(ovra::OvraGpuSupport::getInstance(0)->async_mode);
}

// Twelve frames are pushed 50 ms apart on the test clock; with no video source connected the
// statistics still count them.
TEST(StreamStatistics, GetStatsReportsPushedFramesAndNoSource) {
  TestClock clock;
  OvraStream s(100, false);
  cv::Mat image = stream_test::scene(64, 48);
  for (int i = 0; i < 12; ++i) {
    s.push_frame(image.data, 3, 64, 48, -1);
    clock.advance(50);
  }
  const ovra::StreamStatsSnapshot st = s.getStats();
  EXPECT_FLOAT_EQ(st.video_fps, 4.0f);
  // With motion off every frame counts as motion, so the motion rate equals the video rate.
  EXPECT_FLOAT_EQ(st.motion_ratio, 1.0f) << "without motion detection every frame is motion";
  EXPECT_FLOAT_EQ(st.motion_fps, st.video_fps);
  EXPECT_FALSE(st.is_streaming);
  EXPECT_EQ(st.last_update_ms, 0);
  // Popping with no groups leaves the group total at 0 and the last group time at -1.
  EXPECT_TRUE(s.pop_completed_groups().empty());
  EXPECT_EQ(s.getStats().total_groups, 0);
  EXPECT_EQ(s.getStats().last_group_epoch_ms, -1);
  // No source connected.
  EXPECT_EQ(s.get_stream_url(), "");
  EXPECT_FALSE(s.video_file_active());
  EXPECT_DOUBLE_EQ(s.get_video_file_fps(), 0.0);
  // Disconnecting a stream or file that was never connected must be harmless.
  s.disconnect_video_stream();
  s.disconnect_video_file();
}

TEST(SharedGrouping, ExpiryFollowsFrameTimesFromEpochZero) {
  TestClock clock;
  OvraStreamImpl s(10, false);
  const auto filter = s.current_filter();
  // Before any frame, expiry is the wall clock minus the 2000 ms gap.
  EXPECT_EQ(filter->get_expire_time(), clock.now() - 2000) << "no frame yet: the wall clock";
  cv::Mat image = stream_test::scene(64, 48);
  // A video file starts at epoch 0: its frame times are the clock from the first frame.
  s.push_frame(image.data, 3, 64, 48, 0);
  // A frame time of 0 minus 2000 is below zero, and expiry reads -1.
  EXPECT_EQ(filter->get_expire_time(), -1);
  s.push_frame(image.data, 3, 64, 48, 1500);
  s.push_frame(image.data, 3, 64, 48, 10000);
  s.frame_queue.lock();
  s.frame_queue.pop();
  s.frame_queue.pop();
  s.frame_queue.unlock();
  // Expiry follows the frames taken from the queue, not those pushed: after 0 and 1500 are popped,
  // 1500 - 2000 is still below zero.
  EXPECT_EQ(filter->get_expire_time(), -1) << "processing 1500 minus 2000: below every capture time";
  s.frame_queue.lock();
  s.frame_queue.pop();
  s.frame_queue.unlock();
  // After the frame at 10000 is popped, expiry is 10000 - 2000 = 8000.
  EXPECT_EQ(filter->get_expire_time(), 8000);
  // Resetting the queue drops its frame time, and expiry returns to the wall clock.
  s.frame_queue.reset();
  EXPECT_EQ(filter->get_expire_time(), clock.now() - 2000);
}

TEST(SharedGrouping, RangeAndCameraKey) {
  OvraStreamImpl s(10, false);
  const auto filter = s.current_filter();
  struct Case { long long t; bool in; };
  for (const Case c : {Case{8000, false}, Case{8001, true}, Case{10000, true}, Case{10250, true},
                       Case{12499, true}, Case{12500, false}}) {
    // With the 2000 ms gap, a time is in range strictly between 10000 - 2000 and 10500 + 2000:
    // 8000 and 12500 sit on the bounds and are out, 8001 and 12499 are in.
    EXPECT_EQ(filter->is_in_range(c.t, 10000, 10500), c.in) << c.t;
  }
  // The key joins company, agent and camera with colons.
  EXPECT_EQ(filter->get_unique_hash("c1", "a1", 3), "c1:a1:3");
  // A filter built with true as its second argument gives "span" for the same key.
  ovra::ResultFilterRealtime spanning(s.settings.get(), true);
  EXPECT_EQ(spanning.get_unique_hash("c1", "a1", 3), "span");
}

TEST(SharedGrouping, AGroupingOutlivesTheStreamThatCreatedIt) {
  TestClock clock;
  auto creator = std::make_unique<OvraStreamImpl>(10, false);
  OvraStreamImpl joiner(10, false);
  creator->set_env_parameters("c1", "a1", 4);
  // The joiner adopts the creator's filter, so both streams hold the same object.
  joiner.combine_grouping(creator.get());
  const auto shared = joiner.current_filter();
  EXPECT_EQ(shared, creator->current_filter());
  cv::Mat image = stream_test::scene(64, 48);
  creator->push_frame(image.data, 3, 64, 48, 5000);
  // The creator's frame at 5000 gives 5000 - 2000 = 3000.
  EXPECT_EQ(shared->get_expire_time(), 3000) << "the creator's frames are the clock";

  // Destroying the creator removes its queue, but the shared filter lives on in the joiner.
  creator.reset();
  // The queue is gone: expiry falls back on the wall clock; the settings stay readable.
  EXPECT_EQ(shared->get_expire_time(), clock.now() - 2000);
  // The creator's camera id 4 is still readable through the shared filter's settings.
  EXPECT_EQ(shared->config->camera_id, 4);
  EXPECT_TRUE(joiner.pop_completed_groups().empty());

  // Combining with itself, or with the grouping it already shares, changes nothing.
  joiner.combine_grouping(&joiner);
  EXPECT_EQ(joiner.current_filter(), shared);
}

}  // namespace
