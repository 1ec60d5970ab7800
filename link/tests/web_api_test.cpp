// The local HTTP API end to end: the real server on 127.0.0.1, libcurl as the client, and
// stores that a second process seeded and keeps writing into.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <climits>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "agent/config/daemon_config.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/tcp.h"
#include "door/connection_gate.h"
#include "door/work_memory.h"
#include "link/web_service.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/jpeg_region.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "http_client.h"
#include "store_fixture.h"

namespace {

using namespace link_fixture;
using Clock = std::chrono::steady_clock;

// Replies as a plain GET (HTTP/1.1, no Connection field) gets them: its connection stays
// open for the next request, so they go without the closing field other requests' replies
// end their heads with.

// The head of a 200 reply of `length` body bytes to a plain GET: a reply of at most 128 KB
// keeps the connection open and goes without the closing field, a larger one ends it.
std::string okHead(const std::string& type, size_t length) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length);
  const std::string closing = start + "\r\nConnection: close\r\n\r\n";
  return closing.size() + length <= 128 * 1024 ? start + "\r\n\r\n" : closing;
}

std::string okReply(const std::string& type, const std::string& body) { return okHead(type, body.size()) + body; }

// A reply as the server writes it, before the gate: its head ends with the closing field.
std::string asWritten(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return reply.substr(0, end) + "\r\nConnection: close" + reply.substr(end);
}

std::string errorReply(int code, const std::string& message) {
  const std::string status = code == 404 ? "404 Not Found" : code == 500 ? "500 Internal Server Error" : "400 Bad Request";
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(message.size()) + "\r\n\r\n" + message;
}

const std::string kListDisabled =
    "List request is disabled.  To enable, set 'web_server_debug = 1' in the ovrad.conf configuration file";
const std::string kMetaDisabled =
    "Meta request is disabled.  To enable, set 'web_server_debug = 1' in the ovrad.conf configuration file";
const std::string kUnknownPath = "Not found: no such path";
const std::string kInvalidListRange =
    "Invalid start/end query parameters.  start and end must be epoch milliseconds";
const std::string kInvalidCrop = "Invalid X/Y coordinates.  x2 must be > x1 and y2 must be > y1";
const std::string kInvalidGps =
    "Invalid Latitude/Longitude coordinates.  Latitude must be between -90 to 90 and Longitude must be -180 "
    "to 180";

// ---- HTTP client ------------------------------------------------------------------------

using link_fixture::Reply;
using link_fixture::request;

std::string text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

cv::Mat decode(const std::string& jpeg) {
  std::vector<unsigned char> bytes(jpeg.begin(), jpeg.end());
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

bool logged(int level, const std::string& line) {
  for (const auto& entry : ovra::OvraLog::instance().recent()) {
    if (entry.first == level && entry.second == line) return true;
  }
  return false;
}

// A line written once the reply is out may come a moment after its client has the reply
// whole (its length ends it while the connection stays open): waited for, at most 10 s.
bool loggedSoon(int level, const std::string& line) {
  const auto by = Clock::now() + std::chrono::seconds(10);
  while (!logged(level, line) && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return logged(level, line);
}

std::string pct(const std::string& key) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- fixture ------------------------------------------------------------------------------

struct ConfigOptions {
  ConfigOptions(bool debug_ = true, int port_ = 0, std::string bind_ = "127.0.0.1", std::string extra_ = "")
      : debug(debug_), port(port_), bind(std::move(bind_)), extra(std::move(extra_)) {}
  bool debug;
  int port;
  std::string bind;
  std::string extra;   // more ini lines
};

class ApiTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    ovra::OvraLog::instance().setLogLevel(ovra::OVRA_LOG_WARN);
    dir_ = new TempDir();
    plates_ = *dir_ / "plates";
    video_ = *dir_ / "video";
    clipPath_ = *dir_ / "clip.mp4";
    if (!makeClip(clipPath_, setupError_)) return;
    clip_ = readFile(clipPath_);
    writer_ = new Child();
    const std::string program = kestrova_testing::real_exe_dir() + "/link_store_writer";
    std::string line;
    if (!writer_->start({program, plates_, video_, clipPath_}) || !writer_->readLine(line, 60000) ||
        line != "seeded") {
      setupError_ = "the store writer did not report its seeding (" + line + ")";
      return;
    }
    // Two services shared by the tests (stopping a server that served takes a while).
    for (bool debug : {true, false}) {
      sharedConfigs_[debug] = config(ConfigOptions(debug)).release();
      shared_[debug] = new WebService(sharedConfigs_[debug]);
      shared_[debug]->start();
    }
  }
  static void TearDownTestSuite() {
    for (bool debug : {true, false}) {
      delete shared_[debug];
      delete sharedConfigs_[debug];
      shared_[debug] = nullptr;
      sharedConfigs_[debug] = nullptr;
    }
    if (writer_ != nullptr) {
      writer_->closeInput();
      writerExit_ = writer_->wait(10000);
      delete writer_;
      writer_ = nullptr;
      // Every one of its writes succeeded while the tests read.
      if (writerExit_ != 0) ADD_FAILURE() << "the store writer exited with " << writerExit_;
    }
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(setupError_, "");
    ovra::OvraLog::instance().clearRecent();
    for (WebService* service : shared_) {
      service->handler().resetGps();
      service->handler().setRetryPauseMs(120);
    }
  }

  // A loaded configuration over the shared stores (or others), read from real files.
  static std::unique_ptr<DaemonConfig> config(const ConfigOptions& o, const std::string& plates = plates_,
                                       const std::string& video = video_) {
    const std::string folder = *dir_ / ("conf" + std::to_string(++configs_));
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/ovrad.conf")
        << "[daemon]\r\nstore_plates_location = " << plates << "\r\nstore_video_location = " << video
        << "\r\nweb_server_port = " << o.port << "\r\nweb_service_bind_address = " << o.bind
        << "\r\nweb_server_debug = " << (o.debug ? 1 : 0) << "\r\n"
        << o.extra;
    std::ofstream(folder + "/ovrad.defaults.conf") << "";
    auto c = std::make_unique<DaemonConfig>(folder + "/", folder + "/ovrad.defaults.conf", folder, folder);
    EXPECT_TRUE(c->loaded);
    return c;
  }

  // A started service over stores of its own holding one clip of `bytes` random bytes.
  struct ClipService {
    TempDir stores;
    std::unique_ptr<WebService> service;
    int port = 0;
  };
  std::unique_ptr<ClipService> serveClip(const std::string& key, size_t bytes) {
    auto served = std::make_unique<ClipService>();
    const std::string plates = served->stores / "plates", video = served->stores / "video";
    {
      RingVault(plates, 1, false);
      RingVault writer(video, 1, false);
      std::vector<unsigned char> clip(bytes);
      cv::randu(cv::Mat(1, static_cast<int>(clip.size()), CV_8UC1, clip.data()), 0, 256);
      EXPECT_TRUE(writer.write_blob_at(key, clip, "{}", kBaseTime));
    }
    configsHeld_.push_back(config({false}, plates, video));
    served->service = std::make_unique<WebService>(configsHeld_.back().get());
    served->service->start();
    served->port = served->service->boundPort();
    return served;
  }

  // Room for thousands of connections in this process; the limit now in force.
  static rlim_t raiseFileLimit() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    setrlimit(RLIMIT_NOFILE, &files);
    return files.rlim_cur;
  }

  // The running service over the shared stores, with diagnostics on or off.
  static WebService& serve(bool debug) { return *shared_[debug]; }

  static int configs_;
  static TempDir* dir_;
  static Child* writer_;
  static int writerExit_;
  static std::string plates_, video_, clipPath_, setupError_;
  static std::vector<unsigned char> clip_;
  static WebService* shared_[2];
  static DaemonConfig* sharedConfigs_[2];
  std::vector<std::unique_ptr<DaemonConfig>> configsHeld_;
};

int ApiTest::configs_ = 0;
TempDir* ApiTest::dir_ = nullptr;
Child* ApiTest::writer_ = nullptr;
int ApiTest::writerExit_ = -1;
std::string ApiTest::plates_, ApiTest::video_, ApiTest::clipPath_, ApiTest::setupError_;
std::vector<unsigned char> ApiTest::clip_;
WebService* ApiTest::shared_[2] = {nullptr, nullptr};
DaemonConfig* ApiTest::sharedConfigs_[2] = {nullptr, nullptr};

const PlateItem& plate(size_t i) { return plateItems().at(i); }

// ---- tests ---------------------------------------------------------------------------------

TEST_F(ApiTest, ServerOptionsAreTheListeningAddressAndWorkerCount) {
  // The built-in defaults: every address, port 8355.
  {
    const std::string folder = *dir_ / "defaults";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/ovrad.conf") << "[daemon]\r\n";
    std::ofstream(folder + "/ovrad.defaults.conf") << "";
    DaemonConfig d(folder + "/", folder + "/ovrad.defaults.conf", folder, folder);
    ASSERT_TRUE(d.loaded);
    EXPECT_EQ(WebService::serverOptions(d.web_service_bind_address, d.web_server_port),
              (std::vector<std::string>{"listening_ports", "0.0.0.0:8355", "num_threads", "8", "decode_url", "no",
                                        "enable_keep_alive", "yes", "keep_alive_timeout_ms", "1000"}));
  }
  EXPECT_EQ(WebService::serverOptions("127.0.0.1", 9000),
            (std::vector<std::string>{"listening_ports", "127.0.0.1:9000", "num_threads", "8", "decode_url", "no",
                                      "enable_keep_alive", "yes", "keep_alive_timeout_ms", "1000"}));
}

