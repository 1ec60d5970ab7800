// onvifscan: finds ONVIF cameras on the local networks, or takes one host, and prints
// every video stream of each with its encoding, resolution and RTSP address.
#include "onvif/onvifclient.h"
#include "onvif/onvifdevicequery.h"
#include "onvif/onvifdiscovery.h"
#include "onvif/onvifwork.h"
#include "ovrasystem/command_line.h"
#include "ovrasystem/console.h"
#include "ovrasupport/ovrasupport.h"

#include <tclap/CmdLine.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Sockets need no start-up on this system; kept so the program's steps stay as designed.
int initNetwork() { return 0; }
void cleanupNetwork() {}

const char* videoEncodingName(int encoding) {
  switch (encoding) {
    case 0: return "MJPEG";
    case 1: return "MPEG4";
    case 2: return "H264";
    case 3: return "H265";
    case -1: return "Unknown";
    default: return "?";
  }
}

// "host:port", an IPv6 address in brackets as in a URL.
std::string hostAndPort(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

// Test seams, read from the environment: probes to responders on loopback instead of the
// multicast group ("127.0.0.1:3702,127.0.0.1:3703"; loopback addresses only) and a
// shorter request time limit (the client ignores a value that would not shorten it).
void applyTestEnvironment() {
  if (const char* targets = std::getenv("KESTROVA_ONVIF_PROBE_TARGETS")) {
    std::vector<std::pair<std::string, int>> list;
    std::stringstream in(targets);
    std::string item;
    while (std::getline(in, item, ',')) {
      const size_t colon = item.rfind(':');
      if (colon == std::string::npos) continue;
      const std::string host = item.substr(0, colon);
      in_addr a{};
      if (inet_pton(AF_INET, host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) continue;
      list.emplace_back(host, std::atoi(item.c_str() + colon + 1));
    }
    onvif::setProbeTargets(list);
  }
  onvif::ClientOptions options = onvif::clientOptions();
  if (const char* ms = std::getenv("KESTROVA_ONVIF_TIMEOUT_MS")) options.requestTimeoutMs = std::atoi(ms);
  onvif::setClientOptions(options);
}

}  // namespace

int main(int argc, char** argv) {
  TCLAP::CmdLine cmd("Zandrel Vantor Onvif Scanner", ' ', "1.0.0");
  TCLAP::UnlabeledValueArg<std::string> hostArg("hostname", "Scan a single host. (Default: None)", false, "",
                                                "host", cmd);
  TCLAP::ValueArg<int> portArg("p", "port", "Port to scan. (Default: 80)", false, 80, "port", cmd);
  TCLAP::ValueArg<std::string> usernameArg("", "username", "Username. (Default: None)", false, "", "username", cmd);
  TCLAP::ValueArg<std::string> passwordArg("", "password", "Password. (Default: None)", false, "", "password", cmd);
  TCLAP::ValueArg<int> timeoutArg("t", "timeout", "Timeout for scanning network.  Default=30", false, 30, "timeout",
                                  cmd);
  TCLAP::SwitchArg autodiscoverArg("a", "autodiscover", "Auto discover hosts on this network.  Default=off", cmd,
                                   false);
  // Help and version end with status 1 too.
  if (!ovrasystem::parseCommandLine(cmd, argc, argv)) return 1;
  // Options out of range are refused before any work: a discovery refused is not one that
  // found no camera.
  const std::string timeoutRefused = discoverySecondsRefusal(timeoutArg.getValue());
  if (!timeoutRefused.empty()) {
    std::cerr << "Refused: -t/--timeout: " << timeoutRefused << "." << std::endl;
    return 1;
  }
  if (portArg.getValue() < 1 || portArg.getValue() > 65535) {
    std::cerr << "Refused: -p/--port: a port is from 1 to 65535, not " << portArg.getValue() << "." << std::endl;
    return 1;
  }

  applyTestEnvironment();

  std::string username = usernameArg.getValue();
  std::string password = passwordArg.getValue();
  while (username.empty()) {
    if (!ovrasystem::promptLine("Enter your ONVIF username: ", false, username)) {
      std::cout << std::endl;
      std::cerr << "No input: a user name is needed" << std::endl;
      return 1;
    }
  }
  while (password.empty()) {
    if (!ovrasystem::promptLine("Enter your password: ", true, password)) {
      std::cerr << "No input: a password is needed" << std::endl;
      return 1;
    }
  }

  bool failed = false;   // something could not be asked at all
  const int netStatus = initNetwork();
  if (netStatus != 0) std::cout << "Error initializing network.  Response: " << netStatus << std::endl;

  std::vector<std::pair<std::string, int>> hosts;
  std::string hostname = hostArg.getValue();
  // An IPv6 address may come written as in a URL.
  if (hostname.size() > 2 && hostname.front() == '[' && hostname.back() == ']') {
    hostname = hostname.substr(1, hostname.size() - 2);
  }
  if (autodiscoverArg.getValue() || hostname.empty()) {
    const int timeout = timeoutArg.getValue();
    std::cout << "Autodiscovering hosts..." << std::endl;
    std::cout << "Timeout is in " << timeout << " seconds" << std::endl;
    std::vector<OnvifDevice> devices;
    if (agentwork::handedToHelper()) {
      // Run as root, the network's answers are read with the service account's rights.
      std::string why;
      devices = discoverOnvifDevices(timeout, &why);
      if (!why.empty()) {
        std::cerr << "Could not discover: " << ovrasupport::withoutControlCharacters(why) << std::endl;
        failed = true;
      }
    } else {
      OnvifDiscovery discovery(timeout);
      discovery.start();
      while (discovery.running.load()) {
        std::cout << discovery.progress.load() << "% complete" << std::endl;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      }
      devices = discovery.devicesSnapshot();
    }
    for (const OnvifDevice& device : devices) {
      hosts.emplace_back(device.host, device.port);
      std::cout << hostAndPort(device.host, device.port) << std::endl;
    }
  }
  if (!hostname.empty()) hosts.emplace_back(hostname, portArg.getValue());

  for (const auto& host : hosts) {
    std::cout << "Scanning host: " << hostAndPort(host.first, host.second) << std::endl;
    OnvifQueryOutcome query;
    if (agentwork::handedToHelper()) {
      query = queryOnvifDevice(host.first, host.second, username, password);
      failed = failed || query.notAsked;
    } else {
      const OnvifDeviceQuery asked(host.first, host.second, username, password);
      query = OnvifQueryOutcome{asked.validCamera, asked.errorStr, asked.streams};
    }
    if (query.validCamera) {
      std::cout << "  - successful connection" << std::endl;
    } else {
      std::cout << "  - error: " << query.errorStr << std::endl;
    }
    for (const StreamInfo& s : query.streams) {
      std::cout << "  - stream " << s.name << " - " << videoEncodingName(s.encoding) << " (" << s.width << "x"
                << s.height << "): " << s.uri << std::endl;
    }
  }

  cleanupNetwork();
  // Not asked is not answered: a script sees it.
  return failed ? 1 : 0;
}
