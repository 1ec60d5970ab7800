/*
 * Returns a fixed not-available notice for every camera test, ignoring all arguments.
 */
#include "link/requests.h"

CameraTestOutcome runCameraTest(const std::string&, float, const std::string&) {
  CameraTestOutcome outcome;
  outcome.log = "The camera test is not available in this build.\n";
  return outcome;
}
