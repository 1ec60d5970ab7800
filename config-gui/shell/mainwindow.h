// The configuration program's main window: cameras and services tabs with the recent
// plates under them, the live video of the watched camera, and the menus that open the
// wizard, the settings dialogs, the log viewer, the mask editor and the documentation.
//
// mainwindow.cpp holds construction, menus and results; mainwindow_cameras.cpp the
// cameras and services tabs; mainwindow_live.cpp the live video and recent plates.
#pragma once

#include <QAbstractItemView>
#include <QIcon>
#include <QList>
#include <QMainWindow>
#include <QModelIndex>
#include <QSize>
#include <QStandardItemModel>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "displaysettings.h"
#include "itemdelegate.h"
#include "liveview/backgroundservice.h"
#include "ovraconfiguration.h"
#include "platepictures.h"
#include "servicemanager.h"

class DaemonConfig;
namespace agentwork {
struct StoredPlate;
}
class QUrl;
class QLabel;
class SpinnScreen;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
  Q_OBJECT

public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // The form, for tests and the live view.
  Ui::MainWindow* form() const { return ui; }

  // Tests replace the read of a clicked plate from the store (location, size in GiB, key;
  // an empty function restores the real one). It runs on a worker.
  using PlateReader = std::function<agentwork::StoredPlate(const std::string&, int, const std::string&)>;
  static void setPlateReaderForTesting(PlateReader reader);

  // Runs `decide` once, over the shown window, when the start-up check came back (its
  // answer: whether the program goes on); the first run's steps (the wizard, a camera ID
  // used twice) follow only when it does. Without it they follow at once.
  void whenStartupChecked(std::function<bool()> decide);

signals:
  void serviceStarted(QString serviceName, bool success);
  void serviceStopped(QString serviceName, bool success);
  // A read of the services' states came back (and, when it changed or was asked for,
  // shows in the list).
  void servicesRead();
  // A look at where the stores lie came back, and the status bar says what it found.
  void storesLookedAt();
  // A clicked plate was read from the store: its details show, or a box says why not.
  void plateRead();
  // A load of the configuration came back and the window shows it (its cameras, its
  // notices, its controls).
  void configurationShown();

