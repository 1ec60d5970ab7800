#include "onvif/onvifdiscovery.h"

#include <algorithm>
#include <chrono>

OnvifDiscovery::OnvifDiscovery(int timeoutSeconds_) : timeoutSeconds(timeoutSeconds_) {}

OnvifDiscovery::~OnvifDiscovery() {
  if (runThread && runThread->joinable()) runThread->join();
}

void OnvifDiscovery::start() {
  if (running.load()) return;
  if (runThread && runThread->joinable()) runThread->join();
  runThread.reset();
  {
    std::lock_guard<std::mutex> lock(devicesMutex);
    devices.clear();
  }
  stopRequested = false;
  running = true;
  progress = 0.0f;
  runThread.reset(new std::thread(&OnvifDiscovery::run, this));
}

void OnvifDiscovery::stop() { stopRequested = true; }

std::vector<OnvifDevice> OnvifDiscovery::devicesSnapshot() const {
  std::lock_guard<std::mutex> lock(devicesMutex);
  return devices;
}

void OnvifDiscovery::run() {
  // The client keeps no process-wide buffer pools, so a query may run beside the discovery.
  onvif::set_probe_cb(onvifProbeCallback, this);
  onvif::start_probe(nullptr, 500);
  for (int i = 0; i < timeoutSeconds.load(); ++i) {
    const float t = static_cast<float>(timeoutSeconds.load());
    progress = std::min(static_cast<float>(i) / t * 100.0f, 100.0f);
    if (stopRequested.load()) break;
    // Sleep one second, but wake early for a stop request so the run ends within it.
    for (int step = 0; step < 20 && !stopRequested.load(); ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stopRequested.load()) break;
  }
  onvif::stop_probe();
  onvif::set_probe_cb(nullptr, nullptr);
  running = false;
}

extern "C" void onvifProbeCallback(const onvif::ProbeRecord* record, int kind, void* discovery) {
  auto* self = static_cast<OnvifDiscovery*>(discovery);
  if (!self || !record) return;
  // A Bye names no address, and an entry without host or port cannot be queried.
  if (kind == onvif::kBye || record->host.empty() || record->port <= 0) return;
  std::lock_guard<std::mutex> lock(self->devicesMutex);
  for (const OnvifDevice& d : self->devices) {
    if (d.host == record->host && d.port == record->port) return;
  }
  if (self->devices.size() >= OnvifDiscovery::kMaxDevices) return;
  OnvifDevice device;
  device.host = record->host;
  device.port = record->port;
  device.servicePath = record->path;
  device.https = record->secure;
  self->devices.push_back(device);
}
