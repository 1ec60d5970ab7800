#include "link/requests.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <json/json.h>
#include <opencv2/imgproc.hpp>

#include "agent/config/daemon_config.h"
#include "kestrova/ovra.h"
#include "link/store_key.h"
#include "link/video_sample_manager.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/jpeg.h"
#include "ovrasupport/jpeg_region.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/terminal_text.h"
#include "ovralog/limited_log.h"
#include "picture_work.h"
#include "request_handlers.h"
#include "ringvault/ringvault.h"

const char* const kSleepCompleteReply = "{\"success\": \"Sleep Complete!\"}";
const char* const kUnknownTypeReply = "{\"error\": \"Unknown request type\"}";

namespace {

// The lines the server's requests cause other than those of requests answered, summed up
// once they come by the thousand. Never destroyed: request workers may log during exit.
struct RequestLines {
  ovra::LimitedLog busy{ovra::OVRA_LOG_WARN, "WebSocket requests answered busy"};
  ovra::LimitedLog notParsed{ovra::OVRA_LOG_INFO, "WebSocket requests not parsed"};
  ovra::LimitedLog notUnderstood{ovra::OVRA_LOG_WARN, "WebSocket requests not understood"};
  ovra::LimitedLog failed{ovra::OVRA_LOG_WARN, "WebSocket requests failed"};
};
RequestLines& requestLines() {
  static auto* lines = new RequestLines();
  return *lines;
}

constexpr int kReplyJpegQuality = 85;
constexpr float kCameraTestTimeoutSeconds = 13.0f;

std::mutex& cameraTestMutex() {
  static std::mutex m;
  return m;
}
CameraTestFunction& cameraTestOverride() {
  static CameraTestFunction function;
  return function;
}

CameraTestOutcome cameraTest(const std::string& url, const std::string& strategy) {
  CameraTestFunction function;
  {
    std::lock_guard<std::mutex> guard(cameraTestMutex());
    function = cameraTestOverride();
  }
  if (function) return function(url, kCameraTestTimeoutSeconds, strategy);
  return runCameraTest(url, kCameraTestTimeoutSeconds, strategy);
}

// What a camera test's reply is admitted on before its frame is known: a whole frame as
// Base64 JPEG. Downloads are admitted on what their work holds (a picture's region, its
// copies and reply; a clip and its Base64 text), known from the item before any of it is
// read.
constexpr size_t kCameraTestReplyEstimate = 2u << 20;

// False (with the busy answer in `reply`) when the WebSocket has too much waiting already.
bool admitted(const RequestContext& context, size_t estimate, Json::Value& reply) {
  if (!context.admitDownload || context.admitDownload(estimate)) return true;
  requestLines().busy.note("Request answered busy: too many replies wait to be sent");
  reply["response_code"] = "BUSY";
  reply["error"] = "Too many replies are waiting to be sent; ask again later";
  return false;
}

// The one large member of a reply (an image or a clip), kept as its bytes until the reply
// is written: they are then encoded as Base64 straight into the reply's text, so the bytes
// and the text are all that is ever held of them.
struct LargeMember {
  const char* name = nullptr;
  std::vector<unsigned char> bytes;
};

// The reply as jsoncpp's compact writer gives it, with `large` as the value of its member
// in the place the writer gives that member. Base64 needs no escaping in JSON, so the
// text is what the writer would have made of the encoded string.
std::string written(Json::Value& reply, LargeMember& large) {
  Json::FastWriter writer;
  if (large.name == nullptr) return writer.write(reply);
  reply[large.name] = "";
  const std::string text = writer.write(reply);
  // String values hold their quotes escaped, so this is the member itself.
  const std::string empty = std::string("\"") + large.name + "\":\"\"";
  const size_t value = text.find(empty) + empty.size() - 1;
  std::string out;
  out.reserve(text.size() + ovrasupport::base64_length(large.bytes.size()));
  out.append(text, 0, value);
  ovrasupport::base64_append(out, large.bytes.data(), large.bytes.size());
  std::vector<unsigned char>().swap(large.bytes);
  out.append(text, value, std::string::npos);
  return out;
}

void markLargeReply(const RequestContext& context) {
  if (context.cycleMs != nullptr) context.cycleMs->store(1);
}

void putJpeg(cv::Mat& image, LargeMember& large) {
  large.name = "image";
  ovrasupport::FastJpegEncoder().encode(image, kReplyJpegQuality, large.bytes);
}

// Resizes in place to `width` x `height` when both are positive; the image library
// refuses other sizes, and the image then keeps its size.
void resizeTo(cv::Mat& image, int width, int height) {
  if (width <= 0 || height <= 0) return;
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  image = resized;
}

// One side of the crop: the start is dropped to 0 when outside [0, limit], the end
// (start + length, in 64 bits) is clamped to `limit` when outside [0, limit].
void cropSpan(int64_t start, int64_t length, int64_t limit, int& low, int& high) {
  const int64_t a = (start < 0 || start > limit) ? 0 : start;
  int64_t b = start + length;
  if (b < 0 || b > limit) b = limit;
  low = static_cast<int>(std::min(a, b));
  high = static_cast<int>(std::max(a, b));
}

// A store's read that could not be done whole, said as the store's: "the plate store could
// not be read: <why>".
template <typename Read>
auto fromStore(const char* store, Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const RingVault::ReadError& e) {
    throw std::runtime_error(std::string("the ") + store + " could not be read: " + e.what());
  }
}