TEST_F(ApiTest, FixedAndFailureRepliesByteForByte) {
  WebService& on = serve(true);
  WebService& off = serve(false);
  on.handler().setRetryPauseMs(5);
  off.handler().setRetryPauseMs(5);
  const std::string gif = text({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});
  const std::string i14(14, ' ');
  const std::string notice = "\n" + i14 + "<html><body>\n" + i14 + "<h1>Kestrova Local Webservice</h1>\n" + i14 +
                             "<div>\n" + i14 +
                             "<p>To enable the diagnostic interface set \"web_server_debug = 1\" in the "
                             "ovrad.conf configuration file.</p>\n" +
                             i14 + "</div>\n" + i14 + "</html></body>\n" + i14;
  ASSERT_EQ(notice.size(), 282u);
  const std::string stored = plate(0).key;
  const std::string crop = "/crop/" + stored + ".jpg";

  struct Case {
    bool debug;
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {false, "/testovraimg.gif", okReply("image/gif", gif)},
      {true, "/testovraimg.gif", okReply("image/gif", gif)},
      {true, "/testovraimg.gif/x", errorReply(404, kUnknownPath)},
      {false, "/", okReply("text/html", notice)},
      {true, "/nothing", errorReply(404, kUnknownPath)},
      // A C1 control (CSI) and a right-to-left override reach the log through its filter.
      {true, "/x%C2%9B2J%E2%80%AEevil", errorReply(404, kUnknownPath)},
      {true, "/list/", errorReply(404, kUnknownPath)},
      {true, "/video/list", errorReply(404, kUnknownPath)},
      // Lists and metadata are for diagnostics only.
      {false, "/list?start=0&end=1", errorReply(404, kListDisabled)},
      {false, "/video/list/x?start=0&end=1", errorReply(404, kListDisabled)},
      {false, "/meta/" + stored, errorReply(404, kMetaDisabled)},
      {true, "/list", errorReply(400, "Missing start/end query parameters")},
      {true, "/video/list/", errorReply(400, "Missing start/end query parameters")},
      {true, "/list?start=1", errorReply(404, kInvalidListRange)},
      {true, "/list?start=&end=5", errorReply(404, kInvalidListRange)},
      {true, "/list?start=1&end=" + std::string(32, '9'), errorReply(404, kInvalidListRange)},
      {true, "/meta/no-such-key", errorReply(404, "Could not find metadata with given UUID")},
      {true, "/video/get/no-such-key.mp4", errorReply(404, "Could not find video with given UUID")},
      {true, "/img/no-such-key.jpg", errorReply(404, "Could not find image with given UUID")},
      // Crops.
      {false, crop, errorReply(400, "Crop request missing query parameters")},
      {false, crop + "?x1=1&y1=2&x2=3", errorReply(400, "Crop request missing x1/y1/x2/y2 variables")},
      {false, crop + "?x1=1&y1=2&x2=3&y2=", errorReply(400, "Crop request missing x1/y1/x2/y2 variables")},
      {false, crop + "?x1=1&y1=2&x2=3&y2=1234567890123456",
       errorReply(400, "Crop request missing x1/y1/x2/y2 variables")},
      {false, crop + "?x1=10&y1=10&x2=5&y2=20", errorReply(400, kInvalidCrop)},
      {false, crop + "?x1=10&y1=10&x2=20&y2=10", errorReply(400, kInvalidCrop)},
      {false, "/crop/no-such-key.jpg?x1=1&y1=1&x2=9&y2=9", errorReply(404, "Could not find image with given UUID")},
      {false, "/crop/abcde.jpg?x1=1&y1=1&x2=9&y2=9", errorReply(404, "Could not find image with given UUID")},
      // Beyond the image on every side: nothing is left to crop.
      {false, crop + "?x1=640&y1=0&x2=700&y2=10", errorReply(400, kInvalidCrop)},
      // A stored blob that is not a JPEG.
      {false, "/crop/" + plate(3).key + ".jpg?x1=1&y1=1&x2=9&y2=9",
       errorReply(500, "Server error: stored image cannot be decoded: not a JPEG")},
      // GPS.
      {false, "/gps/set", errorReply(400, "GPS request missing latitude/longitude variables")},
      {false, "/gps/set?latitude=1", errorReply(400, "GPS request missing latitude/longitude variables")},
      {false, "/gps/set?latitude=&longitude=2", errorReply(400, "GPS request missing latitude/longitude variables")},
      {false, "/gps/set?latitude=91&longitude=0", errorReply(400, kInvalidGps)},
      {false, "/gps/set?latitude=0&longitude=-180.5", errorReply(400, kInvalidGps)},
      {false, "/gps/set?latitude=40x&longitude=0", errorReply(400, kInvalidGps)},
      {false, "/gps/set?latitude=nan&longitude=0", errorReply(400, kInvalidGps)},
      {false, "/gps/set?latitude=0&longitude=inf", errorReply(400, kInvalidGps)},
      {false, "/gps/get", okReply("application/json", "{}")},
      // Path-like keys are keys like any other: nothing by those names is stored.
      {true, "/img/../../etc/passwd", errorReply(404, "Could not find image with given UUID")},
      {true, "/img/..%2F..%2Fetc%2Fpasswd", errorReply(404, "Could not find image with given UUID")},
      {true, "/img/%2e%2e%2findex.db", errorReply(404, "Could not find image with given UUID")},
      {true, "/img/blobs%2F1", errorReply(404, "Could not find image with given UUID")},
      {true, "/video/get/..%2Fplates%2Findex.db", errorReply(404, "Could not find video with given UUID")},
      {true, "/meta/../index.db", errorReply(404, "Could not find metadata with given UUID")},
      {true, "/crop/%2E%2E%2Fvideo%2Findex.db?x1=1&y1=1&x2=9&y2=9",
       errorReply(404, "Could not find image with given UUID")},
      // Keys are printable text: a stored key followed by a NUL, another control character
      // or a byte above 0x7e names nothing.
      {false, "/img/" + stored + "%00.jpg", errorReply(404, "Could not find image with given UUID")},
      {false, "/img/" + stored + "%00", errorReply(404, "Could not find image with given UUID")},
      {false, "/img/" + stored + "%0a.jpg", errorReply(404, "Could not find image with given UUID")},
      {false, "/img/" + stored + "%7F.jpg", errorReply(404, "Could not find image with given UUID")},
      {false, "/img/" + stored + "%C3%A9.jpg", errorReply(404, "Could not find image with given UUID")},
      {false, "/crop/" + stored + "%00.jpg?x1=1&y1=1&x2=9&y2=9", errorReply(404, "Could not find image with given UUID")},
      {false, "/video/get/" + clipItems()[0].key + "%00.mp4", errorReply(404, "Could not find video with given UUID")},
      {true, "/meta/" + stored + "%00", errorReply(404, "Could not find metadata with given UUID")},
  };
  for (const Case& c : cases) {
    const Reply r = request((c.debug ? on : off).boundPort(), c.target);
    ASSERT_TRUE(r.ok) << c.target;
    EXPECT_EQ(r.all(), c.expected) << c.target;
  }
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server unknown request: /nothing"));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server unknown request: /x2Jevil"));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server could not find image: ../../etc/passwd"));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server could not find image: " + stored));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_WARN, "web server error: stored image cannot be decoded: not a JPEG"));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "Crop request uses invalid X/Y vars"));
  // Failed GPS requests changed nothing.
  EXPECT_EQ(on.handler().gpsJson(), "{}");
  EXPECT_EQ(off.handler().gpsJson(), "{}");
}

TEST_F(ApiTest, ImagesWholeOrScaledDown) {
  WebService& service = serve(false);
  const int port = service.boundPort();
  struct Case {
    size_t item;
    std::string suffix;
    int width;   // expected; 0: the stored bytes unchanged
    int height;
  };
  const Case cases[] = {
      {0, ".jpg", 0, 0},
      {0, ".JPG", 0, 0},
      {0, "", 0, 0},
      {0, ".jpg?max_width=", 0, 0},
      {0, ".jpg?max_width=640", 0, 0},
      {0, ".jpg?max_width=5000", 0, 0},
      {0, ".jpg?max_width=320", 320, 240},
      {0, ".jpg?max_width=333", 333, 249},   // 333 / 640 * 480 = 249.75, truncated
      {1, ".jpg?max_width=800", 800, 450},
      {4, ".jpg?max_width=100", 100, 75},
  };
  for (const Case& c : cases) {
    const PlateItem& item = plate(c.item);
    const std::string target = "/img/" + pct(item.key) + c.suffix;
    const Reply r = request(port, target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.head, okHead("image/jpeg", r.body.size())) << target;
    if (c.width == 0) {
      EXPECT_EQ(r.body, text(plateJpeg(item.width, item.height))) << target;
    } else {
      const cv::Mat image = decode(r.body);
      EXPECT_EQ(image.cols, c.width) << target;
      EXPECT_EQ(image.rows, c.height) << target;
    }
  }
  // The lines of requests answered: AnsweredRequestsTakeAFewLinesOfTheLog.
}

// Stored pictures that fail to decode, or claim more pixels than the JPEG size check
// allows, are refused as crops and scaled images with the routes' error for a picture
// that does not decode, its reason in the body, and leave the worker that met them decoding
// the next good picture. One worker serves every request here, so a failure that stuck to
// its decoder would show.
TEST_F(ApiTest, BadStoredPicturesAreRefusedAndLeaveTheWorkerDecoding) {
  TempDir stores;
  const std::string plates = stores / "plates", video = stores / "video";
  const std::vector<unsigned char> good = plateJpeg(640, 480);
  std::vector<kestrova_testing::DamagedJpeg> bad = kestrova_testing::damagedJpegs(good);
  // 13 KB that would take 1.2 GB and seconds to decode.
  bad.push_back({"a picture claiming 20000 x 20000 pixels", kestrova_testing::jpegClaiming(good, 20000, 20000), true});
  // Under a kilobyte in several scans claiming 8192 x 8192 grey pixels: its coefficients
  // alone would take all of the decoder's memory (once answered with an empty body).
  std::vector<unsigned char> progressive;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC1, cv::Scalar(128)), progressive,
                           {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
  bad.push_back({"a progressive grey picture claiming 8192 x 8192 pixels",
                 kestrova_testing::jpegClaiming(progressive, 8192, 8192), true});
  // The reason each answers with, where it is known before any decoding.
  const auto why = [&](size_t i) -> std::string {
    if (i == bad.size() - 2) {
      return "stored image cannot be decoded: Picture of 20000 x 20000 pixels refused: beyond the limit of 8192 x "
             "8192 pixels (no side above 16384)";
    }
    if (i == bad.size() - 1) {
      return "stored image cannot be decoded: Picture of 8192 x 8192 pixels refused: in several scans, its "
             "coefficients alone take 128 MB of the decoder's memory, which has 128 MB in all";
    }
    return bad[i].headerReads ? "" : "stored image cannot be decoded: not a JPEG";
  };
  {
    RingVault writer(plates, 1, false);
    RingVault(video, 1, false);
    ASSERT_TRUE(writer.write_blob_at("good-picture", good, "{}", kBaseTime));
    for (size_t i = 0; i < bad.size(); ++i) {
      ASSERT_TRUE(writer.write_blob_at("damaged-" + std::to_string(i), bad[i].bytes, "{}", kBaseTime + 1 + i));
    }
  }
  const std::unique_ptr<DaemonConfig> settings = config({false}, plates, video);
  RingVault images(plates, 1, true), clips(video, 1, true);
  WebRequestHandler handler;
  handler.setStores(&images, &clips);
  handler.setConfig(settings.get());
  handler.setRetryPauseMs(5);
  CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "1"});
  server.addHandler("/", handler);
  const int port = server.getListeningPorts().front();

  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].what);
    const std::string key = "damaged-" + std::to_string(i);
    // (Straight from the server, without the gate.)
    for (const std::string& target : {"/crop/" + key + ".jpg?x1=0&y1=0&x2=10&y2=10", "/img/" + key + ".jpg?max_width=10"}) {
      const Reply refused = request(port, target);
      EXPECT_EQ(refused.status, 500) << target;
      if (!why(i).empty()) {
        EXPECT_EQ(refused.all(), asWritten(errorReply(500, "Server error: " + why(i)))) << target;
      } else {
        // Found while decoding.
        EXPECT_EQ(refused.body.rfind("Server error: stored image does not decode as a JPEG", 0), 0u) << refused.all();
      }
    }
    // Unscaled, the stored bytes go out as they are: nothing is decoded.
    EXPECT_EQ(request(port, "/img/" + key + ".jpg").body, text(bad[i].bytes));

    const Reply crop = request(port, "/crop/good-picture.jpg?x1=0&y1=0&x2=100&y2=50");
    ASSERT_EQ(crop.status, 200) << crop.all();
    EXPECT_EQ(decode(crop.body).size(), cv::Size(100, 50));
    const Reply scaled = request(port, "/img/good-picture.jpg?max_width=320");
    ASSERT_EQ(scaled.status, 200) << scaled.all();
    EXPECT_EQ(decode(scaled.body).size(), cv::Size(320, 240));
  }
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_WARN, "web server error: stored image cannot be decoded: not a JPEG"));
}

// A stored picture whose decoding stops at a fatal error after a warning, cropped or scaled
// right after a red picture of its size was cropped on the same worker, is refused: the
// worker's decoding buffer still holds the red picture, another key's, and once went out as
// the answer. A picture of 2000 empty scans (seconds of CPU each) is refused the same way.
TEST_F(ApiTest, PicturesThatDoNotDecodeWholeNeverAnswerWithAnotherPicture) {
  TempDir stores;
  const std::string plates = stores / "plates", video = stores / "video";
  std::vector<unsigned char> red;
  cv::Mat redPixels(48, 64, CV_8UC3, cv::Scalar(0, 0, 220));
  ASSERT_TRUE(ovrasupport::FastJpegEncoder().encode(redPixels, 90, red));
  {
    RingVault writer(plates, 1, false);
    RingVault(video, 1, false);
    ASSERT_TRUE(writer.write_blob_at("red-picture", red, "{}", kBaseTime));
    ASSERT_TRUE(writer.write_blob_at("stops-decoding", kestrova_testing::hostilePicture("warning-then-bad-scan.jpg"), "{}",
                                     kBaseTime + 1));
    ASSERT_TRUE(writer.write_blob_at("empty-scans", kestrova_testing::hostilePicture("2000-empty-scans.jpg"), "{}",
                                     kBaseTime + 2));
  }
  const std::unique_ptr<DaemonConfig> settings = config({false}, plates, video);
  RingVault images(plates, 1, true), clips(video, 1, true);
  WebRequestHandler handler;
  handler.setStores(&images, &clips);
  handler.setConfig(settings.get());
  CivetServer server({"listening_ports", "127.0.0.1:0", "num_threads", "1"});
  server.addHandler("/", handler);
  const int port = server.getListeningPorts().front();

  for (const char* key : {"stops-decoding", "empty-scans"}) {
    SCOPED_TRACE(key);
    for (const std::string& query : {std::string("/crop/") + key + ".jpg?x1=0&y1=0&x2=64&y2=48",
                                     std::string("/img/") + key + ".jpg?max_width=32"}) {
      const Reply before = request(port, "/crop/red-picture.jpg?x1=0&y1=0&x2=64&y2=48");
      ASSERT_EQ(before.status, 200) << before.all();
      const Reply refused = request(port, query);
      EXPECT_EQ(refused.status, 500) << query;
      EXPECT_EQ(refused.body.rfind("Server error: stored image does not decode as a JPEG", 0), 0u) << refused.all();
    }
  }
}

