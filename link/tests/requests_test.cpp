// The request dispatcher without a network: envelope and fixed replies, images with
// crops and resizing, camera samples, clip lists and downloads, the camera test's
// thumbnail, and requests of the wrong JSON kinds. Also the camera sample files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>

#include "kestrova/ovra.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "link/requests.h"
#include "link/video_sample_manager.h"
#include "link_test_support.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/ovrasupport.h"
#include "ringvault/ringvault.h"

namespace {

// A smooth image whose blue channel encodes x and green channel encodes y, so a crop's
// origin can be read back from its first pixel.
cv::Mat gradient(int width, int height) {
  // Blue is x scaled to 0..255 and green is y likewise, with red fixed at 128; for a 640-wide
  // image, column 600 gets 600 * 255 / 639 = 239. Width and height must each exceed 1, since the
  // scaling divides by size minus one.
  cv::Mat image(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / (width - 1)),
                                            static_cast<uchar>(y * 255 / (height - 1)), 128);
    }
  }
  return image;
}

// Lossy encoding shifts pixel values a little, which is why the crop-origin checks below allow a
// tolerance of 8.
std::vector<unsigned char> jpeg(const cv::Mat& image, int quality = 95) {
  std::vector<unsigned char> bytes;
  cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
  return bytes;
}

// A parse failure is recorded against the running test, but a null value is still returned, so the
// caller's checks go on and fail on its members.
Json::Value parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

// Reads the reply's Base64 "image" member; bad Base64 gives an empty Mat before any decoding, so
// cols and rows then compare as 0.
cv::Mat decodeImage(const Json::Value& reply) {
  std::vector<unsigned char> bytes;
  if (!ovrasupport::base64_decode(reply["image"].asString(), bytes)) return cv::Mat();
  return ovrasupport::FastJpegDecoder().decode(bytes, true);
}

class RequestsTest : public ::testing::Test {
protected:
  // The writable stores live in their own block, so they are destroyed before the stores the
  // context reads are opened on the same folders. Each clip key ends in the number given as the
  // last argument when it is written, and the clip-list ranges below match on those numbers.
  void SetUp() override {
    tree_.load({{"company_id", "c1"}});
    {
      RingVault plates(tree_.platesDir(), 1, false);
      ASSERT_TRUE(plates.write_blob_at("p640", jpeg(gradient(640, 480)), "{}", 1000));
      ASSERT_TRUE(plates.write_blob_at("p1920", jpeg(gradient(1920, 1080)), "{}", 2000));
      RingVault clips(tree_.videoDir(), 1, false);
      const std::vector<unsigned char> clip = {0, 1, 2, 250, 251, 252, 253};
      ASSERT_TRUE(clips.write_blob_at("agentA-7-1000", clip, R"({"uuid":"agentA-7-1000"})", 1000));
      ASSERT_TRUE(clips.write_blob_at("agentA-70-2000", clip, R"({"uuid":"agentA-70-2000"})", 2000));
      ASSERT_TRUE(clips.write_blob_at("agentA-0-3000", clip, R"({"uuid":"agentA-0-3000"})", 3000));
      ASSERT_TRUE(clips.write_blob_at("agentA-7-4000", clip, "not json", 4000));
    }
    images_ = std::make_unique<RingVault>(tree_.platesDir(), 1, true);
    clips_ = std::make_unique<RingVault>(tree_.videoDir(), 1, true);
    context_.config = tree_.config.get();
    context_.imageStore = images_.get();
    context_.videoStore = clips_.get();
    // Downloads that find their item drop *cycleMs to 1, and an image lookup that misses leaves it
    // alone, as the image and clip tests check.
    context_.cycleMs = &cycleMs_;
  }
  // Clears the camera-test hook, whose lambda captures locals of the test that set it and must not
  // outlive them.
  void TearDown() override { setCameraTestForTesting(nullptr); }

  std::optional<std::string> raw(const std::string& payload) {
    return answerRequest(payload, context_);
  }
  // Sends `request` (with "direction" "request" added) and parses the reply.
  Json::Value ask(Json::Value request) {
    request["direction"] = "request";
    const std::optional<std::string> reply = raw(Json::FastWriter().write(request));
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return Json::Value();
    }
    return parse(*reply);
  }
  Json::Value ask(const char* json) { return ask(parse(json)); }

  link_fixture::LinkTree tree_;
  std::unique_ptr<RingVault> images_, clips_;
  std::atomic<int> cycleMs_{100};
  RequestContext context_;
};

