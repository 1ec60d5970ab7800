// Named timing scopes. Times are kept per name so a debugger or a test can see where a
// frame's time went; nothing is printed.
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "ovrasupport/ovrasupport.h"

namespace ovrasupport {

namespace {
// Counters and open start times for one scope name, shared by all threads that use that name.
struct ScopeStats {
  long long started = 0;
  long long ended = 0;
  // Start times of the open scopes per thread, innermost last.
  std::map<std::thread::id, std::vector<std::chrono::steady_clock::time_point>> open;
  double total_ms = 0.0;
};

struct ProfilerState {
  std::mutex mutex;
  // The transparent comparator lets find() look up a name without building another key.
  std::map<std::string, ScopeStats, std::less<>> scopes;
};

// Built on first use, so it exists even for calls made during static initialisation.
ProfilerState& state() {
  static ProfilerState s;
  return s;
}
}  // namespace

Profiler& Profiler::Get() {
  static Profiler profiler;
  return profiler;
}

void Profiler::ScopeStart(const char* name, std::string /*detail*/, int /*level*/) {
  const auto now = std::chrono::steady_clock::now();
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A null name is counted under the empty name.
  ScopeStats& stats = s.scopes[name != nullptr ? name : ""];
  ++stats.started;
  stats.open[std::this_thread::get_id()].push_back(now);
}

// Closes the innermost open scope of this name on the calling thread: starts at 0 and 2 ms, then
// ends at 5 and 9 ms, add 3 and 9, so 12 ms. An end with no matching start still counts but adds
// no time.
void Profiler::ScopeEnd(std::string name) {
  const auto now = std::chrono::steady_clock::now();
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // operator[] creates the entry when the name was never started.
  ScopeStats& stats = s.scopes[name];
  ++stats.ended;
  auto it = stats.open.find(std::this_thread::get_id());
  if (it != stats.open.end()) {
    stats.total_ms +=
        std::chrono::duration<double, std::milli>(now - it->second.back()).count();
    it->second.pop_back();
    // Dropping an emptied stack keeps the map from holding one entry per finished thread.
    if (it->second.empty()) stats.open.erase(it);
  }
}

// Starts minus ends over all threads; more ends than starts gives a negative count.
int Profiler::open_scopes(const std::string& name) const {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.scopes.find(name);
  return it == s.scopes.end() ? 0 : static_cast<int>(it->second.started - it->second.ended);
}

long long Profiler::started(const std::string& name) const {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.scopes.find(name);
  return it == s.scopes.end() ? 0 : it->second.started;
}

double Profiler::total_ms(const std::string& name) const {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.scopes.find(name);
  return it == s.scopes.end() ? 0.0 : it->second.total_ms;
}

// Open start times go too, so a ScopeEnd after this finds no start and adds no time.
void Profiler::reset() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.scopes.clear();
}

}  // namespace ovrasupport
