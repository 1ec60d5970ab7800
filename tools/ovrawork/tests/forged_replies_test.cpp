// Every reply from the helper is the service account's to choose (it may rewrite a running
// helper's memory): run as root, a program takes each text field of a reply as text from a
// camera (control characters removed, lengths bounded) and refuses a reply its job would
// never send. A stand-in helper forges the replies. Runs as the accounts of an install in
// a private mount namespace; needs root, skipped otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/work/jobs.h"
#include "kestrova_testing/accounts.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"
#include "onvif/onvifwork.h"

namespace {

using kestrova_testing::kDaemon;
using kestrova_testing::kSharedGroup;

// What a terminal or a window would act on rather than show.
bool steers(const std::string& text) {
  return text.find_first_of(std::string("\x1b\x07\r\t\0", 5)) != std::string::npos ||
         text.find("\xc2\x9b") != std::string::npos;
}

class ForgedReplies : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(accounts.ok()) << "cannot bind the account files in this namespace";
    const std::string forger = tree.install_program("forged_work");
    ASSERT_EQ(std::rename(forger.c_str(), (tree.bin_dir() + "/ovrawork").c_str()), 0);
    ASSERT_NO_THROW(tree.open_to_accounts());
    ASSERT_EQ(chown(tree.data_dir().c_str(), kDaemon.uid, kSharedGroup), 0);
    ASSERT_EQ(chmod(tree.data_dir().c_str(), 03770), 0);
    ASSERT_TRUE(agentwork::handedToHelper());
  }

  kestrova_testing::TempDir etc;
  kestrova_testing::AccountFiles accounts{etc.path()};
  kestrova_testing::InstallTree tree;
};

}  // namespace

TEST(ForgedRepliesAccounts, InAPrivateMountNamespace) {
  KESTROVA_RUN_IN_ACCOUNT_NAMESPACE("ForgedReplies.DISABLED_*", 4, 200000);
}

TEST_F(ForgedReplies, DISABLED_OnvifTextsAreACamerasTextAndFormsItNeverSendsAreRefused) {
  OnvifQueryOutcome query = queryOnvifDevice("escapes", 80, "u", "p");
  EXPECT_FALSE(query.validCamera);
  EXPECT_EQ(query.errorStr, "refused]0;owned[2J[31m1m");
  ASSERT_EQ(query.streams.size(), 2u);
  EXPECT_EQ(query.streams[0].name, "Main]0;owned[2J[31m1m  - stream forged");
  EXPECT_EQ(query.streams[0].uri, "") << "an address the client would not take";
  EXPECT_EQ(query.streams[1].name, "Sub]0;owned[2J[31m1m");
  EXPECT_EQ(query.streams[1].uri, "rtsp://cam/sub");
  EXPECT_EQ(query.streams[1].width, 320);

  const struct {
    const char* host;
    const char* what;
  } refused[] = {{"long", "a text longer than the job sends"}, {"badnumber", "a width that is no number"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    query = queryOnvifDevice(c.host, 80, "u", "p");
    EXPECT_FALSE(query.validCamera);
    EXPECT_TRUE(query.streams.empty());
    EXPECT_EQ(query.errorStr, "The camera could not be asked: the reply is not one");
  }

  std::string why;
  std::vector<OnvifDevice> devices = discoverOnvifDevices(2, &why);
  ASSERT_EQ(devices.size(), 1u) << why;
  EXPECT_EQ(devices[0].host, "escapes");
  EXPECT_EQ(devices[0].servicePath, "/onvif]0;owned[2J[31m1m");
  EXPECT_TRUE(devices[0].https);
  for (int seconds : {1, 3}) {   // a host the client would not ask; https neither 0 nor 1
    why.clear();
    EXPECT_TRUE(discoverOnvifDevices(seconds, &why).empty()) << seconds;
    EXPECT_EQ(why, "onvif-discovery: the reply is not one") << seconds;
  }
}

// Run as root, onvifscan shows the forged texts without a byte that steers the terminal.
TEST_F(ForgedReplies, DISABLED_OnvifscanPrintsNoEscapeSequenceOfAForgedReply) {
  const std::string onvifscan = tree.install_program("onvifscan");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{onvifscan, "escapes", "--username", "u", "--password", "p"},
        std::vector<std::string>{onvifscan, "-a", "-t", "2", "--username", "u", "--password", "p"},
        std::vector<std::string>{onvifscan, "-a", "-t", "1", "--username", "u", "--password", "p"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const kestrova_testing::ProgramRun run = kestrova_testing::run_program_with_input(args, "", 60000);
    // A refused discovery is one that could not be made: exit 1 with the reason.
    const bool refused = args[1] == "-a" && args[3] == "1";
    EXPECT_EQ(run.exit_code, refused ? 1 : 0) << run.err;
    EXPECT_FALSE(steers(run.out)) << run.out;
    EXPECT_FALSE(steers(run.err)) << run.err;
    if (refused) {
      EXPECT_NE(run.err.find("the reply is not one"), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.out.find("  - error: refused]0;owned[2J[31m1m\n"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("  - stream Main]0;owned[2J[31m1m  - stream forged - H264 (640x480): \n"),
                std::string::npos)
          << run.out;
    }
  }
}

TEST_F(ForgedReplies, DISABLED_CameraTestAndPictureTextsLoseWhatSteersATerminal) {
  const agentwork::CameraCheck check = agentwork::checkCamera("rtsp://cam/main", "", 1.0f);
  EXPECT_FALSE(check.success);
  EXPECT_EQ(check.reason, "no frame]0;owned[2J[31m1m");
  EXPECT_EQ(check.log, "first line]0;owned[2J[31m1m\nsecond line\n");

  std::string why;
  EXPECT_TRUE(agentwork::readPicture(tree.path("any.png"), nullptr, &why).empty());
  EXPECT_EQ(why, "it is forged]0;owned[2J[31m1m");
}

// A plate found in a store that was not opened, or a picture of a plate not found, is no
// reply the job sends; a store's place is a number of three, anything else no answer.
TEST_F(ForgedReplies, DISABLED_StoreRepliesAreTakenOnlyWhole) {
  for (const char* key : {"found-unopened", "unfound-picture"}) {
    SCOPED_TRACE(key);
    const agentwork::StoredPlate plate = agentwork::readStoredPlate(tree.path("plates"), 1, key);
    EXPECT_EQ(plate.failure, "the store's reply is not one");
    EXPECT_FALSE(plate.found);
    EXPECT_TRUE(plate.picture.empty());
  }
  const agentwork::StoredPlate plate = agentwork::readStoredPlate(tree.path("plates"), 1, "fine");
  EXPECT_EQ(plate.failure, "");
  EXPECT_TRUE(plate.opened && plate.found);

  DaemonConfig::StoreSight sight = DaemonConfig::StoreSight::Seen;
  EXPECT_TRUE(agentwork::storeSight("/tmp/plates", sight));
  EXPECT_EQ(sight, DaemonConfig::StoreSight::Temporary);
  EXPECT_FALSE(agentwork::storeSight("/srv/plates", sight));
}
