#include "servicemanager.h"

#include <unistd.h>

#include <cctype>
#include <future>
#include <iostream>

#include "ovrasupport/ovrasupport.h"
#include "ovrasystem/service_control.h"

namespace {

const char* const kServiceNames[] = {"Kestrova Agent", "Kestrova Link", "Kestrova Queue"};
constexpr int kStateReads = 10;
constexpr int kStateReadPauseMs = 300;

bool systemAction(ServiceAction action, ovrasystem::ServiceAction* out) {
  switch (action) {
    case ServiceAction::SetStartAutomatic: *out = ovrasystem::ServiceAction::EnableAtBoot; return true;
    case ServiceAction::SetStartOnDemand: *out = ovrasystem::ServiceAction::DisableAtBoot; return true;
    case ServiceAction::StartService: *out = ovrasystem::ServiceAction::Start; return true;
    case ServiceAction::StopService: *out = ovrasystem::ServiceAction::Stop; return true;
    case ServiceAction::RestartService: *out = ovrasystem::ServiceAction::Restart; return true;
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
  return index >= 0 && index < 3 ? kServiceNames[index] : "";
}

int ServiceManager::serviceIndex(const std::string& name) {
  for (int i = 0; i < 3; ++i) {
    const std::string known = kServiceNames[i];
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

  const bool waits = action == ServiceAction::StartService ||
                     action == ServiceAction::StopService ||
                     action == ServiceAction::RestartService;
  const bool noBlock = noWait && waits;
  const ovrasystem::CommandOutcome outcome =
      ovrasystem::controlService(name, systemOp, 30000, noBlock);
  const std::vector<std::string> argv = ovrasystem::serviceCommandLine(
      systemOp, ovrasystem::serviceUnit(name), geteuid() == 0, noBlock);
  std::cout << "Executing command: " << joined(argv) << " -- response: " << outcome.exitStatus
            << std::endl;

  // As with an elevated launch, only the start of the command counts; the state read
  // back afterwards tells whether it worked.
  const bool launched = outcome.started;
  if (!launched || noWait || !waits) return launched;

  const bool expectRunning = action != ServiceAction::StopService;
  for (int read = 0; read < kStateReads; ++read) {
    if (isRunning(index) == expectRunning) return true;
    ovrasupport::sleep_ms(kStateReadPauseMs);
  }
  return false;
}

std::vector<ServiceStatus> ServiceManager::getStatuses() {
  // Each read starts a program; the three run side by side so the window's start-up and
  // its once-a-second check wait for one, not three.
  std::future<bool> reads[3];
  for (int i = 0; i < 3; ++i) reads[i] = std::async(std::launch::async, [i]() { return isRunning(i); });
  std::vector<ServiceStatus> statuses;
  for (int i = 0; i < 3; ++i) {
    ServiceStatus status;
    status.index = i;
    status.name = serviceName(i);
    status.running = reads[i].get();
    statuses.push_back(status);
  }
  return statuses;
}
