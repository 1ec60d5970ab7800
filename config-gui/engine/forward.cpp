// The program's calls into the engine, the stream library and OpenCV's image codecs,
// defined here so that ovradconfig links none of them: each goes to the plugin
// (EngineCalls), loaded on the first call. Built with hidden visibility, so nothing
// loaded later binds to these instead of the real libraries.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "engine/enginecalls.h"
#include "ovrastream/ovra_video_check.h"

namespace {

EngineCalls& requireEngine() {
  std::string error;
  EngineCalls* engine = engineCalls(&error);
  if (engine == nullptr) throw std::runtime_error(error);
  return *engine;
}

}  // namespace

namespace ovra {

std::string Ovra::getVersion() {
  EngineCalls* engine = engineCalls();
  return engine != nullptr ? engine->engineVersion() : std::string();
}

// The live view reads results on the window's thread: until the plugin is loaded its
// frames show without them (the caller treats the exception as unreadable results).
OvraResults Ovra::fromJson(const std::string& json) {
  EngineCalls* engine = engineCallsIfLoaded();
  if (engine == nullptr) throw std::runtime_error("the engine plugin is not loaded yet");
  return engine->resultsFromJson(json);
}

std::string Ovra::toJson(const OvraResults& results) { return requireEngine().resultsToJson(results); }

}  // namespace ovra

OvraVideoCheck::OvraVideoCheck(std::string url, float timeout_seconds, std::string gstreamer_format)
    : success(false),
      url(std::move(url)),
      gstreamer_format(std::move(gstreamer_format)),
      timeout_seconds(timeout_seconds) {}

OvraVideoCheck::~OvraVideoCheck() = default;

void OvraVideoCheck::connect() {
  std::string error;
  EngineCalls* engine = engineCalls(&error);
  if (engine == nullptr) {
    success = false;
    frame = cv::Mat();
    log = error;
    reason = error;
    return;
  }
  engine->checkVideo(*this);
}

namespace cv {

bool imencode(const String& ext, InputArray img, std::vector<uchar>& buf, const std::vector<int>& params) {
  return requireEngine().encodeImage(ext, img, buf, params);
}

void resize(InputArray src, OutputArray dst, Size dsize, double fx, double fy, int interpolation) {
  requireEngine().resizeImage(src, dst, dsize, fx, fy, interpolation);
}

}  // namespace cv