TEST_F(ApiTest, BadNumbersInQueriesAreTheClientsError) {
  WebService& service = serve(true);
  service.handler().setRetryPauseMs(5);
  const int port = service.boundPort();
  const std::string badWidth = "Invalid max_width.  max_width must be a number greater than 0";
  const std::string noRows = "Invalid max_width.  The scaled image would have no rows";
  const std::string badRange = "Invalid start/end query parameters.  start and end must be epoch milliseconds";
  const std::string img = "/img/" + plate(0).key + ".jpg";                                    // 640x480
  const std::string crop = "/crop/" + plate(0).key + ".jpg?x1=100&y1=50&x2=300&y2=150";   // 200x100
  struct Case {
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {img + "?max_width=0", errorReply(400, badWidth)},
      {img + "?max_width=-1", errorReply(400, badWidth)},
      {img + "?max_width=-20", errorReply(400, badWidth)},
      {img + "?max_width=abc", errorReply(400, badWidth)},
      {img + "?max_width=-99999999999", errorReply(400, badWidth)},
      {img + "?max_width=%20", errorReply(400, badWidth)},
      {img + "?max_width=1", errorReply(400, noRows)},   // 1 / 640 * 480 truncates to 0
      {crop + "&max_width=0", errorReply(400, badWidth)},
      {crop + "&max_width=-1", errorReply(400, badWidth)},
      {crop + "&max_width=abc", errorReply(400, badWidth)},
      {crop + "&max_width=1", errorReply(400, noRows)},   // 1 / 200 * 100 truncates to 0
      {"/list?start=abc&end=5", errorReply(400, badRange)},
      {"/list?start=1&end=abc", errorReply(400, badRange)},
      {"/list?start=1&end=99999999999999999999", errorReply(400, badRange)},
      {"/video/list/x?start=-&end=5", errorReply(400, badRange)},
      // What is still a number keeps working: no rows lost, no scaling needed.
      {img + "?max_width=2", ""},
      {crop + "&max_width=2", ""},
      {crop + "&max_width=99999999999", ""},
      {"/list?start=0&end=1", okReply("application/json", "[]")},
  };
  for (const Case& c : cases) {
    const Reply r = request(port, c.target);
    ASSERT_TRUE(r.ok) << c.target;
    if (c.expected.empty()) {
      EXPECT_EQ(r.status, 200) << c.target;
    } else {
      EXPECT_EQ(r.all(), c.expected) << c.target;
    }
  }
  // None of them reached the server-error path.
  for (const auto& entry : ovra::OvraLog::instance().recent()) {
    EXPECT_EQ(entry.second.rfind("web server error", 0), std::string::npos) << entry.second;
  }
}

TEST_F(ApiTest, CropsAreClampedToTheImage) {
  WebService& service = serve(false);
  const int port = service.boundPort();
  struct Case {
    size_t item;
    std::string query;
    cv::Rect region;   // in the stored image's pixels
    int width;         // of the reply
    int height;
  };
  const Box red0 = redBox(640, 480);   // 80,60 160x120
  const Case cases[] = {
      {0, "x1=100&y1=50&x2=300&y2=150", {100, 50, 200, 100}, 200, 100},
      {0, "x1=100&y1=50&x2=300&y2=150&max_width=100", {100, 50, 200, 100}, 100, 50},
      {0, "x1=100&y1=50&x2=300&y2=150&max_width=500", {100, 50, 200, 100}, 200, 100},
      {0, "x1=-50&y1=-10&x2=100&y2=80", {0, 0, 100, 80}, 100, 80},
      {0, "x1=+20&y1=20&x2=60junk&y2=40", {20, 20, 40, 20}, 40, 20},
      {0, "x1=" + std::to_string(red0.x) + "&y1=" + std::to_string(red0.y) + "&x2=" +
              std::to_string(red0.x + red0.width) + "&y2=" + std::to_string(red0.y + red0.height),
       {red0.x, red0.y, red0.width, red0.height}, red0.width, red0.height},
      // On the 1920x1080 image: a right edge beyond the image runs to the edge, a region
      // wholly right of it spans the whole width.
      {1, "x1=1000&y1=0&x2=5000&y2=100", {1000, 0, 920, 100}, 920, 100},
      {1, "x1=5000&y1=0&x2=6000&y2=10", {0, 0, 1920, 10}, 1920, 10},
      {1, "x1=0&y1=0&x2=99999999999&y2=1080", {0, 0, 1920, 1080}, 1920, 1080},
      {1, "x1=-99999999999&y1=0&x2=10&y2=10", {0, 0, 10, 10}, 10, 10},
  };
  for (const Case& c : cases) {
    const PlateItem& item = plate(c.item);
    const std::string target = "/crop/" + item.key + ".jpg?" + c.query;
    const Reply r = request(port, target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.head, okHead("image/jpeg", r.body.size()));
    const cv::Mat crop = decode(r.body);
    ASSERT_EQ(crop.cols, c.width) << target;
    ASSERT_EQ(crop.rows, c.height) << target;
    // The crop shows the requested part of the stored image.
    std::vector<unsigned char> stored = plateJpeg(item.width, item.height);
    cv::Mat expected = cv::imdecode(stored, cv::IMREAD_COLOR)(c.region).clone();
    if (expected.cols != c.width) cv::resize(expected, expected, cv::Size(c.width, c.height), 0, 0, cv::INTER_LINEAR);
    const cv::Scalar got = cv::mean(crop), want = cv::mean(expected);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], 6.0) << target << " channel " << ch;
    // A crop sent at its own size is byte for byte the region decoded whole and encoded,
    // whether it was made that way (a small one: 200x100, 920x100) or a strip at a time (a
    // large one: 1920x1080).
    if (c.width == c.region.width) {
      ovrasupport::JpegRegionDecoder whole;
      ASSERT_TRUE(whole.open(stored.data(), stored.size()));
      cv::Mat pixels;
      ASSERT_TRUE(whole.decode(c.region, 1, pixels));
      std::vector<unsigned char> reference;
      ASSERT_TRUE(ovrasupport::FastJpegEncoder().encode(pixels, 90, reference));
      EXPECT_TRUE(r.body == std::string(reference.begin(), reference.end())) << target;
    }
  }
}

TEST_F(ApiTest, ClipsAreServedWholeAndPlayable) {
  WebService& service = serve(false);
  const int port = service.boundPort();
  for (const std::string suffix : {"", ".mp4", ".MP4"}) {
    const std::string target = "/video/get/" + clipItems()[0].key + suffix;
    const Reply r = request(port, target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.all(), okReply("video/mp4", text(clip_))) << target;
  }
  const Reply r = request(port, "/video/get/" + clipItems()[1].key + ".mp4");
  const std::string saved = *dir_ / "served.mp4";
  std::ofstream(saved, std::ios::binary) << r.body;
  std::string probe;
  ASSERT_EQ(kestrova_testing::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                          "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                                          "csv=p=0", saved},
                                         &probe, 60000, true),
            0)
      << probe;
  EXPECT_EQ(probe, "h264,320,240,10\n");
}

// Requests answered are logged, the first ten of each kind every 10 s as they are, the
// others counted in a line once the 10 s are over: eight keep-alive connections asking for
// a stored picture wrote 2,944 lines a second, and every line written before (start-up,
// errors, refusals) was rotated out of the log within three minutes.
TEST_F(ApiTest, AnsweredRequestsTakeAFewLinesOfTheLog) {
  configsHeld_.push_back(config({false}));
  WebService service(configsHeld_.back().get());
  service.start();
  const int port = service.boundPort();
  const auto started = Clock::now();
  EXPECT_EQ(request(port, "/video/get/" + clipItems()[1].key + ".mp4").status, 200);
  EXPECT_EQ(request(port, "/crop/" + plate(0).key + ".jpg?x1=0&y1=0&x2=64&y2=48&max_width=32").status, 200);
  EXPECT_EQ(request(port, "/crop/" + plate(0).key + ".jpg?x1=0&y1=0&x2=64&y2=48").status, 200);
  EXPECT_EQ(request(port, "/img/" + plate(0).key + ".jpg").status, 200);
  // The first of each kind are written as they are.
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server responding with video: " + clipItems()[1].key));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "Has max width: 1"));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "Has max width: 0"));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server responding with image: " + plate(0).key));
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_DEBUG, "Web request: /crop/" + plate(0).key + ".jpg"));
  // A flood of them (eight clients at once) takes ten lines of a kind, then one that counts
  // the rest. (The lines of other tests' services, idle meanwhile, are counted out.)
  const auto countNow = [](const std::string& start) {
    size_t count = 0;
    for (const auto& entry : ovra::OvraLog::instance().recent()) count += entry.second.rfind(start, 0) == 0;
    return count;
  };
  const std::string image = "web server responding with image: " + plate(1).key, path = "Web request: /img/" + plate(1).key;
  const size_t imagesBefore = countNow(image), pathsBefore = countNow(path);
  constexpr int kEach = 60, kClients = 8;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) answered += request(port, "/img/" + plate(1).key + ".jpg").status == 200;
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(answered.load(), kEach * kClients);
  ASSERT_LT(Clock::now() - started, std::chrono::seconds(10)) << "the flood outlasted one interval";
  // Two answers written before, and the kind's ten.
  EXPECT_EQ(countNow(image) - imagesBefore, 8u);
  EXPECT_LE(countNow(path) - pathsBefore, 10u);
  // The summary of the rest comes once the interval is over.
  const std::string summary = "web server responding: " + std::to_string(kEach * kClients + 2 - 10) +
                              " more such lines in 10 s, not written one by one (the first: " + image + ")";
  const auto by = Clock::now() + std::chrono::seconds(20);
  while (!logged(ovra::OVRA_LOG_INFO, summary) && Clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, summary)) << summary;
}

TEST_F(ApiTest, ListsAndMetadataInDiagnosticsMode) {
  WebService& service = serve(true);
  const int port = service.boundPort();
  std::string plateList = "[";
  for (size_t i = 0; i < plateItems().size(); ++i) {
    if (i > 0) plateList += ",";
    plateList += "{\"time\":\"" + std::to_string(plate(i).time) + "\",\"key\":\"";
    for (char ch : plate(i).key) {
      if (ch == '"' || ch == '\\') plateList += '\\';
      plateList += ch;
    }
    plateList += "\"}";
  }
  plateList += "]";
  const std::string clipList = "[{\"time\":\"" + std::to_string(clipItems()[0].time) + "\",\"key\":\"" +
                               clipItems()[0].key + "\"},{\"time\":\"" + std::to_string(clipItems()[1].time) +
                               "\",\"key\":\"" + clipItems()[1].key + "\"}]";
  const std::string from = std::to_string(kBaseTime), to = std::to_string(kBaseTime + 60000);
  struct Case {
    std::string target;
    std::string expected;
  };
  const Case cases[] = {
      {"/list?start=" + from + "&end=" + to, okReply("application/json", plateList)},
      {"/list?start=" + std::to_string(plate(1).time) + "&end=" + std::to_string(plate(1).time),
       okReply("application/json",
               "[{\"time\":\"" + std::to_string(plate(1).time) + "\",\"key\":\"" + plate(1).key + "\"}]")},
      {"/list?end=" + to + "&start=%20" + from, okReply("application/json", plateList)},
      {"/list?start=1&end=1000", okReply("application/json", "[]")},
      {"/video/list/?start=" + from + "&end=" + to, okReply("application/json", clipList)},
      {"/video/list/anything/here?start=" + from + "&end=" + to, okReply("application/json", clipList)},
      {"/meta/" + plate(1).key, okReply("application/json", plateMeta(plate(1)))},
      {"/meta/" + pct(plate(4).key), okReply("application/json", plateMeta(plate(4)))},
  };
  for (const Case& c : cases) EXPECT_EQ(request(port, c.target).all(), c.expected) << c.target;
  // The churning writer's items are listed too, in time order.
  const Reply recent = request(port, "/list?start=" + std::to_string(kBaseTime + 86400000) +
                                         "&end=" + std::to_string(ovrasupport::getEpochTimeMs() + 60000));
  EXPECT_NE(recent.body.find("\"key\":\"churn-"), std::string::npos);
  // The writer's clip, stored with its metadata.
  RingVault reader(video_, 1, true);
  std::string meta;
  ASSERT_TRUE(reader.read_meta(clipItems()[0].key, meta));
  EXPECT_EQ(meta.rfind("{\"version\":1,\"uuid\":\"" + clipItems()[0].key + "\",\"file_size\":" +
                           std::to_string(clip_.size()) + ",",
                       0),
            0u);
}

