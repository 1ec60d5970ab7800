// The configuration and agent requests: the configuration document, configuration
// pushes, detection masks, the daemon's status and log tail, and its service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/config/atomic_file.h"
#include "agent/config/config_document.h"
#include "agent/config/daemon_config.h"
#include "agent/config/safe_names.h"
#include "agent/config/stream_config.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/shared_file.h"
#include "ovrasupport/terminal_text.h"
#include "ovrasystem/service_control.h"
#include "ovralog/limited_log.h"
#include "request_handlers.h"

namespace {

constexpr const char* kAgentService = "Kestrova Agent";
constexpr int kServiceCommandTimeoutMs = 30000;
constexpr size_t kTailLines = 20;
// The log is read backward in blocks of this many bytes until enough line feeds are seen.
constexpr off_t kTailStep = 2000;
// Of a log without line feeds no more than this is read for its tail.
constexpr off_t kMaxTailBytes = 256 * 1024;
constexpr size_t kMaxStatusBytes = 1u << 20;

// Counts detached agent commands still running, so waitForAgentCommands can block until the count
// is zero; the mutex guards the count and idle is signalled at each decrement.
struct BackgroundCommands {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};
BackgroundCommands& background() {
  // Never destroyed: detached command threads may still finish during process exit.
  static auto* commands = new BackgroundCommands();
  return *commands;
}

// Runs the service action with a 30 s bound, logs its result either way and returns the outcome to
// the caller.
ovrasystem::CommandOutcome controlAgent(ovrasystem::ServiceAction action) {
  ovrasystem::CommandOutcome outcome =
      ovrasystem::controlService(kAgentService, action, kServiceCommandTimeoutMs);
  if (outcome.succeeded()) {
    ovra::OvraLogEntry().info() << "Agent service " << ovrasystem::serviceActionName(action)
                                << " done";
  } else {
    ovra::OvraLogEntry().error() << "Agent service " << ovrasystem::serviceActionName(action)
                                 << " failed: " << outcome.error;
  }
  return outcome;
}

// A "stream.d" entry list of one camera file gets a "camera_id" derived from its last
// "stream" value when it names none.
void completeCameraIds(Json::Value& document) {
  // Documents without a "stream.d" member pass unchanged.
  if (!document.isObject() || !document.isMember("stream.d")) return;
  Json::Value& cameras = document["stream.d"];
  if (!cameras.isObject()) return;   // the writer refuses such a document
  for (const std::string& file : cameras.getMemberNames()) {
    Json::Value& entries = cameras[file];
    if (!entries.isArray()) continue;
    // Only the last "stream" entry counts, so a file that lists "stream" twice takes its id from
    // the second.
    bool hasCameraId = false;
    std::string stream;
    for (const Json::Value& entry : entries) {
      if (!entry.isObject() || !entry["name"].isString()) continue;
      const std::string name = entry["name"].asString();
      if (name == "camera_id") hasCameraId = true;
      if (name == "stream" && entry["value"].isString()) stream = entry["value"].asString();
    }
    // A file that names no stream gets no id, and one that already has camera_id keeps it.
    if (!hasCameraId && !stream.empty()) {
      Json::Value entry(Json::objectValue);
      entry["name"] = "camera_id";
      entry["value"] = std::to_string(cameraIdFromName(stream));
      entries.append(entry);
    }
  }
}

// The reply's error keeps the text as given, while the log gets it through terminal_text and under
// the line limit.
void failReply(Json::Value& reply, const std::string& text) {
  // One line each, summed up once the server's requests fail by the thousand. Never
  // destroyed: request workers may log during exit.
  static auto* failures = new ovra::LimitedLog(ovra::OVRA_LOG_ERROR, "configuration requests failed");
  failures->note(ovrasupport::terminal_text(text));
  reply["error"] = text;
}

}  // namespace

// One mutex for every writer of the configuration folder, so a push and a mask save do not
// interleave their reads and writes.
std::mutex& configWriteMutex() {
  static std::mutex m;
  return m;
}

