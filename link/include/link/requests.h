// The web server's requests over the link daemon's WebSocket: parsing, the reply
// envelope, the ten request types and the two fixed replies. Independent of the network
// so that the connection (websocket.h) and tests share one dispatcher.
//
// Requests and replies are single JSON texts. A reply is jsoncpp's compact form
// (members sorted, no spaces, one line feed) holding "version", "direction" "response",
// "type", "agent_epoch_ms" and, when the request had one, "transaction_id" as text,
// plus the members of the request type. A request whose members have the wrong JSON
// kinds, or whose work failed (a refused or unwritten configuration, a mask that could
// not be stored, a stored picture that does not decode), is answered with the envelope
// plus "error".
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

class DaemonConfig;
class RingVault;

struct RequestContext {
  DaemonConfig* config = nullptr;
  RingVault* imageStore = nullptr;   // plate images, keyed by result uuid
  RingVault* videoStore = nullptr;   // MP4 clips with their clip metadata
  // The network loop's sleep per cycle; set to 1 after a reply with a picture or a clip, so
  // large replies leave quickly. May be null.
  std::atomic<int>* cycleMs = nullptr;
  // Asked before an image is decoded or a clip read (their headers and sizes are known by
  // then), or a camera tested, with what the work and its reply will hold at once (a
  // picture's region, its copies and reply; a clip and its Base64 text; a camera test's
  // estimate); false means too much waits to be sent already and the request is answered
  // busy ("response_code" "BUSY" and "error"). Unset: always admitted.
  std::function<bool(size_t estimate)> admitDownload;
};

// The reply to one request text, or nothing when no reply is due (text that is not
// JSON, a "direction" other than "request"). Never throws.
std::optional<std::string> answerRequest(const std::string& payload, const RequestContext& context);

// The fixed replies, sent without envelope or line feed.
extern const char* const kSleepCompleteReply;   // {"success": "Sleep Complete!"}
extern const char* const kUnknownTypeReply;     // {"error": "Unknown request type"}

// ---- camera test ---------------------------------------------------------------------
struct CameraTestOutcome {
  bool success = false;
  std::string log;
  cv::Mat frame;   // 8-bit BGR; empty when no frame was captured
};
using CameraTestFunction = std::function<CameraTestOutcome(
    const std::string& url, float timeoutSeconds, const std::string& strategy)>;
// Runs the stream library's camera test on the calling thread (blocks up to about the
// time-out plus the source's start-up).
CameraTestOutcome runCameraTest(const std::string& url, float timeoutSeconds,
                                const std::string& strategy);
// Test hook: replaces runCameraTest inside answerRequest; an empty function restores it.
void setCameraTestForTesting(CameraTestFunction function);

// ---- the recognition daemon's service ----------------------------------------------------
// "start", "stop" or "restart" of the "Kestrova Agent" service; any other text runs
// nothing and gives false. With `wait`, blocks until the service command has ended (at
// most 30 s) and gives true only when it succeeded. Without it, the command runs on a
// background thread that logs its outcome, and true means it was issued.
bool runAgentCommand(const std::string& command, bool wait = true);
// Test hook: waits until no background service command is running; false on time-out.
bool waitForAgentCommands(int timeoutMs);

// Serialises every rewrite of the configuration files by this process (configuration
// pushes and mask saves run whole under it).
std::mutex& configWriteMutex();

// The last 20 lines of the log file (whole when shorter), carriage returns removed;
// grows its read from the end in 2000-byte steps. "" for an empty or unreadable file.
std::string logTail(const std::string& path);
// The recognition daemon's log: <log folder>/ovra.log (installed: /var/log/kestrova/ovra.log).
std::string agentLogPath();
