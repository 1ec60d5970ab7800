// The configuration program's settings hub: where the agent's files lie, the program's
// own settings store, the write-access and configuration-changed flags, freshly loaded
// configuration objects, the data destination, and the service operations.
#pragma once

#include <QIcon>
#include <QMap>
#include <QObject>
#include <QPixmap>
#include <QSettings>
#include <QString>

#include "agent/config/daemon_config.h"
#include "agent/config/stream_config.h"
#include "ovradguiconfig.h"
#include "servicemanager.h"

// Where the agent sends its results; also the index of the wizard's login sub-pages
// (static_cast<int>).
enum class DataDestination : int {
  CloudWebService = 0,
  PremisesWebServer = 1,
  OtherHttpServer = 2,
  LocalQueue = 3,
  NotConfigured = 4,
};

// One camera file as the camera step reads it.
struct CameraEntry {
  QString name;
  QString configFile;
  QString streamUrl;
  int cameraId = -1;
  QString strategy;
  QString maskImage;
};

class AppSettings : public QObject {
  Q_OBJECT

public:
  // The one hub, built on first use and never deleted.
  static AppSettings* instance();

  bool isWritable() const { return writable; }
  bool isConfigurationChanged() const { return configurationChanged; }
  void setConfigurationChanged(bool changed) { configurationChanged = changed; }
  // While the main window is about to ask, or asks, whether to start the services, other
  // boxes wait (one question at a time); serviceQuestionSettled() tells when they may show.
  bool isServiceQuestionPending() const { return serviceQuestionPending; }
  void setServiceQuestionPending(bool pending);
  bool useOpenGL() const { return useOpenGLFlag; }
  void setUseOpenGL(bool on) { useOpenGLFlag = on; }
  // The program's own store (organisation "Kestrova", application "ovradconfig", INI).
  QSettings* settings() { return &store; }
  // The branding's logo and window icon. They load off the window's thread (the files are
  // the group's): empty until brandingLoaded() is emitted, then set for good.
  const QPixmap& logo() const { return logoPixmap; }
  const QIcon& windowIcon() const { return iconImage; }
  bool isBrandingLoaded() const { return brandingReady; }

  // The agent's folders and files, derived from the executable's folder.
  static QString configFolder();
  static QString configFile();     // <config>/ovrad.conf
  static QString streamFolder();   // <config>/stream.d
  static QString shareFolder();
  static QString defaultsFile();   // <share>/config/ovrad.defaults.conf
  static QString runtimeFolder();  // <share>/runtime_data
  static QString dataFolder();

  // Creates an empty ovrad.conf and the stream.d folder when missing (silently), then
  // tells whether both are writable. The file comes first, so with the configuration
  // folder itself missing the file appears only on the next run.
  static bool prepareAgentFiles();

  // Each call reads the files anew. The data folder ovrad.conf names is not looked at
  // (masks_dir, samples_dir and status_file are ""): see prepareMasksFolder.
  DaemonConfig getDaemonConfig();
  // The masks folder of `config`'s data folder, for the mask editor to read and write: the
  // data folder checked (DaemonConfig::checkDataFolder), its masks folder made when
  // missing and opened as every write there opens it (no link a member put in its place),
  // within 20 s whatever the mount does. The folder, or "" with the reason in *failure.
  // It waits: call it on a worker, never on a window's thread.
  static QString prepareMasksFolder(DaemonConfig config, QString* failure);
  OvradGuiConfig getGuiConfig();
  // Country code -> display name.
  QMap<QString, QString> getCountryList();
  // Sets the pairs in section "daemon" of ovrad.conf, other keys kept. False (nothing
  // written) when the file could not be rewritten or a pair would break its structure.
  bool saveDaemonSettings(const QMap<QString, QString>& values);
  DataDestination getDataDestination();
  CameraEntry loadCamera(const QString& name);
  bool deleteCamera(const QString& name);

  // Service operations. Names are "Kestrova Agent", "Kestrova Link" and "Kestrova
  // Queue" in any letter case; any other name does nothing and gives false. They block
  // (a command may wait for a person to authenticate): windows run them on a worker.
  // `reason` receives why an operation failed, as systemctl or pkexec said it.
  bool serviceOperation(const QString& serviceName, bool start, QString* reason = nullptr);
  bool startService(const QString& serviceName) { return serviceOperation(serviceName, true); }
  bool stopService(const QString& serviceName) { return serviceOperation(serviceName, false); }
  // False when a restart command could not be run or was refused.
  bool restartServices(bool restartAgent, bool restartLink, bool force);
  ServiceReport restartServicesReport(bool restartAgent, bool restartLink, bool force);
  ServiceReport setAutoStart(bool enabled);

signals:
  void addNewCameraStreamInListView();
  void refreshCamerasListView();
  void enableConfigNextFinish(bool enable);
  void serviceQuestionSettled();
  void brandingLoaded();

private:
  AppSettings();

  QMap<QString, QString> countries;
  QSettings store;
  bool writable = false;
  bool configurationChanged = false;
  bool serviceQuestionPending = false;
  bool useOpenGLFlag = false;
  QPixmap logoPixmap;
  QIcon iconImage;
  bool brandingReady = false;
};
