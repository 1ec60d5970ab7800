// A figure against its baseline, measured the way load on a shared machine weighs on both
// alike: the two sides run alternately, run by run (A B, B A, A B, ...), each in a process
// of its own, and each pair of neighbouring runs gives one ratio; the figure is the median
// of those ratios with their spread (lowest and highest), never a best or a low point.
//
// A side is usually this benchmark started again with "--side NAME ...": the process
// measures one thing and prints it with printFigure(); figureOf() runs such a process and
// reads the figure back.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench_paired {

// Prints "FIGURE <value>" (and flushes) for the process that started this one; with a
// name, "FIGURE:<name> <value>", a figure besides the main one.
void printFigure(double value, const std::string& name = "");

// Runs `argv` (found on PATH, or a path) as a process of its own for at most
// `timeoutSeconds` and returns the last figure it printed; -1 when it printed none. Its
// other output lines are echoed, indented, when `echo`; named figures go to `named`.
double figureOf(const std::vector<std::string>& argv, int timeoutSeconds, bool echo = false,
                std::map<std::string, double>* named = nullptr);

// For benchmarks that draw on an X display: without one (no DISPLAY) the program runs
// itself again under xvfb-run with a screen of `screen` ("1280x1024x24"); returns only when
// a display is there (or exits when xvfb-run cannot run).
void needDisplay(int argc, char** argv, const std::string& screen);

// This program's own path, for starting it again as a side.
std::string selfPath();

// This process's peak resident memory so far (VmHWM) in MiB; -1 when unread.
double ownPeakMiB();

struct Spread {
  double median = 0, low = 0, high = 0;
  int count = 0;
};
Spread spreadOf(std::vector<double> values);

struct Pairs {
  std::vector<double> a, b;        // the baseline's and the subject's figure of each run
  std::vector<double> ratios() const;   // b / a, run by run (0 where a run failed)
  Spread ratio() const { return spreadOf(ratios()); }
};

// Runs `runs` pairs of `baseline` and `subject`, alternating which goes first, and prints a
// line per run naming both figures and their ratio (with `unit` after each figure).
Pairs alternate(int runs, const std::function<double()>& baseline, const std::function<double()>& subject,
                const std::string& unit);

// "0.82x median, spread 0.78-0.86 over 7 alternated runs (baseline 120 crops/s, 0.11 ... )".
std::string describe(const Pairs& pairs, const std::string& unit);

// How loaded the machine was: the load average, the cores this process may use, and the
// busy share of all cores over the run so far (call loadNote() once at the start to begin
// the count, again at the end for the figure).
std::string loadNote();

}  // namespace bench_paired
