/*
 * Runs one connection check of a camera URL and copies its success flag, log and frame into the
 * outcome.
 */
#include "link/requests.h"

#include "ovrastream/ovra_video_check.h"

CameraTestOutcome runCameraTest(const std::string& url, float timeoutSeconds,
                                const std::string& strategy) {
  CameraTestOutcome outcome;
  OvraVideoCheck check(url, timeoutSeconds, strategy);
  check.connect();
  outcome.success = check.success;
  outcome.log = check.log;
  outcome.frame = check.frame;
  return outcome;
}
