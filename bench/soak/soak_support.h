// Shared by the soak benchmarks (whose programs run as kestrova_testing::BackgroundProgram):
// a process's resident memory and the per-minute report with its target.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace soak {

// Resident memory of a process in megabytes; -1 when it cannot be read (the process ended).
double residentMb(pid_t pid);

// The process's resident memory split by kind, in megabytes: anonymous (heaps, stacks),
// file-backed (libraries, mapped files) and shared memory; all -1 when unreadable.
struct ResidentKinds {
  double anon = -1;
  double file = -1;
  double shmem = -1;
};
ResidentKinds residentKinds(pid_t pid);

// The minutes to run: the first argument when given (at least 1), else 10.
int minutesArgument(int argc, char** argv);

// The middle value (the mean of the two middle ones for an even count); -1 when empty.
double median(std::vector<double> values);

// The growth verdict of a run from its minutes' medians: the median of the three minutes
// from `settleMinute` on (the baseline, after warm-up) against the median of the last
// three, so that no single inflated or quiet minute decides it. The run must hold both
// windows without overlap (at least settleMinute + 5 minutes); `valid` false otherwise.
struct Growth {
  bool valid = false;
  int firstFrom = 0, firstTo = 0, lastFrom = 0, lastTo = 0;   // minutes, counted from 1
  double baseline = 0;
  double last = 0;
  double grown = 0;
};
Growth growthOf(const std::vector<double>& minuteMedians, int settleMinute);

// Samples `pid` once a second for `minutes` and prints each minute's median and highest
// reading (and the median's split by kind) with what `note` says of that minute (counts of
// the load, say); stops early when the process ends. Then prints the growth (growthOf from
// `settleMinute`) and whether it stayed under `limitMb`. True when met.
bool runAndReport(pid_t pid, int minutes, const std::function<std::string()>& note, int settleMinute = 2,
                  double limitMb = 10.0);

}  // namespace soak
