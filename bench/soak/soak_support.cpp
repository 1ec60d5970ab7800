#include "soak_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace soak {

double residentMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

int minutesArgument(int argc, char** argv) {
  return argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  const size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
  if (values.size() % 2 != 0) return values[middle];
  const double upper = values[middle];
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(middle));
  return (lower + upper) / 2;
}

bool runAndReport(pid_t pid, int minutes, const std::function<std::string()>& note, int settleMinutes,
                  double limitMb) {
  // One reading a second. Buffers that come and go (frames queued while the program falls
  // behind, replies in flight) move single readings by tens of megabytes on a busy machine,
  // so a minute's figure is the median of its readings, shown with its highest; growth is
  // judged on the medians.
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> medians;
  std::printf("minute 0: %.1f MB resident\n", residentMb(pid));
  std::fflush(stdout);
  for (int minute = 1; minute <= minutes; ++minute) {
    std::vector<double> readings;
    for (int second = 1; second <= 60; ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds((minute - 1) * 60 + second));
      const double mb = residentMb(pid);
      if (mb < 0) {
        std::printf("minute %d: the program ended\n", minute);
        return false;
      }
      readings.push_back(mb);
    }
    const double middle = median(readings);
    const double highest = *std::max_element(readings.begin(), readings.end());
    medians.push_back(middle);
    std::printf("minute %d: median %.1f MB resident, highest %.1f MB; %s\n", minute, middle, highest,
                note().c_str());
    std::fflush(stdout);
  }
  if (static_cast<int>(medians.size()) <= settleMinutes) {
    std::printf("\ntoo short for a figure: the growth counts after minute %d\n", settleMinutes);
    return false;
  }
  const double settled = medians[settleMinutes - 1];
  const double last = medians.back();
  const double grown = last - settled;
  const bool met = grown < limitMb;
  std::printf("\nmedian resident memory in minute %d: %.1f MB (baseline), in minute %d: %.1f MB (%.3fx)\n"
              "growth after the first %d minutes: %.1f MB (target under %.0f MB): %s\n",
              settleMinutes, settled, minutes, last, settled > 0 ? last / settled : -1.0, settleMinutes, grown,
              limitMb, met ? "met" : "NOT met");
  return met;
}

}  // namespace soak
