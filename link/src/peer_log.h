// Log lines a peer can cause once per request or message: a refusal, a request it got
// wrong, an item it asked for that is not there. A peer can send thousands of such requests
// a second, and a line for each would push what the log held before out of its rotation.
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

class PeerLog {
public:
  static constexpr int kAsIs = 10;
  static constexpr int kIntervalMs = 10000;

  // `kind` names the lines in their summary; `level` is an ovra::OvraLogLevel.
  PeerLog(int level, std::string kind, int asIs = kAsIs, int intervalMs = kIntervalMs);
  ~PeerLog();   // writes the summary of what is still counted
  PeerLog(const PeerLog&) = delete;
  PeerLog& operator=(const PeerLog&) = delete;

  // A line of this kind: written, or counted for the summary. Thread-safe.
  void note(const std::string& line);

  struct State;

private:
  std::shared_ptr<State> state_;
};
