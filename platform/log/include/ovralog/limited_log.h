// Log lines something outside can cause at any rate: a peer's refusal, a request it got
// wrong, an item it asked for that is not there, a library's complaint repeated in a loop.
// Thousands of them a second would push what the log held before out of its rotation.
// So each kind of line is written as it is at most `asIs` times an interval; those after
// that are counted, and once the interval is over one line says how many there were and
// gives the first of them whole:
//   web server refused a picture (503): 6990 more such lines in 10 s, not written one by one (the first: web server
//   refused a picture (503): the pictures in work hold all of web_server_memory_mb (128))
// The summary comes on time whether or not more lines follow (one thread for all kinds,
// started with the first line left out), and when the kind ends.
#pragma once

#include <memory>
#include <string>

namespace ovra {

class LimitedLog {
public:
  static constexpr int kAsIs = 10;
  static constexpr int kIntervalMs = 10000;

  // `kind` names the lines in their summary; `level` is an ovra::OvraLogLevel.
  LimitedLog(int level, std::string kind, int asIs = kAsIs, int intervalMs = kIntervalMs);
  ~LimitedLog();   // writes the summary of what is still counted
  LimitedLog(const LimitedLog&) = delete;
  LimitedLog& operator=(const LimitedLog&) = delete;

  // A line of this kind: written, or counted for the summary. Thread-safe.
  void note(const std::string& line);

  struct State;

private:
  std::shared_ptr<State> state_;
};

}  // namespace ovra
