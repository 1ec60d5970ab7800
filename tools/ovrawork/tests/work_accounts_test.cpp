// A program run as root hands the agent's work to the helper, which does it as the service
// account (the data folder's owner): a camera file's pipeline that a member of the group
// planted copies nothing only root may read and writes nothing where only root may write,
// and pictures are read with the account's rights. Runs as the accounts of an install in a
// private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/webclient/http.h"
#include "agent/work/jobs.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"
#include "ovralog/ovralog.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kSharedGroup;

constexpr char kSecret[] = "root's secret bytes";

class AgentWork : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    tree.install_program("ovrawork");
    ASSERT_NO_THROW(tree.open_to_accounts());
    ASSERT_EQ(chown(tree.data_dir().c_str(), kDaemon.uid, kSharedGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 03770), 0);
    // Where anyone may write (as /tmp), where root alone may, and files of each kind.
    out = tree.path("out");
    ASSERT_EQ(mkdir(out.c_str(), 01777), 0);
    ASSERT_EQ(chmod(out.c_str(), 01777), 0);
    rootsOnly = tree.path("roots");
    ASSERT_EQ(mkdir(rootsOnly.c_str(), 0700), 0);
    secret = tree.write_file("secret", kSecret, 0600);
    open = tree.write_file("open", "bytes anyone may read", 0644);
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::InstallTree tree;
  std::string out, rootsOnly, secret, open;
};

std::string contentOf(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

// A message as the helper's socket carries it (a count, the lengths, the bytes), for a
// file a member writes.
std::string framed(const std::vector<std::string>& fields) {
  std::string bytes;
  const auto add = [&bytes](uint32_t n) { bytes.append(reinterpret_cast<const char*>(&n), sizeof n); };
  add(static_cast<uint32_t>(fields.size()));
  for (const std::string& field : fields) add(static_cast<uint32_t>(field.size()));
  for (const std::string& field : fields) bytes += field;
  return bytes;
}

}  // namespace

TEST(AgentWorkAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("AgentWork.DISABLED_*", 8, 280000);
}

TEST_F(AgentWork, DISABLED_ACameraFilesPipelineRunsAsTheServiceAccount) {
  ovrasystem::ServiceAccount account;
  ASSERT_TRUE(agentwork::handedToHelper(&account));
  EXPECT_EQ(account.uid, kDaemon.uid);

  // The pipeline runs, and what it makes is the account's.
  const std::string copied = out + "/copied";
  agentwork::CameraCheck check =
      agentwork::checkCamera("", "filesrc location=" + open + " ! filesink location=" + copied, 3.0f);
  EXPECT_TRUE(check.customPipeline);
  EXPECT_FALSE(check.success);
  EXPECT_NE(check.log.find("Testing a custom pipeline: filesrc location=" + open), std::string::npos) << check.log;
  struct stat st {};
  ASSERT_EQ(stat(copied.c_str(), &st), 0) << check.reason << "\n" << check.log;
  EXPECT_EQ(st.st_uid, kDaemon.uid);
  EXPECT_EQ(contentOf(copied), contentOf(open));

  // A file only root may read is copied for no one; where only root may write, nothing is.
  const struct {
    const char* what;
    std::string pipeline;
    std::string made;
  } planted[] = {
      {"copies a file only root may read", "filesrc location=" + secret + " ! filesink location=" + out + "/stolen",
       out + "/stolen"},
      {"writes where only root may", "filesrc location=" + open + " ! filesink location=" + rootsOnly + "/planted",
       rootsOnly + "/planted"},
  };
  for (const auto& c : planted) {
    SCOPED_TRACE(c.what);
    check = agentwork::checkCamera("", c.pipeline, 3.0f);
    EXPECT_FALSE(check.success);
    EXPECT_EQ(contentOf(c.made).find(kSecret), std::string::npos) << "root's file was copied";
    // The sink may open its file before the source fails: then as the account, empty.
    if (stat(c.made.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, kDaemon.uid) << c.made << " was made by root";
      EXPECT_EQ(st.st_size, 0);
    }
  }
  EXPECT_TRUE(kestrova_testing::namesIn(rootsOnly).empty()) << "written where only root may";
  EXPECT_EQ(contentOf(secret), kSecret);
}

