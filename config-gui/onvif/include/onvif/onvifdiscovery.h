// Finds ONVIF devices on the local networks: for `timeoutSeconds` the run sends
// WS-Discovery probes and collects every device that answers, once per host and port.
// The owner polls `running`, `progress` and the device list, and may stop the run early.
// One discovery runs at a time in a process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "onvif/onvifclient.h"

// One discovered device: its device service address.
struct OnvifDevice {
  std::string host;
  int port = 80;             // 80 when the address names none (also for https)
  std::string servicePath;   // e.g. "/onvif/device_service"
  bool https = false;
};

class OnvifDiscovery {
public:
  explicit OnvifDiscovery(int timeoutSeconds);
  virtual ~OnvifDiscovery();

  void start();
  void stop();

  // A copy of the devices found so far, taken under the list's lock.
  std::vector<OnvifDevice> devicesSnapshot() const;

  // More answers than this are dropped, so a flood cannot grow the list without bound.
  static constexpr size_t kMaxDevices = 1024;

  std::atomic<bool> running{false};
  std::atomic<float> progress{0.0f};
  std::vector<OnvifDevice> devices;   // read it under devicesMutex while a run goes on
  std::atomic<int> timeoutSeconds;
  std::atomic<bool> stopRequested{false};
  std::unique_ptr<std::thread> runThread;
  mutable std::mutex devicesMutex;

private:
  void run();
};

// Registered with the client: adds a probe match or hello to the discovery's list, once
// per host and port.
extern "C" void onvifProbeCallback(const onvif::ProbeRecord* record, int kind, void* discovery);