// A descriptor closed with the object.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

void imageDownload(const Json::Value& request, Json::Value& reply, LargeMember& large,
                   const RequestContext& context) {
  const std::string uuid = request.get("uuid", "").asString();
  // The picture's file is opened and its header read first, so that the request is
  // admitted on what its work will hold (coder, region, scaled copy, reply) rather than on a
  // guess; the file is read in pieces as it decodes, never held whole.
  OpenFile file;
  const bool camera = request.isMember("camera_id");
  if (camera) {
    const int cameraId = request.get("camera_id", 0).asInt();
    VideoSampleManager samples(context.config->samples_dir);
    if (samples.hasSample(cameraId)) {
      file.fd = samples.openSample(cameraId);
      if (file.fd < 0) throw std::runtime_error("the camera's sample picture cannot be read");
    }
  } else if (context.imageStore != nullptr && isStoreKey(uuid)) {
    uint64_t size = 0;
    file.fd = fromStore("plate store", [&] { return context.imageStore->open_blob(uuid, size); });
  }
  if (file.fd < 0) {
    reply["response_code"] = "NOT_FOUND";
    return;
  }
  // A picture that gives no image is a failure, never a FOUND without one.
  ovrasupport::JpegRegionDecoder picture;
  if (!picture.openFile(file.fd)) throw std::runtime_error("the picture cannot be decoded: " + picture.refusal());
  const cv::Size whole = picture.size();
  cv::Rect region(cv::Point(), whole);
  cv::Size scaled;
  if (!camera && request.isMember("size")) {
    // Only the region asked for is decoded, at the coder's reduced size where that still
    // gives the size sent.
    const Json::Value& size = request["size"];
    const int64_t x = size.get("x", 0).asInt64();
    const int64_t y = size.get("y", 0).asInt64();
    const int64_t width = size.get("width", 0).asInt64();
    const int64_t height = size.get("height", 0).asInt64();
    int left, right, top, bottom;
    cropSpan(x, width, whole.width, left, right);
    cropSpan(y, height, whole.height, top, bottom);
    region = cv::Rect(left, top, right - left, bottom - top);
    const int maxWidth = size.isMember("max_width") ? size["max_width"].asInt() : 0;
    if (size.isMember("max_width") && maxWidth < region.width && !region.empty()) {
      const float scale = static_cast<float>(maxWidth) / static_cast<float>(region.width);
      scaled = cv::Size(maxWidth, static_cast<int>(static_cast<float>(region.height) * scale));
    }
  }
  // The image library refuses a size of zero or less: the crop then keeps its size.
  if (scaled.width <= 0 || scaled.height <= 0) scaled = cv::Size();
  if (region.empty()) throw std::runtime_error("the region asked for holds no pixel of the picture");
  const PictureWork work = pictureWork(picture, region, scaled);
  // Its reply holds the JPEG once more as Base64.
  if (!admitted(context, work.total + ovrasupport::base64_length(work.replyBytes), reply)) return;
  cv::Mat image;
  if (!picture.decode(region, work.reduction, image)) throw std::runtime_error("the picture does not decode");
  if (!scaled.empty()) resizeTo(image, scaled.width, scaled.height);
  putJpeg(image, large);
  if (large.bytes.empty()) throw std::runtime_error("the picture could not be encoded");
  reply["response_code"] = "FOUND";
  markLargeReply(context);
}