TEST_F(RequestsTest, EnvelopeTransactionIdsAndFixedReplies) {
  kestrova_testing::ScopedTestClock clock(1700000000123);
  // Compared byte for byte, trailing newline included, with the scoped test clock fixing
  // agent_epoch_ms; the numeric id 42 comes back as the string "42".
  EXPECT_EQ(*raw(R"({"type":"video_meta","direction":"request","transaction_id":42})"),
            "{\"agent_epoch_ms\":1700000000123,\"direction\":\"response\",\"transaction_id\":"
            "\"42\",\"type\":\"video_meta\",\"version\":\"" +
                ovra::Ovra::getVersion() + "\"}\n");
  // Without a transaction_id the reply carries no such member at all, not an empty one.
  EXPECT_EQ(*raw(R"({"type":"video_meta","direction":"request"})"),
            "{\"agent_epoch_ms\":1700000000123,\"direction\":\"response\",\"type\":"
            "\"video_meta\",\"version\":\"" + ovra::Ovra::getVersion() + "\"}\n");

  const struct {
    const char* id;
    const char* text;
  } ids[] = {{"\"abc\"", "abc"}, {"7", "7"}, {"-3", "-3"}, {"true", "true"}, {"false", "false"},
             {"null", ""}, {"12345678901234", "12345678901234"}};
  // Every JSON kind of id becomes text: null becomes the empty string, and 12345678901234, beyond
  // 32 bits, comes back whole.
  for (const auto& c : ids) {
    const Json::Value reply = parse(*raw(std::string(R"({"type":"video_meta","direction":"request","transaction_id":)") + c.id + "}"));
    EXPECT_EQ(reply["transaction_id"], c.text) << c.id;
  }

  // No reply: not JSON, no direction, a response.
  for (const char* silent : {"not json", R"({"type":"video_meta"})",
                             R"({"type":"video_meta","direction":"response","transaction_id":1})",
                             R"({"type":"video_meta","direction":"Request"})"}) {
    // The last case spells "Request" with a capital, so the direction is matched exactly, case
    // included.
    EXPECT_FALSE(raw(silent).has_value()) << silent;
  }
  // findLog searches the ring from its oldest line, since nothing here clears it first.
  EXPECT_GE(link_fixture::findLog("Failed to parse"), 0);

  // An unknown or absent type gets a bare error object, without the envelope or a trailing
  // newline.
  EXPECT_EQ(*raw(R"({"type":"bogus","direction":"request","transaction_id":5})"),
            "{\"error\": \"Unknown request type\"}");
  EXPECT_EQ(*raw(R"({"direction":"request"})"), "{\"error\": \"Unknown request type\"}");

  // With no sleep_delay_ms the reply takes at least 950 ms; a negative delay, checked next,
  // returns in under 900 ms instead of being waited on.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(*raw(R"({"type":"debug_sleep_test","direction":"request","transaction_id":1})"),
            "{\"success\": \"Sleep Complete!\"}");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
  const auto quick = std::chrono::steady_clock::now();
  EXPECT_EQ(*raw(R"({"type":"debug_sleep_test","direction":"request","sleep_delay_ms":-100000})"),
            "{\"success\": \"Sleep Complete!\"}");
  EXPECT_LT(std::chrono::steady_clock::now() - quick, std::chrono::milliseconds(900));
}

// An image download that gives no picture answers with the envelope and "error" (the
// reason, when `why` is given), never with a response code or an image.
void expectNoPicture(const Json::Value& reply, const std::string& why = "") {
  EXPECT_FALSE(reply.isMember("response_code")) << reply.toStyledString();
  EXPECT_FALSE(reply.isMember("image"));
  EXPECT_EQ(reply["type"], "image_download");
  ASSERT_TRUE(reply["error"].isString()) << reply.toStyledString();
  EXPECT_FALSE(reply["error"].asString().empty());
  if (!why.empty()) {
    EXPECT_EQ(reply["error"], why);
  }
}

