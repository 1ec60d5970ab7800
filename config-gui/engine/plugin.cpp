// The plugin behind EngineCalls: direct calls into the engine, the stream library and
// OpenCV, which it links.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/enginecalls.h"
#include "ovrastream/ovra_video_check.h"

namespace {

// Inside the plugin these calls bind to the engine, the stream library and OpenCV that the plugin
// links, not to the program's forwarding definitions.
class DirectEngineCalls : public EngineCalls {
public:
  std::string engineVersion() override { return ovra::Ovra::getVersion(); }
  ovra::OvraResults resultsFromJson(const std::string& json) override { return ovra::Ovra::fromJson(json); }
  std::string resultsToJson(const ovra::OvraResults& results) override { return ovra::Ovra::toJson(results); }
  void checkVideo(OvraVideoCheck& check) override {
    // The test runs on a fresh check built from the caller's address, time limit and format. Only
    // success, log, reason and frame are copied back into the caller's object.
    OvraVideoCheck real(check.url, check.timeout_seconds, check.gstreamer_format);
    real.connect();
    check.success = real.success;
    check.log = real.log;
    check.reason = real.reason;
    check.frame = real.frame;
  }
  bool encodeImage(const std::string& extension, const cv::_InputArray& image, std::vector<unsigned char>& out,
                   const std::vector<int>& parameters) override {
    return cv::imencode(extension, image, out, parameters);
  }
  void resizeImage(const cv::_InputArray& in, const cv::_OutputArray& out, cv::Size size, double fx, double fy,
                   int interpolation) override {
    cv::resize(in, out, size, fx, fy, interpolation);
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) EngineCalls* ovradconfig_engine_calls() {
  // A function-local static gives one instance per process, so the returned pointer stays valid
  // for as long as the plugin is loaded.
  static DirectEngineCalls calls;
  return &calls;
}
