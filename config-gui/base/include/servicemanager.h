// The agent's three services as the configuration program sees them: their states and
// the commands that start, stop, restart them or set their start type. Commands go
// through the system layer's service control (systemctl with a fixed argument vector,
// pkexec when not root, never a shell); tests replace its command runner.
#pragma once

#include <string>
#include <vector>

#include "ovrasystem/service_control.h"

enum class ServiceAction : int {
  SetStartAutomatic = 0,
  SetStartOnDemand = 1,
  StartService = 2,
  StopService = 3,
  RestartService = 4,
};

using ServiceState = ovrasystem::ServiceState;

struct ServiceStatus {
  int index = 0;
  std::string name;
  bool running = false;   // state == Running
  ServiceState state = ServiceState::Unknown;
  // Why its last run failed (systemd's word), and whether it starts with the system.
  std::string result;
  ovrasystem::BootStart bootStart = ovrasystem::BootStart::Unknown;
  // The state in words: "running", "starting...", "failed: <why>" (ovrasystem::serviceStateText).
  std::string stateText() const { return ovrasystem::serviceStateText({state, result, bootStart}); }
  // Stopped on its own or after a failure: what a start is offered for.
  bool stopped() const { return state == ServiceState::Stopped || state == ServiceState::Failed; }
  // A unit that is not installed is not part of this deployment: nothing asks about,
  // starts, restarts or enables it.
  bool installed() const { return state != ServiceState::NotInstalled; }
};

// The services an operation could not bring where it was asked to, each with the reason
// systemctl or pkexec gave.
struct ServiceReport {
  struct Failure {
    std::string service;
    std::string reason;
  };
  std::vector<Failure> failures;

  bool ok() const { return failures.empty(); }
  // One line per failed service: "<service>: <reason>".
  std::string text() const;
};

// Whether the agent and the link, where installed, start with the system: all of them
// (Automatic), none (OnDemand), some (Mixed), or not known (none installed, or their unit
// file states could not be read).
enum class StartType { Automatic, OnDemand, Mixed, Unknown };
StartType startTypeOf(const std::vector<ServiceStatus>& statuses);

// Every action blocks: its command may wait for a person to authenticate, so a window
// runs them on a worker (backgroundtask.h).
class ServiceManager {
public:
  virtual ~ServiceManager() = default;

  // "Kestrova Agent", "Kestrova Link", "Kestrova Queue" for 0, 1, 2; "" otherwise.
  static std::string serviceName(int index);
  // The index of a service name in any letter case; -1 for a name that is none of them.
  static int serviceIndex(const std::string& name);
  // The service's state now (one read, at most ovrasystem::kStateReadTimeoutMs).
  static ServiceState state(int index);
  // Whether the service runs now; any other state, unknown included, reads as not running.
  static bool isRunning(int index);

  // Runs the action's command on the service. Start, stop and restart then wait (unless
  // noWait) for the expected state: up to 10 reads 300 ms apart, none begun later than
  // 3 s into the wait, so a wait ends within 3 s and one read. A state that could not be
  // read is no failure: the command succeeded and nothing says otherwise. False for an
  // index or action out of range, a command that could not be started, did not finish in
  // time or ended with a non-zero status (pkexec's 126 when the authentication was
  // dismissed, 127 when refused), or a state read that contradicts the action; `reason`
  // then says which.
  bool runAction(int index, ServiceAction action, bool noWait, std::string* reason = nullptr);
  // The three states, read side by side (at most one read's time in all).
  std::vector<ServiceStatus> getStatuses();

  // Starts the services that `statuses` found stopped or failed, side by side, each
  // waiting for its state: it ends within one command's limit (30 s), 3 s and one read.
  ServiceReport startStopped(const std::vector<ServiceStatus>& statuses);
  // Restarts the agent and the link where asked, installed and (unless forced) running,
  // without waiting for their state; one whose state could not be read, or that is
  // starting, is restarted only if it runs or starts (systemctl try-restart).
  ServiceReport restart(bool restartAgent, bool restartLink, bool force);
  // Sets the agent's and the link's start type, where installed.
  ServiceReport setStartType(bool automatic);
};
