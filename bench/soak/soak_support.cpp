#include "soak_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace soak {

double residentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

Child::Child(std::vector<std::string> argv, std::vector<std::string> env, std::string outputPath)
    : argv_(std::move(argv)), env_(std::move(env)), outputPath_(std::move(outputPath)) {}

Child::~Child() { stop(); }

bool Child::start() {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  for (const std::string& extra : env_) envStrings.push_back(extra);
  std::vector<char*> args, envs;
  for (std::string& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : envStrings) envs.push_back(e.data());
  envs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return pid_ > 0;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return false;
}

int Child::stop() {
  if (!running()) return exitCode_;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    exitCode_ = 128 + SIGKILL;
    pid_ = -1;
  }
  return exitCode_;
}

int minutesArgument(int argc, char** argv) {
  return argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
}

bool runAndReport(pid_t pid, int minutes, const std::function<std::string()>& note, int settleMinutes,
                  double limitMb) {
  // Buffers that come and go (frames queued while the program falls behind, replies in
  // flight) move a single reading by tens of megabytes on a busy machine; what a leak
  // raises is the floor. Each minute's figure is the lowest of one reading a second over
  // its last 15 s; the highest reading of the minute is shown beside it.
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> figures;
  std::printf("minute 0: %.1f MB resident\n", residentMb(pid));
  std::fflush(stdout);
  double highest = 0;
  for (int minute = 1; minute <= minutes; ++minute) {
    double floor = -1;
    for (int second = 1; second <= 60; ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds((minute - 1) * 60 + second));
      const double mb = residentMb(pid);
      if (mb < 0) {
        std::printf("minute %d: the program ended\n", minute);
        return false;
      }
      highest = std::max(highest, mb);
      if (second > 45) floor = floor < 0 ? mb : std::min(floor, mb);
    }
    figures.push_back(floor);
    std::printf("minute %d: %.1f MB resident (highest %.1f MB); %s\n", minute, floor, highest, note().c_str());
    std::fflush(stdout);
    highest = 0;
  }
  if (static_cast<int>(figures.size()) <= settleMinutes) {
    std::printf("\ntoo short for a figure: the growth counts after minute %d\n", settleMinutes);
    return false;
  }
  const double settled = figures[settleMinutes - 1];
  const double last = figures.back();
  const double grown = last - settled;
  const bool met = grown < limitMb;
  std::printf("\nresident memory after minute %d: %.1f MB (baseline), after minute %d: %.1f MB (%.3fx)\n"
              "growth after the first %d minutes: %.1f MB (target under %.0f MB): %s\n",
              settleMinutes, settled, minutes, last, settled > 0 ? last / settled : -1.0, settleMinutes, grown,
              limitMb, met ? "met" : "NOT met");
  return met;
}

}  // namespace soak
