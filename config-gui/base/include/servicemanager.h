// The agent's three services as the configuration program sees them: their states and
// the commands that start, stop, restart them or set their start type. Commands go
// through the system layer's service control (systemctl with a fixed argument vector,
// pkexec when not root, never a shell); tests replace its command runner.
#pragma once

#include <string>
#include <vector>

enum class ServiceAction : int {
  SetStartAutomatic = 0,
  SetStartOnDemand = 1,
  StartService = 2,
  StopService = 3,
  RestartService = 4,
};

struct ServiceStatus {
  int index = 0;
  std::string name;
  bool running = false;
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

// Every action blocks: its command may wait for a person to authenticate, so a window
// runs them on a worker (backgroundtask.h).
class ServiceManager {
public:
  virtual ~ServiceManager() = default;

  // "Kestrova Agent", "Kestrova Link", "Kestrova Queue" for 0, 1, 2; "" otherwise.
  static std::string serviceName(int index);
  // The index of a service name in any letter case; -1 for a name that is none of them.
  static int serviceIndex(const std::string& name);
  // Whether the service runs now; any failure to tell reads as not running.
  static bool isRunning(int index);

  // Runs the action's command on the service. Start, stop and restart then wait (unless
  // noWait) up to 10 state reads 300 ms apart for the expected state. False for an index
  // or action out of range, a command that could not be started, did not finish in time
  // or ended with a non-zero status (pkexec's 126 when the authentication was dismissed,
  // 127 when refused), or a state not reached; `reason` then says which.
  bool runAction(int index, ServiceAction action, bool noWait, std::string* reason = nullptr);
  std::vector<ServiceStatus> getStatuses();

  // Starts every stopped service in index order, each waiting for its state.
  ServiceReport startStopped();
  // Restarts the agent and the link where asked and (unless forced) running, without
  // waiting for their state.
  ServiceReport restart(bool restartAgent, bool restartLink, bool force);
  // Sets the agent's and the link's start type.
  ServiceReport setStartType(bool automatic);
};
