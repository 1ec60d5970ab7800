// Long work done for someone who may leave (a request whose client has gone) gives up at
// its next step once its stop flag is set. The flag of the work a thread does now is the
// thread's own, so code deep in a call (a decoder's progress checks) finds it without it
// being passed through every call.
#pragma once

#include <atomic>
#include <chrono>

namespace ovrasupport {

class StopScope {
public:
  // Work on this thread stops once `flag` is set, until the scope ends (null: nothing
  // stops it). Scopes nest; the one before is in force again afterwards.
  explicit StopScope(const std::atomic<bool>* flag);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

private:
  const std::atomic<bool>* before_;
};

// Work on this thread also stops once `deadline` has passed, until the scope ends: a bound
// on time kept where the work is done (a decoder's progress checks). Scopes nest; the
// earlier deadline holds.
class DeadlineScope {
public:
  explicit DeadlineScope(std::chrono::steady_clock::time_point deadline);
  explicit DeadlineScope(std::chrono::milliseconds within)
      : DeadlineScope(std::chrono::steady_clock::now() + within) {}
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
  std::chrono::steady_clock::time_point before_;
};

// Whether the work the calling thread does now should stop: its stop flag is set or its
// deadline has passed.
bool stopRequested();

}  // namespace ovrasupport
