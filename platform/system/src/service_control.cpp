/*
 * Maps three named services to systemd units and starts, stops or reads them by running systemctl,
 * with pkexec in front unless the process is root or runs under no_new_privs. Every command goes
 * through runWithCurrentRunner, which uses a runner installed by setCommandRunner or, while none
 * is set, runCommand. runCommand spawns the program, collects its combined output through a pipe
 * under a time limit and flattens it to one readable line. State reads run `systemctl show`;
 * serviceReadingFrom turns the properties into a ServiceReading, and serviceStateText words it for
 * a person. The only shared state is the runner slot, guarded by a mutex.
 */
#include "ovrasystem/service_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "ovrasupport/terminal_text.h"

extern char** environ;

namespace ovrasystem {
namespace {

// Pairs a service's display name with its systemd unit; both fields point at string literals that
// live for the whole run.
struct ServiceEntry {
  const char* name;
  const char* unit;
};

// The only services this code controls; serviceUnit and serviceUnits read this table in this
// order.
constexpr ServiceEntry kServices[] = {
    {"Kestrova Agent", "kestrova-agent.service"},
    {"Kestrova Link", "kestrova-link.service"},
    {"Kestrova Queue", "kestrova-queue.service"},
};

// Function-local statics are built on first call, so the mutex and the slot exist before any use,
// whatever order static initialisation runs in across files.
std::mutex& runnerMutex() {
  static std::mutex m;
  return m;
}

// Holds the runner given to setCommandRunner; while it is empty, commands go to runCommand. It is
// read and written only under runnerMutex.
CommandRunner& runnerSlot() {
  static CommandRunner runner;
  return runner;
}

// Milliseconds on the monotonic clock, which wall-clock changes do not move, so the deadline in
// runCommand cannot be shifted by a clock jump.
int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Keeps what a person may read of a program's output on one line: the one filter for
// outside text (line breaks and tabs blanks first), runs of blanks shrunk to one.
std::string readable(const std::string& raw) {
  std::string text;
  for (const char c : ovrasupport::terminal_text(raw)) {
    // Drops a blank at the start or after another blank, e.g. "  a   b " becomes "a b " here and
    // "a b" after the trailing trim below.
    if (c == ' ' && (text.empty() || text.back() == ' ')) continue;
    text += c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Folds a wait status into one number: the exit code, or 128 plus the signal number, so a child
// killed by SIGKILL (9) reads 137; any other state gives -1.
int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

// Accepts only the three names a user may type; for any other name it returns false and leaves
// *action untouched.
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
  // Reached only for a value outside the listed enumerators.
  return "";
}

// Exact, case-sensitive match on the display name; an unknown name yields an empty string, which
// callers treat as not installed or as an unknown service.
std::string serviceUnit(const std::string& serviceName) {
  for (const ServiceEntry& entry : kServices) {
    if (serviceName == entry.name) return entry.unit;
  }
  return "";
}

std::vector<std::string> serviceUnits() {
  std::vector<std::string> units;
  for (const ServiceEntry& entry : kServices) units.push_back(entry.unit);
  return units;
}

std::vector<ServiceAction> serviceActions() {
  return {ServiceAction::Start,        ServiceAction::Stop,          ServiceAction::Restart,
          ServiceAction::EnableAtBoot, ServiceAction::DisableAtBoot, ServiceAction::TryRestart};
}

// Picks the most useful text in order: empty on success, then the program's own output, then
// runCommand's error when the program never started or ran out of time, then pkexec's silent
// statuses, else the recorded error or a plain status line.
std::string CommandOutcome::failureReason() const {
  if (succeeded()) return "";
  if (!output.empty()) return output;
  if (!started || timedOut) return error;
  // pkexec's own statuses when it printed nothing (see pkexec(1)).
  if (exitStatus == 126) return "the authentication was dismissed";
  if (exitStatus == 127) return "not authorized";
  return error.empty() ? "ended with status " + std::to_string(exitStatus) : error;
}

// E.g. Restart on "kestrova-queue.service", not root, noBlock true gives: pkexec systemctl restart
// --no-block kestrova-queue.service; as root the pkexec word is left out.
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

bool commandsRunDirectly() {
  // Already root: systemctl runs without pkexec.
  if (geteuid() == 0) return true;
  // Under no_new_privs pkexec's set-user-id bit is ignored: it could only fail.
  return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
}

std::vector<std::string> serviceStateCommandLine(const std::string& unit) {
  return {"systemctl", "show", "--property=LoadState", "--property=ActiveState", "--property=Result",
          "--property=UnitFileState", unit};
}

const char* serviceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::Running:
      return "running";
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::NotInstalled:
      return "not installed";
    case ServiceState::Unknown:
      return "unknown";
    case ServiceState::Starting:
      return "starting";
    case ServiceState::Stopping:
      return "stopping";
    case ServiceState::Failed:
      return "failed";
  }
  return "unknown";
}

ServiceReading serviceReadingFrom(const CommandOutcome& read) {
  // `systemctl show` answers 0 also for a unit that does not exist (LoadState=not-found);
  // anything else (no bus, no systemd, killed at the time limit) tells nothing.
  ServiceReading reading;
  // A failed read returns the reading exactly as default-constructed.
  if (!read.succeeded()) return reading;
  std::string load, active, result, fileState;
  // The output has passed through readable(), so systemctl's one-property-per-line answer arrives
  // as words split by single blanks; each word is matched against the four prefixes and the text
  // after '=' is kept, with a later match overwriting an earlier one. E.g. "LoadState=loaded
  // ActiveState=failed Result=exit-code UnitFileState=enabled" gives Failed, result "exit-code"
  // and BootStart::Enabled.
  size_t at = 0;
  while (at < read.output.size()) {
    size_t end = read.output.find(' ', at);
    if (end == std::string::npos) end = read.output.size();
    const std::string word = read.output.substr(at, end - at);
    const struct {
      const char* name;
      std::string* value;
    } properties[] = {{"LoadState=", &load}, {"ActiveState=", &active}, {"Result=", &result},
                      {"UnitFileState=", &fileState}};
    for (const auto& property : properties) {
      const size_t length = std::strlen(property.name);
      if (word.compare(0, length, property.name) == 0) *property.value = word.substr(length);
    }
    at = end + 1;
  }
  // A missing unit wins over whatever ActiveState says.
  if (load == "not-found") {
    reading.state = ServiceState::NotInstalled;
    return reading;
  }
  // With no ActiveState word at all, the state stays as default-constructed.
  if (active.empty()) return reading;
  if (active == "active" || active == "reloading") {
    reading.state = ServiceState::Running;
  } else if (active == "activating") {
    reading.state = ServiceState::Starting;
  } else if (active == "deactivating") {
    reading.state = ServiceState::Stopping;
  } else if (active == "failed") {
    reading.state = ServiceState::Failed;
  } else {
    // Any other ActiveState word, such as "inactive", counts as stopped.
    reading.state = ServiceState::Stopped;
  }
  // systemd's own word, kept only when it is one (a read is outside text).
  const bool word = !result.empty() && result.size() <= 32 &&
                    std::all_of(result.begin(), result.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                    });
  // "success" is left out, so an empty result means nothing worth reporting.
  if (word && result != "success") reading.result = result;
  if (fileState == "enabled" || fileState == "enabled-runtime") {
    reading.bootStart = BootStart::Enabled;
  } else if (!fileState.empty()) {
    reading.bootStart = BootStart::Disabled;
  }
  return reading;
}

