// Clocks, sleeping and thread priority.
#include "ovrasupport/ovrasupport.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace ovrasupport {

namespace {
// The test clock is one atomic pair: readers never see a half-written value because
// the flag is published after the time (release) and read before it (acquire).
std::atomic<bool> g_test_clock_on{false};
std::atomic<int64_t> g_test_clock_ms{0};
}  // namespace

int64_t getEpochTimeMs() {
  if (g_test_clock_on.load(std::memory_order_acquire)) {
    return g_test_clock_ms.load(std::memory_order_acquire);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_test_clock(int64_t epoch_ms) {
  g_test_clock_ms.store(epoch_ms, std::memory_order_release);
  g_test_clock_on.store(true, std::memory_order_release);
}

void advance_test_clock(int64_t delta_ms) {
  g_test_clock_ms.fetch_add(delta_ms, std::memory_order_acq_rel);
}

void clear_test_clock() { g_test_clock_on.store(false, std::memory_order_release); }

bool test_clock_active() { return g_test_clock_on.load(std::memory_order_acquire); }

void getTimeMonotonic(timeval& out) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  out.tv_sec = static_cast<time_t>(us / 1000000);
  out.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

double diffclock(timeval end, timeval start) {
  return static_cast<double>(end.tv_sec - start.tv_sec) * 1000.0 +
         static_cast<double>(end.tv_usec - start.tv_usec) / 1000.0;
}

void sleep_ms(int ms) {
  if (ms <= 0) return;
  // sleep_for resumes after signals, so the full time passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool set_current_thread_high_priority() {
  // Linux keeps a nice value per thread; lowering it needs CAP_SYS_NICE (or an
  // RLIMIT_NICE allowance), which an unprivileged process usually lacks.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (current == -1 && errno != 0) return false;
  const int wanted = current > -10 ? -10 : current;
  if (wanted == current) return true;
  return setpriority(PRIO_PROCESS, tid, wanted) == 0;
}

}  // namespace ovrasupport
