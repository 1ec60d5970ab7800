// A recording stand-in for systemctl: unit states and enable states in memory, every
// argument vector kept.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "ovrasystem/service_control.h"

class FakeUnits {
public:
  FakeUnits() {
    ovrasystem::setCommandRunner([this](const std::vector<std::string>& argv, int timeoutMs) {
      return run(argv, timeoutMs);
    });
  }
  ~FakeUnits() { ovrasystem::setCommandRunner(nullptr); }

  // Units not added here are not installed: starting them fails, they read as not found.
  // A unit added is enabled; `set` keeps its enable state.
  void add(const std::string& unit, bool running) {
    std::lock_guard<std::mutex> guard(mutex);
    units[unit] = Unit{running, "", "", units.count(unit) ? units[unit].enabled : true};
  }
  void set(const std::string& unit, bool running) { add(unit, running); }
  // A state other than active and inactive ("activating", "deactivating", "failed") with
  // systemd's Result word; a start, stop or restart leaves it.
  void setActiveState(const std::string& unit, const std::string& active, const std::string& result) {
    std::lock_guard<std::mutex> guard(mutex);
    units[unit].active = active;
    units[unit].result = result;
    units[unit].running = false;
  }
  void setEnabled(const std::string& unit, bool enabled) {
    std::lock_guard<std::mutex> guard(mutex);
    units[unit].enabled = enabled;
  }
  bool enabled(const std::string& unit) {
    std::lock_guard<std::mutex> guard(mutex);
    return units[unit].enabled;
  }
  void remove(const std::string& unit) {
    std::lock_guard<std::mutex> guard(mutex);
    units.erase(unit);
  }
  std::vector<std::vector<std::string>> calls(bool withStateReads = false) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::vector<std::string>> out;
    for (const auto& call : recorded) {
      if (withStateReads || !isStateRead(call)) out.push_back(call);
    }
    return out;
  }
  int stateReads() {
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    for (const auto& call : recorded) n += isStateRead(call);
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    recorded.clear();
  }
  // The most commands other than state reads that ran at the same time.
  int mostAtOnce() {
    std::lock_guard<std::mutex> guard(mutex);
    return mostCommands;
  }
  // Every command other than a state read ends as pkexec or systemctl ended it: with this
  // status and output, or killed at the time limit.
  void refuse(int exitStatus, const std::string& output = "", bool timedOut = false) {
    std::lock_guard<std::mutex> guard(mutex);
    refusal = {true, exitStatus, output, timedOut};
  }
  // Commands do what they say again.
  void accept() {
    std::lock_guard<std::mutex> guard(mutex);
    refusal = Refusal();
  }
  // The unit accepts start and stop (status 0) but its state does not change.
  void ignoreCommands(const std::string& unit) {
    std::lock_guard<std::mutex> guard(mutex);
    ignored.push_back(unit);
  }
  // Every command other than a state read takes this long (a slow unit or a person at the
  // authentication dialog).
  void stall(int ms) {
    std::lock_guard<std::mutex> guard(mutex);
    stallMs = ms;
  }
  // Every state read takes this long (systemd busy); one longer than the reader's limit
  // ends there, killed.
  void stallStateReads(int ms) {
    std::lock_guard<std::mutex> guard(mutex);
    stateStallMs = ms;
  }

private:
  static bool isStateRead(const std::vector<std::string>& argv) { return argv[1] == "show"; }

  ovrasystem::CommandOutcome run(const std::vector<std::string>& argv, int timeoutMs) {
    int pause = 0;
    const bool command = !isStateRead(argv);
    {
      std::lock_guard<std::mutex> guard(mutex);
      pause = command ? stallMs : stateStallMs;
      if (command) mostCommands = std::max(mostCommands, ++runningCommands);
    }
    const bool killed = pause > timeoutMs;
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(killed ? timeoutMs : pause));
    std::lock_guard<std::mutex> guard(mutex);
    if (command) --runningCommands;
    recorded.push_back(argv);
    ovrasystem::CommandOutcome outcome;
    outcome.started = true;
    if (killed) {
      outcome.timedOut = true;
      outcome.error = argv[0] + " did not finish within " + std::to_string(timeoutMs) + " ms";
      return outcome;
    }
    const std::string& verb = argv[1];
    const std::string& unit = argv.back();
    const auto found = units.find(unit);
    const bool exists = found != units.end();
    if (isStateRead(argv)) {
      outcome.exitStatus = 0;
      if (!exists) {
        outcome.output = "LoadState=not-found ActiveState=inactive";
      } else {
        const Unit& u = found->second;
        const std::string active = !u.active.empty() ? u.active : u.running ? "active" : "inactive";
        outcome.output = "LoadState=loaded ActiveState=" + active + " Result=" +
                         (u.result.empty() ? "success" : u.result) +
                         " UnitFileState=" + (u.enabled ? "enabled" : "disabled");
      }
    } else if (refusal.on) {
      outcome.exitStatus = refusal.timedOut ? -1 : refusal.status;
      outcome.timedOut = refusal.timedOut;
      outcome.output = refusal.output;
      if (refusal.timedOut) outcome.error = "pkexec did not finish within 30000 ms";
    } else if (!exists) {
      outcome.exitStatus = 5;
      outcome.output = "Failed to " + verb + " " + unit + ": Unit " + unit + " not found.";
    } else if (std::find(ignored.begin(), ignored.end(), unit) != ignored.end()) {
      outcome.exitStatus = 0;
    } else {
      Unit& u = found->second;
      if (verb == "start" || verb == "restart" || verb == "stop") u.active = u.result = "";
      if (verb == "start" || verb == "restart") u.running = true;
      if (verb == "stop") u.running = false;
      if (verb == "enable") u.enabled = true;
      if (verb == "disable") u.enabled = false;
      outcome.exitStatus = 0;
    }
    return outcome;
  }

  struct Unit {
    bool running = false;
    std::string active, result;   // set: a state other than active or inactive
    bool enabled = true;
  };
  struct Refusal {
    bool on = false;
    int status = 0;
    std::string output;
    bool timedOut = false;
  };

  std::mutex mutex;
  Refusal refusal;
  int stallMs = 0;
  int stateStallMs = 0;
  int runningCommands = 0;
  int mostCommands = 0;
  std::vector<std::string> ignored;
  std::map<std::string, Unit> units;
  std::vector<std::vector<std::string>> recorded;
};
