/*
 * Lists the shared libraries an ELF file names (readelf -d) or loads (ldd) by running each tool
 * through run_program with a 30 s limit and picking names out of its text, and filters such lists
 * by prefix. A tool that exits nonzero gives an empty list.
 */
#include "kestrova_testing/linkage.h"

#include <sstream>

#include "kestrova_testing/process.h"

namespace kestrova_testing {

std::vector<std::string> needed_libraries(const std::string& path) {
  std::string out;
  std::vector<std::string> names;
  if (run_program({"readelf", "-d", "-W", path}, &out, 30000) != 0) return names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    // The name sits between the first '[' and the last ']' of a NEEDED line, e.g. "Shared library:
    // [libc.so.6]" gives libc.so.6; lines without both brackets are skipped.
    const size_t open = line.find('['), close = line.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      names.push_back(line.substr(open + 1, close - open - 1));
    }
  }
  return names;
}

std::vector<std::string> loaded_libraries(const std::string& path) {
  std::string out;
  std::vector<std::string> names;
  if (run_program({"ldd", path}, &out, 30000) != 0) return names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    const size_t slash = first.rfind('/');
    // Only the first word of each ldd line counts, cut after its last '/', so
    // "/lib64/ld-linux-x86-64.so.2 (0x...)" gives ld-linux-x86-64.so.2 and "libc.so.6 => ..."
    // gives libc.so.6.
    names.push_back(slash == std::string::npos ? first : first.substr(slash + 1));
  }
  return names;
}

std::vector<std::string> starting_with(const std::vector<std::string>& libraries, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& lib : libraries) {
    // An empty prefix matches every name; a name shorter than the prefix never matches.
    if (lib.compare(0, prefix.size(), prefix) == 0) found.push_back(lib);
  }
  return found;
}

}  // namespace kestrova_testing
