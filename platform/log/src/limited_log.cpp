#include "ovralog/limited_log.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "ovralog/ovralog.h"

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct ovra::LimitedLog::State {
  int level = ovra::OVRA_LOG_WARN;
  std::string kind;
  int asIs = kAsIs;
  int intervalMs = kIntervalMs;
  std::mutex mutex;
  int64_t since = INT64_MIN / 2;   // the interval's start
  int written = 0;                 // lines written as they are in it
  long long leftOut = 0;           // lines counted in it
  std::string first;               // the first of those

  // With the lock held: the summary of the interval, if any line was left out of it.
  void summarise() {
    if (leftOut == 0) return;
    std::ostringstream text;
    text << kind << ": " << leftOut << " more such line" << (leftOut == 1 ? "" : "s") << " in "
         << static_cast<double>(intervalMs) / 1000.0 << " s, not written one by one (the first: " << first << ")";
    ovra::OvraLog::instance().write(level, text.str());
    leftOut = 0;
    first.clear();
  }
};

namespace {

// Writes each kind's summary when its interval ends: one thread for all kinds, started when
// a first line is left out, stopped (with every summary written) at exit. Never destroyed:
// a kind may outlive the exit's teardown (kept by something never freed, noted from a
// thread still running), and its summaries are then written at once.
class Summaries {
public:
  static Summaries& instance() {
    static Summaries* summaries = new Summaries;
    return *summaries;
  }

  void due(const std::shared_ptr<ovra::LimitedLog::State>& state, int64_t at) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopped_) {
        due_.emplace(at, state);
        // While stopping, what falls due is written by stop() itself.
        if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
        wake_.notify_one();
        return;
      }
    }
    write(state);
  }

private:
  // The log's teardown comes after this one's (it exists before it).
  Summaries() {
    ovra::OvraLog::instance();
    std::atexit([] { instance().stop(); });
  }

  void stop() {
    std::multimap<int64_t, std::weak_ptr<ovra::LimitedLog::State>> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      left.swap(due_);
    }
    for (auto& entry : left) write(entry.second);
  }

  static void write(const std::weak_ptr<ovra::LimitedLog::State>& weak) {
    const std::shared_ptr<ovra::LimitedLog::State> state = weak.lock();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->summarise();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      if (due_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const int64_t wait = due_.begin()->first - nowMs();
      if (wait > 0) {
        wake_.wait_for(lock, std::chrono::milliseconds(wait));
        continue;
      }
      const std::weak_ptr<ovra::LimitedLog::State> state = due_.begin()->second;
      due_.erase(due_.begin());
      lock.unlock();
      write(state);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<int64_t, std::weak_ptr<ovra::LimitedLog::State>> due_;
  bool stopping_ = false;
  bool stopped_ = false;   // the thread is gone: summaries are written as they fall due
  std::thread thread_;
};

}  // namespace

ovra::LimitedLog::LimitedLog(int level, std::string kind, int asIs, int intervalMs) : state_(std::make_shared<State>()) {
  Summaries::instance();   // outlives every kind made after it
  state_->level = level;
  state_->kind = std::move(kind);
  state_->asIs = asIs;
  state_->intervalMs = intervalMs;
}

ovra::LimitedLog::~LimitedLog() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->summarise();
}

void ovra::LimitedLog::note(const std::string& line) {
  const int64_t now = nowMs();
  int64_t summaryAt = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    if (now - s.since >= s.intervalMs) {
      // A summary not yet written (its thread is late) comes before the new interval.
      s.summarise();
      s.since = now;
      s.written = 0;
    }
    if (s.written < s.asIs) {
      ++s.written;
      ovra::OvraLog::instance().write(s.level, line);
      return;
    }
    if (s.leftOut++ == 0) {
      s.first = line;
      summaryAt = s.since + s.intervalMs;
    }
  }
  if (summaryAt != 0) Summaries::instance().due(state_, summaryAt);
}
