// The configuration program's settings hub: where the agent's files lie, the program's
// own settings store, the write-access and configuration-changed flags, freshly loaded
// configuration objects, the data destination, and the service operations.
#pragma once

#include <QIcon>
#include <QMap>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "agent/config/daemon_config.h"
#include "agent/config/stream_config.h"
#include "agent/webclient/http.h"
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

// What the start-up check found of the agent's files (the configuration file and the
// camera folder), looked at off the window's thread within a bound.
struct StartupCheck {
  bool answered = false;   // the look ended within its bound (false: the folder did not answer)
  bool writable = false;   // this account may change both (and nothing is wrong with them)
  // What is wrong with them and what to do, whoever runs the program: a link in place of
  // the camera folder or the file, another kind of file there, more camera files than the
  // agent reads, a folder that did not answer. "" when nothing is.
  QString problem;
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

  // Whether this account may change the configuration: false until the start-up check
  // came back (startupCheck().answered), then what it found.
  bool isWritable() const { return check.writable; }
  const StartupCheck& startupCheck() const { return check; }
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

  // Creates an empty ovrad.conf and the stream.d folder when missing (silently; never
  // through a link a member put there), then tells whether both are writable. The file
  // comes first, so with the configuration folder itself missing the file appears only
  // on the next run. It reads the group's folder: never on a window's thread.
  static bool prepareAgentFiles();
  // The start-up check of the agent's files as this account sees them (prepareAgentFiles
  // first when `prepare`), without the bound: never on a window's thread.
  static StartupCheck checkAgentFiles(bool prepare);

  // ---- the configuration, read off the window's thread --------------------------------
  // Every file of the agent's configuration is the group's to write, its size and number
  // too: none is read on the thread that calls these. A load reads the branding file,
  // ovrad.conf with its defaults and the camera files on a worker, within kLoadMs (a
  // folder on a mount that never answers holds only that worker), and keeps what it read;
  // the getters below answer from the last load at once.
  static constexpr int kLoadMs = 20000;
  // Starts a load (the first one also makes the missing files and checks them for the
  // start-up: startupCheck()). One load at a time; one asked for meanwhile follows it, as
  // the files may have changed since it began. configurationLoaded() follows each.
  void reloadConfiguration();
  // Whether a load runs or is to follow one that runs.
  bool isConfigurationLoading() const { return loadRunning; }
  // Whether a load ever came back.
  bool isConfigurationLoaded() const { return loadedOnce; }
  // Why the last load gave no answer ("" when it did).
  QString configurationFailure() const { return loadFailure; }
  // Runs `then` (on the window's thread, while `context` lives) once no load is running:
  // at once when none is.
  void whenConfigurationLoaded(QObject* context, std::function<void()> then);
  // A load on the calling thread, waited for at most `timeoutMs`: for tests and programs
  // without a window. False when it gave no answer in time.
  bool loadConfigurationNow(int timeoutMs = kLoadMs);
  // Reads the branding file on a worker and waits for it at most `timeoutMs` (before the
  // first window, which is titled with its product name); the built-in names otherwise.
  void loadBrandingWithin(int timeoutMs);

  // The agent's configuration as last loaded (unloaded until a load came back). The data
  // folder ovrad.conf names is not looked at (masks_dir, samples_dir and status_file are
  // ""): see prepareMasksFolder.
  DaemonConfig getDaemonConfig() const { return *daemon; }
  // The masks folder of `config`'s data folder, for the mask editor to read and write: the
  // data folder checked (DaemonConfig::checkDataFolder), its masks folder made when
  // missing and opened as every write there opens it (no link a member put in its place),
  // within 20 s whatever the mount does. The folder, or "" with the reason in *failure.
  // It waits: call it on a worker, never on a window's thread.
  static QString prepareMasksFolder(DaemonConfig config, QString* failure);
  // The TLS options of the configuration as last loaded (tlsOptionsFrom, its CA file read
  // with the load), and why a CA it names is not used ("" when none is refused).
  TlsOptions tlsOptions(std::string* caProblem = nullptr) const;
  // The branding as last loaded (the built-in names until then).
  OvradGuiConfig getGuiConfig() const { return gui; }
  // Country code -> display name (the installation's own list, not the group's).
  QMap<QString, QString> getCountryList();
  // Sets the pairs in section "daemon" of ovrad.conf, other keys kept. False (nothing
  // written) when the file could not be rewritten or a pair would break its structure.
  // It reads and writes the group's file: never on a window's thread.
  static bool saveDaemonSettings(const QMap<QString, QString>& values);
  // The data destination ovrad.conf names, as last loaded.
  DataDestination getDataDestination() const { return destination; }
  // The destination `config` names, whose ovrad.conf was read as `configFileSize` bytes.
  static DataDestination dataDestinationOf(const DaemonConfig& config, long long configFileSize);
  // The camera `name` as last loaded (an entry without stream when it was not among them).
  CameraEntry cameraEntry(const QString& name) const;
  // A camera's file read anew, and one removed. They read the group's folder: never on a
  // window's thread.
  static CameraEntry loadCamera(const QString& name);
  static bool deleteCamera(const QString& name);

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
  // A load of the configuration came back (or gave no answer within kLoadMs:
  // configurationFailure() then says so, and what was loaded before stays).
  void configurationLoaded();

private:
  AppSettings();
  struct Loaded;
  static Loaded readConfiguration(bool prepare, int timeoutMs);
  void takeLoaded(Loaded loaded);
  void startLoad();
  void loadBrandingPictures();

  QMap<QString, QString> countries;
  QSettings store;
  StartupCheck check;
  std::shared_ptr<const DaemonConfig> daemon;
  OvradGuiConfig gui;
  DataDestination destination = DataDestination::NotConfigured;
  TlsOptions tls;
  std::string tlsProblem;
  bool loadRunning = false;
  bool loadAgain = false;
  bool loadedOnce = false;
  bool checkedOnce = false;
  bool brandingPicturesAsked = false;
  QString loadFailure;
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> afterLoad;
  bool configurationChanged = false;
  bool serviceQuestionPending = false;
  bool useOpenGLFlag = false;
  QPixmap logoPixmap;
  QIcon iconImage;
  bool brandingReady = false;
};
