// Debug windows of the grouping. HighGUI aborts a process that has no display, and
// windows shown from several processing threads at once are unsafe; so windows appear
// only when a display is present (and never under CI), one thread at a time.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace ovra {

// A display is present (DISPLAY or WAYLAND_DISPLAY set) and no CI run is marked.
bool debug_display_available();
// Shows `image` in the window `title` and waits 1 ms for a key; nothing without a display.
void debug_show(const std::string& title, const cv::Mat& image);

}  // namespace ovra
