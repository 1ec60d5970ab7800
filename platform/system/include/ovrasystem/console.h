// The console of a command-line program: echo of what the user types.
#pragma once

namespace ovrasystem {

// Turns the terminal's echo of typed input on standard input on or off, keeping every
// other terminal setting; input typed ahead is kept. False, and nothing changed, when
// standard input is not a terminal (piped input is never echoed anyway).
bool setConsoleEcho(bool on);

}  // namespace ovrasystem
