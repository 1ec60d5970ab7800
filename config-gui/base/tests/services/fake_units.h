// A recording stand-in for systemctl: unit states in memory, every argument vector kept.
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
  void add(const std::string& unit, bool running) {
    std::lock_guard<std::mutex> guard(mutex);
    units[unit] = running;
  }
  void set(const std::string& unit, bool running) { add(unit, running); }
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
      outcome.output = !exists ? "LoadState=not-found ActiveState=inactive"
                               : found->second ? "LoadState=loaded ActiveState=active"
                                               : "LoadState=loaded ActiveState=inactive";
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
      if (verb == "start" || verb == "restart") found->second = true;
      if (verb == "stop") found->second = false;
      outcome.exitStatus = 0;
    }
    return outcome;
  }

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
  std::map<std::string, bool> units;
  std::vector<std::vector<std::string>> recorded;
};