// A pipeline's elements may write to any descriptor of the process that plays it: what
// they write reaches no reply, neither the camera test's nor a later job's.
TEST_F(AgentWork, DISABLED_APipelineWritingIntoItsDescriptorsForgesNoReply) {
  // Replies as they once went on the socket: a camera test that succeeded at 7680x4320,
  // and a store's volume, after it.
  std::string forged;
  for (int i = 0; i < 4; ++i) {
    forged += framed({"ok", "1", "FORGED reason", "FORGED log", "7680", "4320", ""});
    forged += framed({"ok", "4242424242424242"});
  }
  const std::string file = tree.write_file("forged", forged, 0644);
  cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg));
  // Each descriptor a process may hold, by number and by its name under /proc, and a
  // writer that goes on for as long as the test runs and after it.
  std::vector<std::string> sinks;
  for (int fd = 0; fd <= 10; ++fd) sinks.push_back("fdsink fd=" + std::to_string(fd));
  for (int fd : {3, 4}) sinks.push_back("filesink location=/proc/self/fd/" + std::to_string(fd));
  sinks.push_back("filesink location=/dev/fd/3");
  for (const std::string& sink : sinks) {
    SCOPED_TRACE(sink);
    const agentwork::CameraCheck check = agentwork::checkCamera("", "filesrc location=" + file + " ! " + sink, 3.0f);
    EXPECT_FALSE(check.success);
    EXPECT_EQ(check.width, 0);
    EXPECT_EQ(check.reason.find("FORGED"), std::string::npos) << check.reason;
    EXPECT_EQ(check.log.find("FORGED"), std::string::npos) << check.log;
    // The jobs after it are answered by their own replies.
    const uint64_t volume = agentwork::volumeCapacity(tree.data_dir()).value_or(0);
    EXPECT_GT(volume, 0u);
    EXPECT_NE(volume, 4242424242424242u);
    EXPECT_EQ(agentwork::decodeFrame(jpeg.data(), jpeg.size()).size(), cv::Size(64, 48));
  }
  // Forged replies without end, on the process's socket, until the process is ended.
  const agentwork::CameraCheck endless = agentwork::checkCamera(
      "", "multifilesrc location=" + file + " loop=true ! queue ! fdsink fd=3", 3.0f);
  EXPECT_FALSE(endless.success);
  EXPECT_EQ(endless.width, 0);
  EXPECT_EQ(endless.reason.find("FORGED"), std::string::npos) << endless.reason;
  EXPECT_EQ(endless.log.find("FORGED"), std::string::npos) << endless.log;
  const uint64_t volume = agentwork::volumeCapacity(tree.data_dir()).value_or(0);
  EXPECT_GT(volume, 0u);
  EXPECT_NE(volume, 4242424242424242u);
  EXPECT_EQ(agentwork::decodeFrame(jpeg.data(), jpeg.size()).size(), cv::Size(64, 48));
}

