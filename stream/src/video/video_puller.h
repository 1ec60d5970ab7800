// The frame source of one stream: one thread reading a live URL or a video file and
// pushing stamped frames into the stream's frame queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace ovra {

class FrameQueue;
class StreamConfig;

class VideoPuller {
public:
  VideoPuller(FrameQueue* queue, StreamConfig* settings) : settings(settings), queue(queue) {}
  virtual ~VideoPuller() = default;
  VideoPuller(const VideoPuller&) = delete;
  VideoPuller& operator=(const VideoPuller&) = delete;

  virtual void connect(std::string url) = 0;
  virtual void disconnect() = 0;               // stops and joins the thread
  virtual bool is_connected() = 0;
  virtual int64_t get_last_update() = 0;       // epoch ms
  virtual std::string get_url() = 0;           // "" when not connected
  virtual void set_int_option(int value) = 0;
  virtual double get_fps() = 0;
  // Why the source stopped before its end ("" while it runs, after its end, and for live
  // sources, which say so in their log and state).
  virtual std::string get_error() { return std::string(); }

protected:
  StreamConfig* settings;   // not owned
  FrameQueue* queue;        // not owned
};

// A puller's reading thread and the state it shares (which has an atomic `running`
// flag). The state lives until the thread has been joined.
template <class State>
class PullThread {
public:
  PullThread() = default;
  ~PullThread() { stop(); }
  PullThread(const PullThread&) = delete;
  PullThread& operator=(const PullThread&) = delete;

  // Runs `body(state)` on a new thread; the caller stops any previous one first.
  template <class Body>
  void start(std::unique_ptr<State> state, Body body) {
    state_ = std::move(state);
    thread_ = std::thread(body, state_.get());
  }
  // Clears the running flag, joins the thread and drops the state.
  void stop() {
    if (!state_) return;
    state_->running = false;
    if (thread_.joinable()) thread_.join();
    state_.reset();
  }
  // The running thread's state; nullptr when there is none.
  State* state() const { return state_.get(); }

private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace ovra