void videoMeta(const Json::Value& request, Json::Value& reply, const RequestContext& context) {
  const int cameraId = request.get("camera_id", -1).asInt();
  const std::string agentId = request.get("agent_id", "").asString();
  const int64_t start = request.get("start_time", -1).asInt64();
  const int64_t end = request.get("end_time", -1).asInt64();
  if (cameraId < 0 || agentId.empty() || start < 0 || end < 0) return;

  const std::string prefix = agentId + "-" + std::to_string(cameraId);
  Json::Value clips(Json::arrayValue);
  if (context.videoStore != nullptr) {
    const std::vector<RingVault::MetaEntry> listed = fromStore("clip store", [&] {
      return context.videoStore->list_meta(static_cast<uint64_t>(start), static_cast<uint64_t>(end), prefix);
    });
    for (const RingVault::MetaEntry& entry : listed) {
      Json::Value meta;
      Json::Reader reader;
      if (reader.parse(entry.meta, meta, true)) clips.append(meta);
    }
  }
  reply["video_clips"] = clips;
}

void videoDownload(const Json::Value& request, Json::Value& reply, LargeMember& large,
                   const RequestContext& context) {
  const std::string uuid = request.get("uuid", "").asString();
  OpenFile file;
  uint64_t size = 0;
  if (context.videoStore != nullptr && isStoreKey(uuid)) {
    file.fd = fromStore("clip store", [&] { return context.videoStore->open_blob(uuid, size); });
  }
  if (file.fd < 0) {
    reply["response_code"] = "NOT_FOUND";
    return;
  }
  // The clip and its Base64 text are held at once.
  if (!admitted(context, size + ovrasupport::base64_length(size), reply)) return;
  large.bytes.resize(size);
  for (uint64_t done = 0; done < size;) {
    const ssize_t got = read(file.fd, large.bytes.data() + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      throw std::runtime_error(std::string("the clip store could not be read: the clip's file ") +
                               (got < 0 ? std::string("cannot be read: ") + std::strerror(errno)
                                        : std::string("ended before the size the store records")));
    }
    done += static_cast<uint64_t>(got);
  }
  large.name = "video";
  reply["response_code"] = "FOUND";
  markLargeReply(context);
  ovra::OvraLogEntry().info() << "Sending video size: " << ovrasupport::base64_length(large.bytes.size());
}

void cameraTestRequest(const Json::Value& request, Json::Value& reply, LargeMember& large,
                       const RequestContext& context) {
  const std::string url = request.get("stream_url", "").asString();
  const int maxWidth = request.get("max_width", 800).asInt();
  const std::string strategy = request.get("gstreamer_format", "").asString();
  // Its picture may be a whole frame: it waits for room like a download.
  if (!admitted(context, kCameraTestReplyEstimate, reply)) return;

  CameraTestOutcome outcome = cameraTest(url, strategy);
  reply["success"] = outcome.success;
  reply["log"] = outcome.log;
  cv::Mat& frame = outcome.frame;
  if (outcome.success && frame.cols > 0) {
    reply["width"] = frame.cols;
    reply["height"] = frame.rows;
    if (maxWidth < frame.cols && maxWidth > 0) {
      const float ratio = static_cast<float>(frame.cols) / static_cast<float>(maxWidth);
      resizeTo(frame, maxWidth, static_cast<int>(static_cast<float>(frame.rows) / ratio));
    }
    reply["thumb_width"] = frame.cols;
    reply["thumb_height"] = frame.rows;
    putJpeg(frame, large);
    markLargeReply(context);
  }
}

