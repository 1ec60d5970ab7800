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

std::string ServiceReport::text() const {
  std::string lines;
  for (const Failure& failure : failures) {
    if (!lines.empty()) lines += '\n';
    lines += failure.service + ": " + failure.reason;
  }
  return lines;
}

bool ServiceManager::runAction(int index, ServiceAction action, bool noWait, std::string* reason) {
  const std::string name = serviceName(index);
  ovrasystem::ServiceAction systemOp;
  if (name.empty() || !systemAction(action, &systemOp)) {
    if (reason) *reason = "no such service or action";
    return false;
  }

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

  // A command that pkexec or systemctl refused (dismissed authentication, missing unit,
  // killed at the time limit) did nothing, whatever the state reads say.
  if (!outcome.succeeded()) {
    if (reason) *reason = outcome.failureReason();
    return false;
  }
  if (noWait || !waits) return true;

  const bool expectRunning = action != ServiceAction::StopService;
  for (int read = 0; read < kStateReads; ++read) {
    if (isRunning(index) == expectRunning) return true;
    ovrasupport::sleep_ms(kStateReadPauseMs);
  }
  if (reason) {
    *reason = expectRunning ? "it was not running 3 seconds after the start"
                            : "it was still running 3 seconds after the stop";
  }
  return false;
}

ServiceReport ServiceManager::startStopped() {
  ServiceReport report;
  for (const ServiceStatus& status : getStatuses()) {
    if (status.running) continue;
    std::string reason;
    const bool ok = runAction(status.index, ServiceAction::StartService, false, &reason);
    std::cerr << "Started service: " << status.name << " success status: " << (ok ? "true" : "false")
              << std::endl;
    if (!ok) report.failures.push_back({status.name, reason});
  }
  return report;
}

ServiceReport ServiceManager::restart(bool restartAgent, bool restartLink, bool force) {
  const std::vector<ServiceStatus> statuses = getStatuses();
  ServiceReport report;
  const bool asked[] = {restartAgent, restartLink};
  for (int i = 0; i < 2; ++i) {
    const bool runs = i < static_cast<int>(statuses.size()) && statuses[i].running;
    if (!asked[i] || !(force || runs)) continue;
    std::string reason;
    if (!runAction(i, ServiceAction::RestartService, true, &reason)) {
      report.failures.push_back({serviceName(i), reason});
    }
  }
  return report;
}

ServiceReport ServiceManager::setStartType(bool automatic) {
  const ServiceAction action = automatic ? ServiceAction::SetStartAutomatic : ServiceAction::SetStartOnDemand;
  ServiceReport report;
  for (int i = 0; i < 2; ++i) {
    std::string reason;
    // The link's change does not wait for the agent's to be read back (noWait only
    // matters to start, stop and restart).
    if (!runAction(i, action, i == 1, &reason)) report.failures.push_back({serviceName(i), reason});
  }
  return report;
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
