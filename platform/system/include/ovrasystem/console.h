// The console of a command-line program: prompts and the echo of what the user types.
#pragma once

#include <string>

namespace ovrasystem {

// Turns the terminal's echo of typed input on standard input on or off, keeping every
// other terminal setting; input typed ahead is kept. False, and nothing changed, when
// standard input is not a terminal (piped input is never echoed anyway). While echo is
// off, SIGINT, SIGTERM and SIGQUIT first put the terminal back as it was and then take
// their usual course, so an interrupted password prompt never leaves the terminal silent.
bool setConsoleEcho(bool on);

// Writes `text` to standard output and reads one line from standard input into `line`,
// without its line end (LF, or CR LF as piped from another system). With `hidden` the
// line is typed without echo and a line end follows it on standard output. False at the
// end of input.
bool promptLine(const std::string& text, bool hidden, std::string& line);

}  // namespace ovrasystem
