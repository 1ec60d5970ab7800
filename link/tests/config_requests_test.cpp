// The configuration and agent requests through the dispatcher: the configuration
// document, pushes (camera ids, refusals, no restart after a failed write), masks,
// status and log tail, the agent's service with a recording command runner, and pushes
// from several workers that never interleave their rewrites.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <json/json.h>
#include <opencv2/imgcodecs.hpp>

#include "agent/config/atomic_file.h"
#include "agent/config/config_document.h"
#include "agent/config/stream_config.h"
#include "agent/webclient/web_register.h"
#include "kestrova_testing/ovrad_conf_cases.h"
#include "link/requests.h"
#include "link_test_support.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasystem/service_control.h"

namespace {

// Service commands seen by the fake runner, which answers with exitStatus.
struct Recorder {
  // The fake runner and the test can touch the recorder from different threads (one test drives
  // three pushing workers), so calls and exitStatus are read and written under this mutex.
  std::mutex mutex;
  // Each entry is a full argument vector as the runner received it; commands() trims it for
  // comparison.
  std::vector<std::vector<std::string>> calls;
  // The exit status the fake runner reports for every command; SetUp resets it to 0.
  int exitStatus = 0;
};
// Allocated once on the heap and never freed, so it outlives every test and any thread still
// calling the runner; all tests share it, which is why SetUp clears it.
Recorder& recorder() {
  static auto* r = new Recorder();
  return *r;
}

// Keeps at most the last three arguments, e.g. {"a","b","c","d"} gives {"b","c","d"}; the min
// keeps the start iterator from going before begin(), so shorter vectors come back whole.
std::vector<std::string> lastThree(const std::vector<std::string>& argv) {
  return std::vector<std::string>(argv.end() - std::min<size_t>(3, argv.size()), argv.end());
}

// A parse failure is a non-fatal test failure that shows the text; the caller still gets whatever
// the reader left in value.
Json::Value parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

class ConfigRequestsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Builds the install tree with company_id set; tree_.config is what the request context hands
    // to the request handlers.
    tree_.load({{"company_id", "c1"}});
    // The one camera each test starts from, with id 11; lines end in CR LF, the form the writer
    // produces in the expected file contents below.
    tree_.tree.write_file("etc/kestrova/stream.d/cam1.conf",
                          "stream = rtsp://cam1/live\r\ncamera_id = 11\r\n");
    context_.config = tree_.config.get();
    // Replaces real command execution: each call is recorded and reported as started, with the
    // recorder's current exitStatus, so no service is actually touched.
    ovrasystem::setCommandRunner([](const std::vector<std::string>& argv, int) {
      Recorder& r = recorder();
      std::lock_guard<std::mutex> guard(r.mutex);
      r.calls.push_back(argv);
      ovrasystem::CommandOutcome outcome;
      outcome.started = true;
      outcome.exitStatus = r.exitStatus;
      return outcome;
    });
    // Clears calls and exit status left over from an earlier test, since the recorder is shared.
    std::lock_guard<std::mutex> guard(recorder().mutex);
    recorder().calls.clear();
    recorder().exitStatus = 0;
  }
  void TearDown() override {
    // Waits for outstanding agent commands so none is still in flight when the fake runner is
    // removed; the rename hook is cleared as well in case a test stopped before clearing it.
    EXPECT_TRUE(waitForAgentCommands(10000));
    ovrasystem::setCommandRunner(nullptr);
    setAtomicRenameHookForTesting(nullptr);
  }

  // Fills in direction and transaction_id, serialises the request and answers it through
  // answerRequest; no reply is a failure that yields a null value, and every reply must echo
  // transaction id t1.
  Json::Value ask(Json::Value request) {
    request["direction"] = "request";
    request["transaction_id"] = "t1";
    const std::optional<std::string> reply =
        answerRequest(Json::FastWriter().write(request), context_);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return Json::Value();
    }
    Json::Value parsed = parse(*reply);
    EXPECT_EQ(parsed["transaction_id"], "t1");
    return parsed;
  }
  Json::Value ask(const char* json) { return ask(parse(json)); }

  // The service commands issued so far (each as its last three arguments).
  std::vector<std::vector<std::string>> commands() {
    // Waits for pending agent commands first, so commands issued after the reply are counted; it
    // then takes and clears the record, so each call sees only the commands since the previous
    // one.
    EXPECT_TRUE(waitForAgentCommands(10000));
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.mutex);
    std::vector<std::vector<std::string>> out;
    for (const auto& call : r.calls) out.push_back(lastThree(call));
    r.calls.clear();
    return out;
  }
  static std::vector<std::vector<std::string>> restart() {
    // The one command a successful write issues: a restart of the agent's service.
    return {{"systemctl", "restart", "kestrova-agent.service"}};
  }

  // Paths are relative to the install tree's root, e.g. "etc/kestrova/ovrad.conf".
  std::string file(const std::string& relative) { return tree_.tree.read_file(relative); }

  link_fixture::LinkTree tree_;
  RequestContext context_;
};

