#include "soak_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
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

ResidentKinds residentKinds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  ResidentKinds kinds;
  while (std::getline(in, line)) {
    const double mb = line.size() > 9 ? std::atof(line.c_str() + 9) / 1024.0 : -1;
    if (line.rfind("RssAnon:", 0) == 0) kinds.anon = mb;
    if (line.rfind("RssFile:", 0) == 0) kinds.file = mb;
    if (line.rfind("RssShmem:", 0) == 0) kinds.shmem = mb;
  }
  return kinds;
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

Growth growthOf(const std::vector<double>& minuteMedians, int settleMinute) {
  constexpr int kWindow = 3;
  Growth g;
  const int minutes = static_cast<int>(minuteMedians.size());
  settleMinute = std::max(1, settleMinute);
  g.firstFrom = settleMinute;
  g.firstTo = settleMinute + kWindow - 1;
  g.lastFrom = minutes - kWindow + 1;
  g.lastTo = minutes;
  if (g.lastFrom <= g.firstTo) return g;
  auto window = [&](int from, int to) {
    return median(std::vector<double>(minuteMedians.begin() + (from - 1), minuteMedians.begin() + to));
  };
  g.valid = true;
  g.baseline = window(g.firstFrom, g.firstTo);
  g.last = window(g.lastFrom, g.lastTo);
  g.grown = g.last - g.baseline;
  return g;
}

namespace {

// The median minute's work from minute 2 on; -1 with fewer than two minutes.
double usualWork(const std::vector<long>& workPerMinute) {
  if (workPerMinute.size() < 2) return -1;
  return median(std::vector<double>(workPerMinute.begin() + 1, workPerMinute.end()));
}

}  // namespace

std::vector<int> stalledMinutes(const std::vector<long>& workPerMinute) {
  std::vector<int> stalled;
  const double usual = usualWork(workPerMinute);
  if (usual < 0) return stalled;
  const std::vector<double> judged(workPerMinute.begin() + 1, workPerMinute.end());
  for (size_t i = 0; i < judged.size(); ++i) {
    if (judged[i] <= 0 || judged[i] < usual / 2) stalled.push_back(static_cast<int>(i) + 2);
  }
  return stalled;
}

Verdict judge(const std::vector<double>& minuteMedians, const std::vector<long>& workPerMinute, int settleMinute,
              double limitMb) {
  Verdict v;
  v.growth = growthOf(minuteMedians, settleMinute);
  v.stalled = stalledMinutes(workPerMinute);
  v.usualWork = usualWork(workPerMinute);
  v.limitMb = limitMb;
  v.met = v.growth.valid && v.stalled.empty() && v.growth.grown < limitMb;
  return v;
}

std::string describe(const Verdict& v, const std::string& workWhat) {
  const Growth& g = v.growth;
  char line[600];
  if (!g.valid) {
    std::snprintf(line, sizeof line,
                  "too short for a figure: growth is judged from minutes %d-%d to the last three, so the run needs "
                  "at least %d minutes\n",
                  g.firstFrom, g.firstTo, g.firstTo + 3);
    return line;
  }
  std::snprintf(line, sizeof line,
                "median resident memory of minutes %d-%d: %.1f MB (baseline, after warm-up), of minutes %d-%d: "
                "%.1f MB (%.3fx); each the median of the three minutes' medians\n"
                "growth from minutes %d-%d to %d-%d: %.1f MB (target under %.0f MB): ",
                g.firstFrom, g.firstTo, g.baseline, g.lastFrom, g.lastTo, g.last,
                g.baseline > 0 ? g.last / g.baseline : -1.0, g.firstFrom, g.firstTo, g.lastFrom, g.lastTo, g.grown,
                v.limitMb);
  std::string text = line;
  if (!v.stalled.empty()) {
    std::string minutes;
    for (const int m : v.stalled) minutes += (minutes.empty() ? "" : ", ") + std::to_string(m);
    text += "not judged: the program stalled in minutes " + minutes + " (" + workWhat + " under half the " +
            std::to_string(static_cast<long>(v.usualWork)) + " of the median minute from minute 2)\n";
    return text;
  }
  return text + (v.met ? "met\n" : "NOT met\n");
}

bool runAndReport(pid_t pid, int minutes, const Work& work, const std::function<std::string()>& note,
                  int settleMinute, double limitMb) {
  // One reading a second. Buffers that come and go (frames queued while the program falls
  // behind, replies in flight) move single readings by tens of megabytes on a busy machine,
  // so a minute's figure is the median of its readings, shown with its highest; growth is
  // judged on the medians.
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> medians;
  std::vector<long> workDone;
  long workBefore = work.count();
  std::printf("minute 0: %.1f MB resident\n", residentMb(pid));
  std::fflush(stdout);
  for (int minute = 1; minute <= minutes; ++minute) {
    std::vector<double> readings, anon, file, shmem;
    for (int second = 1; second <= 60; ++second) {
      std::this_thread::sleep_until(start + std::chrono::seconds((minute - 1) * 60 + second));
      const double mb = residentMb(pid);
      const ResidentKinds kinds = residentKinds(pid);
      if (mb < 0) {
        std::printf("minute %d: the program ended\n", minute);
        return false;
      }
      readings.push_back(mb);
      anon.push_back(kinds.anon);
      file.push_back(kinds.file);
      shmem.push_back(kinds.shmem);
    }
    const long workNow = work.count();
    workDone.push_back(workNow - workBefore);
    workBefore = workNow;
    const double middle = median(readings);
    const double highest = *std::max_element(readings.begin(), readings.end());
    medians.push_back(middle);
    std::printf("minute %d: median %.1f MB resident (anonymous %.1f, files %.1f, shared %.1f), highest %.1f MB; "
                "%ld %s; %s\n",
                minute, middle, median(anon), median(file), median(shmem), highest, workDone.back(),
                work.what.c_str(), note().c_str());
    std::fflush(stdout);
  }
  const Verdict v = judge(medians, workDone, settleMinute, limitMb);
  std::printf("\n%s", describe(v, work.what).c_str());
  return v.met;
}

}  // namespace soak
