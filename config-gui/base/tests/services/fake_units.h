// A recording stand-in for systemctl: unit states in memory, every argument vector kept.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ovrasystem/service_control.h"

class FakeUnits {
public:
  FakeUnits() {
    ovrasystem::setCommandRunner([this](const std::vector<std::string>& argv, int) {
      return run(argv);
    });
  }
  ~FakeUnits() { ovrasystem::setCommandRunner(nullptr); }

  // Units not added here do not exist: starting them fails, they read as stopped.
  void add(const std::string& unit, bool running) {
    std::lock_guard<std::mutex> guard(mutex);
    units[unit] = running;
  }
  void set(const std::string& unit, bool running) { add(unit, running); }
  std::vector<std::vector<std::string>> calls(bool withStateReads = false) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::vector<std::string>> out;
    for (const auto& call : recorded) {
      if (withStateReads || call[1] != "is-active") out.push_back(call);
    }
    return out;
  }
  int stateReads() {
    std::lock_guard<std::mutex> guard(mutex);
    int n = 0;
    for (const auto& call : recorded) n += call[1] == "is-active";
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    recorded.clear();
  }

private:
  ovrasystem::CommandOutcome run(const std::vector<std::string>& argv) {
    std::lock_guard<std::mutex> guard(mutex);
    recorded.push_back(argv);
    ovrasystem::CommandOutcome outcome;
    outcome.started = true;
    const std::string& verb = argv[1];
    const std::string& unit = argv.back();
    const auto found = units.find(unit);
    const bool exists = found != units.end();
    if (verb == "is-active") {
      outcome.exitStatus = exists && found->second ? 0 : 3;
    } else if (!exists) {
      outcome.exitStatus = 5;
    } else {
      if (verb == "start" || verb == "restart") found->second = true;
      if (verb == "stop") found->second = false;
      outcome.exitStatus = 0;
    }
    return outcome;
  }

  std::mutex mutex;
  std::map<std::string, bool> units;
  std::vector<std::vector<std::string>> recorded;
};