ServiceState serviceStateFrom(const CommandOutcome& read) { return serviceReadingFrom(read).state; }

namespace {

// What systemd's Result words mean to a person.
std::string resultText(const std::string& result) {
  // Known words are shown with the raw word in parentheses, e.g. "timeout" gives "timed out
  // (timeout)"; unknown words come back unchanged and an empty one as "no reason given".
  const struct {
    const char* word;
    const char* text;
  } texts[] = {
      {"exit-code", "exited with an error"},
      {"signal", "ended by a signal"},
      {"core-dump", "crashed"},
      {"timeout", "timed out"},
      {"watchdog", "its watchdog ran out"},
      {"start-limit-hit", "started too often"},
      {"resources", "its sandbox could not be set up"},
      {"oom-kill", "out of memory"},
      {"protocol", "never reported ready"},
  };
  for (const auto& text : texts) {
    if (result == text.word) return std::string(text.text) + " (" + result + ")";
  }
  return result.empty() ? "no reason given" : result;
}

}  // namespace

std::string serviceStateText(const ServiceReading& reading) {
  // Running, Stopped and NotInstalled use their plain names; a Starting unit with a recorded
  // result reads e.g. "restarting: exited with an error (exit-code)".
  switch (reading.state) {
    case ServiceState::Running:
    case ServiceState::Stopped:
    case ServiceState::NotInstalled:
      return serviceStateName(reading.state);
    case ServiceState::Unknown:
      return "state unknown";
    case ServiceState::Starting:
      // Waiting out its restart delay after a failed run.
      return reading.result.empty() ? "starting\u2026"
                                    : "restarting: " + resultText(reading.result);
    case ServiceState::Stopping:
      return "stopping\u2026";
    case ServiceState::Failed:
      return "failed: " + resultText(reading.result);
  }
  return "state unknown";
}

