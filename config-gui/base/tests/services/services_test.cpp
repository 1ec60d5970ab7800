// Service states and commands through the recording stand-in for systemctl: which
// commands run, how long a start or stop waits for its state, and which services a
// restart or a start-type change touches.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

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
    bool exists, running, ignores;
    bool start;
    bool expected;
    int reads;
    const char* reason;
  } cases[] = {
      {"Kestrova Agent", true, true, false, true, true, 1, ""},     // already running: first read
      {"Kestrova Agent", true, false, false, true, true, 1, ""},    // started by the command
      {"Kestrova Link", true, true, false, false, true, 1, ""},
      // systemctl refuses a missing unit: no state is awaited, its words are the reason.
      {"Kestrova Queue", false, false, false, true, false, 0,
       "Failed to start kestrova-queue.service: Unit kestrova-queue.service not found."},
      {"Kestrova Queue", false, false, false, false, false, 0,
       "Failed to stop kestrova-queue.service: Unit kestrova-queue.service not found."},
      // Accepted but the state never comes: ten reads.
      {"Kestrova Queue", true, false, true, true, false, 10, "it was not running 3 seconds after the start (stopped)"},
      // Its program fails on the way up: what systemd said is the reason.
      {"Kestrova Link", true, false, true, true, false, 10,
       "it was not running 3 seconds after the start (restarting: exited with an error (exit-code))"},
  };
  for (const auto& c : cases) {
    FakeUnits fresh;
    if (c.exists) fresh.add(ovrasystem::serviceUnit(c.name), c.running);
    if (c.ignores) fresh.ignoreCommands(ovrasystem::serviceUnit(c.name));
    if (c.exists && c.ignores && std::string(c.name) == "Kestrova Link") {
      fresh.setActiveState(kLink, "activating", "exit-code");
    }
    const auto began = std::chrono::steady_clock::now();
    QString reason;
    EXPECT_EQ(AppSettings::instance()->serviceOperation(c.name, c.start, &reason), c.expected) << c.name;
    EXPECT_EQ(reason.toStdString(), c.reason) << c.name;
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

// pkexec dismissed (126) or refused (127), or killed at the time limit: the command did
// nothing, and every operation says so with the service and the reason.
TEST_F(Services, RefusedCommandsAreFailuresWithTheirReason) {
  const struct {
    int status;
    bool timedOut;
    std::string output, reason;
  } cases[] = {
      {126, false, "Error executing command as another user: Request dismissed",
       "Error executing command as another user: Request dismissed"},
      {126, false, "", "the authentication was dismissed"},
      {127, false, "", "not authorized"},
      {-1, true, "", "pkexec did not finish within 30000 ms"},
  };
  for (const auto& c : cases) {
    FakeUnits fresh;
    fresh.add(kAgent, true);
    fresh.add(kLink, true);
    fresh.add(kQueue, false);
    fresh.refuse(c.status, c.output, c.timedOut);
    const std::string where = c.reason;
    EXPECT_FALSE(AppSettings::instance()->restartServices(true, true, false)) << where;
    const ServiceReport restart = AppSettings::instance()->restartServicesReport(true, true, false);
    EXPECT_EQ(restart.text(), "Kestrova Agent: " + c.reason + "\nKestrova Link: " + c.reason) << where;
    ServiceManager manager;
    std::string reason;
    EXPECT_FALSE(manager.runAction(0, ServiceAction::SetStartAutomatic, false, &reason)) << where;
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(manager.runAction(1, ServiceAction::RestartService, true)) << where;
    const ServiceReport autoStart = AppSettings::instance()->setAutoStart(true);
    EXPECT_EQ(autoStart.failures.size(), 2u) << where;
    const ServiceReport started = manager.startStopped(manager.getStatuses());
    EXPECT_EQ(started.text(), "Kestrova Queue: " + c.reason) << where;
    // Two restarts, the start type and the starts read the states.
    EXPECT_EQ(fresh.stateReads(), 4 * 3) << where;
  }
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

// systemd busy: a read that does not answer within 5 s says nothing about a service. It
// is "unknown", never "stopped"; a start it follows is no failed start, and the wait ends
// after that one read instead of ten; a restart is left to systemd (try-restart).
TEST_F(Services, AStateReadThatTimesOutIsUnknownNeverStopped) {
  units.add(kAgent, true);
  units.add(kLink, true);
  units.add(kQueue, false);
  ServiceManager manager;
  const std::vector<ServiceStatus> before = manager.getStatuses();   // read in time
  ASSERT_EQ(before[2].state, ServiceState::Stopped);

  units.stallStateReads(5500);
  for (const ServiceStatus& status : manager.getStatuses()) {
    EXPECT_EQ(status.state, ServiceState::Unknown) << status.name;
    EXPECT_FALSE(status.running) << status.name;
    EXPECT_TRUE(status.installed()) << status.name;
  }

  const struct {
    const char* how;
    std::function<ServiceReport()> start;
  } starts[] = {
      {"the button", [] {
         QString reason;
         ServiceReport report;
         if (!AppSettings::instance()->serviceOperation("Kestrova Queue", true, &reason)) {
           report.failures.push_back({"Kestrova Queue", reason.toStdString()});
         }
         return report;
       }},
      {"after the wizard", [&] { return manager.startStopped(before); }},
  };
  for (const auto& c : starts) {
    units.set(kQueue, false);
    units.clear();
    const auto began = std::chrono::steady_clock::now();
    const ServiceReport report = c.start();
    EXPECT_TRUE(report.ok()) << c.how << ": " << report.text();
    EXPECT_EQ(units.calls(), (std::vector<V>{{"systemctl", "start", kQueue}})) << c.how;
    EXPECT_EQ(units.stateReads(), 1) << c.how;
    // Ten reads of 5 s would take 50 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << c.how;
  }

  units.clear();
  EXPECT_TRUE(manager.restart(true, true, false).ok());
  EXPECT_EQ(units.calls(), (std::vector<V>{{"systemctl", "try-restart", "--no-block", kAgent},
                                           {"systemctl", "try-restart", "--no-block", kLink}}));
}

// The install has no agent's unit (the recognition daemon is outside it): it is not part
// of the deployment, so nothing starts, enables, restarts or reports it; a unit that is
// there and fails is still reported.
TEST_F(Services, AServiceThatIsNotInstalledIsLeftOut) {
  units.add(kLink, true);
  units.add(kQueue, false);
  ServiceManager manager;
  const std::vector<ServiceStatus> statuses = manager.getStatuses();
  EXPECT_EQ(statuses[0].state, ServiceState::NotInstalled);
  EXPECT_FALSE(statuses[0].installed());
  EXPECT_EQ(statuses[1].state, ServiceState::Running);
  EXPECT_EQ(statuses[2].state, ServiceState::Stopped);

  units.clear();
  EXPECT_TRUE(manager.startStopped(statuses).ok());
  EXPECT_EQ(units.calls(), (std::vector<V>{{"systemctl", "start", kQueue}}));
  units.clear();
  EXPECT_TRUE(AppSettings::instance()->setAutoStart(false).ok());
  EXPECT_EQ(units.calls(), (std::vector<V>{{"systemctl", "disable", kLink}}));
  units.clear();
  EXPECT_TRUE(AppSettings::instance()->restartServicesReport(true, true, true).ok());
  EXPECT_EQ(units.calls(), (std::vector<V>{{"systemctl", "restart", "--no-block", kLink}}));

  units.add(kAgent, false);
  units.set(kQueue, false);
  units.refuse(1, "Job for kestrova-agent.service failed because the control process exited with error code.");
  const ServiceReport failed = manager.startStopped(manager.getStatuses());
  ASSERT_EQ(failed.failures.size(), 2u);
  EXPECT_EQ(failed.failures[0].service, "Kestrova Agent");
  EXPECT_EQ(failed.failures[1].service, "Kestrova Queue");
}

// The stopped services start side by side, so their waits overlap instead of adding up.
TEST_F(Services, StoppedServicesStartSideBySide) {
  units.add(kAgent, false);
  units.add(kLink, false);
  units.add(kQueue, false);
  units.stall(1500);
  ServiceManager manager;
  EXPECT_TRUE(manager.startStopped(manager.getStatuses()).ok());
  EXPECT_EQ(units.calls().size(), 3u);
  EXPECT_EQ(units.mostAtOnce(), 3);
}

}  // namespace
