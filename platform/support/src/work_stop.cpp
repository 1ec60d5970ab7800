/*
 * Holds a per-thread stop flag and deadline; each scope installs its value and its destructor
 * restores the one before, so scopes must unwind in reverse order.
 */
#include "ovrasupport/work_stop.h"

#include <algorithm>

namespace ovrasupport {

namespace {
thread_local const std::atomic<bool>* t_flag = nullptr;
thread_local std::chrono::steady_clock::time_point t_deadline = std::chrono::steady_clock::time_point::max();
}

StopScope::StopScope(const std::atomic<bool>* flag) : before_(t_flag) { t_flag = flag; }

StopScope::~StopScope() { t_flag = before_; }

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point deadline) : before_(t_deadline) {
  // Inner deadlines only tighten: an inner one later than the outer leaves the outer in force.
  t_deadline = std::min(t_deadline, deadline);
}

DeadlineScope::~DeadlineScope() { t_deadline = before_; }

bool stopRequested() {
  if (t_flag != nullptr && t_flag->load(std::memory_order_relaxed)) return true;
  return t_deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= t_deadline;
}

}  // namespace ovrasupport