TEST_F(RequestsTest, ImagesAreCroppedAndScaledAsAsked) {
  // Worked cases on the 640 x 480 picture: x -10 with width 100 is clipped at the left edge to 90
  // columns from column 0. x 600, y 400, 100 x 100 stops at the right and bottom edges, leaving 40
  // x 80. A width and height of -50 from 100, 100 take the 50 x 50 region above and to the left. x
  // 700, past the right edge, gives the full width from column 0. max_width 320 scales to 320 x
  // 240, keeping the aspect; 640, 0 and -5 leave the size alone.
  const struct {
    const char* uuid;
    const char* size;   // the "size" member, or "" for none
    int width, height;  // of the reply's image
    int x0, y0;         // origin of the crop in the stored image
  } cases[] = {
      {"p640", "", 640, 480, 0, 0},
      {"p640", R"({"x":-10,"y":5,"width":100,"height":50})", 90, 50, 0, 5},
      {"p640", R"({"x":700,"y":0,"width":50,"height":10})", 640, 10, 0, 0},
      {"p640", R"({"x":600,"y":400,"width":100,"height":100})", 40, 80, 600, 400},
      {"p640", R"({"x":100,"y":100,"width":-50,"height":-50})", 50, 50, 50, 50},
      {"p640", R"({"x":0,"y":0,"width":640,"height":480,"max_width":320})", 320, 240, 0, 0},
      {"p640", R"({"x":0,"y":0,"width":640,"height":480,"max_width":640})", 640, 480, 0, 0},
      {"p640", R"({"x":0,"y":0,"width":640,"height":480,"max_width":0})", 640, 480, 0, 0},
      {"p640", R"({"x":0,"y":0,"width":640,"height":480,"max_width":-5})", 640, 480, 0, 0},
      {"p1920", R"({"x":0,"y":0,"width":1920,"height":1080,"max_width":800})", 800, 450, 0, 0},
      {"p1920", R"({"x":-99999999999,"y":0,"width":99999999999999,"height":1080})", 1920, 1080, 0, 0},
  };
  // Values far beyond 32 bits, as in the last case, still give the whole 1920 x 1080 picture.
  // cycleMs_ is reset before each request so that a FOUND can be seen to set it to 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uuid) + " " + c.size);
    Json::Value request;
    request["type"] = "image_download";
    request["uuid"] = c.uuid;
    request["transaction_id"] = "t";
    if (*c.size) request["size"] = parse(c.size);
    cycleMs_ = 100;
    const Json::Value reply = ask(request);
    EXPECT_EQ(reply["response_code"], "FOUND");
    EXPECT_EQ(cycleMs_.load(), 1);
    const cv::Mat image = decodeImage(reply);
    ASSERT_EQ(image.cols, c.width);
    ASSERT_EQ(image.rows, c.height);
    const cv::Vec3b first = image.at<cv::Vec3b>(0, 0);
    // The stored picture's size lets the expected first pixel be recomputed the way gradient made
    // it; for the case at 600, 400, blue is near 239 and green is near 400 * 255 / 479 = 212.
    const int stored = std::string(c.uuid) == "p640" ? 640 : 1920;
    const int storedRows = stored == 640 ? 480 : 1080;
    EXPECT_NEAR(first[0], c.x0 * 255 / (stored - 1), 8);
    EXPECT_NEAR(first[1], c.y0 * 255 / (storedRows - 1), 8);
  }

  // "max_width" outside "size" does nothing; a crop without width or height holds no
  // picture: a failure, not a FOUND with an empty image.
  Json::Value reply = ask(R"({"type":"image_download","uuid":"p640","max_width":100})");
  EXPECT_EQ(decodeImage(reply).cols, 640);
  reply = ask(R"({"type":"image_download","uuid":"p640","size":{"x":5,"y":5}})");
  expectNoPicture(reply, "the region asked for holds no pixel of the picture");

  cycleMs_ = 100;
  reply = ask(R"({"type":"image_download","uuid":"missing"})");
  EXPECT_EQ(reply["response_code"], "NOT_FOUND");
  EXPECT_FALSE(reply.isMember("image"));
  EXPECT_EQ(cycleMs_.load(), 100);
  // A key is printable text: a stored key followed by anything else names nothing.
  for (const std::string uuid : {"p640\\u0000", "p640\\u0000.jpg", "p640\\n", "p640\\u00e9"}) {
    // The doubled backslash puts a JSON escape into the request text, so the parsed key holds a
    // real NUL, newline or accented character after p640.
    reply = ask((R"({"type":"image_download","uuid":")" + uuid + "\"}").c_str());
    EXPECT_EQ(reply["response_code"], "NOT_FOUND") << uuid;
  }
}