// A helper that is missing or ends at once is said once, in words to act on, to whatever
// asked (no picture, no camera test, no volume); it is not started again for every frame,
// and once it works again the work goes on.
TEST_F(AgentWork, DISABLED_AHelperThatCannotWorkIsSaidOnceAndNotStartedPerFrame) {
  cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg));
  const std::string helper = tree.bin_dir() + "/ovrawork";
  const std::string starts = out + "/starts";
  const std::string quitting = tree.install_program("quitting_work");
  const struct {
    const char* what;
    std::string program;   // the helper's file; "" for none
    const char* says;
  } cases[] = {
      {"ends at once", "#!/bin/sh\necho started >> " + starts + "\nexit 1\n", "ended with status 1"},
      {"missing", "", "is missing: reinstall the package"},
      // Says it is ready, then ends at its first job.
      {"fails at its job", "#!/bin/sh\necho started >> " + starts + "\nexec " + quitting + "\n",
       "failed at its work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(unlink(helper.c_str()) == 0 || errno == ENOENT);
    unlink(starts.c_str());
    if (!c.program.empty()) tree.write_file("bin/ovrawork", c.program, 0755);
    ovra::OvraLog::instance().clearRecent();
    // Said as soon as it is looked at again (after the wait that follows an earlier failure).
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (agentwork::helperFailure().find(c.says) == std::string::npos && std::chrono::steady_clock::now() < ceiling) {
      EXPECT_TRUE(agentwork::decodeFrame(jpeg.data(), jpeg.size()).empty());
    }
    for (int frame = 0; frame < 40; ++frame) {
      EXPECT_TRUE(agentwork::decodeFrame(jpeg.data(), jpeg.size()).empty());
    }
    const std::string failure = agentwork::helperFailure();
    EXPECT_NE(failure.find(c.says), std::string::npos) << failure;
    EXPECT_NE(failure.find(c.program.empty() ? tree.root() + "/lib/kestrova/ovrawork" : helper), std::string::npos)
        << "names the file: " << failure;
    EXPECT_NE(failure.find("reinstall the package"), std::string::npos) << failure;
    // Starts back off: one for the first frame, perhaps one more on a slow machine.
    if (!c.program.empty()) {
      const std::string started = contentOf(starts);
      EXPECT_GE(std::count(started.begin(), started.end(), '\n'), 1);
      EXPECT_LE(std::count(started.begin(), started.end(), '\n'), 2);
    }
    // What asked is told why, not that the camera or the volume is at fault.
    const agentwork::CameraCheck check = agentwork::checkCamera("rtsp://127.0.0.1:9/x", "", 3.0f);
    EXPECT_FALSE(check.success);
    EXPECT_TRUE(check.notRun);
    EXPECT_NE(check.reason.find(failure), std::string::npos) << check.reason;
    std::string why;
    EXPECT_FALSE(agentwork::volumeCapacity(tree.data_dir(), &why).has_value());
    EXPECT_EQ(why, failure);
    size_t said = 0;
    for (const auto& line : ovra::OvraLog::instance().recent()) said += line.second.find(c.says) != std::string::npos;
    EXPECT_EQ(said, 1u) << "said once in the log";
    // A tool run as root says it and fails: not an empty network.
    const kestrova_testing::ProgramRun scan = kestrova_testing::run_program_with_input(
        {tree.install_program("onvifscan"), "-a", "-t", "1", "--username", "u", "--password", "p"}, "", 60000);
    EXPECT_EQ(scan.exit_code, 1) << scan.out << scan.err;
    EXPECT_NE(scan.err.find("Could not discover: "), std::string::npos) << scan.err;
    EXPECT_NE(scan.err.find("reinstall the package"), std::string::npos) << scan.err;
  }

  // Back in place, the work goes on (once the wait after the failure is over).
  tree.install_program("ovrawork");
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  cv::Mat decoded;
  while (decoded.empty() && std::chrono::steady_clock::now() < ceiling) {
    decoded = agentwork::decodeFrame(jpeg.data(), jpeg.size());
  }
  EXPECT_EQ(decoded.size(), cv::Size(64, 48));
  EXPECT_EQ(agentwork::helperFailure(), "");
}

TEST_F(AgentWork, DISABLED_PicturesAreReadWithTheAccountsRights) {
  cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  std::vector<unsigned char> png;
  ASSERT_TRUE(cv::imencode(".png", picture, png));
  const std::string bytes(png.begin(), png.end());
  const std::string readable = tree.write_file("logo.png", bytes, 0644);
  const std::string rootsPicture = tree.write_file("roots.png", bytes, 0600);
  std::string why;
  const cv::Mat decoded = agentwork::readPicture(readable, nullptr, &why);
  ASSERT_EQ(decoded.size(), cv::Size(64, 48)) << why;
  EXPECT_EQ(decoded.type(), CV_8UC4);
  EXPECT_EQ(decoded.at<cv::Vec4b>(5, 5), cv::Vec4b(10, 20, 30, 255));
  EXPECT_TRUE(agentwork::readPicture(rootsPicture, nullptr, &why).empty());
  EXPECT_EQ(why, "Permission denied");
  EXPECT_EQ(agentwork::decodePicture(bytes.data(), bytes.size()).size(), cv::Size(64, 48));
  std::vector<unsigned char> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg));
  EXPECT_EQ(agentwork::decodeFrame(jpeg.data(), jpeg.size()).size(), cv::Size(64, 48));
  // At the size it is shown when that is smaller, as the live view decodes in-process.
  EXPECT_EQ(agentwork::decodeFrame(jpeg.data(), jpeg.size(), cv::Size(32, 24)).size(), cv::Size(32, 24));
  EXPECT_EQ(agentwork::decodeFrame(jpeg.data(), jpeg.size(), cv::Size(128, 96)).size(), cv::Size(64, 48));
  EXPECT_TRUE(agentwork::decodeFrame(bytes.data(), bytes.size()).empty()) << "a frame is a JPEG";
}

