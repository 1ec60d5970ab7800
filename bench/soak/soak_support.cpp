/*
 * Reads a process's resident memory from /proc/<pid>/status and turns a once-a-second sampling of
 * it into a per-minute report and a growth verdict. runAndReport drives the sampling, calling
 * residentMb and residentKinds each second and reducing each minute to its median. At the end it
 * hands the minute medians to growthOf, which compares a three-minute window from the settle
 * minute with the last three. The run passes when that growth stays strictly under the limit in
 * megabytes.
 */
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
    // The figure is in kB, and atof skips the blanks after "VmRSS:" and stops at " kB", so "VmRSS:
    // 204800 kB" gives 200.0. An unreadable file or a missing line gives -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

ResidentKinds residentKinds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  ResidentKinds kinds;
  while (std::getline(in, line)) {
    // Offset 9 is the length of "RssShmem:". After the 8-character "RssAnon:" and "RssFile:" it
    // only drops the whitespace that follows the colon.
    const double mb = line.size() > 9 ? std::atof(line.c_str() + 9) / 1024.0 : -1;
    if (line.rfind("RssAnon:", 0) == 0) kinds.anon = mb;
    if (line.rfind("RssFile:", 0) == 0) kinds.file = mb;
    if (line.rfind("RssShmem:", 0) == 0) kinds.shmem = mb;
  }
  return kinds;
}

int minutesArgument(int argc, char** argv) {
  // atoi gives 0 for a non-number, which is then raised to 1.
  return argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  const size_t middle = values.size() / 2;
  // nth_element puts the middle value at index middle with nothing larger before it, so for an
  // even count the lower middle value is the largest of the first half. For {4,1,3,2}: index 2
  // holds 3, the largest of {1,2} is 2, and the result is 2.5.
  std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
  if (values.size() % 2 != 0) return values[middle];
  const double upper = values[middle];
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(middle));
  return (lower + upper) / 2;
}

Growth growthOf(const std::vector<double>& minuteMedians, int settleMinute) {
  constexpr int kWindow = 3;
  Growth g;
  const int minutes = static_cast<int>(minuteMedians.size());
  settleMinute = std::max(1, settleMinute);
  g.firstFrom = settleMinute;
  g.firstTo = settleMinute + kWindow - 1;
  g.lastFrom = minutes - kWindow + 1;
  g.lastTo = minutes;
  // Minutes count from 1. With 12 minutes and settle 2, the windows are 2-4 and 10-12. Both
  // windows must fit without overlap, so at least settle + 5 minutes are needed: 6 minutes gives
  // lastFrom 4, which is not above firstTo 4.
  if (g.lastFrom <= g.firstTo) return g;
  auto window = [&](int from, int to) {
    // Turns the inclusive 1-based minutes into the half-open index range [from-1, to).
    return median(std::vector<double>(minuteMedians.begin() + (from - 1), minuteMedians.begin() + to));
  };
  g.valid = true;
  g.baseline = window(g.firstFrom, g.firstTo);
  g.last = window(g.lastFrom, g.lastTo);
  g.grown = g.last - g.baseline;
  return g;
}

bool runAndReport(pid_t pid, int minutes, const std::function<std::string()>& note, int settleMinute,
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
    std::vector<double> readings, anon, file, shmem;
    for (int second = 1; second <= 60; ++second) {
      // Sleeping until fixed marks counted from start keeps each reading on its second, so the
      // time spent reading does not drift across the run.
      std::this_thread::sleep_until(start + std::chrono::seconds((minute - 1) * 60 + second));
      const double mb = residentMb(pid);
      const ResidentKinds kinds = residentKinds(pid);
      // A vanished process fails the whole run at once, with no growth figure.
      if (mb < 0) {
        std::printf("minute %d: the program ended\n", minute);
        return false;
      }
      readings.push_back(mb);
      anon.push_back(kinds.anon);
      file.push_back(kinds.file);
      shmem.push_back(kinds.shmem);
    }
    const double middle = median(readings);
    const double highest = *std::max_element(readings.begin(), readings.end());
    medians.push_back(middle);
    std::printf("minute %d: median %.1f MB resident (anonymous %.1f, files %.1f, shared %.1f), highest %.1f MB; %s\n",
                minute, middle, median(anon), median(file), median(shmem), highest, note().c_str());
    std::fflush(stdout);
  }
  const Growth g = growthOf(medians, settleMinute);
  if (!g.valid) {
    std::printf("\ntoo short for a figure: growth is judged from minutes %d-%d to the last three, so the run needs "
                "at least %d minutes\n",
                g.firstFrom, g.firstTo, g.firstTo + 3);
    return false;
  }
  const bool met = g.grown < limitMb;
  std::printf("\nmedian resident memory of minutes %d-%d: %.1f MB (baseline, after warm-up), of minutes %d-%d: %.1f MB "
              "(%.3fx); each the median of the three minutes' medians\n"
              "growth from minutes %d-%d to %d-%d: %.1f MB (target under %.0f MB): %s\n",
              g.firstFrom, g.firstTo, g.baseline, g.lastFrom, g.lastTo, g.last,
              g.baseline > 0 ? g.last / g.baseline : -1.0, g.firstFrom, g.firstTo, g.lastFrom, g.lastTo, g.grown,
              limitMb, met ? "met" : "NOT met");
  return met;
}

}  // namespace soak
