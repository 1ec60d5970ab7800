// The configuration program's end of the live view. On the GUI thread it tells the
// daemon through the token segment which camera to send, polls the video segment every
// 30 ms and the plate segment every 250 ms, holds frames until they are the display
// delay old, and hands frames, plate lists (each list once) and display hints on
// through signals.
#pragma once

#include <QList>
#include <QModelIndex>
#include <QObject>
#include <QString>
#include <QTimer>

#include "liveview/orderedframequeue.h"
#include "liveview/records.h"

class BackgroundService : public QObject {
  Q_OBJECT
public:
  // The one instance, made on first use; the main window deletes it.
  static BackgroundService* instance();
  ~BackgroundService() override;

  // Watches the camera of a camera-list row (its id under Qt::UserRole + 1). False when
  // that camera is already watched.
  bool attachToCamera(const QModelIndex& index);
  // Watches no camera (the last one was deleted): the daemon is told to send none and
  // nothing more is read or emitted until the next attach.
  void detach();
  void setDisplayDelay(int ms);
  void writeToken(const TokenInfo& token);

  QString watchedCamera() const { return watchedCameraId; }
  int displayDelay() const { return frameQueue.delay(); }

signals:
  void receivedVideoInfo(VideoInfo videoInfo);
  void bufferingVideo(QString camera_id, int buffer_size, int buffer_min_delay_ms, qlonglong epoch_oldest);
  void receivedPlateInfo(QList<PlateInfo> plateInfo);
  void attachedToCamera(QString cameraName);
  void dropVideoToBlack();

public slots:
  void loadVideoInfoDataFromStream();
  void loadPlateInfoDataFromStream();
  void refreshWatchedCameraToken();

private:
  BackgroundService();

  VideoStream videoStream{true};
  PlateStream plateStream{true};
  TokenStream tokenStream{true};
  OrderedFrameQueue frameQueue{1200, 121};
  QTimer videoTimer;
  QTimer plateTimer;
  QString watchedCameraId;
  qint64 lastFrameShownMs = 0;
  qint64 lastBlackMs = 0;
  QString lastShownCameraId;
  QList<PlateInfo> lastEmittedPlates;

  static BackgroundService* self;
};
