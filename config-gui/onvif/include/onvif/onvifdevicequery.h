// Asks one ONVIF camera which video streams it offers and at which RTSP addresses. The
// whole query runs in the constructor, within onvif::queryTimeoutMs() (30 s) however many
// requests it takes; afterwards the outcome stands in `validCamera`, `streams` and
// `errorStr`. Never throws for network or device errors.
#pragma once

#include <atomic>
#include <string>
#include <vector>

// One video stream profile of a device.
struct StreamInfo {
  std::string name;      // the profile's Name
  std::string uri;       // RTSP address; empty when the device gave none usable
  int width = 0;         // 0 without a video encoder configuration
  int height = 0;
  int encoding = -1;     // 0 JPEG, 1 MPEG4, 2 H264, 3 H265, -1 other or none
};

class OnvifDeviceQuery {
public:
  OnvifDeviceQuery(std::string host, int port, std::string username, std::string password);
  // As above; once `cancel` is set the query ends within about a second, its outcome
  // then of no interest. The flag must outlive the constructor call.
  OnvifDeviceQuery(std::string host, int port, std::string username, std::string password,
                   const std::atomic<bool>* cancel);
  virtual ~OnvifDeviceQuery();

  bool validCamera = false;
  std::vector<StreamInfo> streams;
  std::string errorStr;
  std::string host;
  int port = 0;
  std::string username;
  std::string password;

private:
  void runQuery(const std::atomic<bool>* cancel = nullptr);
  void describeError(const std::string& requestName, int errorCode, bool authFailed);
};
