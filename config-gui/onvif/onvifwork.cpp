#include "onvif/onvifwork.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "onvif/onvifclient.h"
#include "ovrasupport/ovrasupport.h"

namespace {

using agentwork::Fields;
using agentwork::fieldNumber;

// The most of each text a reply carries: the jobs cut theirs to it, and root's side
// refuses a reply with a longer one.
constexpr size_t kMaxText = 64u << 10;
constexpr size_t kStreamFields = 5;
constexpr size_t kDeviceFields = 4;
// A query's reply with every text at its most (the error, each stream's name and address),
// and room for the numbers and the framing.
constexpr size_t kMaxQueryReplyBytes = (1 + 2 * onvif::kMaxProfiles) * kMaxText + (64u << 10);

Fields queryJob(const Fields& request) {
  long long port = 0;
  // A refused request is an error, never an answer of the camera's.
  if (request.size() != 4 || !fieldNumber(request[1], 1, 65535, port)) {
    throw std::invalid_argument("the port is not from 1 to 65535");
  }
  const OnvifDeviceQuery query(request[0], static_cast<int>(port), request[2], request[3]);
  Fields reply{query.validCamera ? "1" : "0", query.errorStr.substr(0, kMaxText)};
  for (const StreamInfo& s : query.streams) {
    if (reply.size() >= 2 + kStreamFields * onvif::kMaxProfiles) break;
    reply.insert(reply.end(), {s.name.substr(0, kMaxText), s.uri.substr(0, kMaxText), std::to_string(s.width),
                               std::to_string(s.height), std::to_string(s.encoding)});
  }
  return reply;
}

Fields discoveryJob(const Fields& request) {
  long long seconds = 0;
  // A refused request is an error: no devices would read as a network without cameras.
  if (request.size() != 1 || !fieldNumber(request[0], 1, kMaxDiscoverySeconds, seconds)) {
    throw std::invalid_argument(discoverySecondsRefusal(-1));
  }
  OnvifDiscovery discovery(static_cast<int>(seconds));
  discovery.start();
  while (discovery.running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Fields reply;
  for (const OnvifDevice& d : discovery.devicesSnapshot()) {
    reply.insert(reply.end(), {d.host.substr(0, kMaxText), std::to_string(d.port), d.servicePath.substr(0, kMaxText),
                               d.https ? "1" : "0"});
  }
  return reply;
}

}  // namespace

OnvifQueryOutcome queryOnvifDevice(const std::string& host, int port, const std::string& username,
                                   const std::string& password) {
  OnvifQueryOutcome outcome;
  Fields reply;
  std::string why;
  if (!agentwork::run("onvif-query", &queryJob, {host, std::to_string(port), username, password}, reply,
                      onvif::queryTimeoutMs() + 30000, kMaxQueryReplyBytes, why)) {
    outcome.errorStr = "The camera could not be asked: " + why;
    outcome.notAsked = true;
    return outcome;
  }
  // Every text as the client leaves a camera's: names and the error without control
  // characters, an address only when the client would take it. Anything else the job
  // never sends, and the whole reply is refused: no part of it reads as the camera's.
  OnvifQueryOutcome read;
  bool whole = reply.size() >= 2 && (reply.size() - 2) % kStreamFields == 0 &&
               reply.size() <= 2 + kStreamFields * onvif::kMaxProfiles && (reply[0] == "0" || reply[0] == "1") &&
               agentwork::replyText(reply[1], kMaxText, read.errorStr);
  for (size_t i = 2; whole && i + kStreamFields <= reply.size(); i += kStreamFields) {
    StreamInfo s;
    long long width = 0, height = 0, encoding = 0;
    whole = agentwork::replyText(reply[i], kMaxText, s.name) && reply[i + 1].size() <= kMaxText &&
            fieldNumber(reply[i + 2], 0, 1 << 20, width) && fieldNumber(reply[i + 3], 0, 1 << 20, height) &&
            fieldNumber(reply[i + 4], -1, 100, encoding);
    if (onvif::isAcceptableStreamUri(reply[i + 1])) s.uri = reply[i + 1];
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    s.encoding = static_cast<int>(encoding);
    read.streams.push_back(std::move(s));
  }
  if (!whole) {
    outcome.errorStr = "The camera could not be asked: the reply is not one";
    outcome.notAsked = true;
    return outcome;
  }
  read.validCamera = reply[0] == "1";
  return read;
}

std::string discoverySecondsRefusal(long long seconds) {
  if (seconds >= 1 && seconds <= kMaxDiscoverySeconds) return "";
  return "a discovery takes from 1 to " + std::to_string(kMaxDiscoverySeconds) + " seconds" +
         (seconds == -1 ? std::string() : ", not " + std::to_string(seconds));
}

std::vector<OnvifDevice> discoverOnvifDevices(int seconds, std::string* why) {
  Fields reply;
  std::string failed;
  std::vector<OnvifDevice> devices;
  const std::string refused = discoverySecondsRefusal(seconds);
  if (!refused.empty()) {
    if (why != nullptr) *why = refused;
    return devices;
  }
  if (!agentwork::run("onvif-discovery", &discoveryJob, {std::to_string(seconds)}, reply, seconds * 1000 + 30000,
                      16u << 20, failed)) {
    if (why != nullptr) *why = failed;
    return devices;
  }
  // A device as the discovery keeps one: a host the client would ask, a port, its path
  // without control characters.
  bool whole = reply.size() % kDeviceFields == 0 && reply.size() <= kDeviceFields * OnvifDiscovery::kMaxDevices;
  for (size_t i = 0; whole && i + kDeviceFields <= reply.size(); i += kDeviceFields) {
    OnvifDevice d;
    long long port = 0;
    whole = onvif::isValidHost(reply[i]) && fieldNumber(reply[i + 1], 1, 65535, port) &&
            agentwork::replyText(reply[i + 2], kMaxText, d.servicePath) && (reply[i + 3] == "0" || reply[i + 3] == "1");
    d.host = reply[i];
    d.port = static_cast<int>(port);
    d.https = reply[i + 3] == "1";
    devices.push_back(std::move(d));
  }
  if (!whole) {
    if (why != nullptr) *why = "onvif-discovery: the reply is not one";
    devices.clear();
  }
  return devices;
}

std::vector<agentwork::NamedJob> onvifJobs() { return {{"onvif-query", &queryJob}, {"onvif-discovery", &discoveryJob}}; }
