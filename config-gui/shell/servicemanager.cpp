/*
 * Maps service indices 0 to 2 to three fixed service names and runs actions on them through the
 * system's service control. runAction turns the action into a system operation, launches it and
 * logs the command line with its exit status. For start, stop and restart it then reads the state
 * back until it matches. Names are matched without regard to case. An index outside 0 to 2 gives
 * an empty name, which isRunning and runAction treat as not running and as failure.
 */
#include "servicemanager.h"

#include <unistd.h>

#include <cctype>
#include <iostream>

#include "ovrasupport/ovrasupport.h"
#include "ovrasystem/service_control.h"

namespace {

const char* const kServiceNames[] = {"Kestrova Agent", "Kestrova Link", "Kestrova Queue"};
constexpr int kStateReads = 10;
constexpr int kStateReadPauseMs = 300;

// The boot settings map to enable or disable at boot and are not checked afterwards; a value
// outside the switch gives false, so runAction refuses it.
bool systemAction(ServiceAction action, ovrasystem::ServiceAction* out) {
  switch (action) {
    case SetStartAutomatic: *out = ovrasystem::ServiceAction::EnableAtBoot; return true;
    case SetStartOnDemand: *out = ovrasystem::ServiceAction::DisableAtBoot; return true;
    case StartService: *out = ovrasystem::ServiceAction::Start; return true;
    case StopService: *out = ovrasystem::ServiceAction::Stop; return true;
    case RestartService: *out = ovrasystem::ServiceAction::Restart; return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

}  // namespace

std::string ServiceManager::serviceName(int index) {
  // The bound 3 is the count of names in kServiceNames.
  return index >= 0 && index < 3 ? kServiceNames[index] : "";
}

int ServiceManager::serviceIndex(const std::string& name) {
  for (int i = 0; i < 3; ++i) {
    const std::string known = kServiceNames[i];
    // Comparing lengths first keeps the per-character loop inside both strings.
    if (known.size() != name.size()) continue;
    bool same = true;
    for (size_t c = 0; c < known.size() && same; ++c) {
      same = std::tolower(static_cast<unsigned char>(known[c])) ==
             std::tolower(static_cast<unsigned char>(name[c]));
    }
    if (same) return i;
  }
  return -1;
}

bool ServiceManager::isRunning(int index) {
  const std::string name = serviceName(index);
  return !name.empty() && ovrasystem::serviceIsActive(name);
}

bool ServiceManager::runAction(int index, ServiceAction action, bool noWait) {
  const std::string name = serviceName(index);
  ovrasystem::ServiceAction systemOp;
  if (name.empty() || !systemAction(action, &systemOp)) return false;

  const bool waits = action == StartService || action == StopService || action == RestartService;
  // noWait only matters for actions that change the running state; the boot settings run the same
  // either way.
  const bool noBlock = noWait && waits;
  const ovrasystem::CommandOutcome outcome =
      ovrasystem::controlService(name, systemOp, 30000, noBlock);
  // This command line is only logged; geteuid() == 0 tells it whether the process runs as root.
  const std::vector<std::string> argv = ovrasystem::serviceCommandLine(
      systemOp, ovrasystem::serviceUnit(name), geteuid() == 0, noBlock);
  std::cout << "Executing command: " << joined(argv) << " -- response: " << outcome.exitStatus
            << std::endl;

  // As with an elevated launch, only the start of the command counts; the state read
  // back afterwards tells whether it worked.
  const bool launched = outcome.started;
  if (!launched || noWait || !waits) return launched;

  // Restart counts as done once the service runs again; at most 10 reads 300 ms apart, about 3
  // seconds.
  const bool expectRunning = action != StopService;
  for (int read = 0; read < kStateReads; ++read) {
    if (isRunning(index) == expectRunning) return true;
    ovrasupport::sleep_ms(kStateReadPauseMs);
  }
  return false;
}

std::vector<ServiceStatus> ServiceManager::getStatuses() {
  std::vector<ServiceStatus> statuses;
  for (int i = 0; i < 3; ++i) {
    ServiceStatus status;
    status.index = i;
    status.name = serviceName(i);
    status.running = isRunning(i);
    statuses.push_back(status);
  }
  return statuses;
}
