// Command-line parsing for the console programs. Header-only, so only the programs that
// parse arguments need the parser (PkgConfig::TCLAP).
#pragma once

#include <tclap/CmdLine.h>

namespace ovrasystem {

// Parses with the parser's own exit turned off, so that the program returns from main
// (destructors run) instead of the parser calling exit(). A bad argument is reported with
// the parser's message and usage. False when the program is to end with status 1: after
// a bad argument, and after the help or version text.
inline bool parseCommandLine(TCLAP::CmdLine& cmd, int argc, const char* const* argv) {
  cmd.setExceptionHandling(false);
  try {
    cmd.parse(argc, argv);
  } catch (TCLAP::ArgException& e) {
    try {
      cmd.getOutput()->failure(cmd, e);
    } catch (TCLAP::ExitException&) {
    }
    return false;
  } catch (TCLAP::ExitException&) {
    return false;
  }
  return true;
}

}  // namespace ovrasystem