// Returns false for an unknown command name without acting. With wait, it runs on this thread and
// returns whether the service command succeeded; otherwise it returns whether the thread started.
bool runAgentCommand(const std::string& command, bool wait) {
  ovrasystem::ServiceAction action;
  if (!ovrasystem::serviceActionFromName(command, &action)) return false;
  if (wait) return controlAgent(action).succeeded();

  // The count goes up before the thread exists, so a waiter cannot see zero between the start and
  // the thread's first step.
  BackgroundCommands& commands = background();
  {
    std::lock_guard<std::mutex> guard(commands.mutex);
    ++commands.running;
  }
  try {
    std::thread([action] {
      try {
        controlAgent(action);
      } catch (const std::exception& e) {
        ovra::OvraLogEntry().error() << "Agent service command failed: " << e.what();
      }
      BackgroundCommands& done = background();
      std::lock_guard<std::mutex> guard(done.mutex);
      --done.running;
      done.idle.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> guard(commands.mutex);
    --commands.running;
    ovra::OvraLogEntry().error() << "Agent service command not started: " << e.what();
    return false;
  }
  return true;
}

// True once no background command runs, false if the timeout ends first.
bool waitForAgentCommands(int timeoutMs) {
  BackgroundCommands& commands = background();
  std::unique_lock<std::mutex> lock(commands.mutex);
  return commands.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return commands.running == 0; });
}

std::string agentLogPath() {
  return ovrasupport::install_folder(ovrasupport::InstallFolder::Log) + "/ovra.log";
}

// Returns the last kTailLines lines of the file, or fewer when the file is shorter or holds too
// few line feeds within kMaxTailBytes; returns empty when the file cannot be opened.
std::string logTail(const std::string& path) {
  // The log folder is the group's: the file is opened as a shared file (no link, no pipe
  // to wait on) and read from that descriptor, at most kMaxTailBytes of it.
  struct stat st {};
  const int fd = ovrasupport::openSharedFile(path, O_RDONLY, &st);
  if (fd < 0) return "";
  const off_t size = st.st_size;
  std::string block;
  size_t lineFeeds = 0;
  off_t length = 0;
  // Worked example: a 5000-byte file with 20 line feeds in its last 1500 bytes reads 2000 bytes at
  // offset 3000 and then stops, already holding at least 20 line feeds.
  while (length < size && length < kMaxTailBytes && lineFeeds < kTailLines) {
    const off_t next = std::min<off_t>({length + kTailStep, size, kMaxTailBytes});
    std::string chunk(static_cast<size_t>(next - length), '\0');
    const ssize_t n = ::pread(fd, &chunk[0], chunk.size(), size - next);
    if (n != static_cast<ssize_t>(chunk.size())) break;   // cut short meanwhile: keep what was read
    lineFeeds += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    block.insert(0, chunk);
    length = next;
  }
  ::close(fd);
  // With more line feeds than kTailLines, the text up to and including the (lineFeeds -
  // kTailLines)th line feed is dropped; e.g. 23 feeds drop everything through the third.
  if (lineFeeds > kTailLines) {
    size_t skip = lineFeeds - kTailLines;
    size_t cut = 0;
    for (; cut < block.size(); ++cut) {
      if (block[cut] == '\n' && --skip == 0) break;
    }
    block.erase(0, cut + 1);
  }
  // Carriage returns are removed, so CRLF lines come out as plain line feeds.
  block.erase(std::remove(block.begin(), block.end(), '\r'), block.end());
  return block;
}

void handleConfigInfo(const Json::Value&, Json::Value& reply, const RequestContext& context) {
  std::string problem;
  // A read problem still leaves the rest of the document in the reply.
  reply["config"] = ConfigReader().readConfig(context.config->config_dir, &problem);
  // The rest of the configuration is sent; the cameras that could not be read are said.
  if (!problem.empty()) failReply(reply, "The camera files are not sent: " + problem);
}

void handleConfigPush(const Json::Value& request, Json::Value& reply, const RequestContext& context) {
  // A missing "config" defaults to a string, which fails the object test below.
  Json::Value document = request.get("config", "");
  if (!document.isObject()) {
    failReply(reply, "Configuration push refused: \"config\" is not an object");
    return;
  }
  // Camera ids are added to the request's own copy before the lock is taken.
  completeCameraIds(document);
  bool written;
  {
    std::lock_guard<std::mutex> guard(configWriteMutex());
    written = ConfigWriter().writeConfig(document, context.config->config_dir);
  }
  if (!written) {
    failReply(reply, "Configuration push not written; the agent was not restarted");
    return;
  }
  // The restart runs in the background, so the reply does not wait for the agent, and its outcome
  // reaches only the log.
  runAgentCommand("restart", false);
}