TEST_F(ConfigRequestsTest, ConfigInfoIsTheConfigurationDocument) {
  const Json::Value reply = ask(R"({"type":"config_info"})");
  // The reply is exactly what ConfigReader reads from the configuration folder, with camera files
  // under "stream.d" keyed by file name; reading issues no service command.
  EXPECT_EQ(reply["config"], ConfigReader().readConfig(tree_.config->config_dir));
  EXPECT_TRUE(reply["config"]["stream.d"].isMember("cam1.conf"));
  EXPECT_TRUE(commands().empty());
}

// The agent runs camera files ending ".conf" in any letter case; the web server sees and
// replaces exactly those, and never leaves two files for one camera.
TEST_F(ConfigRequestsTest, CameraFilesAreTheOnesTheAgentRunsWhateverTheirCase) {
  // An upper-case ending that the agent still runs, with camera id 6.
  tree_.tree.write_file("etc/kestrova/stream.d/Gate.CONF", "stream = rtsp://gate/old\r\ncamera_id = 6\r\n");
  Json::Value document = ask(R"({"type":"config_info"})")["config"];
  ASSERT_TRUE(document["stream.d"].isMember("Gate.CONF")) << document["stream.d"].toStyledString();

  // The same camera pushed under a lower-case ending: its old file goes.
  document["stream.d"].removeMember("Gate.CONF");
  // The same camera id 6 under a new name; unless the push deletes Gate.CONF, two files would
  // carry id 6.
  document["stream.d"]["Gate.conf"] = parse(R"([{"name":"stream","value":"rtsp://gate/new"},{"name":"camera_id","value":"6"}])");
  Json::Value request;
  request["type"] = "config_push";
  request["config"] = document;
  Json::Value reply = ask(request);
  EXPECT_FALSE(reply.isMember("error")) << reply["error"];
  // Names come back in byte order, so "Gate.conf" ('G') sorts before "cam1.conf" ('c').
  EXPECT_EQ(listCameraFiles(tree_.tree.stream_dir()).names, (std::vector<std::string>{"Gate.conf", "cam1.conf"}));
  EXPECT_EQ(findCameraFile(tree_.tree.stream_dir(), "Gate"), "Gate.conf");
  EXPECT_EQ(file("etc/kestrova/stream.d/Gate.conf"), "stream = rtsp://gate/new\r\ncamera_id = 6\r\n");
  // The configuration loads again (two files with one camera id would stop the daemon).
  const DaemonConfig::Paths paths = DaemonConfig::standardPaths();
  // Loads the whole daemon configuration from the rewritten folder with the standard defaults,
  // runtime and data paths.
  DaemonConfig again(tree_.tree.config_dir() + "/", paths.defaultsFile, paths.runtimeDir, paths.dataDir);
  EXPECT_TRUE(again.loaded);

  // A push without cameras removes every camera file the agent would run.
  tree_.tree.write_file("etc/kestrova/stream.d/Yard.Conf", "stream = rtsp://yard\r\n");
  // An empty object, not a missing key: the push removes Yard.Conf, Gate.conf and cam1.conf alike.
  request["config"]["stream.d"] = Json::Value(Json::objectValue);
  reply = ask(request);
  EXPECT_FALSE(reply.isMember("error")) << reply["error"];
  EXPECT_TRUE(listCameraFiles(tree_.tree.stream_dir()).names.empty());
  // Takes the restarts these pushes issued; their count is not checked here.
  commands();
}

TEST_F(ConfigRequestsTest, PushCompletesCameraIdsWritesAndRestartsTheAgent) {
  Json::Value document = ConfigReader().readConfig(tree_.config->config_dir);
  // cam1 has two stream entries and no camera_id, so the last stream wins and the id is derived
  // from it; cam2 keeps its given id 5; cam3 has no stream and gets no camera_id line at all.
  document["stream.d"] = parse(R"({
    "cam1.conf": [{"name":"stream","value":"rtsp://first"},{"name":"stream","value":"rtsp://last"}],
    "cam2.conf": [{"name":"stream","value":"rtsp://two"},{"name":"camera_id","value":"5"}],
    "cam3.conf": [{"name":"prewarp","value":"p"}]
  })");
  Json::Value request;
  request["type"] = "config_push";
  request["config"] = document;
  const Json::Value reply = ask(request);
  EXPECT_FALSE(reply.isMember("error")) << reply["error"];

  // The expected id comes from the same cameraIdFromName the push uses, so the test does not
  // depend on its value.
  const std::string id = std::to_string(cameraIdFromName("rtsp://last"));
  EXPECT_EQ(file("etc/kestrova/stream.d/cam1.conf"),
            "stream = rtsp://last\r\ncamera_id = " + id + "\r\n");
  EXPECT_EQ(file("etc/kestrova/stream.d/cam2.conf"), "stream = rtsp://two\r\ncamera_id = 5\r\n");
  EXPECT_EQ(file("etc/kestrova/stream.d/cam3.conf"), "prewarp = p\r\n");
  // One restart for the whole push, not one per written file.
  EXPECT_EQ(commands(), restart());
}

