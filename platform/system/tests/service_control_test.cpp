// Service control: the name table, the fixed argument vectors and the command runner.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrova_testing/install_tree.h"
#include "ovrasystem/service_control.h"

namespace {

using ovrasystem::ServiceAction;

// serviceUnit matches only the exact display names in the table: a change of case, a trailing
// space, another service or an empty name each map to an empty unit rather than to a guess.
TEST(ServiceControl, NamesMapToUnitsAndOthersAreRefused) {
  const struct {
    const char* name;
    const char* unit;
  } cases[] = {
      {"Kestrova Agent", "kestrova-agent.service"},
      {"Kestrova Link", "kestrova-link.service"},
      {"Kestrova Queue", "kestrova-queue.service"},
      {"kestrova agent", ""},
      {"Kestrova Agent ", ""},
      {"ssh", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ovrasystem::serviceUnit(c.name), c.unit) << c.name;

  ServiceAction action;
  EXPECT_TRUE(ovrasystem::serviceActionFromName("restart", &action));
  EXPECT_EQ(action, ServiceAction::Restart);
  // Verb names match exactly and in lower case; try-restart is refused by name although
  // ServiceAction::TryRestart exists and builds a command line in the next test.
  for (const char* bad : {"Restart", "START", "reload", "", "stop now", "try-restart"}) {
    EXPECT_FALSE(ovrasystem::serviceActionFromName(bad, &action)) << bad;
  }
}

// The third argument tells whether the caller is root: true gives systemctl alone, false puts
// pkexec in front; in each case the verb is the second-to-last word and the unit the last.
TEST(ServiceControl, CommandLinesAreFixedVectors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ovrasystem::serviceCommandLine(ServiceAction::Start, "kestrova-agent.service", true),
            (V{"systemctl", "start", "kestrova-agent.service"}));
  EXPECT_EQ(ovrasystem::serviceCommandLine(ServiceAction::Stop, "kestrova-queue.service", true),
            (V{"systemctl", "stop", "kestrova-queue.service"}));
  EXPECT_EQ(ovrasystem::serviceCommandLine(ServiceAction::Restart, "kestrova-link.service", false),
            (V{"pkexec", "systemctl", "restart", "kestrova-link.service"}));
  EXPECT_EQ(ovrasystem::serviceCommandLine(ServiceAction::TryRestart, "kestrova-agent.service", true),
            (V{"systemctl", "try-restart", "kestrova-agent.service"}));
}

// The fourth argument adds --no-block between the verb and the unit; EnableAtBoot and
// DisableAtBoot become enable and disable and are built like any other verb.
TEST(ServiceControl, StartTypeNoBlockAndStateVectors) {
  using V = std::vector<std::string>;
  const struct {
    ServiceAction action;
    bool root, noBlock;
    V argv;
  } cases[] = {
      {ServiceAction::EnableAtBoot, true, false, {"systemctl", "enable", "u"}},
      {ServiceAction::DisableAtBoot, false, false, {"pkexec", "systemctl", "disable", "u"}},
      {ServiceAction::Restart, true, true, {"systemctl", "restart", "--no-block", "u"}},
      {ServiceAction::Start, false, true, {"pkexec", "systemctl", "start", "--no-block", "u"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ovrasystem::serviceCommandLine(c.action, "u", c.root, c.noBlock), c.argv);
  }
  // Start-type actions are not requests the outside may name.
  ServiceAction action;
  EXPECT_FALSE(ovrasystem::serviceActionFromName("enable", &action));
  EXPECT_FALSE(ovrasystem::serviceActionFromName("disable", &action));
}

// A state read tells running, starting, stopping, failed (with why), stopped and not
// installed apart, and whether the unit is enabled; a read that did not answer (systemd
// busy, no systemd) is unknown, never "stopped".
TEST(ServiceControl, StateReadsGoThroughTheRunnerAndTellWhatTheyFound) {
  using ovrasystem::BootStart;
  using ovrasystem::ServiceState;
  const struct {
    bool started, timedOut;
    int status;
    const char* output;   // as the runner hands it on: line feeds blanked
    ServiceState state;
    const char* result;
    BootStart boot;
    const char* text;
  } cases[] = {
      {true, false, 0, "LoadState=loaded ActiveState=active Result=success UnitFileState=enabled",
       ServiceState::Running, "", BootStart::Enabled, "running"},
      {true, false, 0, "ActiveState=reloading LoadState=loaded UnitFileState=disabled", ServiceState::Running, "",
       BootStart::Disabled, "running"},
      {true, false, 0, "LoadState=loaded ActiveState=inactive Result=success UnitFileState=enabled-runtime",
       ServiceState::Stopped, "", BootStart::Enabled, "stopped"},
      {true, false, 0, "LoadState=loaded ActiveState=failed Result=exit-code UnitFileState=enabled",
       ServiceState::Failed, "exit-code", BootStart::Enabled, "failed: exited with an error (exit-code)"},
      {true, false, 0, "LoadState=loaded ActiveState=failed Result=start-limit-hit", ServiceState::Failed,
       "start-limit-hit", BootStart::Unknown,
       "failed: started too often (start-limit-hit)"},
      {true, false, 0, "LoadState=loaded ActiveState=failed Result=new-word", ServiceState::Failed, "new-word",
       BootStart::Unknown, "failed: new-word"},
      {true, false, 0, "LoadState=loaded ActiveState=failed Result=<b>x</b>", ServiceState::Failed, "",
       BootStart::Unknown, "failed: no reason given"},
      {true, false, 0, "LoadState=loaded ActiveState=activating Result=success", ServiceState::Starting, "",
       BootStart::Unknown, "starting\u2026"},
      // Waiting out Restart= after its program failed.
      {true, false, 0, "LoadState=loaded ActiveState=activating Result=exit-code UnitFileState=enabled",
       ServiceState::Starting, "exit-code", BootStart::Enabled,
       "restarting: exited with an error (exit-code)"},
      {true, false, 0, "LoadState=loaded ActiveState=deactivating Result=success", ServiceState::Stopping, "",
       BootStart::Unknown, "stopping\u2026"},
      {true, false, 0, "LoadState=masked ActiveState=inactive UnitFileState=masked", ServiceState::Stopped, "",
       BootStart::Disabled, "stopped"},
      {true, false, 0, "LoadState=not-found ActiveState=inactive", ServiceState::NotInstalled, "", BootStart::Unknown,
       "not installed"},
      {true, true, -1, "", ServiceState::Unknown, "", BootStart::Unknown, "state unknown"},
      {true, false, 1, "System has not been booted with systemd as init system (PID 1). Can't operate.",
       ServiceState::Unknown, "", BootStart::Unknown, "state unknown"},
      {false, false, -1, "", ServiceState::Unknown, "", BootStart::Unknown, "state unknown"},
      {true, false, 0, "", ServiceState::Unknown, "", BootStart::Unknown, "state unknown"},
      {true, false, 0, "LoadState=loaded ActiveState=activeX", ServiceState::Stopped, "", BootStart::Unknown,
       "stopped"},
  };
  // Key order does not matter, as the reloading case shows; enabled-runtime counts as enabled and
  // masked as disabled; activeX is not active and falls to stopped; an unknown plain Result word
  // is kept, one with markup is dropped; activating with a failed Result reads as restarting.
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> calls;
    std::vector<int> limits;
    // The stub runs nothing: it records every vector and time limit and hands back the case's
    // outcome.
    ovrasystem::setCommandRunner([&](const std::vector<std::string>& argv, int timeoutMs) {
      calls.push_back(argv);
      limits.push_back(timeoutMs);
      ovrasystem::CommandOutcome outcome;
      outcome.started = c.started;
      outcome.timedOut = c.timedOut;
      outcome.exitStatus = c.status;
      outcome.output = c.output;
      return outcome;
    });
    const ovrasystem::ServiceReading reading = ovrasystem::serviceReading("Kestrova Link");
    EXPECT_EQ(reading.state, c.state) << c.output;
    EXPECT_EQ(reading.result, c.result) << c.output;
    EXPECT_EQ(reading.bootStart, c.boot) << c.output;
    EXPECT_EQ(ovrasystem::serviceStateText(reading), c.text) << c.output;
    // serviceState and serviceIsActive each read again through the runner; only Running counts as
    // active, so reloading does and activating does not.
    EXPECT_EQ(ovrasystem::serviceState("Kestrova Link"), c.state) << c.output;
    EXPECT_EQ(ovrasystem::serviceIsActive("Kestrova Link"), c.state == ServiceState::Running) << c.output;
    // A name outside the table reads as not installed and runs no command, so the text after the
    // semicolon never reaches systemctl.
    EXPECT_EQ(ovrasystem::serviceState("Kestrova Link; reboot"), ServiceState::NotInstalled);
    // Cleared before calls and limits, which the stub holds by reference, go out of scope at the
    // end of this pass.
    ovrasystem::setCommandRunner(nullptr);
    // Three calls, one each for the reading, serviceState and serviceIsActive; the unknown name
    // added none.
    ASSERT_EQ(calls.size(), 3u);
    // The read asks for exactly these four properties of the mapped unit, within 5000 ms.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"systemctl", "show", "--property=LoadState",
                                                  "--property=ActiveState", "--property=Result",
                                                  "--property=UnitFileState", "kestrova-link.service"}));
    EXPECT_EQ(limits[0], 5000);
  }
  EXPECT_STREQ(ovrasystem::serviceStateName(ServiceState::NotInstalled), "not installed");
  EXPECT_STREQ(ovrasystem::serviceStateName(ServiceState::Unknown), "unknown");
  EXPECT_STREQ(ovrasystem::serviceStateName(ServiceState::Failed), "failed");
}

