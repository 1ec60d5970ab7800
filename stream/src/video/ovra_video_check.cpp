#include <ovrastream/ovra_video_check.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <ovralog/ovralog.h>
#include <ovrasupport/ovrasupport.h>
#include <ovrastream/stream_config.h>

#include "camera_failure.h"
#include "gstreamer_wrapper.h"
#include "ovrasupport/url_mask.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitStepMs = 100;
constexpr int kPlayStepMs = 30;
constexpr int kSettleMs = 2000;
constexpr int kSettlePasses = 30;
constexpr int kReachMs = 3000;
const char* kVaDriverVariable = "LIBVA_DRIVER_NAME";

// One camera test at a time in the process: the log capture and the environment are
// shared by all of them.
std::mutex& camera_test_mutex() {
  static std::mutex mutex;
  return mutex;
}

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

}  // namespace

OvraVideoCheck::OvraVideoCheck(std::string url, float timeout_seconds, std::string gstreamer_format)
    : success(false),
      url(std::move(url)),
      gstreamer_format(std::move(gstreamer_format)),
      timeout_seconds(timeout_seconds) {}

OvraVideoCheck::~OvraVideoCheck() = default;

void OvraVideoCheck::connect() {
  std::lock_guard<std::mutex> serial(camera_test_mutex());
  ovra::OvraLog& logger = ovra::OvraLog::instance();
  const bool capture_was_on = logger.capture();
  logger.clearCapture();
  logger.setCapture(true);

  std::optional<std::string> previous_driver;
  if (const char* value = std::getenv(kVaDriverVariable)) {
    previous_driver = value;
  }
  ::setenv(kVaDriverVariable, "fakedriver", 1);

  // A camera file's own pipeline is tested as it is written: the log says so, and its
  // failure is its own (it need not play the URL, so the camera's address is not asked).
  const bool custom = gstreamer_format.find('!') != std::string::npos;
  if (custom) {
    ovra::OvraLogEntry().info() << "Testing a custom pipeline: "
                                << ovrasupport::withoutControlCharacters(ovrasupport::mask_url_passwords(gstreamer_format));
  }
  ovra::CameraTestFailure failure;
  failure.url = custom ? std::string() : url;
  failure.timeout_seconds = timeout_seconds;
  try {
    ovra::StreamConfig settings;
    ovra::GStreamerWrapper wrapper(url, gstreamer_format, ovra::StreamOptions(), &settings, false, 0);
    wrapper.start();

    // Waiting for the first sample; the reads pump the appsink. Given up on the first step
    // beyond the limit, and by the clock a step after it at the latest: a busy machine makes
    // each step longer than its sleep.
    const int limit = static_cast<int>(timeout_seconds * 1000.0f);
    const auto waiting_since = Clock::now();
    int waited = 0;
    while (wrapper.is_waiting()) {
      cv::Mat scratch;
      int size[2];
      wrapper.read_frame(&scratch, size);
      ovrasupport::sleep_ms(kWaitStepMs);
      waited += kWaitStepMs;
      if (waited > limit || elapsed_ms(waiting_since) > limit + kWaitStepMs) {
        ovra::OvraLogEntry().info() << "Timed out waiting for video stream after " << static_cast<double>(timeout_seconds)
                                    << " seconds";
        failure.timed_out = true;
        wrapper.stop();
      }
    }

    // Playing: let the camera settle for about a second, then take the next frame; give
    // up after the time-out (at least the settling bound) without one.
    const auto t0 = Clock::now();
    const long long play_limit = std::max(limit, kSettleMs);
    int passes = 0;
    bool announced = false;
    while (wrapper.is_running()) {
      ++passes;
      const long long elapsed = elapsed_ms(t0);
      if (elapsed > kSettleMs || passes > kSettlePasses) {
        if (!announced) {
          ovra::OvraLogEntry().info() << "Video is playing";
          announced = true;
          failure.played = true;
        }
        cv::Mat image;
        int size[2];
        if (wrapper.read_frame(&image, size) && image.rows > 0 && image.cols > 0) {
          success = true;
          frame = image.clone();
          break;
        }
        if (elapsed > play_limit) {
          ovra::OvraLogEntry().info() << "Timed out waiting for a video frame after " << play_limit / 1000.0
                                      << " seconds";
          failure.timed_out = true;
          failure.timeout_seconds = static_cast<float>(play_limit) / 1000.0f;
          break;
        }
      }
      ovrasupport::sleep_ms(kPlayStepMs);
    }
    failure.error = wrapper.first_failure();
    wrapper.stop();
    wrapper.unload();
  } catch (const std::exception& e) {
    ovra::OvraLogEntry().error() << "Camera test failed: " << e.what();
  }
  if (!success) {
    if (!custom && ovra::needs_reachability(failure)) failure.reach = ovra::reach_camera(url, kReachMs);
    reason = ovra::failure_reason(failure);
    ovra::OvraLogEntry().warn() << "Camera test failed: " << reason;
  }

  if (previous_driver) {
    ::setenv(kVaDriverVariable, previous_driver->c_str(), 1);
  } else {
    ::unsetenv(kVaDriverVariable);
  }
  log = ovrasupport::mask_url_passwords(logger.captureText());
  if (!capture_was_on) {
    logger.setCapture(false);
    logger.clearCapture();
  }
}
