// The ONVIF query and discovery as jobs of the agent's work (agent/work/agent_work.h): run
// as root, the camera's and the network's answers are read by the helper with the service
// account's rights, not by root.
#pragma once

#include <string>
#include <vector>

#include "agent/work/agent_work.h"
#include "onvif/onvifdevicequery.h"
#include "onvif/onvifdiscovery.h"

struct OnvifQueryOutcome {
  bool validCamera = false;
  std::string errorStr;
  std::vector<StreamInfo> streams;
  bool notAsked = false;   // the camera could not be asked at all (errorStr says why)
};

// OnvifDeviceQuery's outcome for the device (bounded by the query's own time limit).
OnvifQueryOutcome queryOnvifDevice(const std::string& host, int port, const std::string& username,
                                   const std::string& password);
// The longest discovery, in seconds: a discovery of more (or fewer than 1) is refused,
// never run as one that found nothing.
constexpr int kMaxDiscoverySeconds = 3600;
// Why a discovery of `seconds` is refused, or "" when it may run.
std::string discoverySecondsRefusal(long long seconds);
// The devices a discovery of `seconds` found; when it could not run (or was refused), none
// and `why` (a discovery that could not run is not one that found nothing).
std::vector<OnvifDevice> discoverOnvifDevices(int seconds, std::string* why = nullptr);

// The two jobs by name, for the helper program.
std::vector<agentwork::NamedJob> onvifJobs();
