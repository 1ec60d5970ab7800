// A kind of limited line that outlives the exit's teardown: noted after the summaries'
// thread has stopped, its summary is still written (to standard error).
#include <cstdlib>

#include "ovralog/limited_log.h"
#include "ovralog/ovralog.h"

namespace {

ovra::LimitedLog* late = nullptr;   // never freed, as a kind kept by a leaked object is

void note_late() {
  late->note("late line: a");
  late->note("late line: b");
  late->note("late line: c");
}

}  // namespace

int main() {
  // Registered before the first kind is made: runs after the summaries' own teardown.
  std::atexit(note_late);
  late = new ovra::LimitedLog(ovra::OVRA_LOG_WARN, "late lines", 1, 3600000);
  late->note("early line: a");
  late->note("early line: b");
  return 0;
}
