// A program run as root hands the agent's work to the helper, which does it as the service
// account (the data folder's owner): a camera file's pipeline that a member of the group
// planted copies nothing only root may read and writes nothing where only root may write,
// and pictures are read with the account's rights. Runs as the accounts of an install in a
// private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "agent/webclient/http.h"
#include "agent/work/jobs.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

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

}  // namespace

TEST(AgentWorkAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("AgentWork.DISABLED_*", 5, 280000);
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
  EXPECT_TRUE(agentwork::decodeFrame(bytes.data(), bytes.size()).empty()) << "a frame is a JPEG";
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