TEST_F(RequestsTest, CameraSamplesAnswerImageRequestsThatNameACamera) {
  const std::string samples = tree_.config->samples_dir;
  // The samples folder is made on the first request that names a camera, not when the
  // configuration loads.
  ASSERT_FALSE(ovrasupport::DirectoryExists(samples.c_str()));
  Json::Value reply = ask(R"({"type":"image_download","camera_id":3,"uuid":"p640"})");
  EXPECT_EQ(reply["response_code"], "NOT_FOUND");   // the store is not asked
  EXPECT_TRUE(ovrasupport::DirectoryExists(samples.c_str()));

  tree_.tree.write_file("var/lib/kestrova/samples/3.jpg", [] {
    const std::vector<unsigned char> bytes = jpeg(gradient(320, 200));
    return std::string(bytes.begin(), bytes.end());
  }());
  tree_.tree.write_file("var/lib/kestrova/samples/-2.jpg", "not an image");
  // camera_id wins over uuid and size: the reply is the whole 320 x 200 sample, not a 10 x 10 crop
  // of p640.
  reply = ask(R"({"type":"image_download","camera_id":3,"uuid":"p640","size":{"x":0,"y":0,"width":10,"height":10}})");
  EXPECT_EQ(reply["response_code"], "FOUND");
  const cv::Mat image = decodeImage(reply);
  EXPECT_EQ(image.cols, 320);
  EXPECT_EQ(image.rows, 200);
  reply = ask(R"({"type":"image_download","camera_id":-2})");
  expectNoPicture(reply, "the picture cannot be decoded: not a JPEG");

  // Names a member of the agent's group may plant in its folder: each answers as a sample
  // that cannot be read or does not decode, at once, and nothing behind the name is read or
  // decoded.
  const std::string outside = tree_.tree.path("outside.jpg");
  // A full copy of the good sample outside the folder, so the symbolic and hard links below point
  // at a picture that would decode if followed.
  tree_.tree.write_file("outside.jpg", tree_.tree.read_file("var/lib/kestrova/samples/3.jpg"));
  ASSERT_EQ(::symlink(outside.c_str(), (samples + "/4.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo((samples + "/5.jpg").c_str(), 0644), 0);
  ASSERT_EQ(::link(outside.c_str(), (samples + "/6.jpg").c_str()), 0);
  tree_.tree.write_file("var/lib/kestrova/samples/8.jpg", [] {
    std::vector<unsigned char> png;
    cv::imencode(".png", gradient(32, 20), png);
    return std::string(png.begin(), png.end());
  }());
  // A real JPEG whose frame header claims 16384 x 16384 pixels: never decoded.
  tree_.tree.write_file("var/lib/kestrova/samples/9.jpg", [] {
    const std::vector<unsigned char> bytes = jpeg(gradient(64, 64));
    std::string text(bytes.begin(), bytes.end());
    // In a baseline frame header the two-byte height sits five bytes after the marker and the
    // width seven bytes after it; the bytes 0x40 0x00 read big-endian as 16384.
    const size_t sof = text.find("\xff\xc0");
    EXPECT_NE(sof, std::string::npos);
    for (size_t i : {sof + 5, sof + 7}) {
      text[i] = '\x40';
      text[i + 1] = '\x00';
    }
    return text;
  }());
  const struct {
    int id;
    const char* error;
  } planted[] = {
      {4, "the camera's sample picture cannot be read"},
      {5, "the camera's sample picture cannot be read"},
      {6, "the camera's sample picture cannot be read"},
      {8, "the picture cannot be decoded: not a JPEG"},
      {9, "the picture cannot be decoded: Picture of 16384 x 16384 pixels refused: beyond the limit of 8192 x 8192 "
          "pixels (no side above 16384)"},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.id);
    const std::string request = R"({"type":"image_download","camera_id":)" + std::to_string(p.id) + "}";
    expectNoPicture(ask(request.c_str()), p.error);
  }
}

// Stored pictures and camera samples that fail to decode, or claim more pixels than the
// JPEG size check allows, answer with the failure (never FOUND with an empty image); after
// each, on the same thread, good ones still decode (a failed header read once left the thread's decoder
// refusing every later picture).
TEST_F(RequestsTest, BadPicturesAnswerAsUndecodableAndLeaveTheThreadDecoding) {
  // The damaged pictures from the testing library plus three more; each is stored under bad<i> and
  // also copied to sample 10 + i, so the same bytes reach both paths.
  const std::vector<unsigned char> good = jpeg(gradient(320, 200));
  std::vector<kestrova_testing::DamagedJpeg> bad = kestrova_testing::damagedJpegs(good);
  bad.push_back({"a picture claiming 20000 x 20000 pixels", kestrova_testing::jpegClaiming(good, 20000, 20000), true});
  bad.push_back({"a fatal error after a warning", kestrova_testing::hostilePicture("warning-then-bad-scan.jpg"), true});
  bad.push_back({"2000 empty scans", kestrova_testing::hostilePicture("2000-empty-scans.jpg"), true});
  {
    RingVault plates(tree_.platesDir(), 1, false);
    for (size_t i = 0; i < bad.size(); ++i) {
      ASSERT_TRUE(plates.write_blob_at("bad" + std::to_string(i), bad[i].bytes, "{}", 3000));
    }
  }
  // The reply is ignored; the request only makes the samples' folder exist for the writes below.
  ask(R"({"type":"image_download","camera_id":3})");   // makes the samples' folder
  tree_.tree.write_file("var/lib/kestrova/samples/3.jpg", std::string(good.begin(), good.end()));
  for (size_t i = 0; i < bad.size(); ++i) {
    tree_.tree.write_file("var/lib/kestrova/samples/" + std::to_string(10 + i) + ".jpg",
                          std::string(bad[i].bytes.begin(), bad[i].bytes.end()));
  }
  // Decodes with OpenCV rather than the agent's decoder, as an independent check; no image or bad
  // Base64 gives a 0 x 0 size.
  auto size = [](const Json::Value& reply) {
    std::vector<unsigned char> bytes;
    if (!ovrasupport::base64_decode(reply["image"].asString(), bytes) || bytes.empty()) return cv::Size();
    return cv::imdecode(bytes, cv::IMREAD_COLOR).size();
  };
  // All requests run on one fresh thread and alternate bad pictures with good ones, so any decoder
  // state kept per thread is carried from each failure into the next good picture.
  std::thread([&] {
    for (size_t i = 0; i < bad.size(); ++i) {
      SCOPED_TRACE(bad[i].what);
      const std::string stored = R"({"type":"image_download","uuid":"bad)" + std::to_string(i) + "\"}";
      expectNoPicture(ask(stored.c_str()));
      EXPECT_EQ(size(ask(R"({"type":"image_download","uuid":"p640"})")), cv::Size(640, 480));

      const std::string sample = R"({"type":"image_download","camera_id":)" + std::to_string(10 + i) + "}";
      expectNoPicture(ask(sample.c_str()));
      EXPECT_EQ(size(ask(R"({"type":"image_download","camera_id":3})")), cv::Size(320, 200));
    }
  }).join();
}

TEST_F(RequestsTest, ClipListsAndDownloads) {
  const struct {
    const char* request;
    int clips;   // -1: no "video_clips" member
    const char* first;
  } cases[] = {
      {R"({"camera_id":7,"agent_id":"agentA","start_time":0,"end_time":10000})", 1, "agentA-7-1000"},
      {R"({"camera_id":0,"agent_id":"agentA","start_time":0,"end_time":10000})", 1, "agentA-0-3000"},
      {R"({"camera_id":70,"agent_id":"agentA","start_time":0,"end_time":1500})", 0, ""},
      {R"({"camera_id":70,"agent_id":"agentA","start_time":2000,"end_time":2000})", 1, "agentA-70-2000"},
      {R"({"camera_id":5,"agent_id":"agentA","start_time":0,"end_time":10000})", 0, ""},
      {R"({"camera_id":-1,"agent_id":"agentA","start_time":0,"end_time":10000})", -1, ""},
      {R"({"agent_id":"agentA","start_time":0,"end_time":10000})", -1, ""},
      {R"({"camera_id":7,"agent_id":"","start_time":0,"end_time":10000})", -1, ""},
      {R"({"camera_id":7,"agent_id":"agentA","end_time":10000})", -1, ""},
      {R"({"camera_id":7,"agent_id":"agentA","start_time":0})", -1, ""},
  };
  // Camera 7 over 0 to 10000 lists only agentA-7-1000, leaving out the clip at 4000 whose metadata
  // is not JSON, and no agentA-70 clip. A range from 2000 to 2000 still finds the clip at 2000.
  // Camera -1, no camera, an empty agent, or a missing start or end time give no "video_clips"
  // member, while camera 5 gives an empty list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Json::Value request = parse(c.request);
    request["type"] = "video_meta";
    const Json::Value reply = ask(request);
    if (c.clips < 0) {
      EXPECT_FALSE(reply.isMember("video_clips"));
      continue;
    }
    ASSERT_TRUE(reply["video_clips"].isArray());
    ASSERT_EQ(reply["video_clips"].size(), static_cast<unsigned>(c.clips));
    if (c.clips > 0) {
      EXPECT_EQ(reply["video_clips"][0]["uuid"], c.first);
    }
  }

  cycleMs_ = 100;
  Json::Value reply = ask(R"({"type":"video_download","uuid":"agentA-70-2000"})");
  EXPECT_EQ(reply["response_code"], "FOUND");
  EXPECT_EQ(reply["video"], "AAEC+vv8/Q==");
  EXPECT_EQ(cycleMs_.load(), 1);
  // Keys match whole: the prefix agentA-70 finds nothing, and neither does the full key followed
  // by a NUL and a suffix.
  reply = ask(R"({"type":"video_download","uuid":"agentA-70"})");
  EXPECT_EQ(reply["response_code"], "NOT_FOUND");
  reply = ask(R"({"type":"video_download","uuid":"agentA-70-2000\u0000.mp4"})");
  EXPECT_EQ(reply["response_code"], "NOT_FOUND");
  EXPECT_FALSE(reply.isMember("video"));
}

