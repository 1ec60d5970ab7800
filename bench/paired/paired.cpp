/*
 * Implements the helpers that paired.h declares for alternated baseline-against-subject
 * benchmarks. A side process prints its figure as a tagged line with printFigure, and figureOf
 * runs that process and scans its output for those tags. alternate collects both sides' figures
 * into Pairs, whose run-by-run ratios spreadOf reduces to a median and range that describe
 * formats. loadNote keeps its first /proc/stat reading in a function-local static, so its first
 * call starts the busy-share count. needDisplay and selfPath let a benchmark restart itself under
 * xvfb-run or as a side.
 */
#include "paired.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kestrova_testing/process.h"

namespace bench_paired {

// A blank after FIGURE marks the main figure and a colon marks a named one, which is how figureOf
// tells them apart.
void printFigure(double value, const std::string& name) {
  if (name.empty()) {
    std::printf("FIGURE %.6f\n", value);
  } else {
    std::printf("FIGURE:%s %.6f\n", name.c_str(), value);
  }
  // Flushing puts the line into the reading process's pipe at once, so a side that is stopped
  // afterwards has still delivered it.
  std::fflush(stdout);
}

double figureOf(const std::vector<std::string>& argv, int timeoutSeconds, bool echo,
                std::map<std::string, double>* named) {
  std::string out;
  const int rc = kestrova_testing::run_program(argv, &out, timeoutSeconds * 1000);
  double figure = -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Each main figure line overwrites the previous one, so the last printed wins; the offset 7
    // skips "FIGURE ".
    if (line.rfind("FIGURE ", 0) == 0) {
      figure = std::atof(line.c_str() + 7);
    } else if (line.rfind("FIGURE:", 0) == 0) {
      // For "FIGURE:gap 12.5" the blank is at 10, so the name is substr(7, 3) = "gap" and atof
      // reads " 12.5"; without a map, named figures are dropped.
      const size_t blank = line.find(' ');
      if (named != nullptr && blank != std::string::npos) (*named)[line.substr(7, blank - 7)] = std::atof(line.c_str() + blank);
    } else if (echo) {
      std::printf("    %s\n", line.c_str());
    }
  }
  // A non-zero exit discards any figure already read, so a failing side gives -1.
  if (rc != 0) {
    std::fprintf(stderr, "%s ended with %d\n", argv.front().c_str(), rc);
    return -1;
  }
  return figure;
}

void needDisplay(int argc, char** argv, const std::string& screen) {
  if (getenv("DISPLAY") != nullptr) return;
  // With argv {bench, 7} this runs xvfb-run -a -s "-screen 0 1280x1024x24" bench 7, and the
  // restarted process then finds DISPLAY set.
  std::vector<std::string> again = {"xvfb-run", "-a", "-s", "-screen 0 " + screen};
  for (int i = 0; i < argc; ++i) again.push_back(argv[i]);
  std::vector<char*> raw;
  for (std::string& arg : again) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  execvp(raw[0], raw.data());
  // execvp returns only when it failed, so reaching here means xvfb-run could not be started.
  std::perror("xvfb-run");
  std::exit(1);
}

double ownPeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is given in kB, so dividing by 1024 gives MiB; atof skips the blanks and stops at "
    // kB".
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

std::string selfPath() {
  char buffer[PATH_MAX];
  // readlink does not terminate the buffer, so the returned length builds the string; on -1 the
  // path is empty.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

Spread spreadOf(std::vector<double> values) {
  Spread s;
  s.count = static_cast<int>(values.size());
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // Sorted {3,1,2} gives 2; {4,1,3,2} gives (2+3)/2 = 2.5.
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}

std::vector<double> Pairs::ratios() const {
  std::vector<double> out;
  // A failed figure on either side gives ratio 0, which stays in the spread and pulls the median
  // down.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] > 0 && b[i] > 0 ? b[i] / a[i] : 0);
  return out;
}

Pairs alternate(int runs, const std::function<double()>& baseline, const std::function<double()>& subject,
                const std::string& unit) {
  Pairs p;
  for (int i = 0; i < runs; ++i) {
    double a, b;
    // Even runs start with the baseline and odd runs with the subject, so neither side always runs
    // first.
    if (i % 2 == 0) {
      a = baseline();
      b = subject();
    } else {
      b = subject();
      a = baseline();
    }
    p.a.push_back(a);
    p.b.push_back(b);
    std::printf("  run %d (%s first): baseline %.1f %s, measured %.1f %s, ratio %.3f\n", i + 1,
                i % 2 == 0 ? "baseline" : "measured", a, unit.c_str(), b, unit.c_str(), a > 0 && b > 0 ? b / a : 0.0);
    std::fflush(stdout);
  }
  return p;
}

std::string describe(const Pairs& pairs, const std::string& unit) {
  const Spread r = pairs.ratio(), a = spreadOf(pairs.a), b = spreadOf(pairs.b);
  char line[512];
  std::snprintf(line, sizeof line,
                "%.2fx median, spread %.2f-%.2f over %d alternated runs (measured %.1f %s [%.1f-%.1f], "
                "baseline %.1f %s [%.1f-%.1f])",
                r.median, r.low, r.high, r.count, b.median, unit.c_str(), b.low, b.high, a.median, unit.c_str(),
                a.low, a.high);
  return line;
}

namespace {
// Busy and total jiffies of all cores from /proc/stat.
std::pair<long long, long long> cpuTimes() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  // The first /proc/stat line is the all-cores row of cumulative jiffies, so only differences
  // between readings mean anything.
  const long long busy = user + nice + system + irq + softirq + steal;
  return {busy, busy + idle + iowait};
}
}  // namespace

std::string loadNote() {
  static const std::pair<long long, long long> start = cpuTimes();
  const std::pair<long long, long long> now = cpuTimes();
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    }
  }
  char line[512];
  const long long total = now.second - start.second;
  std::snprintf(line, sizeof line, "load average %s; %ld cores online, this benchmark on CPUs %s",
                load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1)).c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), cpus.c_str());
  std::string text = line;
  // The busy share is added only once jiffies have passed since the first call, which also avoids
  // dividing by zero.
  if (total > 0) {
    std::snprintf(line, sizeof line, "; all cores %.0f%% busy since the start",
                  100.0 * static_cast<double>(now.first - start.first) / static_cast<double>(total));
    text += line;
  }
  return text;
}

}  // namespace bench_paired