CommandOutcome runCommand(const std::vector<std::string>& argv, int timeoutMs,
                          bool discardOutput) {
  // Spawns argv[0], searched on PATH with this process's environment, then polls every 10 ms,
  // draining the pipe and checking for exit, until the child ends or the limit passes; on timeout
  // the child is killed and reaped. started, exitStatus, timedOut, output and error are filled in
  // along the way.
  CommandOutcome outcome;
  if (argv.empty()) {
    outcome.error = "empty command";
    return outcome;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes non-const char*; the pointers stay valid because argv outlives the spawn.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The program's output comes through a pipe that is read while it runs, so a chatty
  // program cannot fill it and stall; only the first kMaxOutput bytes are kept.
  int pipeFds[2] = {-1, -1};
  // If the pipe cannot be made, the child keeps this process's stdout and stderr and no output is
  // collected.
  if (!discardOutput && pipe2(pipeFds, O_CLOEXEC) != 0) pipeFds[0] = pipeFds[1] = -1;
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (discardOutput) {
    // The child's stdout and stderr both go to /dev/null.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (pipeFds[1] >= 0) {
    // In the child, stdout and stderr share the pipe's write end; O_CLOEXEC closes the original
    // pipe descriptors at exec while these dup2 copies stay open.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  }
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, or read would never see end of file.
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  // Non-blocking, so drain returns once the pipe is empty instead of waiting for more output.
  if (pipeFds[0] >= 0) fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string raw;
  auto drain = [&]() {
    if (pipeFds[0] < 0) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      // 0 is end of file; -1 with EAGAIN means nothing more for now.
      if (n <= 0) break;
      // Bytes past kMaxOutput are still read but dropped, which keeps the pipe emptied; e.g. with
      // 100 bytes of room left, a 4096-byte read keeps 100.
      const size_t room = CommandOutcome::kMaxOutput - std::min(raw.size(), CommandOutcome::kMaxOutput);
      raw.append(buffer, std::min(static_cast<size_t>(n), room));
    }
  };
  auto finish = [&]() {
    drain();
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    outcome.output = readable(raw);
  };
  if (rc != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    // posix_spawnp returns the error number rather than setting errno.
    outcome.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return outcome;
  }
  outcome.started = true;

  // A negative limit counts as zero: the child still gets one drain and one wait check before it
  // is killed.
  const int64_t deadline = monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    drain();
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      finish();
      outcome.exitStatus = statusOf(status);
      if (outcome.exitStatus != 0) {
        outcome.error = argv[0] + " ended with status " + std::to_string(outcome.exitStatus);
      }
      return outcome;
    }
    // EINTR retries on the next pass.
    if (done < 0 && errno != EINTR) {
      finish();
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
  // A blocking wait after SIGKILL reaps the child so no zombie is left; EINTR repeats the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  finish();
  outcome.timedOut = true;
  // Reports timeoutMs as given, even when it was negative.
  outcome.error = argv[0] + " did not finish within " + std::to_string(timeoutMs) + " ms";
  return outcome;
}

// Replaces the runner for every later command on any thread; an empty runner brings back
// runCommand.
void setCommandRunner(CommandRunner runner) {
  std::lock_guard<std::mutex> guard(runnerMutex());
  runnerSlot() = std::move(runner);
}

namespace {

// The runner is copied under the lock and called after releasing it, so a slow command does not
// hold the mutex and a runner may itself call setCommandRunner.
CommandOutcome runWithCurrentRunner(const std::vector<std::string>& argv, int timeoutMs) {
  CommandRunner runner;
  {
    std::lock_guard<std::mutex> guard(runnerMutex());
    runner = runnerSlot();
  }
  return runner ? runner(argv, timeoutMs) : runCommand(argv, timeoutMs);
}

}  // namespace

ServiceReading serviceReading(const std::string& serviceName, int timeoutMs) {
  const std::string unit = serviceUnit(serviceName);
  // A name missing from kServices reads as not installed, and no command is run.
  if (unit.empty()) {
    ServiceReading reading;
    reading.state = ServiceState::NotInstalled;
    return reading;
  }
  return serviceReadingFrom(runWithCurrentRunner(serviceStateCommandLine(unit), timeoutMs));
}

ServiceState serviceState(const std::string& serviceName, int timeoutMs) {
  return serviceReading(serviceName, timeoutMs).state;
}

bool serviceIsActive(const std::string& serviceName, int timeoutMs) {
  return serviceState(serviceName, timeoutMs) == ServiceState::Running;
}

CommandOutcome controlService(const std::string& serviceName, ServiceAction action,
                              int timeoutMs, bool noBlock) {
  const std::string unit = serviceUnit(serviceName);
  // An unknown name fails with started false, and no command is run.
  if (unit.empty()) {
    CommandOutcome outcome;
    outcome.error = "unknown service \"" + serviceName + "\"";
    return outcome;
  }
  return runWithCurrentRunner(serviceCommandLine(action, unit, commandsRunDirectly(), noBlock),
                              timeoutMs);
}

}  // namespace ovrasystem