// Where a store lies is read through links by the service account, never by root: a link
// in a folder only root may enter is not followed.
TEST_F(AgentWork, DISABLED_AStoresPlaceIsReadWithTheAccountsRights) {
  // Out of the tree, which may well be in /tmp itself.
  const kestrova_testing::TempDir outside(kestrova_testing::root_only_temp_base());
  const std::string shared = outside.file("shared"), roots = outside.file("roots");
  ASSERT_EQ(chmod(outside.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(roots.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/tmp", (shared + "/to-tmp").c_str()), 0);
  ASSERT_EQ(symlink("/tmp", (roots + "/to-tmp").c_str()), 0);
  ASSERT_EQ(DaemonConfig::storeSight(roots + "/to-tmp/plates", true), DaemonConfig::StoreSight::Temporary)
      << "root follows the link";
  const struct {
    std::string folder;
    DaemonConfig::StoreSight sight;
  } cases[] = {
      {shared + "/to-tmp/plates", DaemonConfig::StoreSight::Temporary},
      {roots + "/to-tmp/plates", DaemonConfig::StoreSight::Seen},
      {"/home/alice/video", DaemonConfig::StoreSight::Home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    DaemonConfig::StoreSight sight = DaemonConfig::StoreSight::Seen;
    ASSERT_TRUE(agentwork::storeSight(c.folder, sight));
    EXPECT_EQ(sight, c.sight);
  }
}

// An install whose service account is gone (the data folder's owner has no entry in the
// user database, as after userdel): none of the agent's work is done, with root's rights
// or any other, and the failure says why.
TEST_F(AgentWork, DISABLED_AnInstallWhoseAccountIsGoneDoesNoWorkAsRoot) {
  ASSERT_EQ(chown(tree.data_dir().c_str(), 4242, kSharedGroup), 0);
  ovrasystem::ServiceAccount account;
  EXPECT_TRUE(agentwork::handedToHelper(&account)) << "the work would be done here, as root";
  EXPECT_EQ(account.uid, 0u);
  const std::string copied = out + "/copied";
  const agentwork::CameraCheck check =
      agentwork::checkCamera("", "filesrc location=" + open + " ! filesink location=" + copied, 3.0f);
  EXPECT_FALSE(check.success);
  EXPECT_NE(check.reason.find("(user id 4242) has no entry in the user database"), std::string::npos)
      << check.reason;
  struct stat st {};
  EXPECT_NE(stat(copied.c_str(), &st), 0) << "the pipeline ran";
}

TEST_F(AgentWork, DISABLED_TheHelperDoesNothingAsRoot) {
  std::string output;
  EXPECT_EQ(kestrova_testing::run_program({tree.bin_dir() + "/ovrawork"}, &output, 30000, true), 2) << output;
}

// The registration's heartbeat goes where ovrad.conf says, sent by the helper with the TLS
// settings the program decided.
TEST_F(AgentWork, DISABLED_TheHeartbeatIsSentByTheHelper) {
  kestrova_testing::FakeWebServer server;
  server.route("/push/", 200, "{}");
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = c-7\r\nupload_address = " +
                                             server.url("/push/") + "\r\n", 0644);
  EXPECT_TRUE(agentwork::sendHeartbeat(tree.config_dir(), TlsOptions{}));
  ASSERT_EQ(server.count("/push/"), 1u);
  EXPECT_NE(server.requests().front().body.find("\"company_id\":\"c-7\""), std::string::npos);
}

// A look at a store on a hung mount holds its caller only to its bound, and at most two
// of a kind are left waiting: past them none starts, while other kinds still run; once
// the held ones end, looks of that kind run again.
TEST(AgentWorkWait, ALookThatDoesNotEndHoldsItsCallerOnlyToItsBound) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int ended = 0;
  };
  auto gate = std::make_shared<Gate>();
  const auto hang = [gate] {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // A ceiling only, so that the test's threads end with it.
    gate->changed.wait_for(lock, std::chrono::seconds(60), [&gate] { return gate->open; });
    ++gate->ended;
    gate->changed.notify_all();
  };
  for (int held = 0; held < 2; ++held) {
    SCOPED_TRACE(held);
    std::string why;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(agentwork::waitWithin("hung-test", 300, hang, why));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(why, "no answer within 1 s");
  }
  std::string why;
  auto ran = std::make_shared<bool>(false);
  EXPECT_FALSE(agentwork::waitWithin("hung-test", 300, [ran] { *ran = true; }, why));
  EXPECT_EQ(why, "no answer yet to earlier looks");
  auto answer = std::make_shared<int>(0);
  EXPECT_TRUE(agentwork::waitWithin("other-test", 10000, [answer] { *answer = 42; }, why)) << why;
  EXPECT_EQ(*answer, 42);

  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  // The held looks end by themselves; the kind is free again as soon as one has (polled),
  // and the other ends too.
  bool again = false;
  for (int i = 0; i < 200 && !again; ++i) {
    again = agentwork::waitWithin("hung-test", 10000, [answer] { *answer = 7; }, why);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(again) << why;
  EXPECT_EQ(*answer, 7);
  EXPECT_FALSE(*ran);
  std::unique_lock<std::mutex> lock(gate->mutex);
  EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&gate] { return gate->ended == 2; }))
      << gate->ended;
}
