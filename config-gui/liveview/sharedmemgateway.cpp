/*
 * Connects the daemon to the configuration program's shared-memory channels. The constructor
 * starts a thread that wakes every 30 ms. While a camera is watched, the thread takes the earliest
 * ready frame from frameQueue, adds the latest stats and writes the result to videoStream.
 * isCameraWatched refreshes the watched camera id from tokenStream. writePlate collects plates in
 * plateList and publishes them only while some camera is watched. The mutex guards
 * watchedCameraId, stats, plateList and the streams.
 */
#include "liveview/sharedmemgateway.h"

#include <ovrasupport/ovrasupport.h>

SharedMemGatewayImpl::SharedMemGatewayImpl() {
  thread = std::thread(&SharedMemGatewayImpl::videoThread, this);
  // Clears what the configuration program shows from an earlier run of the daemon.
  std::lock_guard<std::mutex> guard(mutex);
  plateStream.write(plateList);
}

SharedMemGatewayImpl::~SharedMemGatewayImpl() {
  // The loop checks running once per pass, so join returns after the pass in progress ends.
  running = false;
  if (thread.joinable()) thread.join();
}

bool SharedMemGatewayImpl::isCameraWatched(const std::string& cameraId) {
  const qint64 now = ovrasupport::getEpochTimeMs();
  // The token is read again only after more than 199 ms. With the last check at 1000, a call at
  // 1150 uses the cached id and a call at 1200 reads the token.
  if (now - lastTokenCheckMs > 199) {
    lastTokenCheckMs = now;
    std::lock_guard<std::mutex> guard(mutex);
    const TokenInfo token = tokenStream.read();
    // A token counts only if it says watching and liveview::isOlderThan does not find it older
    // than 19999 ms. Otherwise the cached id is cleared, which idles the video thread and stops
    // plate publishing.
    if (token.watching && !liveview::isOlderThan(now, token.timestampMs, 19999)) {
      watchedCameraId = token.cameraId.toStdString();
      return watchedCameraId == cameraId;
    }
    watchedCameraId.clear();
    return false;
  }
  std::lock_guard<std::mutex> guard(mutex);
  return watchedCameraId == cameraId;
}

void SharedMemGatewayImpl::queueFrame(const std::vector<char>& jpeg, const std::string& cameraId, qint64 epochMs,
                                      const ovra::OvraResults& results) {
  LiveFrame frame;
  frame.epochMs = epochMs;
  frame.cameraId = cameraId;
  frame.results = results;
  frame.jpeg = jpeg;
  frameQueue.push(frame);
}

void SharedMemGatewayImpl::setVideoStats(const VideoStats& s) {
  std::lock_guard<std::mutex> guard(mutex);
  stats = s;
}

void SharedMemGatewayImpl::writePlate(const GatewayPlate& plate) {
  std::lock_guard<std::mutex> guard(mutex);
  PlateInfo info;
  info.valid = true;
  info.plateText = QString::fromStdString(plate.plateText);
  info.cameraId = QString::fromStdString(plate.cameraId);
  info.cropJpeg = QByteArray(plate.cropJpeg.data(), static_cast<int>(plate.cropJpeg.size()));
  info.region = QString::fromStdString(plate.region);
  info.epochMs = plate.epochMs;
  info.resultKey = QString::fromStdString(plate.resultKey);
  info.vehicleText1 = QString::fromStdString(plate.vehicleText1);
  info.extraText = QString::fromStdString(plate.extraText);
  info.vehicleText2 = QString::fromStdString(plate.vehicleText2);
  info.vehicleJpeg = QByteArray(plate.vehicleJpeg.data(), static_cast<int>(plate.vehicleJpeg.size()));
  plateList.add(info);
  // Plates are always kept in plateList, but the list reaches the segment only while a camera is
  // watched.
  if (!watchedCameraId.empty()) plateStream.write(plateList);
}

void SharedMemGatewayImpl::videoThread() {
  while (running) {
    ovrasupport::sleep_ms(30);
    {
      std::lock_guard<std::mutex> guard(mutex);
      // With no watched camera, frames stay queued and nothing is written.
      if (watchedCameraId.empty()) continue;
    }
    // isReady holds frames back until the queue's display delay has passed.
    if (!frameQueue.isReady()) continue;
    // Taken out in one step, so a concurrent push cannot make us remove another frame.
    LiveFrame frame;
    if (!frameQueue.takeFront(frame)) continue;
    // The lock is held while stats are copied and written, so a concurrent setVideoStats cannot
    // mix two updates into one record.
    std::lock_guard<std::mutex> guard(mutex);
    VideoInfo info;
    info.valid = true;
    info.jpeg = QByteArray(frame.jpeg.data(), static_cast<int>(frame.jpeg.size()));
    info.fps = stats.fps;
    info.motionFraction = stats.motionFraction;
    info.recognizedFraction = stats.recognizedFraction;
    info.statusFlag = stats.statusFlag;
    info.width = stats.width;
    info.height = stats.height;
    info.setCameraId(frame.cameraId);
    info.frameEpochMs = frame.epochMs;
    info.results = frame.results;
    videoStream.write(info);
  }
}
