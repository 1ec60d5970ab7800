// The wizard's camera page: a camera is added or edited through ONVIF discovery, a typed
// stream address, a webcam or a video file; every route ends in the camera test window,
// which writes the camera file.
#pragma once

#include <QModelIndex>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

#include "cameratest.h"
#include "onvif/onvifworkers.h"

namespace Ui {
class ConfigStepCamera;
}

class ConfigStepCamera : public QWidget {
  Q_OBJECT

public:
  explicit ConfigStepCamera(QWidget* parent = nullptr);
  ~ConfigStepCamera() override;

  // The camera to edit (base name of its file in stream.d); "" adds a new one.
  void setCameraConfigFile(QString name);

  // The connection strategy for a stream of a queried device, from its address, its
  // display text and its encoding code (0 JPEG, 2 H264, 3 H265).
  static QString discoveredStreamStrategy(const QString& uri, const QString& displayText, int encoding);
  // The connection strategy for an address typed by the user ("" lets the test detect it).
  static QString typedUrlStrategy(const QString& url);
  // "scheme://user:password@rest" with both percent-encoded; the URL unchanged when either
  // is empty or it has no "://".
  static QString buildStreamUrlWithCredentials(const QString& url, const QString& username,
                                               const QString& password);

  CameraTest* testWindow() const { return cameraTest; }

signals:
  void toggleWidgetActions(bool spinnerSpinning, bool enableNextButton = false);
  void cameraAdded(QString camera_config_file);
  // The webcams were looked for (on a worker, as the page showed) and fill their list.
  void webcamsListed();

protected:
  void showEvent(QShowEvent* event) override;
  // The wizard was closed (Cancel) while the page waited: the discovery or query goes on
  // unseen and the page is idle again.
  void hideEvent(QHideEvent* event) override;

private slots:
  void on_pushButtonAutoDiscoverTest_clicked();
  void on_pushButtonManuelCameraTest_clicked();
  void on_pushButtonWebcamTest_clicked();
  void on_pushButtonVideoFileTest_clicked();
  void on_pushButtonOpenVideo_clicked();
  void onOnvifQueryResult(bool validCamera, std::string errorStr, std::vector<StreamInfo> streams);
  void onOnvifDiscoveryResult(std::vector<OnvifDevice> discoveredDevices);
  void onOnvifDiscoveryComplete();
  void onOnvifDiscoveryFailed(QString why);
  void on_pushButtonAutoConfigureAddCamera_clicked();
  void on_pushButtonAutoConfigureDiscoverDevices_clicked();
  void on_tableWidgetAutoIPCameras_clicked(QModelIndex index);
  void onCameraConfigSaved(QString stream_config_file);

private:
  void leaveOnvifWork();
  void clearWidgets();
  // The custom pipeline row, shown for a camera whose strategy is one.
  void showCustomPipeline();
  QString messageTitle() const;
  void information(const QString& text);
  // Host and port stay apart in the row's data: an IPv6 address has colons of its own.
  void appendDeviceRow(const QString& host, int port, const QString& portText);
  void runTest(const QString& url, const QString& strategy, const QString& username,
               const QString& password);

  Ui::ConfigStepCamera* ui;
  CameraTest* cameraTest = nullptr;
  // Each show looks for webcams again; an earlier look's answer is dropped.
  int webcamScans = 0;
  OnvifDiscoveryThread* discoveryThread = nullptr;
  OnvifDeviceQueryThread* deviceQueryThread = nullptr;
  QString cameraConfigFile;
  QString cameraStrategy;
  QString savedUrl;   // the edited camera's address as its file holds it
  QString onvifUsername;
  QString onvifPassword;
  // The host whose streams are listed: credentials go only into addresses on it.
  QString queriedHost;
};
