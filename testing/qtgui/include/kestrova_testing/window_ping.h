// How long a program takes to answer its X window, asked from outside: a synthetic Expose
// of the window's top-left corner is sent to it, and the drawing it makes there (seen with
// the Damage extension) is the answer. Qt handles the exposure and draws on its window's
// thread, so the longest wait over a span is that thread's largest gap (to the step of the
// asking). (Qt 5.15 does not answer a window manager's _NET_WM_PING.)
//
//   kestrova_testing::WindowPinger pinger(wait_window("^Acme$", 30000, app.pid()));
//   const int gap = pinger.largest_gap_ms(5000);   // -1: an answer never came
#pragma once

#include <functional>
#include <string>

struct xcb_connection_t;

namespace kestrova_testing {

class WindowPinger {
public:
  // `window_id`: the window's id as xdotool gives it (decimal).
  explicit WindowPinger(const std::string& window_id);
  ~WindowPinger();
  WindowPinger(const WindowPinger&) = delete;
  WindowPinger& operator=(const WindowPinger&) = delete;

  // Whether the display could be opened, the window named and its drawing watched.
  bool ok() const { return connection_ != nullptr && window_ != 0; }
  // One ping: the milliseconds until its answer, -1 when none came within `timeout_ms`.
  int ping(int timeout_ms);
  // Pings every `step_ms` for `duration_ms`, or until `done` answers true (asked between
  // pings); the longest time an answer took, -1 when one never came within `duration_ms`.
  int largest_gap_ms(int duration_ms, int step_ms = 20, const std::function<bool()>& done = nullptr);

private:
  xcb_connection_t* connection_ = nullptr;
  unsigned window_ = 0;
  unsigned damageEvent_ = 0;   // the Damage extension's DamageNotify event code
};

}  // namespace kestrova_testing
