#include "ovrasystem/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace ovrasystem {
namespace {

struct ServiceEntry {
  const char* name;
  const char* unit;
};

constexpr ServiceEntry kServices[] = {
    {"Kestrova Agent", "kestrova-agent.service"},
    {"Kestrova Link", "kestrova-link.service"},
    {"Kestrova Queue", "kestrova-queue.service"},
};

std::mutex& runnerMutex() {
  static std::mutex m;
  return m;
}

CommandRunner& runnerSlot() {
  static CommandRunner runner;
  return runner;
}

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

bool serviceActionFromName(const std::string& name, ServiceAction* action) {
  if (name == "start") {
    *action = ServiceAction::Start;
  } else if (name == "stop") {
    *action = ServiceAction::Stop;
  } else if (name == "restart") {
    *action = ServiceAction::Restart;
  } else {
    return false;
  }
  return true;
}

const char* serviceActionName(ServiceAction action) {
  switch (action) {
    case ServiceAction::Start:
      return "start";
    case ServiceAction::Stop:
      return "stop";
    case ServiceAction::Restart:
      return "restart";
    case ServiceAction::EnableAtBoot:
      return "enable";
    case ServiceAction::DisableAtBoot:
      return "disable";
    case ServiceAction::TryRestart:
      return "try-restart";
  }
  return "";
}

std::string serviceUnit(const std::string& serviceName) {
  for (const ServiceEntry& entry : kServices) {
    if (serviceName == entry.name) return entry.unit;
  }
  return "";
}

std::vector<std::string> serviceCommandLine(ServiceAction action, const std::string& unit,
                                            bool runningAsRoot, bool noBlock) {
  std::vector<std::string> argv;
  if (!runningAsRoot) argv.push_back("pkexec");
  argv.push_back("systemctl");
  argv.push_back(serviceActionName(action));
  if (noBlock) argv.push_back("--no-block");
  argv.push_back(unit);
  return argv;
}

std::vector<std::string> serviceStateCommandLine(const std::string& unit) {
  return {"systemctl", "is-active", "--quiet", unit};
}

CommandOutcome runCommand(const std::vector<std::string>& argv, int timeoutMs,
                          bool discardOutput) {
  CommandOutcome outcome;
  if (argv.empty()) {
    outcome.error = "empty command";
    return outcome;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discardOutput) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    outcome.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return outcome;
  }
  outcome.started = true;

  const int64_t deadline = monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      outcome.exitStatus = statusOf(status);
      if (outcome.exitStatus != 0) {
        outcome.error = argv[0] + " ended with status " + std::to_string(outcome.exitStatus);
      }
      return outcome;
    }
    if (done < 0 && errno != EINTR) {
      outcome.error = std::string("cannot wait for ") + argv[0] + ": " + std::strerror(errno);
      return outcome;
    }
    if (monotonicMs() >= deadline) break;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // Only the child started above is ended, by its own id.
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.timedOut = true;
  outcome.error = argv[0] + " did not finish within " + std::to_string(timeoutMs) + " ms";
  return outcome;
}

void setCommandRunner(CommandRunner runner) {
  std::lock_guard<std::mutex> guard(runnerMutex());
  runnerSlot() = std::move(runner);
}

namespace {

CommandOutcome runWithCurrentRunner(const std::vector<std::string>& argv, int timeoutMs,
                                    bool discardOutput = false) {
  CommandRunner runner;
  {
    std::lock_guard<std::mutex> guard(runnerMutex());
    runner = runnerSlot();
  }
  return runner ? runner(argv, timeoutMs) : runCommand(argv, timeoutMs, discardOutput);
}

}  // namespace

bool serviceIsActive(const std::string& serviceName, int timeoutMs) {
  const std::string unit = serviceUnit(serviceName);
  if (unit.empty()) return false;
  return runWithCurrentRunner(serviceStateCommandLine(unit), timeoutMs, true).succeeded();
}

CommandOutcome controlService(const std::string& serviceName, ServiceAction action,
                              int timeoutMs, bool noBlock) {
  const std::string unit = serviceUnit(serviceName);
  if (unit.empty()) {
    CommandOutcome outcome;
    outcome.error = "unknown service \"" + serviceName + "\"";
    return outcome;
  }
  return runWithCurrentRunner(serviceCommandLine(action, unit, geteuid() == 0, noBlock),
                              timeoutMs);
}

}  // namespace ovrasystem
