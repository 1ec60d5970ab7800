#include "servicemanager.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <iostream>
#include <utility>

#include "ovrasupport/ovrasupport.h"
#include "ovrasystem/service_control.h"

namespace {

const char* const kServiceNames[] = {"Kestrova Agent", "Kestrova Link", "Kestrova Queue"};
constexpr int kStateReads = 10;
constexpr int kStateReadPauseMs = 300;
// No read of a wait begins later than this after the wait began.
constexpr int kStateWaitMs = 3000;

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

StartType startTypeOf(const std::vector<ServiceStatus>& statuses) {
  int enabled = 0, disabled = 0;
  for (const ServiceStatus& status : statuses) {
    // Auto-start covers the agent and the link; the queue's own enable state is the
    // administrator's (systemctl enable kestrova-queue.service), which this leaves alone.
    if (status.index > 1 || !status.installed()) continue;
    if (status.bootStart == ovrasystem::BootStart::Unknown) return StartType::Unknown;
    (status.bootStart == ovrasystem::BootStart::Enabled ? enabled : disabled)++;
  }
  if (enabled > 0 && disabled > 0) return StartType::Mixed;
  if (enabled > 0) return StartType::Automatic;
  return disabled > 0 ? StartType::OnDemand : StartType::Unknown;
}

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

ServiceState ServiceManager::state(int index) {
  const std::string name = serviceName(index);
  return name.empty() ? ServiceState::NotInstalled : ovrasystem::serviceState(name);
}

bool ServiceManager::isRunning(int index) { return state(index) == ServiceState::Running; }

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
      systemOp, ovrasystem::serviceUnit(name), ovrasystem::commandsRunDirectly(), noBlock);
  std::cout << "Executing command: " << joined(argv) << " -- response: " << outcome.exitStatus
            << std::endl;

  // A command that pkexec or systemctl refused (dismissed authentication, missing unit,
  // killed at the time limit) did nothing, whatever the state reads say.
  if (!outcome.succeeded()) {
    if (reason) *reason = outcome.failureReason();
    return false;
  }
  if (noWait || !waits) return true;

  // Reads that take seconds (systemd busy) end the wait early rather than stretch it: no
  // read begins after kStateWaitMs. What the last read could not tell is no failure.
  const ServiceState expected = action != ServiceAction::StopService ? ServiceState::Running
                                                                      : ServiceState::Stopped;
  const auto began = std::chrono::steady_clock::now();
  ovrasystem::ServiceReading seen;
  for (int read = 0; read < kStateReads; ++read) {
    if (read > 0) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStateReadPauseMs);
      if (next - began > std::chrono::milliseconds(kStateWaitMs)) break;
      ovrasupport::sleep_ms(kStateReadPauseMs);
    }
    seen = ovrasystem::serviceReading(name);
    if (seen.state == expected) return true;
    // A stop ends in "failed" as well when the program's exit was no clean one.
    if (expected == ServiceState::Stopped && seen.state == ServiceState::Failed) return true;
  }
  if (seen.state == ServiceState::Unknown) return true;
  if (reason) {
    *reason = (expected == ServiceState::Running ? "it was not running 3 seconds after the start ("
                                                 : "it was still running 3 seconds after the stop (") +
              ovrasystem::serviceStateText(seen) + ")";
  }
  return false;
}

ServiceReport ServiceManager::startStopped(const std::vector<ServiceStatus>& statuses) {
  // Side by side: each start waits for its own service, and the waits overlap.
  struct Start {
    std::string name;
    std::future<std::pair<bool, std::string>> result;
  };
  std::vector<Start> starts;
  for (const ServiceStatus& status : statuses) {
    if (!status.stopped()) continue;
    const int index = status.index;
    starts.push_back({status.name, std::async(std::launch::async, [this, index]() {
                        std::string reason;
                        const bool ok = runAction(index, ServiceAction::StartService, false, &reason);
                        return std::make_pair(ok, reason);
                      })});
  }
  ServiceReport report;
  for (Start& start : starts) {
    const auto [ok, reason] = start.result.get();
    std::cerr << "Started service: " << start.name << " success status: " << (ok ? "true" : "false")
              << std::endl;
    if (!ok) report.failures.push_back({start.name, reason});
  }
  return report;
}

ServiceReport ServiceManager::restart(bool restartAgent, bool restartLink, bool force) {
  const std::vector<ServiceStatus> statuses = getStatuses();
  ServiceReport report;
  const bool asked[] = {restartAgent, restartLink};
  for (int i = 0; i < 2; ++i) {
    const ServiceState now = i < static_cast<int>(statuses.size()) ? statuses[i].state : ServiceState::Unknown;
    if (!asked[i] || now == ServiceState::NotInstalled) continue;
    std::string reason;
    if (force || now == ServiceState::Running) {
      if (!runAction(i, ServiceAction::RestartService, true, &reason)) {
        report.failures.push_back({serviceName(i), reason});
      }
    } else if (now == ServiceState::Unknown || now == ServiceState::Starting) {
      // Whether it runs could not be read, or it is on its way up (on the configuration it
      // read, perhaps the old one): systemd restarts it only if it runs or starts.
      const ovrasystem::CommandOutcome outcome =
          ovrasystem::controlService(serviceName(i), ovrasystem::ServiceAction::TryRestart, 30000, true);
      if (!outcome.succeeded()) report.failures.push_back({serviceName(i), outcome.failureReason()});
    }
  }
  return report;
}

ServiceReport ServiceManager::setStartType(bool automatic) {
  const ServiceAction action = automatic ? ServiceAction::SetStartAutomatic : ServiceAction::SetStartOnDemand;
  const std::vector<ServiceStatus> statuses = getStatuses();
  ServiceReport report;
  for (int i = 0; i < 2; ++i) {
    if (!statuses[i].installed()) continue;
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
  std::future<ovrasystem::ServiceReading> reads[3];
  for (int i = 0; i < 3; ++i) {
    reads[i] = std::async(std::launch::async, [i]() { return ovrasystem::serviceReading(serviceName(i)); });
  }
  std::vector<ServiceStatus> statuses;
  for (int i = 0; i < 3; ++i) {
    ServiceStatus status;
    status.index = i;
    status.name = serviceName(i);
    const ovrasystem::ServiceReading reading = reads[i].get();
    status.state = reading.state;
    status.result = reading.result;
    status.bootStart = reading.bootStart;
    status.running = status.state == ServiceState::Running;
    statuses.push_back(status);
  }
  return statuses;
}
