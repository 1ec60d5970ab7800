/*
 * Turns terminal echo on standard input off and on, and reads one line from standard input with or
 * without echo. Before echo goes off, guardEcho saves the current terminal mode and installs a
 * handler for SIGINT, SIGTERM and SIGQUIT. That handler puts the saved mode back and re-raises the
 * signal under its earlier disposition, so an interrupted hidden prompt does not leave the
 * terminal silent. Turning echo back on, or failing to turn it off, removes those handlers again.
 */
#include "ovrasystem/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace ovrasystem {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the handler needs, set before it is installed and read only by it.
termios savedMode{};
struct sigaction previousActions[kSignalCount];
bool installed[kSignalCount] = {};
bool guarding = false;

void restoreAndResignal(int signal) {
  tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal) sigaction(signal, &previousActions[i], nullptr);
  }
  // Blocked while this handler runs; delivered with its earlier meaning on return.
  raise(signal);
}

void guardEcho(const termios& mode) {
  // A second call while guarding keeps the first saved mode, which is the one that still had echo
  // on.
  if (guarding) return;
  savedMode = mode;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction previous {};
    installed[i] = false;
    // Signals that were ignored stay ignored; giving them a handler would make them act.
    if (sigaction(kSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    previousActions[i] = previous;
    struct sigaction action {};
    action.sa_handler = restoreAndResignal;
    sigemptyset(&action.sa_mask);
    // All three signals are blocked while the handler runs, so a second one cannot interrupt the
    // restore.
    for (const int other : kSignals) sigaddset(&action.sa_mask, other);
    installed[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
  guarding = true;
}

void unguardEcho() {
  if (!guarding) return;
  for (int i = 0; i < kSignalCount; ++i) {
    if (installed[i]) sigaction(kSignals[i], &previousActions[i], nullptr);
    installed[i] = false;
  }
  guarding = false;
}

}  // namespace

bool setConsoleEcho(bool on) {
  if (!isatty(STDIN_FILENO)) return false;
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  if (on) {
    mode.c_lflag |= ECHO;
  } else {
    guardEcho(mode);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  const bool done = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
  if (on || !done) unguardEcho();
  return done;
}

bool promptLine(const std::string& text, bool hidden, std::string& line) {
  // Echo goes off before the prompt appears, so nothing typed after it is shown.
  if (hidden) setConsoleEcho(false);
  std::cout << text << std::flush;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (hidden) {
    setConsoleEcho(true);
    std::cout << std::endl;
  }
  if (!read) return false;
  // Drops a trailing carriage return, so input ending in "\r\n" gives the same text as "\n".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace ovrasystem
