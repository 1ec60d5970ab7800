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

class ServiceManager {
public:
  virtual ~ServiceManager() = default;

  // "Kestrova Agent", "Kestrova Link", "Kestrova Queue" for 0, 1, 2; "" otherwise.
  static std::string serviceName(int index);
  // The index of a service name in any letter case; -1 for a name that is none of them.
  static int serviceIndex(const std::string& name);
  // Whether the service runs now; any failure to tell reads as not running.
  static bool isRunning(int index);

  // Launches the action on the service. Start, stop and restart then wait (unless
  // noWait) up to 10 state reads 300 ms apart for the expected state. False for an index
  // or action out of range, a command that could not be launched or a state not reached.
  bool runAction(int index, ServiceAction action, bool noWait);
  std::vector<ServiceStatus> getStatuses();
};
