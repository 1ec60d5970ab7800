// The agent's status file and log lie in folders every member of the group may write
// (root:kestrova 2770): root's link answers a status request without waiting on a member's
// pipe there and without passing on a root-only file a member linked in. Runs as the
// accounts of an install in a private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <json/json.h>

#include "agent/config/daemon_config.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/temp_dir.h"
#include "link/requests.h"
#include "link_test_support.h"

namespace {

using kestrova_testing::kDesktop;
using kestrova_testing::kSharedGroup;
using kestrova_testing::asMember;
using kestrova_testing::runAs;

const char kSecret[] = "root-only-status";

class PlantedAgentFiles : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    tree_.load({{"company_id", "c1"}});
    for (const char* rel : {"", "var", "var/lib"}) ASSERT_EQ(chmod(tree_.tree.path(rel).c_str(), 0755), 0);
    for (const char* rel : {"var/lib/kestrova", "var/log"}) {
      ASSERT_EQ(chown(tree_.tree.path(rel).c_str(), 0, kSharedGroup), 0);
      ASSERT_EQ(chmod(tree_.tree.path(rel).c_str(), 02770), 0);
    }
    secret = tree_.tree.write_file("secret/root.json", std::string("{\"x\":\"") + kSecret + "\"}\n", 0600);
    ASSERT_EQ(chmod(tree_.tree.path("secret").c_str(), 0700), 0);
    context_.config = tree_.config.get();
  }

  // The status request's reply, or null when it did not come within 10 s (the pipes are
  // then opened for writing, so that a reader waiting on one goes on).
  Json::Value askStatus(const std::vector<std::string>& pipes, bool& waited) {
    auto reply = std::async(std::launch::async, [this] {
      return answerRequest(R"({"type":"agent_status","direction":"request","transaction_id":"t"})", context_);
    });
    waited = reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    while (reply.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      for (const std::string& pipe : pipes) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    const std::optional<std::string> text = reply.get();
    Json::Value value;
    if (text) Json::Reader().parse(*text, value);
    return value;
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  link_fixture::LinkTree tree_;
  RequestContext context_;
  std::string secret;
};

}  // namespace

TEST(RequestsAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("PlantedAgentFiles.DISABLED_*", 3, 120000);
}

TEST_F(PlantedAgentFiles, DISABLED_RootsStatusReplyRefusesWhatAMemberPlanted) {
  const std::string status = tree_.tree.path("var/lib/kestrova/kestrova_system_status.json");
  const std::string log = tree_.tree.path("var/log/ovra.log");
  const struct {
    const char* what;
    std::function<bool(const std::string&)> plant;
  } plants[] = {
      {"named pipe", [&](const std::string& at) { return asMember([&] { return mkfifo(at.c_str(), 0660); }); }},
      {"link to a root file",
       [&](const std::string& at) { return asMember([&] { return symlink(secret.c_str(), at.c_str()); }); }},
      {"hard link to a root file", [&](const std::string& at) { return link(secret.c_str(), at.c_str()) == 0; }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(p.plant(status));
    ASSERT_TRUE(p.plant(log));
    bool waited = false;
    const Json::Value reply = askStatus({status, log}, waited);
    EXPECT_FALSE(waited) << "the reply waited on the pipe";
    EXPECT_TRUE(reply.isMember("agent_status")) << reply.toStyledString();
    EXPECT_TRUE(reply["agent_status"].isNull()) << reply.toStyledString();
    EXPECT_EQ(Json::FastWriter().write(reply).find(kSecret), std::string::npos) << reply.toStyledString();
    ASSERT_EQ(unlink(status.c_str()), 0);
    ASSERT_EQ(unlink(log.c_str()), 0);
  }

  // The agent's own files are read.
  tree_.tree.write_file("var/lib/kestrova/kestrova_system_status.json", R"({"cpu_cores":2})", 0660);
  tree_.tree.write_file("var/log/ovra.log", "one\ntwo\n", 0660);
  bool waited = false;
  const Json::Value reply = askStatus({}, waited);
  EXPECT_EQ(reply["agent_status"]["cpu_cores"], 2);
  EXPECT_EQ(reply["agent_log"], "one\ntwo\n");
}

// ovra_data_dir is a value of ovrad.conf, which a member may write: naming a folder of
// root's that no member may enter must not make root's link read the status there (and
// pass it on to the web server) nor write masks or samples there; the installation's data
// folder serves instead.
TEST_F(PlantedAgentFiles, DISABLED_RootsLinkUsesNoDataFolderTheMemberCouldNotUseItself) {
  const std::string rootOnly = tree_.tree.path("secret");
  tree_.tree.write_file("secret/kestrova_system_status.json", std::string("{\"x\":\"") + kSecret + "\"}\n", 0600);
  const std::string conf = tree_.tree.config_dir() + "/ovrad.conf";
  tree_.tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\ncompany_id = c1\novra_data_dir = " + rootOnly + "\n", 0660);
  ASSERT_EQ(chown(conf.c_str(), kDesktop.uid, kSharedGroup), 0);
  const DaemonConfig::Paths p = DaemonConfig::standardPaths();
  DaemonConfig config(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
  ASSERT_TRUE(config.loaded);
  context_.config = &config;
  EXPECT_EQ(config.masks_dir, p.dataDir + "/masks");
  EXPECT_EQ(config.samples_dir, p.dataDir + "/samples");
  bool waited = false;
  const Json::Value reply = askStatus({}, waited);
  EXPECT_EQ(Json::FastWriter().write(reply).find(kSecret), std::string::npos) << reply.toStyledString();

  // The same folder given to the group serves.
  ASSERT_EQ(chown(rootOnly.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(chmod(rootOnly.c_str(), 02770), 0);
  ASSERT_EQ(chmod((rootOnly + "/kestrova_system_status.json").c_str(), 0660), 0);
  DaemonConfig given(p.configDir, p.defaultsFile, p.runtimeDir, p.dataDir);
  context_.config = &given;
  EXPECT_EQ(given.masks_dir, rootOnly + "/masks");
  EXPECT_EQ(askStatus({}, waited)["agent_status"]["x"], kSecret);
}

// A member's links in stream.d, one to a file in a folder of root's that no member may
// enter and one to a name that does not exist there: root's link lists both alike in the
// configuration it sends (it never looks where they lead), so the reply does not tell the
// member which of root's files exist.
TEST_F(PlantedAgentFiles, DISABLED_RootsConfigurationReplyNeverLooksThroughAMembersLink) {
  const std::string stream = tree_.tree.stream_dir();
  ASSERT_EQ(chown(stream.c_str(), 0, kSharedGroup), 0);
  ASSERT_EQ(chmod(stream.c_str(), 02770), 0);
  ASSERT_TRUE(asMember([&] {
    return symlink(secret.c_str(), (stream + "/there.conf").c_str()) ||
           symlink((tree_.tree.path("secret") + "/none.json").c_str(), (stream + "/absent.conf").c_str());
  }));
  const std::optional<std::string> text =
      answerRequest(R"({"type":"config_info","direction":"request","transaction_id":"t"})", context_);
  ASSERT_TRUE(text.has_value());
  Json::Value reply;
  ASSERT_TRUE(Json::Reader().parse(*text, reply));
  const Json::Value& cameras = reply["config"]["stream.d"];
  EXPECT_EQ(cameras.isMember("there.conf"), cameras.isMember("absent.conf")) << cameras.toStyledString();
  EXPECT_EQ(cameras["there.conf"], cameras["absent.conf"]) << cameras.toStyledString();
  EXPECT_EQ(text->find(kSecret), std::string::npos);
}
