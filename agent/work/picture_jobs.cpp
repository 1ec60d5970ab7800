// Pictures from the group's folders and the agent's shared memory as jobs: read and
// decoded by the support library's bounded decoders.
#include <chrono>
#include <cstring>

#include "agent/work/jobs.h"
#include "job_functions.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovrasupport/still_image.h"
#include "ovrasupport/work_stop.h"

namespace agentwork {

namespace {
constexpr long long kMaxSide = 16384;
constexpr long long kMaxPixels = 8192LL * 8192;
// A picture's decoding ends after this much time (work_stop.h), in the helper as here: a
// picture whose scans or size take longer gives nothing, the same for every account.
constexpr std::chrono::milliseconds kDecodeWorkMs{20000};
// The most a caller waits for the helper's answer: the decoding and the pixels' transfer.
constexpr int kDecodeMs = 30000;
// The most of a reason the picture was not read (the job's own words).
constexpr size_t kMaxWhyBytes = 200;
}  // namespace

void addPixels(Fields& fields, const cv::Mat& bgra) {
  if (bgra.empty() || bgra.type() != CV_8UC4) {
    fields.insert(fields.end(), {"0", "0", ""});
    return;
  }
  fields.push_back(std::to_string(bgra.cols));
  fields.push_back(std::to_string(bgra.rows));
  std::string bytes(static_cast<size_t>(bgra.cols) * bgra.rows * 4, '\0');
  for (int y = 0; y < bgra.rows; ++y) {
    std::memcpy(&bytes[static_cast<size_t>(y) * bgra.cols * 4], bgra.ptr(y), static_cast<size_t>(bgra.cols) * 4);
  }
  fields.push_back(std::move(bytes));
}

cv::Mat pixelsFrom(const Fields& fields, size_t at) {
  long long width = 0, height = 0;
  if (fields.size() < at + 3 || !fieldNumber(fields[at], 0, kMaxSide, width) ||
      !fieldNumber(fields[at + 1], 0, kMaxSide, height) || width * height > kMaxPixels ||
      fields[at + 2].size() != static_cast<size_t>(width * height * 4) || width == 0 || height == 0) {
    return cv::Mat();
  }
  cv::Mat bgra(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
  std::memcpy(bgra.data, fields[at + 2].data(), fields[at + 2].size());
  return bgra;
}

Fields decodePictureJob(const Fields& request) {
  const ovrasupport::DeadlineScope bounded(kDecodeWorkMs);
  Fields reply;
  addPixels(reply, request.size() == 1 ? ovrasupport::decodeStillImage(request[0].data(), request[0].size(), true)
                                       : cv::Mat());
  return reply;
}

// Request: the JPEG, and optionally the width and height it is shown at.
Fields decodeFrameJob(const Fields& request) {
  const ovrasupport::DeadlineScope bounded(kDecodeWorkMs);
  Fields reply;
  cv::Mat pixels;
  long long width = 0, height = 0;
  const bool sized = request.size() == 3 && fieldNumber(request[1], 0, kMaxSide, width) &&
                     fieldNumber(request[2], 0, kMaxSide, height);
  const cv::Size shown(static_cast<int>(width), static_cast<int>(height));
  // The same decoding the live view does in-process: one display path for root and user.
  if ((request.size() != 1 && !sized) ||
      !ovrasupport::FastJpegDecoder::decodeForDisplayInto(
          reinterpret_cast<const unsigned char*>(request[0].data()), request[0].size(), true,
          [shown](cv::Size) { return shown; }, pixels)) {
    pixels.release();
  }
  addPixels(reply, pixels);
  return reply;
}

// Request: the path, and (for a run in-process) the naming file's status as raw bytes.
Fields readPictureJob(const Fields& request) {
  Fields reply;
  if (request.empty() || request.size() > 2) return {"0", "0", "", "cannot be read"};
  std::string bytes;
  struct stat st {};
  int error = ovrasupport::readSharedFile(request[0], bytes, kMaxPictureFileBytes, &st);
  if (error == 0 && request.size() == 2 && request[1].size() == sizeof(struct stat)) {
    struct stat namedIn {};
    std::memcpy(&namedIn, request[1].data(), sizeof namedIn);
    error = ovrasupport::checkFileForWriters(request[0], st, namedIn);
  }
  if (error != 0) {
    addPixels(reply, cv::Mat());
    reply.push_back(ovrasupport::sharedFileError(error));
    return reply;
  }
  const ovrasupport::DeadlineScope bounded(kDecodeWorkMs);
  const cv::Mat picture = ovrasupport::decodeStillImage(bytes.data(), bytes.size(), true);
  addPixels(reply, picture);
  reply.push_back(picture.empty() ? "is not a JPEG or PNG picture within 8192 x 8192 pixels" : "");
  return reply;
}

cv::Mat decodePicture(const void* bytes, size_t length, std::string* why) {
  Fields reply;
  std::string failed;
  if (!run("decode-picture", &decodePictureJob, {std::string(static_cast<const char*>(bytes), length)}, reply,
           kDecodeMs, kMaxPixelsReplyBytes, failed)) {
    if (why != nullptr) *why = failed;
    return cv::Mat();
  }
  return pixelsFrom(reply, 0);
}

cv::Mat decodeFrame(const void* bytes, size_t length, cv::Size shown, std::string* failed) {
  Fields reply;
  std::string why;
  Fields request{std::string(static_cast<const char*>(bytes), length)};
  if (shown.width > 0 && shown.height > 0) {
    request.push_back(std::to_string(shown.width));
    request.push_back(std::to_string(shown.height));
  }
  if (!run("decode-frame", &decodeFrameJob, request, reply, kDecodeMs, kMaxPixelsReplyBytes, why)) {
    if (failed != nullptr) *failed = why;
    return cv::Mat();
  }
  return pixelsFrom(reply, 0);
}

cv::Mat readPicture(const std::string& path, const struct stat* namedIn, std::string* why) {
  Fields request{path};
  // The helper reads with the service account's own rights; in-process the naming file
  // decides which files root may read for its writers.
  if (namedIn != nullptr && !handedToHelper()) {
    request.push_back(std::string(reinterpret_cast<const char*>(namedIn), sizeof *namedIn));
  }
  Fields reply;
  std::string failed;
  if (!run("read-picture", &readPictureJob, request, reply, kDecodeMs, kMaxPixelsReplyBytes, failed)) {
    // The work failed, not the picture: its own sentence, as the rest of the caller's.
    if (why != nullptr) *why = asClause(failed);
    return cv::Mat();
  }
  const cv::Mat picture = pixelsFrom(reply, 0);
  if (picture.empty() && why != nullptr) {
    std::string said;
    if (reply.size() != 4 || !replyText(reply[3], kMaxWhyBytes, said) || said.empty()) said = "cannot be read";
    // As ovrasupport::sharedFileReason says it: "it is a symbolic link", or the system's
    // own words ("Permission denied").
    *why = said[0] >= 'a' && said[0] <= 'z' ? "it " + said : said;
  }
  return picture;
}

}  // namespace agentwork
