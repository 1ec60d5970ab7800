// Control of the product's system services (systemd units).
//
// A service is named as users know it ("Kestrova Agent", "Kestrova Link", "Kestrova
// Queue"); one table maps each name to its unit and refuses every other name. A command
// is always `systemctl <action> <unit>`, a fixed argument vector started with
// posix_spawnp (never through a shell), with `pkexec` in front when the process is not
// root. The runner that starts the vector can be replaced, so tests record commands
// instead of running them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ovrasystem {

// EnableAtBoot and DisableAtBoot set whether the unit starts with the system; they have
// no name in serviceActionFromName, which serves requests from outside. TryRestart
// restarts a unit only when it is running, so a tool may ask for it on a machine where
// the service is stopped or not installed.
enum class ServiceAction { Start, Stop, Restart, EnableAtBoot, DisableAtBoot, TryRestart };

// "start", "stop", "restart" (exact spelling); false for anything else.
bool serviceActionFromName(const std::string& name, ServiceAction* action);
const char* serviceActionName(ServiceAction action);

// The unit of a service name; "" for a name that is not one of the product's services.
std::string serviceUnit(const std::string& serviceName);
// Every unit and every action the programs may run: what the polkit rule grants, and
// its test compares against these.
std::vector<std::string> serviceUnits();
std::vector<ServiceAction> serviceActions();

// The argument vector that performs `action` on `unit`, with `pkexec` in front when
// `runningAsRoot` is false; `noBlock` asks systemctl to queue the job and return without
// waiting for it.
std::vector<std::string> serviceCommandLine(ServiceAction action, const std::string& unit,
                                            bool runningAsRoot, bool noBlock = false);
// Whether this process's commands go without pkexec: as root, and where pkexec could gain
// no privileges (no_new_privs, as the sandboxed services run), where systemctl asks
// systemd, which asks polkit itself: the rule grants the group start, stop, restart and
// try-restart of the services that way.
bool commandsRunDirectly();
// `systemctl show` of the unit's LoadState, ActiveState, Result and UnitFileState: reading a
// state needs no privileges, and tells a unit that is not installed from one that is
// stopped.
std::vector<std::string> serviceStateCommandLine(const std::string& unit);

struct CommandOutcome {
  bool started = false;    // the program could be started
  bool timedOut = false;   // it was still running at the deadline and was killed
  int exitStatus = -1;     // its exit status; 128 + signal when a signal ended it
  std::string error;       // why it did not start or did not finish
  // What the program printed (standard output and error, at most kMaxOutput bytes, control
  // characters blanked); empty when the output was discarded.
  std::string output;
  static constexpr size_t kMaxOutput = 1024;

  bool succeeded() const { return started && !timedOut && exitStatus == 0; }
  // Why the command did not succeed, for a person: the program's own words when it gave
  // any, else what its status means (pkexec's 126 and 127 included); "" on success.
  std::string failureReason() const;
};

// Starts argv[0] (looked up on PATH) with the argument vector and waits for it at most
// `timeoutMs` milliseconds; a program still running then is killed. `discardOutput`
// sends its standard output and error to /dev/null; otherwise both are collected into the
// outcome's output.
CommandOutcome runCommand(const std::vector<std::string>& argv, int timeoutMs,
                          bool discardOutput = false);

using CommandRunner =
    std::function<CommandOutcome(const std::vector<std::string>& argv, int timeoutMs)>;
// Replaces the runner used by controlService for the whole process; an empty function
// restores runCommand.
void setCommandRunner(CommandRunner runner);

// Performs the action on the named service and waits for the command's end (at most
// `timeoutMs`). An unknown service name runs nothing and reports why.
CommandOutcome controlService(const std::string& serviceName, ServiceAction action,
                              int timeoutMs = 30000, bool noBlock = false);

// What a state read found. Unknown: systemctl could not be asked or did not answer in
// time (systemd busy, no systemd), which says nothing about the unit. Starting covers a
// unit waiting out its restart delay after a failure; Failed is a unit that stopped on a
// failure and is not being restarted.
enum class ServiceState { Running, Stopped, NotInstalled, Unknown, Starting, Stopping, Failed };
// "running", "stopped", "not installed", "unknown", "starting", "stopping", "failed".
const char* serviceStateName(ServiceState state);

// Whether a unit starts with the system, as its unit file state says.
enum class BootStart { Enabled, Disabled, Unknown };

// One state read: the state, why the unit's last run failed (systemd's Result word,
// "exit-code", "signal", "core-dump", "timeout", "start-limit-hit", ...; "" when it did
// not), and whether the unit is enabled.
struct ServiceReading {
  ServiceState state = ServiceState::Unknown;
  std::string result;
  BootStart bootStart = BootStart::Unknown;
};
// The reading the output of serviceStateCommandLine tells.
ServiceReading serviceReadingFrom(const CommandOutcome& read);
ServiceState serviceStateFrom(const CommandOutcome& read);
// The state as a person reads it, short enough for a list row: "running", "stopped",
// "starting…", "stopping…", "failed: exited with an error (exit-code)", "restarting:
// crashed (core-dump)" (waiting out its restart delay after a failure), "not installed",
// "state unknown".
std::string serviceStateText(const ServiceReading& reading);

// How long one state read may take.
constexpr int kStateReadTimeoutMs = 5000;
// The named service's state now; an unknown name reads as not installed.
ServiceReading serviceReading(const std::string& serviceName, int timeoutMs = kStateReadTimeoutMs);
ServiceState serviceState(const std::string& serviceName, int timeoutMs = kStateReadTimeoutMs);
// Whether the named service's unit is active now (any other state reads as not).
bool serviceIsActive(const std::string& serviceName, int timeoutMs = kStateReadTimeoutMs);

}  // namespace ovrasystem