// A process under no_new_privs (a sandboxed service) runs systemctl without pkexec, whose
// set-user-id bit would be ignored there; anyone else but root goes through pkexec.
TEST(ServiceControl, PkexecOnlyWhereItCanGainPrivileges) {
  // Runs in a death-test child, so dropping to uid and gid 65534 and setting no_new_privs, which
  // cannot be undone, leave the test process as it was; each exit code names the step that failed.
  const auto child = [] {
    // Root runs systemctl directly, so a root run first gives up its ids to reach the pkexec path;
    // the group goes first, since after setuid the process could no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::vector<std::string> seen;
    ovrasystem::setCommandRunner([&](const std::vector<std::string>& argv, int) {
      seen = argv;
      ovrasystem::CommandOutcome outcome;
      outcome.started = true;
      outcome.exitStatus = 0;
      return outcome;
    });
    if (ovrasystem::commandsRunDirectly()) _exit(3);
    ovrasystem::controlService("Kestrova Agent", ServiceAction::Restart);
    if (seen != std::vector<std::string>{"pkexec", "systemctl", "restart", "kestrova-agent.service"}) _exit(4);
    // Once set, no_new_privs holds for this process and whatever it runs, so commandsRunDirectly
    // must now report true and pkexec drops out of the vector.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(5);
    if (!ovrasystem::commandsRunDirectly()) _exit(6);
    ovrasystem::controlService("Kestrova Agent", ServiceAction::Restart);
    if (seen != std::vector<std::string>{"systemctl", "restart", "kestrova-agent.service"}) _exit(7);
    _exit(0);
  };
  // The threadsafe style runs the child in a fresh run of the test binary rather than forking the
  // current process, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// The stub fails only for the queue unit, with status 5, so succeeded() must follow the exit
// status rather than the mere start.
TEST(ServiceControl, RunnerSeesTheVectorAndUnknownNamesRunNothing) {
  std::vector<std::vector<std::string>> calls;
  ovrasystem::setCommandRunner([&](const std::vector<std::string>& argv, int) {
    calls.push_back(argv);
    ovrasystem::CommandOutcome outcome;
    outcome.started = true;
    outcome.exitStatus = argv.back() == "kestrova-queue.service" ? 5 : 0;
    return outcome;
  });
  EXPECT_TRUE(ovrasystem::controlService("Kestrova Agent", ServiceAction::Restart).succeeded());
  EXPECT_FALSE(ovrasystem::controlService("Kestrova Queue", ServiceAction::Stop).succeeded());
  // A name with a shell command appended is refused before any command is built: not started, and
  // the error says unknown service.
  const ovrasystem::CommandOutcome unknown =
      ovrasystem::controlService("Kestrova Agent; reboot", ServiceAction::Start);
  EXPECT_FALSE(unknown.started);
  EXPECT_NE(unknown.error.find("unknown service"), std::string::npos);
  ovrasystem::setCommandRunner(nullptr);

  // Only two vectors were recorded, so the refused name ran nothing; the verb sits just before the
  // unit whether or not pkexec leads the vector.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].back(), "kestrova-agent.service");
  EXPECT_EQ(calls[0][calls[0].size() - 2], "restart");
  EXPECT_EQ(calls[1].back(), "kestrova-queue.service");
}

TEST(ServiceControl, RunCommandReportsStatusMissingProgramsAndTimeouts) {
  kestrova_testing::InstallTree tree;
  // Arguments reach the program as they are: no shell sees them.
  const std::string out = tree.path("args.txt");
  // In sh -c the word after the script becomes $0, here the output path; each later argument is
  // written followed by a bar, so any splitting or substitution by a shell would change the file.
  auto ran = ovrasystem::runCommand(
      {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "; touch x", "$(id)"}, 5000);
  EXPECT_TRUE(ran.succeeded()) << ran.error;
  EXPECT_EQ(tree.read_file("args.txt"), "a b|; touch x|$(id)|");

  // Discarded output: both streams of the program (the shell itself) lead to /dev/null.
  const std::string fds = tree.path("fds.txt");
  // The third argument discards output; $$ is the shell's pid, and readlink's answer goes through
  // cat into the file, since the shell's own streams point at /dev/null.
  ran = ovrasystem::runCommand(
      {"sh", "-c", "readlink /proc/$$/fd/1 /proc/$$/fd/2 | cat > \"$0\"", fds}, 5000, true);
  EXPECT_TRUE(ran.succeeded()) << ran.error;
  EXPECT_EQ(tree.read_file("fds.txt"), "/dev/null\n/dev/null\n");

  ran = ovrasystem::runCommand({"sh", "-c", "exit 3"}, 5000);
  EXPECT_TRUE(ran.started);
  EXPECT_EQ(ran.exitStatus, 3);
  EXPECT_FALSE(ran.succeeded());

  ran = ovrasystem::runCommand({"kestrova-no-such-program"}, 5000);
  EXPECT_FALSE(ran.started);
  EXPECT_FALSE(ran.error.empty());

  const auto start = std::chrono::steady_clock::now();
  // A 200 ms limit must end a 20 s sleep; the 5 s bound on the elapsed time leaves room for a slow
  // machine while still proving the sleep was cut short.
  ran = ovrasystem::runCommand({"sleep", "20"}, 200);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ran.timedOut);
  EXPECT_FALSE(ran.succeeded());
  EXPECT_LT(took, std::chrono::seconds(5));
}

