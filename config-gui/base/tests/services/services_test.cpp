// Service states and commands through the recording stand-in for systemctl: which
// commands run, how long a start or stop waits for its state, and which services a
// restart or a start-type change touches.
#include <gtest/gtest.h>

#include <chrono>

#include "appsettings.h"
#include "fake_units.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "servicemanager.h"

namespace {

using V = std::vector<std::string>;
const char kAgent[] = "kestrova-agent.service";
const char kLink[] = "kestrova-link.service";
const char kQueue[] = "kestrova-queue.service";

class Services : public ::testing::Test {
protected:
  void SetUp() override { kestrova_testing::qt_app(); }
  kestrova_testing::InstallTree tree;
  FakeUnits units;
};

TEST_F(Services, StartAndStopWaitForTheStateAtMostTenReads) {
  const struct {
    const char* name;
    bool exists, running;
    bool start;
    bool expected;
    int reads;
  } cases[] = {
      {"Kestrova Agent", true, true, true, true, 1},     // already running: first read
      {"Kestrova Agent", true, false, true, true, 1},    // started by the command
      {"Kestrova Queue", false, false, false, true, 1},  // a missing service is stopped
      {"Kestrova Link", true, true, false, true, 1},
      {"Kestrova Queue", false, false, true, false, 10}, // cannot start: ten reads
  };
  for (const auto& c : cases) {
    FakeUnits fresh;
    if (c.exists) fresh.add(ovrasystem::serviceUnit(c.name), c.running);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(AppSettings::instance()->serviceOperation(c.name, c.start), c.expected) << c.name;
    EXPECT_EQ(fresh.stateReads(), c.reads) << c.name;
    const V expected = {"systemctl", c.start ? "start" : "stop", ovrasystem::serviceUnit(c.name)};
    EXPECT_EQ(fresh.calls(), std::vector<V>{expected});
    if (c.reads == 10) {
      EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2700));
    }
  }
}

TEST_F(Services, NamesMatchInAnyCaseAndUnknownNamesRunNothing) {
  units.add(kLink, false);
  EXPECT_TRUE(AppSettings::instance()->startService("kestrova link"));
  EXPECT_EQ(units.calls(), (std::vector<V>{{"systemctl", "start", kLink}}));
  units.clear();
  for (const char* name : {"Kestrova Agent2", "", "kestrova-agent.service", "Kestrova"}) {
    EXPECT_FALSE(AppSettings::instance()->stopService(name)) << name;
  }
  EXPECT_TRUE(units.calls(true).empty());
}

TEST_F(Services, RestartsTouchOnlyWhatIsAskedAndRunningUnlessForced) {
  const struct {
    bool agentRuns, linkRuns;
    bool restartAgent, restartLink, force;
    std::vector<V> expected;
  } cases[] = {
      {true, true, false, false, false, {}},
      {true, false, true, true, false, {{"systemctl", "restart", "--no-block", kAgent}}},
      {false, true, true, false, false, {}},
      {false, false, true, true, true,
       {{"systemctl", "restart", "--no-block", kAgent},
        {"systemctl", "restart", "--no-block", kLink}}},
  };
  for (const auto& c : cases) {
    FakeUnits fresh;
    fresh.add(kAgent, c.agentRuns);
    fresh.add(kLink, c.linkRuns);
    fresh.add(kQueue, true);
    EXPECT_TRUE(AppSettings::instance()->restartServices(c.restartAgent, c.restartLink, c.force));
    EXPECT_EQ(fresh.calls(), c.expected);
  }
  // A restart counts as done once launched: nothing waits for the state.
  FakeUnits fresh;
  fresh.add(kAgent, false);
  ServiceManager manager;
  EXPECT_TRUE(manager.runAction(0, ServiceAction::RestartService, true));
  EXPECT_EQ(fresh.stateReads(), 0);
}

TEST_F(Services, AutoStartChangesAgentAndLinkOnly) {
  units.add(kAgent, true);
  units.add(kLink, true);
  units.add(kQueue, true);
  AppSettings::instance()->setAutoStart(true);
  AppSettings::instance()->setAutoStart(false);
  EXPECT_EQ(units.calls(), (std::vector<V>{{"systemctl", "enable", kAgent},
                                           {"systemctl", "enable", kLink},
                                           {"systemctl", "disable", kAgent},
                                           {"systemctl", "disable", kLink}}));
}

TEST_F(Services, StatusesAndTheCommandLineReport) {
  units.add(kAgent, false);
  units.add(kLink, true);
  ServiceManager manager;
  const std::vector<ServiceStatus> statuses = manager.getStatuses();
  ASSERT_EQ(statuses.size(), 3u);
  const bool running[] = {false, true, false};
  const char* names[] = {"Kestrova Agent", "Kestrova Link", "Kestrova Queue"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statuses[i].index, i);
    EXPECT_EQ(statuses[i].name, names[i]);
    EXPECT_EQ(statuses[i].running, running[i]);
  }
  EXPECT_FALSE(manager.runAction(3, ServiceAction::StartService, false));
  EXPECT_FALSE(manager.runAction(-1, ServiceAction::StopService, false));

  testing::internal::CaptureStdout();
  manager.runAction(2, ServiceAction::StartService, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Executing command: systemctl start --no-block kestrova-queue.service -- response: 5\n");
}

}  // namespace
