// Build step: writes ovrad.defaults.conf from the agent's table of built-in defaults.
#include <cstdio>
#include <fstream>

#include "agent/config/daemon_defaults.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << daemonDefaultsFileText();
  out.close();
  return out ? 0 : 1;
}