// What a refused command said reaches the person: systemctl's own words, pkexec's
// statuses when it said nothing, control characters removed, the output bounded.
TEST(ServiceControl, FailedCommandsSayWhy) {
  // output, when not empty, is what runCommand must have kept; reason is what failureReason must
  // give, empty for a success.
  const struct {
    const char* script;
    const char* output;
    const char* reason;
  } cases[] = {
      {"echo 'Failed to start kestrova-queue.service: Unit kestrova-queue.service not found.' >&2; exit 5",
       "Failed to start kestrova-queue.service: Unit kestrova-queue.service not found.",
       "Failed to start kestrova-queue.service: Unit kestrova-queue.service not found."},
      {"exit 126", "", "the authentication was dismissed"},
      {"exit 127", "", "not authorized"},
      {"exit 4", "", "sh ended with status 4"},
      // Line breaks blanked; controls (C0, C1 in UTF-8 and as a bare byte, a right-to-left
      // override) removed through the one filter for outside text.
      {"printf 'Job failed.\\nSee \\033[1mstatus\\033[0m\\302\\233x \\233y\\342\\200\\256z\\n'; exit 1", "",
       "Job failed. See [1mstatus[0mx yz"},
      {"echo fine", "fine", ""},
  };
  // In the escape case only the control bytes go: the ESC before each bracket is removed, so [1m
  // and [0m remain as plain text.
  for (const auto& c : cases) {
    const auto ran = ovrasystem::runCommand({"sh", "-c", c.script}, 5000);
    if (*c.output) {
      EXPECT_EQ(ran.output, c.output) << c.script;
    }
    EXPECT_EQ(ran.failureReason(), c.reason) << c.script;
  }

  // A program that prints far more than is kept neither stalls nor grows the outcome.
  const auto chatty = ovrasystem::runCommand({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; exit 1"}, 10000);
  // A megabyte of x must be read to the end while only kMaxOutput characters are kept, or the
  // writer would block on a full pipe and the run would time out.
  EXPECT_FALSE(chatty.timedOut);
  EXPECT_EQ(chatty.exitStatus, 1);
  EXPECT_EQ(chatty.output, std::string(ovrasystem::CommandOutcome::kMaxOutput, 'x'));

  const auto killed = ovrasystem::runCommand({"sleep", "20"}, 200);
  EXPECT_NE(killed.failureReason().find("did not finish within 200 ms"), std::string::npos);
  const auto missing = ovrasystem::runCommand({"kestrova-no-such-program"}, 5000);
  EXPECT_NE(missing.failureReason().find("cannot start kestrova-no-such-program"), std::string::npos);
}

}  // namespace