// The member's value as text: strings unchanged, numbers in decimal, booleans as
// "true"/"false", null as "".
std::string transactionText(const Json::Value& value) {
  if (value.isNull()) return "";
  return value.asString();
}

}  // namespace

void setCameraTestForTesting(CameraTestFunction function) {
  std::lock_guard<std::mutex> guard(cameraTestMutex());
  cameraTestOverride() = std::move(function);
}

std::optional<std::string> answerRequest(const std::string& payload, const RequestContext& context) {
  Json::Value request;
  Json::Reader reader;
  if (!reader.parse(payload, request, true)) {
    requestLines().notParsed.note("Failed to parse" + ovrasupport::terminal_text(reader.getFormattedErrorMessages()));
    return std::nullopt;
  }

  Json::Value reply(Json::objectValue);
  LargeMember large;
  reply["version"] = ovra::Ovra::getVersion();
  reply["direction"] = "response";
  reply["agent_epoch_ms"] = static_cast<Json::UInt64>(ovrasupport::getEpochTimeMs());
  Json::FastWriter writer;

  if (!request.isObject()) {
    // No member can be read from it; say so rather than guess at its direction.
    requestLines().notUnderstood.note("Request is not a JSON object");
    reply["type"] = "";
    reply["error"] = "request is not a JSON object";
    return writer.write(reply);
  }

  std::string type;
  try {
    type = request.get("type", "").asString();
    const std::string direction = request.get("direction", "").asString();
    ovra::OvraLogEntry().debug() << "Processing request: " << ovrasupport::terminal_text(type) << " (" << payload.size()
                                 << " bytes)";
    reply["type"] = type;
    if (direction != "request") return std::nullopt;
    if (request.isMember("transaction_id")) {
      reply["transaction_id"] = transactionText(request["transaction_id"]);
    }
  } catch (const std::exception& e) {
    requestLines().notUnderstood.note(std::string("Request with members of the wrong kind: ") + e.what());
    reply["type"] = request["type"].isString() ? request["type"].asString() : "";
    reply["error"] = e.what();
    return writer.write(reply);
  }

  const Json::Value envelope = reply;
  try {
    if (type == "image_download") {
      imageDownload(request, reply, large, context);
    } else if (type == "video_meta") {
      videoMeta(request, reply, context);
    } else if (type == "video_download") {
      videoDownload(request, reply, large, context);
    } else if (type == "config_info") {
      handleConfigInfo(request, reply, context);
    } else if (type == "config_push") {
      handleConfigPush(request, reply, context);
    } else if (type == "config_agent_operation") {
      handleAgentOperation(request, reply, context);
    } else if (type == "agent_status") {
      handleAgentStatus(request, reply, context);
    } else if (type == "config_save_mask") {
      handleSaveMask(request, reply, context);
    } else if (type == "config_camera_test") {
      cameraTestRequest(request, reply, large, context);
    } else if (type == "debug_sleep_test") {
      ovrasupport::sleep_ms(std::max(0, request.get("sleep_delay_ms", 1000).asInt()));
      return std::string(kSleepCompleteReply);
    } else {
      return std::string(kUnknownTypeReply);
    }
  } catch (const std::exception& e) {
    requestLines().failed.note("Failed to process " + ovrasupport::terminal_text(type) +
                              " request: " + ovrasupport::terminal_text(e.what()));
    reply = envelope;
    reply["error"] = e.what();
    large = LargeMember();
  }
  return written(reply, large);
}