// Downloads are admitted on what their work will hold, known from the item's header and
// size before any of it is decoded or read: a whole 8192 x 8192 picture's region and reply
// (which took six workers past a gigabyte while each was admitted on 2 MB), a scaled copy's
// much less, a clip with its Base64 text. A download answered busy reads nothing more.
TEST_F(RequestsTest, DownloadsAreAdmittedOnWhatTheirWorkHolds) {
  {
    RingVault plates(tree_.platesDir(), 1, false);
    // A small picture whose header claims 8192 x 8192: its size is what the header says.
    ASSERT_TRUE(plates.write_blob_at("p8192", kestrova_testing::jpegClaiming(jpeg(gradient(64, 64)), 8192, 8192), "{}",
                                     3000));
  }
  std::vector<size_t> asked;
  // Records each size it is asked to admit and refuses all of them, so every download that finds
  // its item answers BUSY after one call.
  context_.admitDownload = [&](size_t bytes) {
    asked.push_back(bytes);
    return false;
  };
  const struct {
    const char* request;
    size_t atLeast, atMost;
  } cases[] = {
      // The region decoded (3 bytes a pixel) and its reply, twice over: as JPEG and Base64.
      {R"({"type":"image_download","uuid":"p8192"})", 8192ull * 8192 * 3, 8192ull * 8192 * 7},
      {R"({"type":"image_download","uuid":"p8192","size":{"x":0,"y":0,"width":4096,"height":2048}})",
       4096ull * 2048 * 3, 4096ull * 2048 * 7},
      // Decoded at 1/8 and scaled to 800 x 800.
      {R"({"type":"image_download","uuid":"p8192","size":{"x":0,"y":0,"width":8192,"height":8192,"max_width":800}})",
       1024ull * 1024 * 3, 8u << 20},
      {R"({"type":"image_download","uuid":"p1920"})", 1920ull * 1080 * 3, 1920ull * 1080 * 7},
      // 7 bytes and their 12 of Base64.
      {R"({"type":"video_download","uuid":"agentA-70-2000"})", 19, 19},
  };
  // Bounds worked out: the whole 8192 x 8192 region is at least 8192 * 8192 * 3 = 201,326,592
  // bytes and at most seven bytes a pixel, 469,762,048. Scaled to 800 wide it is decoded at 1/8,
  // 1024 x 1024, so it is at least 3,145,728 bytes and at most 8 MiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    asked.clear();
    const Json::Value reply = ask(c.request);
    EXPECT_EQ(reply["response_code"], "BUSY");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_GE(asked[0], c.atLeast);
    EXPECT_LE(asked[0], c.atMost);
  }
  // Nothing to admit for an item that is not there.
  asked.clear();
  EXPECT_EQ(ask(R"({"type":"image_download","uuid":"absent"})")["response_code"], "NOT_FOUND");
  EXPECT_EQ(ask(R"({"type":"video_download","uuid":"absent"})")["response_code"], "NOT_FOUND");
  EXPECT_TRUE(asked.empty());
}

