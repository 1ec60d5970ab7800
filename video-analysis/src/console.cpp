#include "console.h"

#include <cstdio>
#include <locale>
#include <mutex>

namespace ovra {

namespace {

std::mutex& console_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The line and its end go out in one write: other writers in the process (the engine,
// the logger) do not take this mutex, and standard error is unbuffered.
void write_line(std::FILE* to, const std::string& line) {
  const std::string whole = line + "\n";
  std::lock_guard<std::mutex> lock(console_mutex());
  std::fwrite(whole.data(), 1, whole.size(), to);
  std::fflush(to);
}

}  // namespace

void console_out(const std::string& line) { write_line(stdout, line); }
void console_err(const std::string& line) { write_line(stderr, line); }

ConsoleLine::ConsoleLine(bool to_stderr) : to_stderr_(to_stderr) {
  // Numbers in the messages never follow the process locale.
  text_.imbue(std::locale::classic());
}

ConsoleLine::~ConsoleLine() {
  try {
    if (to_stderr_) console_err(text_.str());
    else console_out(text_.str());
  } catch (...) {
    // A message that cannot be built is dropped; reporting never stops the work.
  }
}

}  // namespace ovra