void handleAgentOperation(const Json::Value& request, Json::Value& reply, const RequestContext&) {
  reply["success"] = runAgentCommand(request.get("agent_op", "").asString(), true);
}

void handleAgentStatus(const Json::Value&, Json::Value& reply, const RequestContext& context) {
  const std::string& statusFile = context.config->status_file;
  // Read as a shared file of bounded size: a pipe or link a member put there is no status.
  std::string text;
  // The status is the file's JSON with ovrad_active set; a file that does not parse leaves status
  // null, and the assignment turns it into an object holding only that flag.
  if (ovrasupport::readSharedFile(statusFile, text, kMaxStatusBytes) == 0) {
    Json::Value status;
    Json::Reader().parse(text, status, false);
    status["ovrad_active"] = true;   // throws for a root that is an array or a scalar
    reply["agent_status"] = status;
  } else {
    reply["agent_status"] = Json::Value(Json::nullValue);
  }
  const std::string log = agentLogPath();
  struct stat st {};
  // The log tail is sent only when the name exists; logTail's own open decides whether it is read.
  if (::lstat(log.c_str(), &st) == 0) reply["agent_log"] = logTail(log);
}

void handleSaveMask(const Json::Value& request, Json::Value& reply, const RequestContext& context) {
  const std::string streamFile = request.get("stream_file", "").asString();
  const std::string maskImage = request.get("mask_image", "").asString();
  // The name becomes part of the mask path below, so only a plain file name is taken.
  if (!isPlainFileName(streamFile)) {
    failReply(reply, "Mask refused: \"" + streamFile + "\" is not a plain camera file name");
    return;
  }
  const DaemonConfig& config = *context.config;

  // The lock is held from the mask write through the configuration write, so a concurrent push
  // cannot overwrite the new entry.
  std::lock_guard<std::mutex> guard(configWriteMutex());
  std::string maskPath;
  // An empty mask_image writes no file and sets detection_mask_image to an empty path.
  if (!maskImage.empty()) {
    std::vector<unsigned char> png;
    if (!ovrasupport::base64_decode(maskImage, png)) {
      failReply(reply, "Mask of " + streamFile + " is not valid Base64; nothing was written");
      return;
    }
    if (!ovrasupport::DirectoryExists(config.masks_dir.c_str())) {
      ovrasupport::makePath(config.masks_dir.c_str(), 0755);
    }
    // For example, the stream file "cam1.conf" gives masks_dir + "/cam1.conf.png".
    maskPath = config.masks_dir + "/" + streamFile + ".png";
    const AtomicWriteResult written =
        writeFileAtomically(maskPath, std::string(png.begin(), png.end()), 0664);
    if (!written.ok) {
      failReply(reply, "Mask image " + maskPath + " not written (" + written.step + ": " +
                           std::strerror(written.error) + ")");
      return;
    }
  }
  ovra::OvraLogEntry().info() << "Writing " << ovrasupport::terminal_text(streamFile)
                              << " mask image: " << ovrasupport::terminal_text(maskPath);

  std::string problem;
  ConfigDocument document = ConfigReader().readConfig(config.config_dir, &problem);
  if (!problem.empty()) {
    failReply(reply, "Configuration with the mask of " + streamFile + " not written: " + problem);
    return;
  }
  Json::Value& cameras = document["stream.d"];
  // A camera file missing from the document ends the request with no error and no restart, even
  // though the mask file may already be written.
  if (!cameras.isObject() || !cameras.isMember(streamFile)) return;
  Json::Value& entries = cameras[streamFile];
  bool found = false;
  // Every detection_mask_image entry is updated, duplicates included; a new one is appended only
  // when there is none.
  for (Json::Value& entry : entries) {
    if (entry.isObject() && entry["name"] == "detection_mask_image") {
      entry["value"] = maskPath;
      found = true;
    }
  }
  if (!found) {
    Json::Value entry(Json::objectValue);
    entry["name"] = "detection_mask_image";
    entry["value"] = maskPath;
    entries.append(entry);
  }
  if (!ConfigWriter().writeConfig(document, config.config_dir)) {
    failReply(reply, "Configuration with the mask of " + streamFile +
                         " not written; the agent was not restarted");
    return;
  }
  runAgentCommand("restart", false);
}