TEST_F(RequestsTest, CameraTestReportsTheFrameAndAThumbnail) {
  struct Seen {
    std::string url, strategy;
    float timeout = 0;
  } seen;
  int width = 0, height = 0;
  bool success = true;
  // Stands in for the real camera test; it reads width, height and success by reference, so each
  // loop pass and the failure case below shape the next outcome.
  setCameraTestForTesting([&](const std::string& url, float timeout, const std::string& strategy) {
    seen = {url, strategy, timeout};
    CameraTestOutcome outcome;
    outcome.success = success;
    outcome.log = "test log\n";
    if (success) outcome.frame = gradient(width, height);
    return outcome;
  });
  const struct {
    int width, height;
    const char* maxWidth;   // "" for the default
    int thumbWidth, thumbHeight;
  } cases[] = {
      {1920, 1080, "", 800, 449},
      {1280, 720, "", 800, 450},
      {640, 480, "", 640, 480},
      {1920, 1080, "960", 960, 540},
      {1920, 1080, "0", 1920, 1080},
  };
  // By default a frame wider than 800 is scaled to 800 wide and a 640-wide one is sent whole;
  // max_width 960 gives 960 x 540, and 0 keeps the full frame. The expected heights, 449 for 1920
  // x 1080 but 450 for 1280 x 720, pin the rounding of the scaling.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.maxWidth);
    width = c.width;
    height = c.height;
    Json::Value request;
    request["type"] = "config_camera_test";
    request["stream_url"] = "rtsp://cam/1";
    request["gstreamer_format"] = "rtsph264";
    if (*c.maxWidth) request["max_width"] = std::atoi(c.maxWidth);
    const Json::Value reply = ask(request);
    EXPECT_EQ(seen.url, "rtsp://cam/1");
    EXPECT_EQ(seen.strategy, "rtsph264");
    // The request gives no timeout, so 13 seconds is what the handler passes on its own.
    EXPECT_FLOAT_EQ(seen.timeout, 13.0f);
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["log"], "test log\n");
    EXPECT_EQ(reply["width"], c.width);
    EXPECT_EQ(reply["height"], c.height);
    EXPECT_EQ(reply["thumb_width"], c.thumbWidth);
    EXPECT_EQ(reply["thumb_height"], c.thumbHeight);
    const cv::Mat image = decodeImage(reply);
    EXPECT_EQ(image.cols, c.thumbWidth);
    EXPECT_EQ(image.rows, c.thumbHeight);
  }

  // A failed test still passes its log on but sends no sizes and no picture.
  success = false;
  const Json::Value reply = ask(R"({"type":"config_camera_test","stream_url":"rtsp://x"})");
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["log"], "test log\n");
  for (const char* member : {"width", "height", "thumb_width", "thumb_height", "image"}) {
    EXPECT_FALSE(reply.isMember(member)) << member;
  }
}

