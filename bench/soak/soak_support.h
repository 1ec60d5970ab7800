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

// The minutes to run: the first argument when given (at least 1), else 10.
int minutesArgument(int argc, char** argv);

// The middle value (the mean of the two middle ones for an even count); -1 when empty.
double median(std::vector<double> values);

// Samples `pid` once a second for `minutes` and prints each minute's median and highest
// reading with what `note` says of that minute (counts of the load, say); stops early when
// the process ends. Then prints the growth of the median after the first `settleMinutes`
// against the median at that point (the baseline of the same run) and whether it stayed
// under `limitMb`. True when met.
bool runAndReport(pid_t pid, int minutes, const std::function<std::string()>& note, int settleMinutes = 2,
                  double limitMb = 10.0);

}  // namespace soak
