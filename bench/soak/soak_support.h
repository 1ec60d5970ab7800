// Shared by the soak benchmarks (whose programs run as kestrova_testing::BackgroundProgram):
// a process's resident memory, the work the program kept doing, and the per-minute report
// with its target.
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

// The work a soak keeps its program doing (frames the viewer saw, requests answered), as a
// count that only rises; read at every minute's end.
struct Work {
  std::string what;                 // how a minute's count reads: "frames shown", say
  std::function<long()> count;
};

// Minutes in which the program did far less than usual: under half the median minute's
// work (or none), counted from minute 2 (the first holds the start-up). Memory read while
// the program stood still looks flat whatever it would do running, so such a run says
// nothing of growth. Minutes counted from 1, in order.
std::vector<int> stalledMinutes(const std::vector<long>& workPerMinute);

// What a run comes to: growth judged as growthOf says, unless the program stalled.
struct Verdict {
  Growth growth;
  std::vector<int> stalled;
  double usualWork = 0;             // the median minute's work, from minute 2
  double limitMb = 0;
  bool met = false;
};
Verdict judge(const std::vector<double>& minuteMedians, const std::vector<long>& workPerMinute, int settleMinute,
              double limitMb);

// The verdict's lines as the soaks print them.
std::string describe(const Verdict& verdict, const std::string& workWhat);

// Samples `pid` once a second for `minutes` and prints each minute's median and highest
// reading (and the median's split by kind), the work done in that minute and what `note`
// says of it (counts of the load, say); stops early when the process ends. Then prints the
// verdict (judge with `settleMinute` and `limitMb`). True when met.
bool runAndReport(pid_t pid, int minutes, const Work& work, const std::function<std::string()>& note,
                  int settleMinute = 2, double limitMb = 10.0);

}  // namespace soak