// The web server reads the configuration and pushes it back, unchanged or with one key
// changed: everything else in ovrad.conf reads as before, through the agent's reader.
TEST_F(ConfigRequestsTest, PushesChangeOnlyWhatTheDocumentChanges) {
  // Each known ovrad.conf text is pushed back twice: as read, and with motion_detection set to 0.
  for (const auto& doc : kestrova_testing::ovradConfDocuments()) {
    for (const bool change : {false, true}) {
      const std::string where = doc.name + (change ? ", one key changed" : ", unchanged");
      // Rewritten before every round, so the previous round's change does not carry over.
      tree_.tree.write_file("etc/kestrova/ovrad.conf", doc.text);
      Json::Value request;
      request["type"] = "config_push";
      request["config"] = ask(R"({"type":"config_info"})")["config"];
      if (change) setNameValue(request["config"]["ovrad.conf"], "motion_detection", "0");
      const Json::Value reply = ask(request);
      EXPECT_FALSE(reply.isMember("error")) << where << ": " << reply["error"];
      const std::string after = file("etc/kestrova/ovrad.conf");
      if (change) {
        EXPECT_EQ(kestrova_testing::daemonValue(after, "motion_detection"), "0") << where;
      }
      // changedOnly is expected to return an empty string when the texts differ only in the listed
      // keys; the set is empty for the unchanged push.
      EXPECT_EQ(kestrova_testing::changedOnly(
                    doc.text, after, change ? std::set<std::string>{"motion_detection"} : std::set<std::string>{}),
                "")
          << where << "\n--- after:\n" << after;
      // The camera file is not part of the edit and must still read through StreamConfig with its
      // stream and id 11.
      const StreamConfig camera(tree_.tree.stream_dir(), "cam1.conf");
      EXPECT_EQ(camera.stream, "rtsp://cam1/live") << where;
      EXPECT_EQ(camera.camera_id, 11) << where;
      // Takes this round's restart so the next round starts with an empty record.
      commands();
    }
  }
}

