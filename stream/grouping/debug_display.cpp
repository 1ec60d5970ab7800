/*
 * Shows debug images through HighGUI only when environment variables allow it. Calls to imshow and
 * waitKey go through one process-wide mutex, and an exception while showing is logged as a
 * warning, not passed on.
 */
#include "debug_display.h"

#include <cstdlib>
#include <mutex>

#include <opencv2/highgui.hpp>

#include <ovralog/ovralog.h>

namespace ovra {

namespace {

// A variable set to an empty string counts as unset.
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::mutex& window_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool debug_display_available() {
  return (set("DISPLAY") || set("WAYLAND_DISPLAY")) && !set("CI");
}

void debug_show(const std::string& title, const cv::Mat& image) {
  if (image.empty() || !debug_display_available()) {
    return;
  }
  std::lock_guard<std::mutex> lock(window_mutex());
  try {
    cv::imshow(title, image);
    cv::waitKey(1);
  } catch (const std::exception& e) {
    OvraLogEntry().warn() << "Debug window \"" << title << "\" not shown: " << e.what();
  }
}

}  // namespace ovra