TEST_F(ApiTest, DiagnosticsPageListsTheLastDay) {
  // "Now" one hour after the fixed items; the writer's items lie far after it.
  kestrova_testing::ScopedTestClock clock(kBaseTime + 3600000);
  WebService& service = serve(true);
  const Reply r = request(service.boundPort(), "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.head, okHead("text/html", r.body.size()));

  const std::string i16(16, ' ');
  std::string head;
  for (const char* line :
       {"<html><body>", "<h1>Kestrova Local Webservice Diagnostics</h1>", "<div>",
        "<p>To request an image, use /img/[uuid].jpg</p>",
        "<p>To request a crop, use /crop/[uuid].jpg?x1=[leftedge]&y1=[topedge]&x2=[rightedge]&y2=[bottomedge]</p>",
        "<p>To request metadata for a particular key, use /meta/[uuid]</p>",
        "<p>To list keys in the database (requires diagnostic mode to be enabled) use "
        "/list?start=[epochms_start]&end=[epochms_end]</p>",
        "</div>"}) {
    head += "\n" + i16 + line;
  }
  head += "\n" + i16;
  ASSERT_EQ(head.size(), 564u);

  std::string rows;
  for (const PlateItem& item : plateItems()) {
    std::string shown;   // the key as HTML text
    for (char ch : item.key) {
      switch (ch) {
        case '&': shown += "&amp;"; break;
        case '<': shown += "&lt;"; break;
        case '>': shown += "&gt;"; break;
        case '"': shown += "&quot;"; break;
        default: shown += ch;
      }
    }
    rows += "<tr><td>" + shown + "</td><td><a href=\"/img/" + pct(item.key) +
            "\">Image</a></td><td><a href=\"/meta/" + pct(item.key) + "\">Meta</a></td></tr>";
  }
  std::string clips;
  for (const ClipItem& clip : clipItems()) {
    clips += "<tr><td>" + clip.key + "</td><td><a href=\"/video/get/" + clip.key + "\">Video</a></td></tr>";
  }
  // Disk usage moves while the writer writes; the rest is fixed.
  const std::regex page(
      std::regex_replace(head, std::regex(R"([\[\]\(\)\?\.\*\+\^\$\|\{\}\\])"), R"(\$&)") +
      "<div><h3>Image Database Stats:</h3><p> Earliest date epoch: " + std::to_string(plate(0).time) +
      "</p><p>Disk usage \\(bytes\\): ([0-9]+) / 1000000000</p></div>");
  std::smatch m;
  const std::string body = r.body;
  ASSERT_TRUE(std::regex_search(body, m, page, std::regex_constants::match_continuous)) << body.substr(0, 900);
  EXPECT_GT(std::stoull(m[1].str()), 0u);
  const std::string rest = body.substr(static_cast<size_t>(m.length(0)));
  EXPECT_EQ(rest,
            "<div><h3>Plate images in the last 24 hours (max 500)</h3>"
            "<table><thead><tr><th>Key</th><th>Image</th><th>Meta</th></tr></thead><tbody>" +
                rows +
                "</tbody></table>"
                "<div><h3>Video clips in the last 24 hours (max 500)</h3>"
                "<table><thead><tr><th>Key</th><th>Video</th></tr></thead><tbody>" +
                clips + "</body></html>");
}

TEST_F(ApiTest, GpsPositionIsHeldInMemoryAndReadByTheConfiguration) {
  WebService& service = serve(false);
  const int port = service.boundPort();
  struct Case {
    std::string target;
    std::string reply;   // the JSON body of a 200 reply
  };
  const Case cases[] = {
      {"/gps/get", "{}"},
      {"/gps/set?latitude=40.712776&longitude=-74.005974", "{\"gps_latitude\":40.7128, \"gps_longitude\":-74.006}"},
      {"/gps/get", "{\"gps_latitude\":40.7128, \"gps_longitude\":-74.006}"},
      {"/gps/getanything", "{\"gps_latitude\":40.7128, \"gps_longitude\":-74.006}"},
      {"/gps/set?latitude=90&longitude=180", "{\"gps_latitude\":90, \"gps_longitude\":180}"},
      {"/gps/settings?longitude=-180&latitude=-90", "{\"gps_latitude\":-90, \"gps_longitude\":-180}"},
      {"/gps/set?latitude=0x1p3&longitude=%2012.5", "{\"gps_latitude\":8, \"gps_longitude\":12.5}"},
      {"/gps/set?latitude=0.000001&longitude=1e-7", "{\"gps_latitude\":1e-06, \"gps_longitude\":1e-07}"},
      {"/gps/set?latitude=51.5&longitude=-0.125", "{\"gps_latitude\":51.5, \"gps_longitude\":-0.125}"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(port, c.target).all(), okReply("application/json", c.reply)) << c.target;

  // The configuration's web-service lookup asks this very API.
  auto client = config({false, 0, "127.0.0.1", "gps_use_webservice = 1\r\n"});
  client->web_server_port = port;
  const GpsPosition gps = client->getGps(3);
  EXPECT_TRUE(gps.valid);
  EXPECT_FLOAT_EQ(gps.latitude, 51.5f);
  EXPECT_FLOAT_EQ(gps.longitude, -0.125f);

  service.handler().resetGps();
  EXPECT_EQ(request(port, "/gps/get").body, "{}");
}

// One plate written by another process (its commit seen only through the store's file).
static bool addFromOtherProcess(const std::string& plates, const std::string& key, int64_t time) {
  std::string out;
  return kestrova_testing::run_program(
             {kestrova_testing::real_exe_dir() + "/link_store_writer", "--add", plates, key, std::to_string(time)}, &out,
             60000) == 0;
}

// Workers keep their last list and send it again while the store has not changed, and bring
// it up to date where the store tells what changed (plates added after its end, the oldest
// evicted, plates written again): every change by another connection, process or program
// must show in the next list of every range, exactly as one built anew.
TEST_F(ApiTest, KeptListsFollowEveryChangeOfTheStore) {
  TempDir stores;
  const std::string plates = stores / "plates", video = stores / "video";
  RingVault writer(plates, 1, false);  // a connection of its own, as the agent's would be
  RingVault(video, 1, false);
  configsHeld_.push_back(config({true}, plates, video));
  WebService service(configsHeld_.back().get());
  service.start();
  const int port = service.boundPort();
  RingVault reference(plates, 1, true);
  const auto expected = [&](int64_t from, int64_t to) {
    std::string body = "[";
    for (const auto& entry : reference.list_keys(from, to, "")) {
      if (body.size() > 1) body += ",";
      body += "{\"time\":\"" + std::to_string(entry.time) + "\",\"key\":\"";
      for (char ch : entry.key) {
        if (ch == '"' || ch == '\\') body += '\\';
        body += ch;
      }
      body += "\"}";
    }
    return okReply("application/json", body + "]");
  };
  const std::vector<unsigned char> blob(16, 3);
  // A write that evicts the `n` oldest plates, as the agent's at its quota does.
  const auto atQuota = [&](int n, const std::string& key, int64_t time) {
    const uint64_t used = std::get<0>(writer.get_stats());
    return RingVault::with_quota_bytes(plates, used - (n - 1) * blob.size(), false)->write_blob_at(key, blob, "{}", time);
  };
  // SQL of another program that may write the store, on a connection of its own.
  const auto foreignSql = [](const std::string& store, const std::string& text) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open((store + "/index.db").c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
  };
  struct Step {
    const char* what;
    std::function<bool()> change;
  };
  const Step steps[] = {
      {"the empty store", [] { return true; }},
      {"plates added",
       [&] {
         bool ok = true;
         for (int i = 0; i < 40; ++i)
           ok = ok && writer.write_blob_at("cam-" + std::to_string(i) + (i % 7 ? "" : "-\"q\\"), blob, "{}",
                                           1000 + (i % 9) * 10);
         return ok;
       }},
      {"one plate more", [&] { return writer.write_blob_at("cam-new", blob, "{}", 1030); }},
      {"plates after the last, one at its time with a later key",
       [&] { return writer.write_blob_at("cam-x", blob, "{}", 2000) && writer.write_blob_at("cam-y", blob, "{}", 2000); }},
      {"a plate at the last's time with an earlier key", [&] { return writer.write_blob_at("cam-b", blob, "{}", 2000); }},
      {"another process's plate after the last", [&] { return addFromOtherProcess(plates, "far-1", 3000); }},
      {"another process's plate in the middle", [&] { return addFromOtherProcess(plates, "far-2", 1015); }},
      {"a plate moved out of the ranges", [&] { return writer.write_blob_at("cam-3", blob, "{}", 90000); }},
      {"a plate moved in", [&] { return writer.write_blob_at("cam-3", blob, "{}", 1040); }},
      {"a plate after the last", [&] { return writer.write_blob_at("cam-z", blob, "{}", 4000); }},
      {"the oldest plates evicted, one added after the last",
       [&] {
         const uint64_t used = std::get<0>(writer.get_stats());
         return RingVault::with_quota_bytes(plates, used - 2 * blob.size(), false)->write_blob_at("cam-zz", blob, "{}", 5000);
       }},
      {"the oldest plate evicted at every write", [&] { return atQuota(1, "q-1", 5001) && atQuota(1, "q-2", 5002); }},
      {"plates written again, moved to the end",
       [&] {
         return writer.write_blob_at("cam-5", blob, "{}", 6000) && writer.write_blob_at("cam-7-\"q\\", blob, "{}", 6001);
       }},
      {"a plate written again at the quota, the oldest evicted", [&] { return atQuota(1, "cam-8", 6002); }},
      {"a plate removed from the middle by another program",
       [&] { return foreignSql(plates, "DELETE FROM items WHERE key = 'cam-10'"); }},
      {"a plate changed in place by another program",
       [&] { return foreignSql(plates, "UPDATE items SET time = 1031 WHERE key = 'cam-11'"); }},
      {"the counting replaced by triggers that count nothing, a plate removed",
       [&] {
         return foreignSql(plates,
                           "DROP TRIGGER items_removed; CREATE TRIGGER items_removed AFTER DELETE ON items BEGIN"
                           " SELECT 1; END;") &&
                foreignSql(plates, "DELETE FROM items WHERE key = 'cam-12'") && atQuota(1, "q-3", 6003);
       }},
      {"a plate removed, not counted", [&] { return foreignSql(plates, "DELETE FROM items WHERE key = 'cam-13'"); }},
  };
  // Ending with the first range, so that the next step starts with the range the workers keep.
  const std::pair<int64_t, int64_t> ranges[] = {{0, 100000}, {1020, 1040}, {1030, 1030}, {1, 5}, {0, 100000}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.change());
    for (const auto& range : ranges) {
      const std::string want = expected(range.first, range.second);
      // Several times, so that more than one worker keeps this list and sends it again.
      for (int i = 0; i < 12; ++i)
        EXPECT_EQ(request(port, "/list?start=" + std::to_string(range.first) + "&end=" + std::to_string(range.second)).all(),
                  want)
            << range.first << ".." << range.second;
    }
  }
  service.stop();
}

TEST_F(ApiTest, ConcurrentReadersWhileAnotherProcessWrites) {
  WebService& service = serve(true);
  const int port = service.boundPort();
  const std::string image = okReply("image/jpeg", text(plateJpeg(640, 480)));
  const std::string clip = okReply("video/mp4", text(clip_));
  const std::string list = "/list?start=" + std::to_string(plate(0).time) + "&end=" + std::to_string(plate(2).time);
  const std::string listed = request(port, list).all();
  ASSERT_NE(listed.find(plate(2).key), std::string::npos);
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        switch ((t + i) % 3) {
          case 0: wrong += request(port, "/img/" + plate(0).key + ".jpg").all() != image; break;
          case 1: wrong += request(port, "/video/get/" + clipItems()[0].key).all() != clip; break;
          default: wrong += request(port, list).all() != listed;
        }
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), 150);
  EXPECT_EQ(wrong.load(), 0);
  // The writer is still at work.
  ASSERT_NE(writer_, nullptr);
  EXPECT_EQ(waitpid(writer_->pid(), nullptr, WNOHANG), 0);
}

TEST_F(ApiTest, MissingBlobIsReadAgainBeforeItCountsAsMissing) {
  TempDir stores;
  const std::string plates = stores / "plates", video = stores / "video";
  RingVault writer(plates, 1, false);
  RingVault(video, 1, false);
  configsHeld_.push_back(config({false}, plates, video));
  WebService service(configsHeld_.back().get());
  service.start();
  const int port = service.boundPort();

  // Unknown keys cost three pauses of 120 ms.
  const auto start = Clock::now();
  EXPECT_EQ(request(port, "/img/late-1.jpg").status, 404);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(360));

  // A blob that lands while the request waits is served.
  service.handler().setRetryPauseMs(1000);
  const std::vector<unsigned char> jpeg = plateJpeg(64, 48);
  std::thread late([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!logged(ovra::OVRA_LOG_DEBUG, "Web request: /img/late-2.jpg") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    writer.write_blob_at("late-2", jpeg, "{}", kBaseTime);
  });
  const Reply r = request(port, "/img/late-2.jpg");
  late.join();
  EXPECT_EQ(r.all(), okReply("image/jpeg", text(jpeg)));
}

int idleConnection(int port, const std::string& bytes, bool smallBuffer);

// What comes on `fd` until the peer closes it, or nothing more for `quietMs`.
std::string readUntilClosed(int fd, int quietMs) {
  std::string text;
  char buf[4096];
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, quietMs) == 1) {
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  return text;
}

TEST_F(ApiTest, ServiceLifecycle) {
  const int port = kestrova_testing::free_tcp_port();
  // A clip far larger than what the sockets between server and client buffer.
  TempDir stores;
  const std::string plates = stores / "plates", video = stores / "video";
  {
    RingVault(plates, 1, false);
    RingVault writer(video, 1, false);
    std::vector<unsigned char> clip(40u << 20, 7);
    ASSERT_TRUE(writer.write_blob_at("big-clip", clip, "{}", kBaseTime));
  }
  configsHeld_.push_back(config({false, port}, plates, video));
  DaemonConfig* c = configsHeld_.back().get();
  int inFlight = -1;
  {
    WebService service(c);
    EXPECT_EQ(service.boundPort(), 0);
    EXPECT_EQ(service.handler().gpsJson(), "{}");
    service.start();
    EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "Starting web server on port " + std::to_string(port)));
    // A second start replaces the server on the same port.
    service.start();
    EXPECT_EQ(service.boundPort(), port);
    EXPECT_EQ(request(port, "/gps/get").status, 200);

    service.stop();
    EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "Stopping web server"));
    EXPECT_FALSE(request(port, "/gps/get").ok);
    service.start();
    EXPECT_EQ(request(port, "/gps/get").status, 200);

    // Destruction waits for a request in progress (a clip its client does not take, still
    // being written) to end before the stores close.
    inFlight = idleConnection(port, "GET /video/get/big-clip HTTP/1.1\r\nHost: x\r\n\r\n", true);
    ASSERT_GE(inFlight, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!logged(ovra::OVRA_LOG_DEBUG, "Web request: /video/get/big-clip") && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(logged(ovra::OVRA_LOG_INFO, "web server responding with video: big-clip"));
  }
  // Its connection ended with the service, which told the worker to stop.
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server did not send video big-clip whole: its client has gone"));
  close(inFlight);
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "Webserver deconstructing"));
  EXPECT_FALSE(request(port, "/gps/get").ok);
}

