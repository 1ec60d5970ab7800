// The camera test as a job: the stream library's OvraVideoCheck (in ovradconfig, through
// its engine plugin) and the preview the window shows.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <utility>

#include "agent/work/jobs.h"
#include "../work/job_functions.h"
#include "ovrastream/ovra_video_check.h"
#include "ovrasupport/ovrasupport.h"

namespace agentwork {

namespace {
constexpr size_t kMaxLogBytes = 1u << 20;
constexpr size_t kMaxReasonBytes = 64u << 10;
constexpr size_t kMaxPreviewBytes = 16u << 20;
// The window shows the preview at most 640 wide: at a scale up to 3 each pixel shown is the
// average of the frame's under it. Both sides are bounded: an upright frame's too.
constexpr int kPreviewSide = 1920;
}  // namespace

cv::Mat cameraPreview(const cv::Mat& frame) {
  if (frame.cols <= kPreviewSide && frame.rows <= kPreviewSide) return frame;
  const double scale = std::min(static_cast<double>(kPreviewSide) / frame.cols,
                                static_cast<double>(kPreviewSide) / frame.rows);
  const cv::Size size(std::max(1, static_cast<int>(frame.cols * scale)), std::max(1, static_cast<int>(frame.rows * scale)));
  cv::Mat preview;
  // Each preview pixel the average of the frame's pixels under it: sampled, fine detail
  // (a fence, small print) would turn to moiré and jagged edges.
  cv::resize(frame, preview, size, 0, 0, cv::INTER_AREA);
  return preview;
}

Fields cameraCheckJob(const Fields& request) {
  long long timeoutMs = 0;
  if (request.size() != 3 || !fieldNumber(request[2], 0, 3600000, timeoutMs)) return {};
  OvraVideoCheck check(request[0], static_cast<float>(timeoutMs) / 1000.0f, request[1]);
  check.connect();
  Fields reply{check.success ? "1" : "0", check.reason.substr(0, kMaxReasonBytes), "", "0", "0", ""};
  // The end of a long log says most.
  reply[2] = check.log.size() > kMaxLogBytes ? check.log.substr(check.log.size() - kMaxLogBytes) : check.log;
  if (check.success && !check.frame.empty()) {
    reply[3] = std::to_string(check.frame.cols);
    reply[4] = std::to_string(check.frame.rows);
    std::vector<unsigned char> jpeg;
    cv::imencode(".JPG", cameraPreview(check.frame), jpeg);
    reply[5].assign(jpeg.begin(), jpeg.end());
  }
  return reply;
}

std::string addressPortRefusal(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  size_t colon = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') colon = close + 1;
  } else {
    colon = authority.rfind(':');
  }
  if (colon == std::string::npos || colon + 1 >= authority.size()) return "";
  const std::string port = authority.substr(colon + 1);
  long long number = 0;
  if (fieldNumber(port, 1, 65535, number)) return "";
  const std::string shown = ovrasupport::withoutControlCharacters(port.substr(0, 40));
  return "The port " + shown + " in the address is out of range: a port is from 1 to 65535.";
}

CameraCheck checkCamera(const std::string& url, const std::string& strategy, float timeoutSeconds) {
  CameraCheck check;
  check.customPipeline = isCustomPipeline(strategy);
  // Said as what it is, before anything is played: a pipeline would only say it cannot
  // open the resource.
  const std::string portRefused = addressPortRefusal(url);
  if (!portRefused.empty()) {
    check.reason = portRefused;
    return check;
  }
  const long long timeoutMs = static_cast<long long>(std::max(0.0f, timeoutSeconds) * 1000.0f);
  // The test's own bounds (first frame, settling, a look at the camera's port) and the
  // helper's start, which may scan the GStreamer plugins first.
  const int callMs = static_cast<int>(2 * std::max<long long>(timeoutMs, 2000) + 60000);
  Fields reply;
  std::string why;
  if (!run("camera-test", &cameraCheckJob, {url, strategy, std::to_string(timeoutMs)}, reply, callMs,
           kMaxLogBytes + kMaxReasonBytes + kMaxPreviewBytes, why)) {
    check.notRun = true;
    check.reason = "The test could not run: " + why;
    return check;
  }
  long long width = 0, height = 0;
  std::string reason, log;
  if (reply.size() != 6 || (reply[0] != "0" && reply[0] != "1") || !fieldNumber(reply[3], 0, 16384, width) ||
      !fieldNumber(reply[4], 0, 16384, height) || !replyText(reply[1], kMaxReasonBytes, reason) ||
      !replyText(reply[2], kMaxLogBytes, log, true) || reply[5].size() > kMaxPreviewBytes) {
    check.notRun = true;
    check.reason = "The test could not run: its reply is not one";
    return check;
  }
  check.success = reply[0] == "1" && width > 0 && height > 0;
  check.reason = std::move(reason);
  check.log = std::move(log);
  check.width = static_cast<int>(width);
  check.height = static_cast<int>(height);
  check.preview.assign(reply[5].begin(), reply[5].end());
  return check;
}

}  // namespace agentwork
