/*
 * Polls the daemon's shared streams on two Qt timers while a camera is watched. Every 30 ms a
 * video record is read; if it is fresh it goes into the frame queue, and what the queue releases
 * is emitted. Every 250 ms the plate list is read and the token naming the watched camera is
 * written again. attachToCamera starts both timers and detach stops them and writes an inactive
 * token, which the destructor also does.
 */
#include "liveview/backgroundservice.h"

#include <QDebug>

#include <ovrasupport/ovrasupport.h>

BackgroundService* BackgroundService::self = nullptr;

BackgroundService* BackgroundService::instance() {
  // Created on the first call; the destructor clears self, so a later call makes a new instance.
  if (!self) self = new BackgroundService();
  return self;
}

BackgroundService::BackgroundService() {
  // Registering these types lets them travel through queued signal connections.
  qRegisterMetaType<VideoInfo>("VideoInfo");
  qRegisterMetaType<QList<PlateInfo>>("QList<PlateInfo>");
  connect(&videoTimer, &QTimer::timeout, this, &BackgroundService::loadVideoInfoDataFromStream);
  connect(&plateTimer, &QTimer::timeout, this, &BackgroundService::loadPlateInfoDataFromStream);
  connect(&plateTimer, &QTimer::timeout, this, &BackgroundService::refreshWatchedCameraToken);
}

BackgroundService::~BackgroundService() {
  qDebug() << "Cleaning up shared memory";
  writeToken(TokenInfo(false, ""));
  if (self == this) self = nullptr;
}

bool BackgroundService::attachToCamera(const QModelIndex& index) {
  const QString id = index.data(Qt::UserRole + 1).toString();
  // Attaching to the camera already watched returns false without restarting the timers or
  // resetting the queue.
  if (id == watchedCameraId) return false;
  qDebug() << "attaching to camera: " << id;
  watchedCameraId = id;
  // The window starts an empty list for the new camera: its next list is news.
  lastEmittedPlates.clear();
  refreshWatchedCameraToken();
  videoTimer.start(30);
  plateTimer.start(250);
  frameQueue.reset(id.toStdString());
  // The queue is reset before this signal, so its size, delay and oldest time describe the new
  // camera's empty queue.
  emit bufferingVideo(id, frameQueue.size(), frameQueue.delay(), frameQueue.oldestTime());
  emit attachedToCamera(id);
  return true;
}

void BackgroundService::detach() {
  qDebug() << "detaching from camera: " << watchedCameraId;
  videoTimer.stop();
  plateTimer.stop();
  watchedCameraId.clear();
  lastShownCameraId.clear();
  lastEmittedPlates.clear();
  frameQueue.reset("");
  writeToken(TokenInfo(false, ""));
}

void BackgroundService::setDisplayDelay(int ms) { frameQueue.setDelay(ms); }

void BackgroundService::writeToken(const TokenInfo& token) { tokenStream.write(token); }

void BackgroundService::refreshWatchedCameraToken() {
  writeToken(TokenInfo(true, watchedCameraId.toStdString()));
}

void BackgroundService::loadVideoInfoDataFromStream() {
  const VideoInfo info = videoStream.read();
  const qint64 now = ovrasupport::getEpochTimeMs();
  const bool fresh = info.valid && !info.isStale() && info.cameraId == watchedCameraId;
  if (fresh) {
    LiveFrame frame;
    frame.epochMs = info.frameEpochMs;
    frame.cameraId = info.cameraId.toStdString();
    frame.videoInfo = info;
    frameQueue.push(frame);
  }
  // Black is sent only when the queue is empty and no frame has been shown for 4 s, and at most
  // once a second: with the last frame at 0 ms, black goes at 4000, then no sooner than 5000.
  if (frameQueue.isEmpty() && now - lastFrameShownMs > 3999 && now - lastBlackMs > 999) {
    lastBlackMs = now;
    emit dropVideoToBlack();
  }
  LiveFrame shown;
  if (frameQueue.isReady() && frameQueue.takeFront(shown)) {
    emit receivedVideoInfo(shown.videoInfo);
    lastFrameShownMs = now;
    lastShownCameraId = watchedCameraId;
  } else if (fresh) {
    const qint64 oldest = frameQueue.oldestTime();
    const int delay = frameQueue.delay();
    const int size = frameQueue.size();
    // Buffering is reported after a switch of camera, or when no frame has been shown for over a
    // second.
    if (lastShownCameraId != info.cameraId || now - lastFrameShownMs > 1000) {
      qDebug() << "Calling buffering " << (now - delay - oldest);
      emit bufferingVideo(info.cameraId, size, delay, oldest);
    }
  }
}

void BackgroundService::loadPlateInfoDataFromStream() {
  const PlateList list = plateStream.read();
  // An empty list, or one whose first plate belongs to another camera, is ignored.
  if (!list.plates.isEmpty() && list.plates.first().cameraId == watchedCameraId) {
    // The daemon rewrites the list only when a plate arrives: the same list again
    // carries nothing new for the window.
    if (list.plates == lastEmittedPlates) return;
    lastEmittedPlates = list.plates;
    emit receivedPlateInfo(list.plates);
  }
}