protected:
  void timerEvent(QTimerEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  // Coming back to the window (from a settings dialog, say) reads the stores again.
  void changeEvent(QEvent* event) override;

private slots:
  void on_actionExit_triggered();
  void on_actionData_Destionations_triggered();
  void on_actionAgent_Settings_triggered();
  void on_actionDetection_Mask_triggered();
  void on_actionDisplay_Settings_triggered();
  void on_actionAgent_Logs_triggered();
  void on_actionView_Results_triggered();
  void on_actionAbout_triggered();
  void on_actionDocumentation_triggered();
  void onReceivedVideoInfo(VideoInfo videoInfo);
  // The figures of the shown source back to their empty form (it went away or changed).
  void clearVideoFigures();
  void onReceivedPlateInfo(QList<PlateInfo> plateInfo);
  void refreshCameraListView();
  void on_pushButtonAddCamera_clicked();
  void on_listViewCameras_clicked(QModelIndex index);
  void on_pushButtonEditCamera_clicked();
  void on_pushButtonDeleteCamera_clicked();
  void on_pushButtonViewFullResults_clicked();
  void on_pushButtonStartStopService_clicked();
  void on_pushButtonPauseResume_clicked();
  void onServiceStarted(QString service_name, bool success);
  void onServiceStopped(QString service_name, bool success);
  void onRefreshCamerasListView();
  void on_listViewServices_clicked(QModelIndex index);
  void onConfigurationFinished();
  void on_tabWidget_currentChanged(int index);
  void on_displaySettingsUpdated(DisplayParams params);
  void onCroppedPlateImageClicked(QModelIndex index);

private:
  void setupWindow();
  // A load of the configuration came back (off the window's thread): the window shows it.
  void onConfigurationLoaded();
  // The cameras of the configuration as last loaded; the list is made again only when
  // their names changed (true then).
  bool showCameraList();
  // The editing controls as the start-up check allows them (none until it came back).
  void applyEditing();
  // Says, in the status bar, that the configuration is being read (at once before the
  // first load, after a while for later ones).
  void showLoading(bool loading);
  // The first run's steps once the configuration was loaded and the start-up check
  // answered: a camera ID used twice, or the wizard for an install never registered.
  void settleStartup();
  // The cameras of the last load, in the list's order.
  QStringList cameraNames;
  std::function<bool()> startupDecision;
  bool startupDecisionAsked = false;
  bool startupSettled = false;
  bool startupGoesOn = true;
  QLabel* loadingNotice = nullptr;
  QTimer loadingTimer;
  // The branding's icon and logo, once they have loaded.
  void applyBranding();
  void connectSignals();
  void showFullResults();
  // Reads the services' states on a worker. A refresh (after a person's action) shows
  // what it read; the once-a-second check shows only a change.
  void refreshServicesList();
  void readServicesInBackground(bool show = false);
  void showServices(const std::vector<ServiceStatus>& statuses);
  QString selectedItemText(QAbstractItemView* view, int role);
  void applyServiceChanges();
  void applyServiceChanges(const std::vector<ServiceStatus>& statuses);
  void restartAfterCameraDeleted();
  void updateStartStopButton();
  void updateCameraButtons();
  // Up, Down, Home and End in the camera list select another camera and watch it; false
  // for any other key.
  bool selectCameraByKey(int key);
  void attachToCamera(QModelIndex index);
  // The first camera of the list, or nothing on the video when the list is empty.
  void attachToFirstCamera();
  // The selected camera of the list (the watched one while it is listed), else the first.
  void attachToSelectedCamera();
  void setPlateAge(int row);
  void refreshPlateAges();
  // A plate row's picture came back from its decoding: the row gets it, or is marked refused.
  void takePlatePicture(const PlatePictures::Picture& picture);
  // The row whose key (RowKeyRole) is `key`, or -1.
  int plateRowOf(const QString& key) const;
  // Two camera files with one camera ID stop the configuration from loading: says which,
  // and offers to give the later camera a free ID, saved off the window's thread (the first
  // run's wizard follows, once loaded again, when the install was never registered).
  void resolveCameraIdClash();
  bool cameraIdClashDeclined = false;
  bool cameraIdClashSaving = false;
  bool cameraIdClashAsking = false;
  void information(const QString& text);
  // A failure: the same box with the warning icon.
  void warning(const QString& text);
  // Opens a web address the group's files name (the upload address, the documentation
  // link) in the desktop's browser; run as root, says it instead. False when no browser
  // could be started.
  bool openNamedAddress(const QUrl& address);

  Ui::MainWindow* ui;
  QStandardItemModel cameraModel;
  QStandardItemModel serviceModel;
  QStandardItemModel plateModel;
  ItemDelegate* cameraDelegate;
  ItemDelegate* serviceDelegate;
  ItemDelegate* plateDelegate;
  // The recent plates' pictures, decoded off the window's thread one row at a time.
  PlatePictures* platePictures = nullptr;
  SpinnScreen* spinner = nullptr;
  QString selectedServiceName;
  // Why the last start or stop failed, as systemctl or pkexec said it.
  QString serviceFailure;
  QModelIndex attachedCameraIndex;
  int serviceTimerId = 0;
  // The services' states as last shown, in words.
  std::vector<std::string> serviceStates;
  bool serviceReadRunning = false;
  bool serviceReadAgain = false;
  bool serviceShowPending = false;
  bool videoPaused = false;
  bool windowReady = false;
  QTimer readyTimer;
  DisplayParams displayParams;
  // The status bar's word that the window is read-only (made on the first show).
  QLabel* readOnlyNotice = nullptr;
  // What keeps the agent from loading its configuration ("" hides it).
  void showConfigurationProblem(const QString& text);
  QLabel* configurationProblem = nullptr;
  // The status bar's word that a configured store is one the link's service cannot see,
  // looked at in the background; one look at a time, one asked for meanwhile after it.
  QLabel* storeNotice = nullptr;
  void showStoreNotice(const DaemonConfig& config);
  bool storeLookRunning = false;
  bool storeLookAgain = false;
  // Run as root: where the agent's work is done with root's rights, or not at all, said in
  // the status bar for as long as the window is open (it used to reach the console only).
  QLabel* rootWorkNotice = nullptr;
  void showRootWorkNotice();
  // A clicked plate, read from the store on a worker (the store may be on a hung mount):
  // one read at a time, the latest click meanwhile after it.
  struct PlateClick {
    std::string key;
    QString camera;
    qint64 epoch = 0;
    QIcon icon;
    QString secondary;
  };
  void readClickedPlate(const PlateClick& click);
  void showClickedPlate(const PlateClick& click, const DaemonConfig& config, const agentwork::StoredPlate& read);
  bool plateReading = false;
  // The masks folder is being made ready for the mask editor (off the window's thread).
  bool masksFolderPending = false;
  std::unique_ptr<PlateClick> plateClickAgain;
  // The size the last frame shown had at its camera, and that camera.
  QSize frameSize;
  QString frameSizeCamera;
};