TEST_F(ApiTest, DaemonStartUpRunsOnWithoutAnUnusableServer) {
  // A port held by someone else.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const int takenPort = ntohs(addr.sin_port);

  auto c = config({false, takenPort});
  {
    WebService direct(c.get());
    EXPECT_THROW(direct.start(), CivetException);
  }
  // A server asked for that cannot start is a failure (the daemon exits on it).
  bool failed = false;
  EXPECT_EQ(startConfiguredWebService(c.get(), &failed), nullptr);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "web server is enabled for port " + std::to_string(takenPort)));
  bool reported = false;
  for (const auto& entry : ovra::OvraLog::instance().recent()) {
    reported |= entry.first == ovra::OVRA_LOG_ERROR &&
                entry.second.rfind("web server could not be started on 127.0.0.1:" + std::to_string(takenPort), 0) == 0;
  }
  EXPECT_TRUE(reported);
  close(taken);

  for (int bad : {0, 70000, -1}) {
    auto b = config({false, bad});
    EXPECT_EQ(startConfiguredWebService(b.get(), &failed), nullptr);
    EXPECT_FALSE(failed) << bad;
    EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_WARN,
                       "web server not loading.  Invalid port supplied in config (" + std::to_string(bad) + ")"));
  }
  auto disabled = config({false, kestrova_testing::free_tcp_port(), "127.0.0.1", "web_server_enabled = 0\r\n"});
  EXPECT_EQ(startConfiguredWebService(disabled.get(), &failed), nullptr);
  EXPECT_FALSE(failed);

  const int port = kestrova_testing::free_tcp_port();
  auto good = config({false, port});
  std::unique_ptr<WebService> running = startConfiguredWebService(good.get());
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(loggedSoon(ovra::OVRA_LOG_INFO, "Web server initialized."));
  EXPECT_EQ(request(port, "/gps/get").status, 200);
}

TEST_F(ApiTest, OnlyGetIsAnswered) {
  WebService& service = serve(true);
  const int port = service.boundPort();
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    const Reply r = request(port, "/gps/set?latitude=1&longitude=2", method);
    EXPECT_NE(r.status, 200) << method;
    EXPECT_EQ(r.head.find("Content-Type: application/json"), std::string::npos) << method;
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << method << ": " << r.head;
  }
  EXPECT_EQ(service.handler().gpsJson(), "{}");
}

// How many of `fds` the server ended (closed or reset) before `deadline`, found without
// reading anything from them (a client that never reads may have a reply waiting).
size_t endedWithoutReading(const std::vector<int>& fds, Clock::time_point deadline) {
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLRDHUP, 0});
  size_t ended = 0;
  while (ended < fds.size() && Clock::now() < deadline) {
    if (poll(open.data(), open.size(), 200) <= 0) continue;
    for (pollfd& p : open) {
      if (p.fd >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        p.fd = -1;
        ++ended;
      }
    }
  }
  return ended;
}

// A loopback connection to the server that sends `bytes` and then nothing; with
// `smallBuffer` it takes almost nothing of a reply into its receive buffer. -1 on failure.
int idleConnection(int port, const std::string& bytes, bool smallBuffer) {
  return kestrova_testing::open_http_client("127.0.0.1", port, bytes, smallBuffer);
}

TEST_F(ApiTest, IdleConnectionsNeitherBlockOthersNorStay) {
  // Each idle connection costs a descriptor here and one in the server.
  const rlim_t files = raiseFileLimit();
  const int most = static_cast<int>(std::min<rlim_t>(1000, (files - 256) / 2));

  // A clip much larger than what the sockets between server and client buffer.
  const size_t clipBytes = 40u << 20;
  const auto served = serveClip("large-clip-1", clipBytes);
  const int port = served->port;

  struct Case {
    const char* name;
    int count;          // at least as many as the server's workers
    std::string sent;   // what each connection sends before it falls silent
    bool smallBuffer;   // takes almost nothing of a reply
    int probeSeconds;   // another client's request is answered within this
  };
  const Case cases[] = {
      {"silent", 60, "", false, 3},
      {"half a request head", 60, "GET /gps/get HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, 3},
      {"many silent", most, "", false, 3},
      // As many as the server has workers ask for the clip and never read it: the others
      // wait until these have made no progress for a few seconds, not for the server's
      // 30 s request time-out.
      {"not reading a large clip", 8, "GET /video/get/large-clip-1.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true,
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> idle;
    for (int i = 0; i < c.count; ++i) {
      const int fd = idleConnection(port, c.sent, c.smallBuffer);
      if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), static_cast<size_t>(c.count));
    // Give the server time to take them all in (and to start the replies) before another
    // client asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.smallBuffer ? 1500 : 300));

    const auto start = Clock::now();
    const Reply probe = request(port, "/testovraimg.gif");
    const auto took = Clock::now() - start;
    EXPECT_EQ(probe.status, 200);
    // Blocked workers would answer only after the server's request time-out (30 s).
    EXPECT_LT(took, std::chrono::seconds(c.probeSeconds));

    // They are let go after a few seconds, not after the request time-out or never.
    EXPECT_EQ(endedWithoutReading(idle, Clock::now() + std::chrono::seconds(15)), idle.size());
    for (int fd : idle) close(fd);
  }
  // A client that reads gets the whole clip.
  const Reply whole = request(port, "/video/get/large-clip-1.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), clipBytes);
}

// A request as one blocking client; true when a reply with `status` arrived in time.
bool answeredWithin(int port, const std::string& target, long status, std::chrono::milliseconds bound,
                    std::chrono::milliseconds* took) {
  const auto start = Clock::now();
  const Reply r = request(port, target);
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return r.ok && r.status == status && *took < bound;
}

TEST_F(ApiTest, SlowAndSilentReadersNeitherHoldTheApiNorOutliveTheirClients) {
  raiseFileLimit();
  // A clip larger than what the sockets between server and client buffer.
  const size_t clipBytes = 16u << 20;
  const auto served = serveClip("slow-clip", clipBytes);
  const int port = served->port;

  // Sixty clients ask for the clip: half never read, half read one byte a second.
  const std::string ask = "GET /video/get/slow-clip.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> silent, trickling;
  for (int i = 0; i < 60; ++i) {
    const int fd = idleConnection(port, ask, true);
    ASSERT_GE(fd, 0);
    (i % 2 == 0 ? silent : trickling).push_back(fd);
  }
  std::atomic<bool> leave{false};
  std::thread trickle([&] {
    while (!leave) {
      for (int fd : trickling) {
        char byte;
        if (recv(fd, &byte, 1, MSG_DONTWAIT) < 0) {
          // Nothing there yet (or cut off): the next second tries again.
        }
      }
      for (int i = 0; i < 10 && !leave; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The server is busy with them before the others come.
  const auto busyBy = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < busyBy) {
    size_t started = 0;
    for (const auto& entry : ovra::OvraLog::instance().recent())
      started += entry.second == "Web request: /video/get/slow-clip.mp4";
    if (started >= 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Other requests are answered while they hold on, and right after they leave. The bound
  // only catches a hang (held workers kept them waiting half a minute): when a worker comes
  // free depends on the machine (the gate takes its share of each held reply before it cuts
  // the holder off; on a busy machine that took up to 6 s), and the cut itself is proven on
  // the gate alone (ConnectionGate.AClientThatKeepsAWorkerOthersWaitForIsCutOff).
  const auto bound = std::chrono::seconds(15);
  std::chrono::milliseconds took{};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(answeredWithin(port, "/testovraimg.gif", 200, bound, &took)) << "probe " << i << ": " << took.count();
  }
  leave = true;
  trickle.join();
  for (int fd : silent) close(fd);
  for (int fd : trickling) close(fd);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(answeredWithin(port, "/gps/get", 200, bound, &took)) << "after, probe " << i << ": " << took.count();
  }
  // Clients that read get the whole clip.
  const Reply whole = request(port, "/video/get/slow-clip.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), clipBytes);
}

// Every worker of the service writing a clip that its client does not take (for a few
// seconds, or until others wait); the clients to close afterwards.
std::vector<int> holdEveryWorker(int port, const std::string& clip) {
  std::vector<int> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(idleConnection(port, "GET /video/get/" + clip + " HTTP/1.1\r\nHost: x\r\n\r\n", true));
  }
  const auto busyBy = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t started = 0;
    for (const auto& entry : ovra::OvraLog::instance().recent())
      started += entry.second == "Web request: /video/get/" + clip;
    if (started >= 8 || Clock::now() > busyBy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return holders;
}

TEST_F(ApiTest, RequestsOfClientsThatLeftWhileWaitingAreNeverMade) {
  const auto served = serveClip("held-clip", 40u << 20);
  const int port = served->port;
  const std::vector<int> holders = holdEveryWorker(port, "held-clip");
  // Twenty clients ask and leave at once, while every worker is busy.
  for (int i = 0; i < 20; ++i) {
    const int fd = idleConnection(port, "GET /img/gone-" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n", false);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  for (int fd : holders) close(fd);
  // A request after them is served, and theirs never were.
  std::chrono::milliseconds took{};
  EXPECT_TRUE(answeredWithin(port, "/gps/get", 200, std::chrono::seconds(10), &took)) << took.count();
  for (const auto& entry : ovra::OvraLog::instance().recent())
    EXPECT_EQ(entry.second.find("Web request: /img/gone-"), std::string::npos) << entry.second;
}

// A stand-in for the server behind the gate, on a Unix-domain socket in a folder of its
// own: each connection gets a thread that reads the request head and, `answerMs` later,
// answers 200 with the request line as its body (a body of `bigBytes` for "GET /big"); with
// `answerMs` < 0 it never answers. By default it closes the connection after its reply; a
// server that keeps connections answers the requests that follow on it (as the server
// library does, until one asks it to close or it has been idle for a minute), in one of the
// forms of Serving. With `workers` > 0 it serves at most that many connections at once, as
// the server library's workers do (the others wait to be taken).
class FakeUpstream {
public:
  enum class Serving {
    CloseAfterReply,
    KeepAlive,
    KeepAliveClosingInsteadOfASecondReply,   // reads a second request, then closes
    KeepAliveWithoutLength,                  // replies without a length (ending at its close)
    KeepAliveWithExtraBytes,                 // sends more than its reply's length
    KeepAliveShortOfItsLength,               // says a length 10 bytes longer, then closes
  };
  explicit FakeUpstream(int answerMs, size_t bigBytes = 0, Serving serving = Serving::CloseAfterReply,
                        int workers = 0)
      : answerMs_(answerMs), bigBytes_(bigBytes), serving_(serving), free_(workers > 0 ? workers : INT_MAX) {
    path_ = folder_ / "server";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listen_, 128) != 0) {
      path_.clear();
      return;
    }
    thread_ = std::thread([this] { acceptAll(); });
  }
  ~FakeUpstream() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    freed_.notify_all();
    shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : served_) t.join();
    for (int fd : held_) close(fd);
    close(listen_);
  }
  const std::string& path() const { return path_; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }
  // Every request head received, in order.
  std::vector<std::string> heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }
  // For each head, the number of the connection it came on (from 1, in accept order).
  std::vector<int> headConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return headConnections_;
  }

private:
  bool keeps() const { return serving_ != Serving::CloseAfterReply; }
  void acceptAll() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      const int number = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      if (answerMs_ < 0) {
        held_.push_back(fd);
        continue;
      }
      open_.push_back(fd);
      served_.emplace_back([this, fd, number] {
        {
          std::unique_lock<std::mutex> lock(mutex_);
          freed_.wait(lock, [this] { return free_ > 0 || stopping_; });
          --free_;
        }
        std::string received;
        char buf[4096];
        ssize_t got = 1;
        for (int onConnection = 0;; ++onConnection) {
          size_t end;
          while ((end = received.find("\r\n\r\n")) == std::string::npos &&
                 (got = recv(fd, buf, sizeof buf, 0)) > 0) {
            received.append(buf, static_cast<size_t>(got));
          }
          if (end == std::string::npos) break;
          const std::string head = received.substr(0, end + 4);
          received.erase(0, end + 4);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(head);
            headConnections_.push_back(number);
          }
          ++requests_;
          if (onConnection == 1 && serving_ == Serving::KeepAliveClosingInsteadOfASecondReply) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(answerMs_));
          const std::string body =
              head.rfind("GET /big ", 0) == 0 ? std::string(bigBytes_, 'b') : head.substr(0, head.find("\r\n"));
          std::string lower = head;
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          // The first Connection field is the one that counts, as for the server library.
          const size_t field = lower.find("\r\nconnection:");
          const bool closing = !keeps() || (field != std::string::npos && lower.compare(field + 13, 6, " close") == 0);
          std::string reply = "HTTP/1.1 200 OK\r\n";
          const size_t said = body.size() + (serving_ == Serving::KeepAliveShortOfItsLength ? 10 : 0);
          if (serving_ != Serving::KeepAliveWithoutLength) reply += "Content-Length: " + std::to_string(said) + "\r\n";
          reply += "Connection: close\r\n\r\n" + body;
          if (serving_ == Serving::KeepAliveWithExtraBytes) reply += "extra";
          send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          if (closing || serving_ == Serving::KeepAliveShortOfItsLength) break;
          // A connection kept: the next request, until the client closes or a minute passes.
          pollfd next{fd, POLLIN, 0};
          if (received.empty() && poll(&next, 1, 60000) != 1) break;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          open_.erase(std::find(open_.begin(), open_.end(), fd));
          ++free_;
        }
        freed_.notify_all();
        close(fd);
      });
    }
  }
  int answerMs_;
  size_t bigBytes_;
  Serving serving_;
  TempDir folder_;
  std::string path_;
  int listen_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0}, connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
  std::thread thread_;
  std::vector<std::thread> served_;
  std::vector<int> held_, open_;
  std::vector<std::string> heads_;
  std::vector<int> headConnections_;
};

