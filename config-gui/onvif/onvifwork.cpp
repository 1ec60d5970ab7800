#include "onvif/onvifwork.h"

#include <chrono>
#include <thread>

#include "onvif/onvifclient.h"
#include "ovrasupport/ovrasupport.h"

namespace {

using agentwork::Fields;
using agentwork::fieldNumber;

constexpr size_t kMaxText = 64u << 10;

Fields queryJob(const Fields& request) {
  long long port = 0;
  if (request.size() != 4 || !fieldNumber(request[1], 1, 65535, port)) return {};
  const OnvifDeviceQuery query(request[0], static_cast<int>(port), request[2], request[3]);
  Fields reply{query.validCamera ? "1" : "0", query.errorStr.substr(0, kMaxText)};
  for (const StreamInfo& s : query.streams) {
    if (reply.size() >= 2 + 5 * OnvifDiscovery::kMaxDevices) break;
    reply.insert(reply.end(), {s.name.substr(0, kMaxText), s.uri.substr(0, kMaxText), std::to_string(s.width),
                               std::to_string(s.height), std::to_string(s.encoding)});
  }
  return reply;
}

Fields discoveryJob(const Fields& request) {
  long long seconds = 0;
  if (request.size() != 1 || !fieldNumber(request[0], 0, 3600, seconds)) return {};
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
                      onvif::queryTimeoutMs() + 30000, 16u << 20, why)) {
    outcome.errorStr = "The camera could not be asked: " + why;
    outcome.notAsked = true;
    return outcome;
  }
  if (reply.size() < 2 || (reply.size() - 2) % 5 != 0 || (reply[0] != "0" && reply[0] != "1")) {
    outcome.errorStr = "The camera could not be asked: the reply is not one";
    outcome.notAsked = true;
    return outcome;
  }
  outcome.validCamera = reply[0] == "1";
  outcome.errorStr = reply[1];
  for (size_t i = 2; i + 5 <= reply.size(); i += 5) {
    StreamInfo s;
    long long width = 0, height = 0, encoding = 0;
    if (!fieldNumber(reply[i + 2], 0, 1 << 20, width) || !fieldNumber(reply[i + 3], 0, 1 << 20, height) ||
        !fieldNumber(reply[i + 4], -1, 100, encoding)) {
      continue;
    }
    s.name = reply[i];
    s.uri = reply[i + 1];
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    s.encoding = static_cast<int>(encoding);
    outcome.streams.push_back(std::move(s));
  }
  return outcome;
}

std::vector<OnvifDevice> discoverOnvifDevices(int seconds, std::string* why) {
  Fields reply;
  std::string failed;
  std::vector<OnvifDevice> devices;
  if (!agentwork::run("onvif-discovery", &discoveryJob, {std::to_string(seconds)}, reply, seconds * 1000 + 30000,
                      16u << 20, failed) ||
      reply.size() % 4 != 0) {
    if (why != nullptr) *why = failed.empty() ? "the reply is not one" : failed;
    return devices;
  }
  for (size_t i = 0; i + 4 <= reply.size() && devices.size() < OnvifDiscovery::kMaxDevices; i += 4) {
    OnvifDevice d;
    long long port = 0;
    if (!fieldNumber(reply[i + 1], 1, 65535, port)) continue;
    d.host = reply[i];
    d.port = static_cast<int>(port);
    d.servicePath = reply[i + 2];
    d.https = reply[i + 3] == "1";
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<agentwork::NamedJob> onvifJobs() { return {{"onvif-query", &queryJob}, {"onvif-discovery", &discoveryJob}}; }
