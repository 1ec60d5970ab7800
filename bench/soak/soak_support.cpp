#include "soak_support.h"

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
