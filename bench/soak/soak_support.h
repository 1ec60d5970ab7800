// Shared by the soak benchmarks: a program run as a child process, its resident memory, and
// the per-minute report with its target.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace soak {

// Resident memory of a process in megabytes; -1 when it cannot be read (the process ended).
double residentMb(pid_t pid);

// A program started with extra NAME=value environment entries, its standard output and
// error going to `outputPath`. Ended (SIGTERM, then SIGKILL, by its own id) on destruction.
class Child {
public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, std::string outputPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start();
  bool running();
  pid_t pid() const { return pid_; }
  // Ends the program; its exit code (128 + signal), -1 when it could not be waited for.
  int stop();

private:
  std::vector<std::string> argv_, env_;
  std::string outputPath_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// The minutes to run: the first argument when given (at least 1), else 10.
int minutesArgument(int argc, char** argv);

// Samples `pid` for `minutes` and prints a figure each minute (the lowest reading of its
// last 15 s, beside the minute's highest) with what `note` says of that minute (counts of
// the load, say); stops early when the process ends. Then prints the growth after the
// first `settleMinutes` against the figure at that point (the baseline of the same run)
// and whether it stayed under `limitMb`. True when met.
bool runAndReport(pid_t pid, int minutes, const std::function<std::string()>& note, int settleMinutes = 2,
                  double limitMb = 10.0);

}  // namespace soak