// A client that takes nothing of a reply larger than the gate holds for it keeps the worker
// writing; while another request waits for that worker, the client is cut off after
// contendedStallMs, long before a client that takes nothing is cut off anyway. Here that is
// two minutes (and so are the queue and idle time-outs), so the waiting request is answered
// within curl's 30 s only through the cut.
TEST(ConnectionGate, AClientThatKeepsAWorkerOthersWaitForIsCutOff) {
  FakeUpstream server(0, 64u << 20);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.serverWorkers = 1;
  limits.queueTimeoutMs = 120000;
  limits.relayIdleMs = 120000;
  limits.clientStallMs = 120000;
  limits.exchangeBufferBytes = 1u << 20;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  const int holder = idleConnection(gate.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_GE(holder, 0);
  while (server.requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Reply probe = request(gate.port(), "/probe");
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "GET /probe HTTP/1.1");
  // The holder was cut off for it (a reset, after what its receive buffer took).
  EXPECT_EQ(endedWithoutReading({holder}, Clock::now() + std::chrono::seconds(30)), 1u);
  close(holder);
}

TEST(ConnectionGate, RequestsWaitingTooLongForAWorkerAreAnsweredUnavailable) {
  // A server that takes connections and never answers; one worker.
  FakeUpstream server(-1);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.serverWorkers = 1;
  limits.queueTimeoutMs = 500;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  const int first = idleConnection(gate.port(), "GET /first HTTP/1.1\r\nHost: x\r\n\r\n", false);
  ASSERT_GE(first, 0);
  // The next request waits for the worker the first one holds, then is told so.
  const auto start = Clock::now();
  const Reply r = request(gate.port(), "/second");
  const auto took = Clock::now() - start;
  // It says why, and the log says so too (once for a burst).
  const std::string why = "Service busy: no worker was free in time; the request was not made, try again later\n";
  EXPECT_EQ(r.all(), "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(why.size()) + "\r\nConnection: close\r\n\r\n" + why);
  const Reply again = request(gate.port(), "/third");
  EXPECT_EQ(again.all(), r.all());
  size_t lines = 0;
  for (const auto& entry : ovra::OvraLog::instance().recent()) {
    if (entry.first == ovra::OVRA_LOG_WARN && entry.second.rfind("web server busy: ", 0) == 0) {
      ++lines;
      EXPECT_EQ(entry.second, "web server busy: a request answered 503 (no worker was free in time); 0 waiting for "
                              "a worker (at most 500 ms), 1 of 1 workers busy");
    }
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::seconds(10));
  close(first);
}

// Every request the gate ends before its reply is told why, in the reply's body: one that did
// not come whole within the head time-out (408), one the server gave no reply to in time
// (504), one whose server could not be reached (503), one given up to make room for another
// connection (503). Before, each was closed without a word (but for the unreachable server's
// first attempt).
TEST(ConnectionGate, EveryRequestItEndsBeforeItsReplyIsToldWhy) {
  const auto reply = [](int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  FakeUpstream silent(-1);
  ASSERT_FALSE(silent.path().empty());
  {
    ConnectionGate::Limits limits;
    limits.headTimeoutMs = 300;
    limits.relayIdleMs = 400;
    ConnectionGate gate("127.0.0.1", 0, silent.path(), limits);
    const kestrova_testing::HttpExchange partial =
        kestrova_testing::http_exchange("127.0.0.1", gate.port(), "GET /partial HTTP/1.1\r\nHost: x\r\n", 10000);
    EXPECT_EQ(partial.text, reply(408, "Request Timeout", "Request timeout: the request did not come whole within 300 ms\n"));
    const kestrova_testing::HttpExchange unanswered =
        kestrova_testing::http_exchange("127.0.0.1", gate.port(), "GET /held HTTP/1.1\r\nHost: x\r\n\r\n", 10000);
    EXPECT_EQ(unanswered.text,
              reply(504, "Gateway Timeout", "The server behind the gate gave no reply: nothing within 400 ms\n"));
  }
  {
    ConnectionGate gate("127.0.0.1", 0, silent.path() + "-missing", ConnectionGate::Limits());
    const kestrova_testing::HttpExchange unreachable =
        kestrova_testing::http_exchange("127.0.0.1", gate.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", 10000);
    EXPECT_EQ(unreachable.text,
              reply(503, "Service Unavailable",
                    "Service busy: the server could not be reached; the request was not made, try again later\n"));
  }
  {
    // Room for two connections: the first holds the one worker, the second waits, and a
    // third is let in in place of the second.
    ConnectionGate::Limits limits;
    limits.maxConnections = 2;
    limits.serverWorkers = 1;
    ConnectionGate gate("127.0.0.1", 0, silent.path(), limits);
    const int before = silent.connections();
    const int first = idleConnection(gate.port(), "GET /first HTTP/1.1\r\nHost: x\r\n\r\n", false);
    ASSERT_GE(first, 0);
    while (silent.connections() <= before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int second = idleConnection(gate.port(), "GET /second HTTP/1.1\r\nHost: x\r\n\r\n", false);
    ASSERT_GE(second, 0);
    const int third = idleConnection(gate.port(), "GET /third HTTP/1.1\r\nHost: x\r\n\r\n", false);
    ASSERT_GE(third, 0);
    EXPECT_EQ(readUntilClosed(second, 10000), reply(503, "Service Unavailable",
                          "Service busy: the link holds as many connections as it takes, and gave this one up for "
                          "another; the request was not made, try again later\n"));
    for (int fd : {first, second, third}) close(fd);
  }
}

// Clients take turns for the workers: one that keeps every worker busy and more requests
// waiting does not push another client's request back. On this host a client is the account
// that owns the connection, whatever loopback address it speaks from.
TEST(ConnectionGate, EveryClientHasItsTurn) {
  const std::string obstacle = kestrova_testing::accountTestObstacle();
  if (!obstacle.empty()) GTEST_SKIP() << obstacle;
  // Two workers, each request 100 ms of the server's time.
  FakeUpstream server(100);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.serverWorkers = 2;
  limits.queueTimeoutMs = 3000;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  // A hundred requests a second from 127.0.0.1, five times what the workers take: ever more
  // wait, and the newest of them are always newer than the probe.
  auto flood = std::make_unique<kestrova_testing::HttpFlood>(
      gate.port(), [](int) { return std::string("GET /flood HTTP/1.1\r\n\r\n"); }, 10);
  while (server.requests() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The probes come from another account (the flood's address, or another: it makes no
  // difference), a process of its own each.
  std::vector<long long> waits;
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const int code = kestrova_testing::runAs(kestrova_testing::kDesktop, 022, [&] {
      // The gate's and the server's connections, copied into this child, would keep them
      // open after the gate closes them.
      close_range(3, ~0u, 0);
      const kestrova_testing::HttpExchange probe = kestrova_testing::http_exchange(
          i % 2 == 0 ? "127.0.0.2" : "127.0.0.1", gate.port(), "GET /probe HTTP/1.1\r\n\r\n", 10000);
      return probe.status == 200 && probe.text.find("GET /probe") != std::string::npos ? 0 : 1;
    });
    answered += code == 0;
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }
  flood.reset();
  EXPECT_EQ(answered, 5);
  // The next worker to finish (100 ms) takes the probe; the ceiling leaves room for a busy
  // machine (in one line the probe waited until it was refused).
  for (long long wait : waits) EXPECT_LT(wait, 1500) << "a probe waited " << wait << " ms";
}

// A client's steady load that the workers keep up with is served in order: one client on
// sixteen connections, each asking again as soon as it has its answer, of two workers that
// take 100 ms a request, waits about 0.8 s a request, and never until the queue time-out.
// Before, its requests were served newest first once the oldest had waited 250 ms, and some
// waited until they were refused.
TEST(ConnectionGate, AClientsSteadyLoadIsServedInOrder) {
  FakeUpstream server(100);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.serverWorkers = 2;
  limits.queueTimeoutMs = 3000;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  std::atomic<int> answered{0}, refused{0};
  std::atomic<long long> longest{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < 6; ++n) {
        const auto start = Clock::now();
        const Reply r = request(gate.port(), "/steady");
        const long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (r.status == 200) {
          ++answered;
        } else {
          ++refused;
        }
        long long seen = longest.load();
        while (took > seen && !longest.compare_exchange_weak(seen, took)) {
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // Sixteen requests ahead at most, two at a time, 100 ms each: about 0.8 s, where the
  // queue time-out (3 s) is what a request left behind waited.
  EXPECT_EQ(refused.load(), 0) << "the longest wait " << longest.load() << " ms";
  EXPECT_EQ(answered.load(), 96);
}

// A connection counts against its client's limit while it is open: one whose client ended
// its sending side before taking the reply, then reset it, is over. Before, the kernel went
// on counting the reply's unacknowledged bytes after the reset, and the gate counted such a
// connection until its client stall time-out: a client that never held more than its limit
// in back-to-back runs of wrk was refused "too many connections".
TEST(ConnectionGate, ConnectionsCountOnlyWhileOpen) {
  FakeUpstream server(0, 200u << 10);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.maxClientConnections = 16;
  limits.clientStallMs = 60000;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  // A request of the same client answered 200, asked again while it is refused (a
  // connection just over counts until the gate's next look at it), for at most 5 s.
  const auto answered = [&](const std::string& target) {
    const auto by = Clock::now() + std::chrono::seconds(5);
    Reply r;
    do {
      r = request(gate.port(), target);
    } while (r.status != 200 && Clock::now() < by);
    return r;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    EXPECT_EQ(answered("/before").status, 200);
    // Eight connections that take almost nothing of a reply the gate has handed to the
    // kernel whole...
    // (One refused while the gate has not yet looked at the last round's resets is asked
    // again, for at most 5 s: before, they stayed counted for the 60 s stall time-out.)
    std::vector<int> fds;
    const auto by = Clock::now() + std::chrono::seconds(5);
    while (fds.size() < 8) {
      const int fd = idleConnection(gate.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", true);
      ASSERT_GE(fd, 0);
      pollfd ready{fd, POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 10000), 1);
      char start[16] = {};
      ASSERT_EQ(recv(fd, start, sizeof start - 1, 0), static_cast<ssize_t>(sizeof start - 1));
      if (std::string(start) != "HTTP/1.1 200 OK" && Clock::now() < by) {
        close(fd);
        continue;
      }
      fds.push_back(fd);
      ASSERT_STREQ(start, "HTTP/1.1 200 OK");
    }
    // ...end their sending side (another request, answered, is the sign the gate has seen
    // those ends: they came before it), then reset.
    for (int fd : fds) shutdown(fd, SHUT_WR);
    EXPECT_EQ(answered("/after").status, 200);
    for (int fd : fds) {
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(fd);
    }
  }
}

// What comes back on `fd` for `request`, until its reply is whole or the gate closes.
std::string askOn(int fd, const std::string& request, bool& closed) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  pollfd ready{fd, POLLIN, 0};
  closed = false;
  while (!kestrova_testing::reply_whole(reply) && poll(&ready, 1, 20000) == 1) {
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) {
      closed = true;
      break;
    }
    reply.append(buf, static_cast<size_t>(got));
  }
  return reply;
}

// A client connection's plain GETs go one after another on the connection to the server
// that answered its last one (so to the same worker), never on one another client
// connection's reply came on; a connection whose reply ends only with its close, or that
// brought more than its reply, is not used again (and what came beyond the reply's length
// never reaches the client); a request taken on a kept connection that the server then
// closed without answering goes again on a new one. Each way every request is answered
// whole and at once (the stand-in keeps an idle connection for a minute).
TEST(ConnectionGate, PlainRequestsGoOnTheConnectionThatAnsweredTheLast) {
  using Serving = FakeUpstream::Serving;
  const struct {
    Serving serving;
    int connections;   // for five requests one after another from one client connection
  } cases[] = {
      {Serving::KeepAlive, 1},
      {Serving::KeepAliveClosingInsteadOfASecondReply, 5},
      {Serving::KeepAliveWithoutLength, 5},
      {Serving::KeepAliveWithExtraBytes, 5},
      {Serving::CloseAfterReply, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("serving form " + std::to_string(static_cast<int>(c.serving)));
    FakeUpstream server(0, 0, c.serving);
    ASSERT_FALSE(server.path().empty());
    ConnectionGate gate("127.0.0.1", 0, server.path());
    const auto start = Clock::now();
    int fd = -1;
    for (int i = 0; i < 5; ++i) {
      if (fd < 0) fd = idleConnection(gate.port(), "", false);
      ASSERT_GE(fd, 0);
      bool closed = false;
      const std::string line = "GET /n" + std::to_string(i) + " HTTP/1.1";
      const std::string reply = askOn(fd, line + "\r\nHost: x\r\n\r\n", closed);
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), line);
      // A reply that keeps the client's connection says so by having no closing field.
      if (closed || reply.find("\r\nConnection: close\r\n") != std::string::npos) {
        close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) close(fd);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(server.connections(), c.connections);
  }
}

// A reply the server ends short of its length ends its client's connection with it: the
// client sees the cut at once, and never a next reply appended to the cut body (before, a
// kept connection waited for its next request after 76 of 166 bytes, and the next reply
// went on as the rest of the body). The head time-out is a minute here, so only the cut
// ends the connection within the test's 20 s.
TEST(ConnectionGate, AReplyCutShortEndsItsClientsConnection) {
  FakeUpstream server(0, 0, FakeUpstream::Serving::KeepAliveShortOfItsLength);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.headTimeoutMs = 60000;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  const int fd = idleConnection(gate.port(), "", false);
  ASSERT_GE(fd, 0);
  bool closed = false;
  const auto start = Clock::now();
  const std::string reply = askOn(fd, "GET /cut HTTP/1.1\r\nHost: x\r\n\r\n", closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Length: 27\r\n\r\n", 0), 0u) << reply;   // 17 bytes said as 27
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "GET /cut HTTP/1.1");
  close(fd);
}

// Two clients' connections asking in turn, each right after the other's reply: neither's
// request ever goes on the connection to the server the other's reply came on, and each
// gets its own replies (before, a connection kept after one client's reply took the next
// request of any client).
TEST(ConnectionGate, AKeptServerConnectionServesOneClientConnectionAlone) {
  FakeUpstream server(0, 0, FakeUpstream::Serving::KeepAlive);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate gate("127.0.0.1", 0, server.path());
  const int a = idleConnection(gate.port(), "", false), b = idleConnection(gate.port(), "", false);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int i = 0; i < 6; ++i) {
    const int fd = i % 2 == 0 ? a : b;
    const std::string line = std::string("GET /") + (fd == a ? "a" : "b") + std::to_string(i) + " HTTP/1.1";
    bool closed = false;
    const std::string reply = askOn(fd, line + "\r\nHost: x\r\n\r\n", closed);
    EXPECT_FALSE(closed);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), line);
  }
  close(a);
  close(b);
  // Each connection to the server carried one client connection's requests alone: one
  // each, or (a loaded machine leaving one unused past its quarter of a second) more.
  const std::vector<std::string> heads = server.heads();
  const std::vector<int> on = server.headConnections();
  ASSERT_EQ(heads.size(), 6u);
  std::map<int, char> clientOf;
  for (size_t i = 0; i < heads.size(); ++i) {
    const char client = heads[i][5];
    EXPECT_EQ(clientOf.emplace(on[i], client).first->second, client) << "connection " << on[i] << ": " << heads[i];
  }
  EXPECT_GE(server.connections(), 2);
}

// A client that sends plain GETs keeps its connection from one to the next while their
// replies are small: their heads go without the closing field, and the reply's length ends
// each. A larger reply, another kind of request, or a connection left idle past the head
// time-out ends the connection as before.
TEST(ConnectionGate, APlainRequestsClientKeepsItsConnection) {
  FakeUpstream server(0, 200u << 10, FakeUpstream::Serving::KeepAlive);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.headTimeoutMs = 500;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  const auto ask = askOn;
  const auto endsWithin = [](int fd, std::chrono::milliseconds limit) {
    char buf[4096];
    pollfd ready{fd, POLLIN, 0};
    const auto by = Clock::now() + limit;
    while (Clock::now() < by && poll(&ready, 1, 100) >= 0) {
      if ((ready.revents & POLLIN) != 0 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
  };
  const int fd = idleConnection(gate.port(), "", false);
  ASSERT_GE(fd, 0);
  bool closed = false;
  for (const char* path : {"/a", "/b", "/c"}) {
    SCOPED_TRACE(path);
    const std::string reply = ask(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n", closed);
    const std::string body = std::string("GET ") + path + " HTTP/1.1";
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_FALSE(closed);
  }
  // (And to the server on one connection: one after another within a quarter of a second.)
  EXPECT_EQ(server.connections(), 1);
  // Another kind of request: answered with the closing field, and the connection ends.
  std::string reply = ask(fd, "POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\nPOST /d HTTP/1.1", 0), 0u)
      << reply;
  EXPECT_TRUE(closed || endsWithin(fd, std::chrono::seconds(10)));
  close(fd);
  // A reply above 128 KB ends its connection.
  const int big = idleConnection(gate.port(), "", false);
  ASSERT_GE(big, 0);
  reply = ask(big, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", closed);
  EXPECT_EQ(reply.size(), (200u << 10) + reply.find("\r\n\r\n") + 4);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(closed || endsWithin(big, std::chrono::seconds(10)));
  close(big);
  // A kept connection left idle ends at the head time-out.
  const int idle = idleConnection(gate.port(), "", false);
  ASSERT_GE(idle, 0);
  ask(idle, "GET /e HTTP/1.1\r\nHost: x\r\n\r\n", closed);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(endsWithin(idle, std::chrono::seconds(10)));
  close(idle);
}

// Connections kept for the next request hold the server's workers: a request that needs a
// new connection has the oldest let its worker go, rather than wait for the server to
// close one (here a minute).
TEST(ConnectionGate, KeptConnectionsLeaveTheServersWorkersToOtherRequests) {
  FakeUpstream server(200, 0, FakeUpstream::Serving::KeepAlive, 2);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate::Limits limits;
  limits.serverWorkers = 2;
  ConnectionGate gate("127.0.0.1", 0, server.path(), limits);
  auto a = std::async(std::launch::async, [&] { return request(gate.port(), "/a"); });
  auto b = std::async(std::launch::async, [&] { return request(gate.port(), "/b"); });
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
  ASSERT_EQ(server.connections(), 2);
  const auto start = Clock::now();
  const Reply other = request(gate.port(), "/c", "POST");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "POST /c HTTP/1.1");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// Every other request (a body, a client that closes, HTTP/1.0, another request right behind
// it) asks the server to close once it has answered, in the gate's own field ahead of the
// client's (whose own Connection field never reaches the server), and nothing the client
// sends after its request reaches the server with it: a connection to the server carries
// one reply only, unless the gate keeps it for the same client connection.
TEST(ConnectionGate, OtherRequestsAskTheServerToClose) {
  FakeUpstream server(0, 0, FakeUpstream::Serving::KeepAlive);
  ASSERT_FALSE(server.path().empty());
  ConnectionGate gate("127.0.0.1", 0, server.path());
  const struct {
    const char* request;
    const char* line;
  } cases[] = {
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody", "POST /p HTTP/1.1"},
      {"GET /k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET /k HTTP/1.1"},
      {"GET /o HTTP/1.0\r\nHost: x\r\n\r\n", "GET /o HTTP/1.0"},
      {"GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /p1 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const int fd = idleConnection(gate.port(), c.request, false);
    ASSERT_GE(fd, 0);
    const std::string reply = readUntilClosed(fd, 20000);
    close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find(c.line), std::string::npos) << reply;
  }
  // A request whose head came alone, with another sent right after it.
  const int fd = idleConnection(gate.port(), "GET /alone HTTP/1.1\r\nHost: x\r\n\r\n", false);
  ASSERT_GE(fd, 0);
  const std::string more = "GET /more HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd, more.data(), more.size(), MSG_NOSIGNAL);
  char buf[4096];
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, 20000) == 1 && recv(fd, buf, sizeof buf, 0) > 0) {
  }
  close(fd);
  const std::vector<std::string> heads = server.heads();
  ASSERT_GE(heads.size(), 5u);
  ASSERT_LE(heads.size(), 6u);
  for (size_t i = 0; i < 4; ++i) {
    const std::string line = cases[i].line;
    EXPECT_EQ(heads[i].rfind(line + "\r\nConnection: close\r\n", 0), 0u) << heads[i];
  }
  // The second never goes with the first. Come with its head, it is not sent on (the
  // connection closes after the first reply); read by the gate after the head (a loaded
  // machine), it is the next request on a kept connection, sent as one of its own once the
  // first is answered.
  EXPECT_EQ(heads[4].rfind("GET /alone HTTP/1.1\r\n", 0), 0u) << heads[4];
  EXPECT_EQ(heads[4].find("/more"), std::string::npos) << heads[4];
  if (heads.size() == 6) {
    EXPECT_EQ(heads[5].rfind("GET /more HTTP/1.1\r\n", 0), 0u) << heads[5];
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(heads[i].find("/more"), std::string::npos) << heads[i];
  // A connection each, the next request on the one kept for the first or (late) a new one.
  EXPECT_GE(server.connections(), 5);
  EXPECT_LE(server.connections(), static_cast<int>(heads.size()));
}

// A key that is not stored is read again after its pause, but no worker sleeps through
// the pause: requests waiting meanwhile, from the same address too, are served at once.
TEST_F(ApiTest, MissingKeysBeingReadAgainHoldNoWorker) {
  configsHeld_.push_back(config({false}));
  WebService service(configsHeld_.back().get());
  service.start();
  const int port = service.boundPort();
  service.handler().setRetryPauseMs(1000);
  // Twice as many missing keys as there are workers, each read four times a second apart.
  std::vector<std::thread> missing;
  std::atomic<int> notFound{0};
  for (int i = 0; i < 16; ++i) {
    missing.emplace_back([&, i] {
      notFound += request(port, "/img/absent-" + std::to_string(i) + ".jpg").status == 404;
    });
  }
  const auto busyBy = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t started = 0;
    for (const auto& entry : ovra::OvraLog::instance().recent())
      started += entry.second.rfind("Web request: /img/absent-", 0) == 0;
    if (started >= 8 || Clock::now() > busyBy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::chrono::milliseconds took{};
  // Sleeping workers kept it waiting about three seconds.
  EXPECT_TRUE(answeredWithin(port, "/gps/get", 200, std::chrono::milliseconds(1500), &took)) << took.count();
  for (std::thread& t : missing) t.join();
  EXPECT_EQ(notFound.load(), 16);
}

// A client that closes its sending side after its request (as "nc -N" does, or a client
// that sent a body) while every worker is busy still gets its answer; one that closed
// for good does not have its request made (RequestsOfClientsThatLeftWhileWaitingAreNeverMade).
TEST_F(ApiTest, HalfClosedClientsWaitingForAWorkerGetTheirAnswer) {
  const auto served = serveClip("held-clip", 40u << 20);
  const int port = served->port;
  const std::vector<int> holders = holdEveryWorker(port, "held-clip");
  const struct {
    const char* name;
    std::string request;
    bool http11;
  } cases[] = {
      {"request, then the end of sending", "GET /gps/get HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"request with a body, then the end of sending",
       "GET /gps/get HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", true},
      {"HTTP/1.0 request, then the end of sending", "GET /gps/get HTTP/1.0\r\n\r\n", false},
  };
  std::vector<std::future<kestrova_testing::HttpExchange>> asked;
  for (const auto& c : cases) {
    asked.push_back(std::async(std::launch::async, [&c, port] {
      return kestrova_testing::http_exchange("127.0.0.1", port, c.request, 20000, true);
    }));
  }
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const kestrova_testing::HttpExchange answer = asked[i].get();
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.status, 200) << answer.text;
    EXPECT_TRUE(answer.text.size() > 2 && answer.text.compare(answer.text.size() - 2, 2, "{}") == 0) << answer.text;
    // HTTP/1.1 clients were asked, with an interim reply, whether they were still there.
    EXPECT_EQ(answer.text.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0) == 0, cases[i].http11)
        << answer.text;
  }
  for (int fd : holders) close(fd);
}

TEST_F(ApiTest, CropsOfLargeImagesGiveTheirMemoryBack) {
  TempDir stores;
  const std::string plates = stores / "plates", video = stores / "video";
  {
    RingVault writer(plates, 1, false);
    RingVault(video, 1, false);
    writer.write_blob_at("large-frame-1", plateJpeg(1920, 1080), "{}", kBaseTime);
  }
  configsHeld_.push_back(config({false}, plates, video));
  WebService service(configsHeld_.back().get());
  service.start();
  const int port = service.boundPort();
  const struct mallinfo2 before = mallinfo2();

  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 6; ++i)
        failed += request(port, "/crop/large-frame-1.jpg?x1=100&y1=100&x2=1800&y2=1000").status != 200;
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(failed.load(), 0);
  // Every decoded frame is 6 MB and every worker keeps an encoding buffer of the crop's
  // size: frames left in per-thread heaps, or buffers on dozens of workers, hold 150 MB
  // and more here for good; what stays is a few workers' buffers and trimmed heaps.
  const struct mallinfo2 after = mallinfo2();
  const size_t grown = (after.arena + after.hblkhd) - std::min(after.arena + after.hblkhd, before.arena + before.hblkhd);
  EXPECT_LT(grown, 80u * 1024 * 1024) << "heaps " << before.arena << " -> " << after.arena << ", mapped "
                                      << before.hblkhd << " -> " << after.hblkhd;
}

// ---- the memory budget's places to wait ------------------------------------------------

// Waits (at most 10 s) until `memory` has `count` requests waiting; whether it has.
bool waitForWaiting(const WorkMemory& memory, int count) {
  const auto by = Clock::now() + std::chrono::seconds(10);
  while (memory.waiting() != count) {
    if (Clock::now() > by) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Many addresses, one request each, for pictures that do not fit beside the ones in work:
// six wait, and every further one takes the place of the newest. A client with nothing in
// work still gets a place (before, each of the attackers held its share, one place, and
// every other client was refused at once), keeps it while more attackers come, and is served
// after the requests that waited before it.
TEST(WorkMemory, AClientWithNothingInWorkAlwaysGetsAPlace) {
  constexpr size_t kMb = 1u << 20;
  constexpr int kPlaces = 6;
  WorkMemory memory(128 * kMb, kPlaces);
  std::vector<std::unique_ptr<WorkMemory::Lease>> holder;
  for (int i = 0; i < 8; ++i) {
    holder.push_back(std::make_unique<WorkMemory::Lease>(memory));
    ASSERT_TRUE(holder.back()->acquire(16 * kMb, 0, "attacker-0"));
  }
  std::mutex orderMutex;
  std::vector<std::string> served;   // in the order they were granted room
  std::atomic<int> refused{0};
  const auto ask = [&](const std::string& client, size_t bytes) {
    WorkMemory::Lease lease(memory);
    if (!lease.acquire(bytes, 20000, client)) {
      ++refused;
      return false;
    }
    std::lock_guard<std::mutex> lock(orderMutex);
    served.push_back(client);
    return true;
  };
  std::vector<std::future<bool>> attackers;
  int next = 1;
  const auto attack = [&](int count) {
    for (int i = 0; i < count; ++i, ++next) {
      attackers.push_back(std::async(std::launch::async, ask, "attacker-" + std::to_string(next), 16 * kMb));
      const int expected = std::min(next, kPlaces);
      ASSERT_TRUE(waitForWaiting(memory, expected));
      const auto by = Clock::now() + std::chrono::seconds(10);
      while (refused < next - expected && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(refused.load(), next - expected);
    }
  };
  ASSERT_NO_FATAL_FAILURE(attack(12));
  std::future<bool> victim = std::async(std::launch::async, ask, std::string("victim"), 9 * kMb);
  // It took the newest attacker's place.
  const auto by = Clock::now() + std::chrono::seconds(10);
  while (refused < 7 && Clock::now() < by) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(refused.load(), 7);
  EXPECT_EQ(victim.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the victim was refused";
  // More attackers take the places of each other, not the victim's.
  const int before = refused;
  for (int i = 0; i < 20; ++i, ++next) {
    attackers.push_back(std::async(std::launch::async, ask, "attacker-" + std::to_string(next), 16 * kMb));
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (refused < before + i + 1 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(refused.load(), before + 20);
  ASSERT_EQ(victim.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the victim was refused";
  // The pictures in work are done: those waiting are served in turn, the victim after at
  // most the five attackers that waited before it.
  holder.clear();
  ASSERT_TRUE(victim.get());
  for (auto& attacker : attackers) attacker.get();
  std::lock_guard<std::mutex> lock(orderMutex);
  const auto at = std::find(served.begin(), served.end(), "victim");
  ASSERT_NE(at, served.end());
  EXPECT_LE(at - served.begin(), kPlaces - 1);
}

// Room that comes free goes to the waiting client that has had least of the budget lately
// (bytes held times how long), not the one served longest ago: a client that has held most
// of it waits behind one that held a little a moment ago, though it came first. Before,
// turns went by who was served last, and a client of large pictures held in work long came
// back level with one of a small one each time.
TEST(WorkMemory, RoomGoesToTheClientThatHadLeast) {
  constexpr size_t kMb = 1u << 20;
  WorkMemory memory(128 * kMb, 6);
  // Eight ordinary pictures (15 MB: below the large ones' eighth).
  auto heavy = std::make_unique<WorkMemory::Lease>(memory);
  ASSERT_TRUE(heavy->acquire(15 * kMb, 0, "heavy"));
  std::vector<std::unique_ptr<WorkMemory::Lease>> heavyToo;
  for (int i = 0; i < 7; ++i) {
    heavyToo.push_back(std::make_unique<WorkMemory::Lease>(memory));
    ASSERT_TRUE(heavyToo.back()->acquire(15 * kMb, 0, "heavy"));
  }
  // The heavy client holds 120 MB a while; the light one holds 2 MB a moment after.
  const auto until = Clock::now() + std::chrono::milliseconds(60);
  while (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    WorkMemory::Lease light(memory);
    ASSERT_TRUE(light.acquire(2 * kMb, 0, "light"));
  }
  EXPECT_LT(memory.had("light"), memory.had("heavy"));
  std::mutex orderMutex;
  std::vector<std::string> served;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<bool> heavyNext, lightNext;
  // (Let go on any way out, before the futures end, so that a failure ends the test rather
  // than hangs it.)
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Release() { now(); }
  } letGo{release};
  const auto ask = [&](const std::string& client) {
    WorkMemory::Lease lease(memory);
    const bool granted = lease.acquire(15 * kMb, 2000, client);
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      served.push_back(client);
    }
    released.wait();
    return granted;
  };
  heavyNext = std::async(std::launch::async, ask, std::string("heavy"));
  ASSERT_TRUE(waitForWaiting(memory, 1));
  lightNext = std::async(std::launch::async, ask, std::string("light"));
  ASSERT_TRUE(waitForWaiting(memory, 2));
  // Room for one of them.
  heavy.reset();
  ASSERT_TRUE(waitForWaiting(memory, 1));
  const auto by = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::lock_guard<std::mutex> lock(orderMutex);
    if (!served.empty() || Clock::now() > by) break;
  }
  {
    std::lock_guard<std::mutex> lock(orderMutex);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served.front(), "light");
  }
  letGo.now();
  EXPECT_TRUE(lightNext.get());
  heavyToo.clear();
  EXPECT_TRUE(heavyNext.get());
}

// Room that comes free goes to the request whose turn it is, not to whichever fits: a
// request for 45 of 100 bytes waits behind a client's two of 30 in work, and that client's
// third waits behind it (all of them large ones: above an eighth). Before, the third fitted
// beside the two and was served first, and so on as long as the client kept two in work.
TEST(WorkMemory, ALargerRequestIsNotPassedBySmallerOnes) {
  WorkMemory memory(100, 6);
  auto first = std::make_unique<WorkMemory::Lease>(memory);
  WorkMemory::Lease second(memory);
  ASSERT_TRUE(first->acquire(30, 0, "small"));
  ASSERT_TRUE(second.acquire(30, 0, "small"));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto ask = [&](const std::string& client, size_t bytes) {
    WorkMemory::Lease lease(memory);
    const bool granted = lease.acquire(bytes, 20000, client);
    released.wait();
    return granted;
  };
  std::future<bool> large = std::async(std::launch::async, ask, std::string("large"), size_t{45});
  ASSERT_TRUE(waitForWaiting(memory, 1));
  std::future<bool> third = std::async(std::launch::async, ask, std::string("small"), size_t{30});
  ASSERT_TRUE(waitForWaiting(memory, 2)) << "the third small request was served before the large one";
  // One of the two is done: the large one is served, the third still waits (the large
  // ones in work hold the three quarters one may hold).
  first.reset();
  ASSERT_TRUE(waitForWaiting(memory, 1));
  EXPECT_EQ(memory.used(), 75u);
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(large.get());
  EXPECT_TRUE(third.get());
}

// What one request, and the large ones together, may hold: a quarter of the budget is always
// left to requests of up to an eighth, so another client's ordinary picture never waits for
// a large one's whole run; while a large one waits, the smaller ones passing it hold no
// more than that quarter, so it is not starved. Each row: the requests in work (client,
// bytes of a budget of 1,000), then one more, and whether it is granted at once.
TEST(WorkMemory, LargeRequestsLeaveAQuarterToOthers) {
  struct Held {
    const char* client;
    size_t bytes;
  };
  const struct {
    const char* what;
    std::vector<Held> inWork;
    size_t largeWaiting;   // a large request of another client waiting first (0: none)
    Held next;
    bool granted;
  } cases[] = {
      {"more than three quarters: never", {}, 0, {"a", 751}, false},
      {"three quarters alone", {}, 0, {"a", 750}, true},
      {"an eighth beside three quarters", {{"a", 750}}, 0, {"b", 125}, true},
      {"a large one beside three quarters of large ones", {{"a", 500}, {"b", 250}}, 0, {"c", 126}, false},
      {"a small one beside them", {{"a", 500}, {"b", 250}}, 0, {"c", 125}, true},
      {"small ones pass a waiting large one within the quarter", {{"a", 700}, {"b", 100}}, 600, {"c", 100}, true},
      {"but not beyond it", {{"a", 700}, {"b", 100}, {"c", 100}}, 600, {"d", 51}, false},
      {"small ones fill the budget while no large one waits", {{"a", 125}, {"b", 125}, {"c", 125}, {"d", 125},
                                                               {"e", 125}, {"f", 125}, {"g", 125}}, 0, {"h", 125},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WorkMemory memory(1000, 6);
    EXPECT_EQ(memory.mostPerRequest(), 750u);
    EXPECT_EQ(memory.largeFrom(), 126u);
    std::vector<std::unique_ptr<WorkMemory::Lease>> held;
    for (const Held& h : c.inWork) {
      held.push_back(std::make_unique<WorkMemory::Lease>(memory));
      ASSERT_TRUE(held.back()->acquire(h.bytes, 0, h.client)) << h.client;
    }
    std::future<bool> large;
    if (c.largeWaiting > 0) {
      large = std::async(std::launch::async, [&] {
        WorkMemory::Lease lease(memory);
        return lease.acquire(c.largeWaiting, 20000, "large");
      });
      ASSERT_TRUE(waitForWaiting(memory, 1));
    }
    WorkMemory::Lease next(memory);
    EXPECT_EQ(next.acquire(c.next.bytes, 0, c.next.client), c.granted);
    // The large one has its room once the ones in work are done.
    held.clear();
    if (large.valid()) {
      if (c.granted) next.keepOnly(0);
      EXPECT_TRUE(large.get());
    }
  }
}

// Large requests wait in at most a third of the places, so that the workers waiting for room
// never take those the other requests go through: with one large request in work, a
// client's third large one is refused at once while two wait, and another client with
// nothing in work takes the newest one's place; an ordinary request still goes through.
TEST(WorkMemory, LargeRequestsWaitInAThirdOfThePlaces) {
  WorkMemory memory(1000, 6);
  WorkMemory::Lease inWork(memory);
  ASSERT_TRUE(inWork.acquire(700, 0, "a"));
  std::atomic<int> refused{0};
  const auto ask = [&](const std::string& client, size_t bytes) {
    WorkMemory::Lease lease(memory);
    const bool granted = lease.acquire(bytes, 20000, client);
    if (!granted) ++refused;
    return granted;
  };
  std::future<bool> first = std::async(std::launch::async, ask, std::string("a"), size_t{700});
  ASSERT_TRUE(waitForWaiting(memory, 1));
  std::future<bool> second = std::async(std::launch::async, ask, std::string("a"), size_t{700});
  ASSERT_TRUE(waitForWaiting(memory, 2));
  EXPECT_FALSE(ask("a", 700)) << "a third large one of the same client waited";
  // Another client: the newest of the two gives its place up.
  std::future<bool> other = std::async(std::launch::async, ask, std::string("b"), size_t{300});
  EXPECT_FALSE(second.get());
  ASSERT_TRUE(waitForWaiting(memory, 2));
  EXPECT_EQ(refused.load(), 2);
  // An ordinary one fits beside them and goes through.
  WorkMemory::Lease ordinary(memory);
  EXPECT_TRUE(ordinary.acquire(100, 0, "c"));
  inWork.keepOnly(0);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(other.get());
}

// Like requests one after another reuse the buffer given back last (still in the cache),
// not each kept one in turn.
TEST(WorkMemory, ABufferKeptLastIsTheOneReusedFirst) {
  WorkMemory memory(1u << 20, 4);
  const size_t bytes = 64u << 10;
  unsigned char* older = nullptr;
  unsigned char* newer = nullptr;
  {
    WorkMemory::Lease first(memory), second(memory);
    ASSERT_TRUE(first.acquire(bytes, 0));
    ASSERT_TRUE(second.acquire(bytes, 0));
    older = first.buffer(bytes);
    newer = second.buffer(bytes);
    ASSERT_NE(older, nullptr);
    ASSERT_NE(newer, nullptr);
    first.keepOnly(0);
    second.keepOnly(0);
  }
  for (int i = 0; i < 3; ++i) {
    WorkMemory::Lease lease(memory);
    ASSERT_TRUE(lease.acquire(bytes, 0));
    EXPECT_EQ(lease.buffer(bytes), newer) << "request " << i;
  }
  EXPECT_EQ(memory.used(), 2 * bytes) << "both buffers stay kept within the budget";
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  curl_global_cleanup();
  return rc;
}
