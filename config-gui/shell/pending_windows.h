// Stand-ins for windows and services that are not built yet. Each has the members the
// main window and the start-up call, so the program runs end to end; whoever builds the
// real class deletes its stand-in here and includes the real header instead.
#pragma once

#include <QImage>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QWidget>

class QLabel;

// A plain window that says which window will appear here.
class PendingWindow : public QWidget {
  Q_OBJECT

public:
  explicit PendingWindow(const QString& title, QWidget* parent = nullptr);

protected:
  QLabel* note = nullptr;
};

// ---- display settings ---------------------------------------------------------------
struct DisplayParams {
  bool show_video = true;
  int video_buffer_ms = 1500;
  bool show_motion = true;
  bool show_platenumber = true;
  bool show_province = false;
  bool highlight_plates = true;
  bool show_detection_mask = false;
  bool show_vehicles = false;
};
Q_DECLARE_METATYPE(DisplayParams)

class DisplaySettings : public PendingWindow {
  Q_OBJECT

public:
  static DisplaySettings* instance();
  DisplayParams loadParams();

signals:
  void displaySettingsChanged(DisplayParams params);

private:
  DisplaySettings();
};

// ---- log viewer, About, mask editor -------------------------------------------------
class OvraLogs : public PendingWindow {
  Q_OBJECT

public:
  static OvraLogs* instance();

private:
  OvraLogs();
};

class About : public PendingWindow {
  Q_OBJECT

public:
  static About* instance();

private:
  About();
};

class MaskWindow : public PendingWindow {
  Q_OBJECT

public:
  static MaskWindow* instance();
  void setup(const QString& masksFolder, const QString& cameraName, const QImage& frame);

private:
  MaskWindow();
};

// ---- live view --------------------------------------------------------------------------
struct VideoInfo {
  bool valid = false;
  double fps = 0.0;
  double motionFraction = 0.0;
  double recognizedFraction = 0.0;
  int width = 0;
  int height = 0;
  QString cameraId;
};
Q_DECLARE_METATYPE(VideoInfo)

struct PlateInfo {
  bool valid = false;
  QString plateText;
  QString region;
  qint64 epochMs = 0;
  QString cameraId;
  QString resultKey;
};
Q_DECLARE_METATYPE(PlateInfo)

class BackgroundService : public QObject {
  Q_OBJECT

public:
  static BackgroundService* instance();
  ~BackgroundService() override;
  void setDisplayDelay(int delayMs) { displayDelayMs = delayMs; }
  int displayDelay() const { return displayDelayMs; }
  // True when the watched camera changed.
  bool attachToCamera(const QString& cameraName);

signals:
  void receivedVideoInfo(VideoInfo videoInfo);
  void receivedPlateInfo(QList<PlateInfo> plateInfo);
  void attachedToCamera(QString cameraName);

private:
  BackgroundService();
  int displayDelayMs = 1500;
  QString watched;
};
