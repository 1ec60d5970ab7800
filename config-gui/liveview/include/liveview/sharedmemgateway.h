// The daemon's end of the live view: learns from the token segment which camera the
// configuration program watches, writes that camera's frames into the video segment
// (at most one per 30 ms) and keeps the recent-plates list in the plate segment.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kestrova/ovra.h>

#include "liveview/orderedframequeue.h"
#include "liveview/records.h"

struct VideoStats {
  double fps = 0;
  double motionFraction = 0;
  double recognizedFraction = 0;
  qint32 width = 0;
  qint32 height = 0;
  bool statusFlag = false;
};

// One plate for the recent list (texts in UTF-8).
struct GatewayPlate {
  std::string plateText;
  std::string cameraId;
  std::vector<char> cropJpeg;
  std::string region;
  qint64 epochMs = 0;
  std::string resultKey;
  std::string vehicleText1;
  std::string extraText;
  std::string vehicleText2;
  std::vector<char> vehicleJpeg;
};

class SharedMemGatewayImpl {
public:
  SharedMemGatewayImpl();
  virtual ~SharedMemGatewayImpl();
  SharedMemGatewayImpl(const SharedMemGatewayImpl&) = delete;
  SharedMemGatewayImpl& operator=(const SharedMemGatewayImpl&) = delete;

  // Reads the token at most every 200 ms; a token counts for 19999 ms after it was made.
  bool isCameraWatched(const std::string& cameraId);
  void queueFrame(const std::vector<char>& jpeg, const std::string& cameraId, qint64 epochMs,
                  const ovra::OvraResults& results);
  void setVideoStats(const VideoStats& stats);
  // Adds the plate to the list and publishes the list while a camera is watched.
  void writePlate(const GatewayPlate& plate);

private:
  void videoThread();

  std::atomic<bool> running{true};
  OrderedFrameQueue frameQueue{0, 10};
  std::mutex mutex;
  std::string watchedCameraId;
  VideoStats stats;
  VideoStream videoStream{false};
  std::atomic<qint64> lastTokenCheckMs{0};
  TokenStream tokenStream{false};
  PlateStream plateStream{false};
  std::thread thread;
  PlateList plateList{180};
};