TEST_F(RequestsTest, MembersOfTheWrongKindGetAnErrorReply) {
  const char* cases[] = {
      R"({"type":"image_download","camera_id":"7","transaction_id":9})",
      R"({"type":"image_download","uuid":"p640","size":5,"transaction_id":9})",
      R"({"type":"image_download","uuid":"p640","size":{"x":"left"},"transaction_id":9})",
      R"({"type":"image_download","uuid":["p640"],"transaction_id":9})",
      R"({"type":"video_meta","camera_id":{},"agent_id":"a","transaction_id":9})",
      R"({"type":"video_download","uuid":{},"transaction_id":9})",
      R"({"type":"config_agent_operation","agent_op":{},"transaction_id":9})",
      R"({"type":"config_save_mask","stream_file":[],"transaction_id":9})",
      R"({"type":"config_camera_test","max_width":"wide","transaction_id":9})",
      R"({"type":"debug_sleep_test","sleep_delay_ms":"long","transaction_id":9})",
  };
  // Each request of a known type with a member of the wrong JSON kind still gets the full envelope
  // with the id turned to "9", plus an error text and no response_code.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Json::Value request = parse(c);
    const Json::Value reply = ask(request);
    EXPECT_EQ(reply["direction"], "response");
    EXPECT_EQ(reply["type"], request["type"]);
    EXPECT_EQ(reply["transaction_id"], "9");
    EXPECT_TRUE(reply["error"].isString() && !reply["error"].asString().empty());
    EXPECT_FALSE(reply.isMember("response_code"));
  }
  // Unlike the silent payloads earlier, valid JSON that is not an object, or whose type or
  // transaction_id has the wrong kind, still gets a reply with direction "response" and an error.
  for (const char* odd : {"[1,2]", "\"text\"", "5",
                          R"({"type":{},"direction":"request"})",
                          R"({"type":"video_meta","direction":"request","transaction_id":[1]})"}) {
    SCOPED_TRACE(odd);
    const std::optional<std::string> reply = raw(odd);
    ASSERT_TRUE(reply.has_value());
    const Json::Value parsed = parse(*reply);
    EXPECT_EQ(parsed["direction"], "response");
    EXPECT_TRUE(parsed.isMember("error"));
  }
}

