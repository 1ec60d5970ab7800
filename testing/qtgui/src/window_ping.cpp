#include "kestrova_testing/window_ping.h"

#include <poll.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrova_testing {

namespace {

using Clock = std::chrono::steady_clock;

// The corner exposed, away from anything that draws by itself (the menu bar's left end).
constexpr int kCorner = 2;

}  // namespace

WindowPinger::WindowPinger(const std::string& window_id) {
  window_ = static_cast<unsigned>(std::strtoul(window_id.c_str(), nullptr, 10));
  connection_ = xcb_connect(nullptr, nullptr);
  const xcb_query_extension_reply_t* damage =
      xcb_connection_has_error(connection_) ? nullptr : xcb_get_extension_data(connection_, &xcb_damage_id);
  if (damage == nullptr || !damage->present || window_ == 0) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    return;
  }
  std::free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
  damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
  xcb_damage_create(connection_, xcb_generate_id(connection_), window_, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
  xcb_flush(connection_);
}

WindowPinger::~WindowPinger() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

int WindowPinger::ping(int timeout_ms) {
  if (!ok()) return -1;
  // What was drawn before the question is no answer to it.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) std::free(e);
  xcb_expose_event_t event{};
  event.response_type = XCB_EXPOSE;
  event.window = window_;
  event.x = 0;
  event.y = 0;
  event.width = kCorner;
  event.height = kCorner;
  event.count = 0;
  const auto sent = Clock::now();
  xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_EXPOSURE, reinterpret_cast<const char*>(&event));
  xcb_flush(connection_);
  const auto deadline = sent + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) {
      bool answered = false;
      if ((e->response_type & 0x7f) == damageEvent_) {
        const auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(e);
        // A drawing over the corner exposed.
        answered = d->drawable == window_ && d->area.x < kCorner && d->area.y < kCorner &&
                   d->area.x + d->area.width > 0 && d->area.y + d->area.height > 0;
      }
      std::free(e);
      if (answered) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
      }
    }
    if (xcb_connection_has_error(connection_)) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

int WindowPinger::largest_gap_ms(int duration_ms, int step_ms, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::milliseconds(duration_ms);
  int largest = 0;
  while (Clock::now() < end && !(done && done())) {
    // Each question is given the whole span to be answered: one asked near the end and
    // answered after it is a gap all the same, not a window that stopped answering.
    const int took = ping(duration_ms);
    if (took < 0) return -1;
    largest = std::max(largest, took);
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return largest;
}

}  // namespace kestrova_testing