TEST_F(ConfigRequestsTest, RefusedOrFailedPushesWriteNothingAndRestartNothing) {
  const std::string before = file("etc/kestrova/ovrad.conf");
  // Refused shapes: no config, a config that is a string or an array, a camera name with a parent
  // path, and a value holding CR LF that would add an upload_address line of its own.
  const char* documents[] = {
      R"({"type":"config_push"})",
      R"({"type":"config_push","config":"x"})",
      R"({"type":"config_push","config":[1]})",
      R"({"type":"config_push","config":{"ovrad.conf":[{"name":"a","value":"1"}],
          "stream.d":{"../evil.conf":[{"name":"stream","value":"rtsp://x"}]}}})",
      R"({"type":"config_push","config":{"ovrad.conf":[{"name":"a","value":"1\r\nupload_address = http://elsewhere/"}]}})",
  };
  for (const char* d : documents) {
    SCOPED_TRACE(d);
    const Json::Value reply = ask(d);
    EXPECT_TRUE(reply["error"].isString()) << reply;
    EXPECT_EQ(file("etc/kestrova/ovrad.conf"), before);
    EXPECT_FALSE(tree_.tree.exists("etc/kestrova/evil.conf"));
    EXPECT_TRUE(commands().empty());
  }

  // A valid document that cannot be written: the error is reported, nothing restarts.
  setAtomicRenameHookForTesting([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  const Json::Value reply =
      ask(R"({"type":"config_push","config":{"ovrad.conf":[{"name":"a","value":"1"}]}})");
  // Cleared at once so that a failing expectation below cannot leave it installed.
  setAtomicRenameHookForTesting(nullptr);
  EXPECT_TRUE(reply["error"].isString());
  EXPECT_EQ(file("etc/kestrova/ovrad.conf"), before);
  EXPECT_TRUE(commands().empty());
}

TEST_F(ConfigRequestsTest, MasksAreStoredAndNamedInTheCameraFile) {
  std::vector<unsigned char> png;
  // A 4×6 white single-channel image encoded as PNG, whose bytes are sent Base64-encoded.
  cv::imencode(".png", cv::Mat(4, 6, CV_8UC1, cv::Scalar(255)), png);
  const std::string pngBase64 = ovrasupport::base64_encode(png.data(), png.size());
  const std::string masks = tree_.config->masks_dir;
  // Masks are stored under masks_dir as the stream file's name plus ".png".
  const std::string maskPath = masks + "/cam1.conf.png";

  Json::Value request;
  request["type"] = "config_save_mask";
  request["stream_file"] = "cam1.conf";
  request["mask_image"] = pngBase64;
  Json::Value reply = ask(request);
  EXPECT_FALSE(reply.isMember("error")) << reply["error"];
  // The stored file holds exactly the decoded PNG bytes.
  EXPECT_EQ(file("var/lib/kestrova/masks/cam1.conf.png"), std::string(png.begin(), png.end()));
  // The file is rewritten from the configuration document, whose entries are sorted.
  EXPECT_EQ(file("etc/kestrova/stream.d/cam1.conf"),
            "camera_id = 11\r\nstream = rtsp://cam1/live\r\ndetection_mask_image = " + maskPath + "\r\n");
  EXPECT_EQ(commands(), restart());
  // The write is logged with the full mask path.
  EXPECT_GE(link_fixture::findLog("Writing cam1.conf mask image: " + maskPath), 0);

  // A second save replaces the value; an empty image points the camera at no mask.
  reply = ask(request);
  EXPECT_EQ(commands(), restart());
  // An empty image leaves detection_mask_image with an empty value, which sorts between camera_id
  // and stream.
  request["mask_image"] = "";
  reply = ask(request);
  EXPECT_EQ(file("etc/kestrova/stream.d/cam1.conf"),
            "camera_id = 11\r\ndetection_mask_image = \r\nstream = rtsp://cam1/live\r\n");
  EXPECT_EQ(commands(), restart());

  // A plain name that is no camera: the image only.
  request["stream_file"] = "cam9.conf";
  request["mask_image"] = pngBase64;
  reply = ask(request);
  EXPECT_FALSE(reply.isMember("error"));
  EXPECT_TRUE(tree_.tree.exists("var/lib/kestrova/masks/cam9.conf.png"));
  EXPECT_FALSE(tree_.tree.exists("etc/kestrova/stream.d/cam9.conf"));
  EXPECT_TRUE(commands().empty());

  // Names that are not plain, or an image that is not Base64: nothing at all.
  const std::string camera = file("etc/kestrova/stream.d/cam1.conf");
  // Snapshots of the camera file and the masks listing; each refused request must leave both as
  // they were.
  const std::vector<std::string> before = ovrasupport::getFilesInDir(masks);
  const struct {
    const char* name;
    const char* image;
  } refused[] = {{"../cam1.conf", pngBase64.c_str()}, {"a/b", pngBase64.c_str()},
                 {"..", pngBase64.c_str()}, {"", pngBase64.c_str()},
                 {"cam\n1.conf", pngBase64.c_str()}, {"cam1.conf", "@@not base64@@"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    request["stream_file"] = r.name;
    request["mask_image"] = r.image;
    reply = ask(request);
    EXPECT_TRUE(reply["error"].isString());
    EXPECT_EQ(ovrasupport::getFilesInDir(masks), before);
    EXPECT_EQ(file("etc/kestrova/stream.d/cam1.conf"), camera);
    // "../cam1.conf" resolved against var/lib/kestrova/masks would land as
    // var/lib/kestrova/cam1.conf.png, so that file must not appear.
    EXPECT_FALSE(tree_.tree.exists("var/lib/kestrova/cam1.conf.png"));
    EXPECT_TRUE(commands().empty());
  }
}

// A camera folder beyond the bounds the agent reads is neither sent nor written back in
// part (a partial list written back would remove the cameras it left out); a push of more
// cameras is refused, and a push within the bounds mends the folder.
TEST_F(ConfigRequestsTest, ACameraFolderBeyondItsBoundsIsNeitherSentNorWrittenBackInPart) {
  // The c0 to c999 files plus cam1.conf from SetUp make 1001 files, one over the bound the message
  // reports.
  for (size_t i = 0; i < kMaxCameraFiles; ++i) {
    tree_.tree.write_file("etc/kestrova/stream.d/c" + std::to_string(i) + ".conf", "stream = rtsp://h/\r\n");
  }
  const std::string many = tree_.tree.stream_dir() + " holds more than 1000 camera files";
  Json::Value reply = ask(R"({"type":"config_info"})");
  // rfind with position 0 checks that the error begins with the message; the other files are still
  // sent.
  EXPECT_EQ(reply["error"].asString().rfind("The camera files are not sent: " + many, 0), 0u) << reply["error"];
  EXPECT_FALSE(reply["config"].isMember("stream.d"));
  EXPECT_TRUE(reply["config"]["ovrad.conf"].isArray()) << "the rest is sent";

  const std::string camera = file("etc/kestrova/stream.d/cam1.conf");
  Json::Value request;
  request["type"] = "config_save_mask";
  request["stream_file"] = "cam1.conf";
  request["mask_image"] = "";
  // The mask save is refused because writing the camera file back would need the whole camera
  // list, which is not read.
  reply = ask(request);
  EXPECT_EQ(reply["error"].asString().rfind("Configuration with the mask of cam1.conf not written: " + many, 0), 0u)
      << reply["error"];
  EXPECT_EQ(file("etc/kestrova/stream.d/cam1.conf"), camera);
  EXPECT_EQ(listCameraFiles(tree_.tree.stream_dir()).names.size(), kMaxCameraFiles + 1) << "none removed";
  EXPECT_TRUE(commands().empty());

  Json::Value push;
  push["type"] = "config_push";
  // The loop runs through kMaxCameraFiles inclusive, one camera over the bound, so the push is
  // refused before any file is written.
  for (size_t i = 0; i <= kMaxCameraFiles; ++i) {
    push["config"]["stream.d"]["p" + std::to_string(i) + ".conf"] = parse(R"([{"name":"stream","value":"rtsp://p"}])");
  }
  reply = ask(push);
  EXPECT_TRUE(reply["error"].isString());
  EXPECT_FALSE(tree_.tree.exists("etc/kestrova/stream.d/p0.conf"));
  EXPECT_TRUE(commands().empty());

  // A push within the bound replaces the folder: all the c*.conf files go, leaving cam1.conf and
  // p0.conf.
  push["config"]["stream.d"] = parse(R"({"cam1.conf":[{"name":"stream","value":"rtsp://cam1/live"},
                                         {"name":"camera_id","value":"11"}],
                                         "p0.conf":[{"name":"stream","value":"rtsp://p"}]})");
  reply = ask(push);
  EXPECT_FALSE(reply.isMember("error")) << reply["error"];
  EXPECT_EQ(listCameraFiles(tree_.tree.stream_dir()).names, (std::vector<std::string>{"cam1.conf", "p0.conf"}));
  EXPECT_EQ(commands(), restart());
}

TEST_F(ConfigRequestsTest, AgentOperationsReportTheCommandsOutcome) {
  // The three allowed operations run systemctl on the agent's service; a nonzero exit reports
  // failure though the command ran; an op differing in case, an unknown op or an empty one is
  // refused without running anything.
  const struct {
    const char* op;
    int exitStatus;
    bool success;
    bool runs;
  } cases[] = {
      {"start", 0, true, true},     {"stop", 0, true, true},   {"restart", 0, true, true},
      {"restart", 1, false, true},  {"Restart", 0, false, false}, {"reload", 0, false, false},
      {"", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Set before the request so the fake runner answers this op with it.
    recorder().exitStatus = c.exitStatus;
    Json::Value request;
    request["type"] = "config_agent_operation";
    request["agent_op"] = c.op;
    EXPECT_EQ(ask(request)["success"], c.success);
    const auto seen = commands();
    if (c.runs) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], (std::vector<std::string>{"systemctl", c.op, "kestrova-agent.service"}));
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST_F(ConfigRequestsTest, StatusFileAndLogTail) {
  // Before any status file or log exists, agent_status is present but null and agent_log is
  // absent.
  Json::Value reply = ask(R"({"type":"agent_status"})");
  EXPECT_TRUE(reply.isMember("agent_status"));
  EXPECT_TRUE(reply["agent_status"].isNull());
  EXPECT_FALSE(reply.isMember("agent_log"));

  tree_.tree.write_file("var/lib/kestrova/kestrova_system_status.json",
                        R"({"data_type":"heartbeat","cpu_cores":4})");
  std::string log;
  for (int i = 1; i <= 30; ++i) log += "line " + std::to_string(i) + "\r\n";
  tree_.tree.write_file("var/log/ovra.log", log);
  reply = ask(R"({"type":"agent_status"})");
  // The reply is the file's document with ovrad_active added.
  EXPECT_EQ(reply["agent_status"], parse(R"({"data_type":"heartbeat","cpu_cores":4,"ovrad_active":true})"));
  std::string last20;
  // Only the last 20 of the 30 lines (11 to 30) come back, with CR LF turned into LF.
  for (int i = 11; i <= 30; ++i) last20 += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(reply["agent_log"], last20);

  // A status document whose root is not an object is reported, not fatal.
  tree_.tree.write_file("var/lib/kestrova/kestrova_system_status.json", "[1,2]");
  reply = ask(R"({"type":"agent_status"})");
  EXPECT_TRUE(reply["error"].isString());
}

TEST(LogTail, LastTwentyLinesWithoutCarriageReturns) {
  kestrova_testing::InstallTree tree;
  std::string many, long20;
  // 30 lines of 149 letters plus LF make 150 bytes each, 4500 in all; the tail is the last 20
  // lines, 3000 bytes.
  for (int i = 1; i <= 30; ++i) many += std::string(149, 'a' + i % 26) + "\n";   // 4500 bytes
  // One long line, then 19 lines: the 2000-byte block from the end holds exactly 20 line
  // feeds and starts inside the long line, which it keeps partly.
  long20 = std::string(600, 'L') + "\n";
  // 601 bytes of long line plus 19 × 100 bytes make 2501; the last 2000 bytes are the long line's
  // final 99 'L's and its LF, then the 19 short lines.
  for (int i = 0; i < 19; ++i) long20 += std::string(99, 'x') + "\n";
  const struct {
    const char* name;
    std::string content;
    std::string tail;
  } cases[] = {
      {"five lines", "a\r\nb\r\nc\r\nd\r\ne\r\n", "a\nb\nc\nd\ne\n"},
      {"no final line feed", "one\r\ntwo", "one\ntwo"},
      {"empty", "", ""},
      {"long lines", many, many.substr(many.size() - 20 * 150)},
      {"block of exactly twenty", long20, long20.substr(long20.size() - 2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // write_file returns the written path; logTail keeps a missing final line feed and gives ""
    // for an empty or missing file.
    EXPECT_EQ(logTail(tree.write_file("log.txt", c.content)), c.tail);
  }
  EXPECT_EQ(logTail(tree.path("missing.log")), "");
}

TEST_F(ConfigRequestsTest, ConcurrentPushesNeverInterleaveTheirFiles) {
  // Each rename records the push (tag) whose file it places, slowly, so an interleaving
  // would show as mixed tags within one push's run of renames.
  std::mutex mutex;
  std::vector<std::string> tags;
  // Reads up to 255 bytes of the file being placed and records the character after "tag = ", or
  // "?" if there is none; the 3 ms sleep widens the window in which another push could slip in.
  setAtomicRenameHookForTesting([&](const char* from, const char* to) {
    FILE* f = std::fopen(from, "rb");
    char buffer[256] = {0};
    if (f != nullptr) {
      std::fread(buffer, 1, sizeof(buffer) - 1, f);
      std::fclose(f);
    }
    const std::string text(buffer);
    const size_t at = text.find("tag = ");
    {
      std::lock_guard<std::mutex> guard(mutex);
      tags.push_back(at == std::string::npos ? "?" : text.substr(at + 6, 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return ::rename(from, to);
  });
  // Each worker pushes five times, tagging ovrad.conf and both cameras with its letter, so each
  // push places three files.
  auto push = [&](const std::string& tag) {
    for (int i = 0; i < 5; ++i) {
      Json::Value document = parse(R"({"ovrad.conf":[], "stream.d":{"camA.conf":[], "camB.conf":[]}})");
      Json::Value entry;
      entry["name"] = "tag";
      entry["value"] = tag;
      document["ovrad.conf"].append(entry);
      document["stream.d"]["camA.conf"].append(entry);
      document["stream.d"]["camB.conf"].append(entry);
      Json::Value request;
      request["type"] = "config_push";
      request["config"] = document;
      EXPECT_FALSE(ask(request).isMember("error"));
    }
  };
  std::thread a(push, "A"), b(push, "B"), c(push, "C");
  a.join();
  b.join();
  c.join();
  setAtomicRenameHookForTesting(nullptr);

  // 3 workers × 5 pushes × 3 files give 45 renames; each group of three starting at a multiple of
  // 3 must carry one tag, so a push's renames are never split.
  ASSERT_EQ(tags.size(), 45u);
  for (size_t i = 0; i < tags.size(); i += 3) {
    EXPECT_EQ(tags[i], tags[i + 1]) << i;
    EXPECT_EQ(tags[i], tags[i + 2]) << i;
  }
  // One restart per push: 3 × 5 = 15.
  EXPECT_EQ(commands().size(), 15u);
}

}  // namespace