TEST(VideoSampleManager, WritesAtMostOncePerIntervalAndReadsBack) {
  kestrova_testing::InstallTree tree;
  const std::string folder = tree.path("deep/er/samples");
  // The constructor creates the nested folder; sample paths are the camera id, negative ones
  // included, plus .jpg.
  VideoSampleManager samples(folder);
  ASSERT_TRUE(ovrasupport::DirectoryExists(folder.c_str()));
  EXPECT_EQ(samples.samplePath(-5), folder + "/-5.jpg");
  EXPECT_EQ(samples.samplePath(0), folder + "/0.jpg");

  const std::vector<unsigned char> a = jpeg(gradient(64, 48));
  const std::vector<unsigned char> b = jpeg(gradient(32, 24));
  const int64_t t0 = 1700000000000;
  const auto content = [&](int id) { return tree.read_file("deep/er/samples/" + std::to_string(id) + ".jpg"); };
  const std::string aText(a.begin(), a.end()), bText(b.begin(), b.end());

  // Empty bytes neither write nor start the interval.
  samples.recordSample({}, 7, t0);
  EXPECT_FALSE(samples.hasSample(7));
  const struct {
    const std::vector<unsigned char>* bytes;
    int64_t now;
    const std::string* expected;
  } steps[] = {
      {&a, t0, &aText},                      // first write at once
      {&b, t0 + 1200000, &aText},            // not yet
      {&b, t0 + 1200001, &bText},            // interval passed
      {&a, t0 + 1200001 - 5000, &aText},     // the clock went back: written
  };
  // Worked steps: a write at t0 starts the interval, and another at t0 + 1,200,000 ms, exactly 20
  // minutes later, is skipped. One a millisecond after that replaces the file. A time 5 s before
  // the last write, as from a clock set back, writes again.
  for (const auto& step : steps) {
    samples.recordSample(*step.bytes, 7, step.now);
    EXPECT_EQ(content(7), *step.expected) << step.now - t0;
  }
  EXPECT_TRUE(samples.hasSample(7));
  // readSample decodes the file now holding a, the 64 x 48 picture.
  EXPECT_EQ(samples.readSample(7).cols, 64);

  // Cameras keep separate intervals; an unreadable file is a sample without an image.
  samples.recordSample(b, -5, t0);
  EXPECT_EQ(content(-5), bText);
  // A file that exists counts as a sample even when it does not decode, and readSample then gives
  // an empty image, as it does for an absent camera.
  tree.write_file("deep/er/samples/8.jpg", "garbage");
  EXPECT_TRUE(samples.hasSample(8));
  EXPECT_TRUE(samples.readSample(8).empty());
  EXPECT_FALSE(samples.hasSample(9));
  EXPECT_TRUE(samples.readSample(9).empty());
}

}  // namespace
