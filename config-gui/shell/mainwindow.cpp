#include "mainwindow.h"

#include <QDebug>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <utility>

#include "about.h"
#include "agent/work/jobs.h"
#include "labelbuddies.h"
#include "appsettings.h"
#include "backgroundtask.h"
#include "devicepixels.h"
#include "elidedlabel.h"
#include "keyboardrows.h"
#include "ovralog/ovralog.h"
#include "ovralogs.h"
#include "plainmessage.h"
#include "spinnscreen.h"
#include "ui_mainwindow.h"
#include "windowplacement.h"

namespace {

// A notice of the status bar: one line, cut where the window is narrower than it, the
// whole text as its tooltip and its name. A wrapped one grew the bar to a quarter of a
// small screen.
class StatusNotice : public ElidedLabel {
public:
  StatusNotice(const char* name, QWidget* parent) : ElidedLabel(parent) {
    setObjectName(name);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  }
  void setNotice(const QString& text) {
    setWholeText(text);
    setAccessibleName(text);
  }
};

// Only web addresses reach the browser: the upload address can be pushed from the web
// server and the documentation link comes from a branding file.
bool isWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && !url.host().isEmpty() && (scheme == "http" || scheme == "https");
}

}  // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      ui(new Ui::MainWindow),
      cameraDelegate(new ItemDelegate(this, ItemDelegate::CameraList)),
      serviceDelegate(new ItemDelegate(this, ItemDelegate::ServiceList)),
      plateDelegate(new ItemDelegate(this, ItemDelegate::RecentPlates)) {
  ui->setupUi(this);
  adoptLabelBuddies(this);
  scrollCentralWidgetWhenCramped(this);
  keepWithinScreen(this);
  setupWindow();
  connectSignals();
  serviceTimerId = startTimer(1000, Qt::CoarseTimer);

  ovra::OvraLog::instance().setParameters("ovra", false, "", 0, 0);
  ovra::OvraLog::instance().setLogLevel(2);

  displayParams = DisplaySettings::instance()->loadParams();
  BackgroundService::instance()->setDisplayDelay(displayParams.video_buffer_ms);
}

MainWindow::~MainWindow() {
  qDebug() << "Destroying mainwindow";
  // A question this window was about to ask never comes now.
  AppSettings::instance()->setServiceQuestionPending(false);
  delete spinner;
  delete ui;
  killTimer(serviceTimerId);
  delete BackgroundService::instance();
}

void MainWindow::setupWindow() {
  const OvradGuiConfig gui = AppSettings::instance()->getGuiConfig();
  setWindowTitle(QString::fromStdString(gui.product_name));

  spinner = new SpinnScreen(this, true, true);
  spinner->applyWindowStyle();

  if (AppSettings::instance()->isBrandingLoaded()) {
    applyBranding();
  } else {
    connect(AppSettings::instance(), &AppSettings::brandingLoaded, this, &MainWindow::applyBranding);
  }

  // The figures under the video take room for the widest they show from the start: the
  // window's smallest size then holds them, and a figure that grows never cuts another.
  const std::pair<QLabel*, const char*> widest[] = {{ui->labelFpsValue, "000.0"},
                                                    {ui->labelMotionValue, "100%"},
                                                    {ui->labelRecognizedValue, "100%"},
                                                    {ui->labelResolutionValue, "00000x00000"}};
  for (const auto& figure : widest) {
    figure.first->setMinimumWidth(figure.first->fontMetrics().horizontalAdvance(figure.second) +
                                  2 * figure.first->margin() + 2 * figure.first->frameWidth());
  }

  ui->tabWidget->setTabText(0, "Cameras");
  ui->tabWidget->setTabText(1, "Services");
  ui->tabWidget->setCurrentIndex(0);

  ui->listViewCameras->setModel(&cameraModel);
  ui->listViewCameras->setItemDelegate(cameraDelegate);
  ui->listViewServices->setModel(&serviceModel);
  ui->listViewServices->setItemDelegate(serviceDelegate);
  platePictures = new PlatePictures(this, [this](const QString& key) { return plateRowOf(key) >= 0; });
  connect(platePictures, &PlatePictures::pictureReady, this, &MainWindow::takePlatePicture);
  ui->listViewPlates->setModel(&plateModel);
  ui->listViewPlates->setItemDelegate(plateDelegate);
  ui->listViewPlates->viewport()->setCursor(Qt::PointingHandCursor);
  ui->listViewCameras->installEventFilter(this);
  // The camera and service lists mark their chosen row themselves (SelectedRole, drawn by
  // the delegate): the view's own choice follows it, so the row the keyboard lands on is
  // that one, and no row is told focused while another control has the focus.
  for (const auto& [view, model] : {std::make_pair(ui->listViewCameras, &cameraModel),
                                    std::make_pair(ui->listViewServices, &serviceModel)}) {
    chooseRowsByKeyboard(view);
    QAbstractItemView* list = view;
    QStandardItemModel* rows = model;
    connect(rows, &QAbstractItemModel::dataChanged, list,
            [list, rows](const QModelIndex& from, const QModelIndex& to, const QVector<int>& roles) {
              if (!roles.isEmpty() && !roles.contains(SelectedRole)) return;
              for (int r = from.row(); r <= to.row(); ++r) {
                if (rows->index(r, 0).data(SelectedRole).toBool()) chooseRow(list, rows->index(r, 0));
              }
            });
  }
  // A recent plate opens from the keyboard (Return or Space) the way a click opens it.
  chooseRowsByKeyboard(ui->listViewPlates,
                       [this](const QModelIndex& row) { emit plateDelegate->croppedPlateImageClicked(row); });
  // Return presses the focused button, as in every dialog of the program.
  for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(true);

  // Nothing of the agent's files is read here: the configuration loads on a worker (main
  // starts the first load), and the window shows it when it comes back.
  applyEditing();
  AppSettings* settings = AppSettings::instance();
  loadingTimer.setSingleShot(true);
  connect(&loadingTimer, &QTimer::timeout, this, [this]() { showLoading(true); });
  if (settings->isConfigurationLoaded()) showCameraList();
  if (!settings->isConfigurationLoading()) settings->reloadConfiguration();
  showLoading(!settings->isConfigurationLoaded());
  updateStartStopButton();
  readServicesInBackground();
}

void MainWindow::showLoading(bool loading) {
  if (!loading) {
    loadingTimer.stop();
    if (loadingNotice) loadingNotice->hide();
    return;
  }
  if (!AppSettings::instance()->isConfigurationLoading()) return;
  if (!loadingNotice) {
    auto* notice = new StatusNotice("labelLoading", this);
    loadingNotice = notice;
    ui->statusBar->addPermanentWidget(loadingNotice, 1);
  }
  // Before the start-up check came back, the folder itself is being looked at.
  static_cast<StatusNotice*>(loadingNotice)
      ->setNotice(AppSettings::instance()->startupCheck().answered || startupDecisionAsked
                      ? "Reading the agent's configuration in " + AppSettings::configFolder() + "..."
                      : "Checking the agent's configuration in " + AppSettings::configFolder() + "...");
  loadingNotice->show();
}

void MainWindow::applyEditing() {
  // Until the start-up check came back nothing may be changed: what it finds decides.
  const bool editable = AppSettings::instance()->isWritable();
  ui->pushButtonAddCamera->setEnabled(editable);
  ui->actionAgent_Settings->setEnabled(editable);
  ui->actionData_Destionations->setEnabled(editable);
  // A mask is saved into the camera's file: it could only fail here.
  ui->actionDetection_Mask->setEnabled(editable);
  updateCameraButtons();
  if (editable || !startupDecisionAsked) {
    if (readOnlyNotice) readOnlyNotice->hide();
    return;
  }
  // Said for as long as the window is open, not only by the warning at start-up.
  if (!readOnlyNotice) {
    auto* notice = new StatusNotice("labelReadOnly", this);
    notice->setNotice("Read-only mode: this account may not change the configuration, so editing is switched off.");
    readOnlyNotice = notice;
    ui->statusBar->addPermanentWidget(readOnlyNotice, 1);
  }
  readOnlyNotice->show();
}

void MainWindow::whenStartupChecked(std::function<bool()> decide) {
  startupDecision = std::move(decide);
  if (AppSettings::instance()->startupCheck().answered && isVisible()) {
    QTimer::singleShot(0, this, [this]() { onConfigurationLoaded(); });
  }
}

void MainWindow::onConfigurationLoaded() {
  AppSettings* settings = AppSettings::instance();
  const DaemonConfig config = settings->getDaemonConfig();
  if (settings->isConfigurationLoading()) {
    // Another load follows this one: said when it takes a while.
    if (!loadingTimer.isActive() && !(loadingNotice && loadingNotice->isVisible())) loadingTimer.start(500);
  } else {
    showLoading(false);
  }
  // The video follows a list that changed: a watched camera no longer listed gives way to
  // the selected one (or to nothing), and cameras that came after the window showed are
  // watched.
  if (showCameraList() && isVisible()) {
    const QString watched = BackgroundService::instance()->watchedCamera();
    if (cameraModel.rowCount() == 0) {
      if (!watched.isEmpty()) attachToFirstCamera();
    } else if (watched.isEmpty() || !cameraNames.contains(watched)) {
      attachToSelectedCamera();
    }
  }
  // What keeps the agent from loading, or the load itself from answering, for as long as
  // it is so.
  QString problem;
  if (!settings->configurationFailure().isEmpty()) {
    problem = settings->configurationFailure();
  } else if (!config.loaded && !config.problem.empty()) {
    problem = "The agent cannot load its configuration: " + QString::fromStdString(config.problem);
    if (!problem.endsWith('.')) problem += '.';
  }
  showConfigurationProblem(problem);
  showStoreNotice(config);

  // The start-up check's verdict, once, over the shown window; the first run's steps after it.
  if (!startupDecisionAsked && settings->startupCheck().answered && isVisible()) {
    startupDecisionAsked = true;
    startupGoesOn = !startupDecision || startupDecision();
    applyEditing();
    if (!startupGoesOn) return;
  }
  if (startupDecisionAsked && startupGoesOn && !settings->isConfigurationLoading()) settleStartup();
  emit configurationShown();
}

void MainWindow::settleStartup() {
  AppSettings* settings = AppSettings::instance();
  const DaemonConfig config = settings->getDaemonConfig();
  size_t first = 0;
  size_t second = 0;
  if (!config.loaded && DaemonConfig::findCameraIdClash(config.cameras, &first, &second)) {
    // Not a first run: the files are there but cannot be loaded. The wizard would start
    // over; the person is told what is wrong instead, once the window is on show.
    // Asked once at a time: every load that finds it comes here.
    if (!cameraIdClashDeclined && !cameraIdClashSaving && !cameraIdClashAsking) {
      cameraIdClashAsking = true;
      QTimer::singleShot(0, this, [this] {
        resolveCameraIdClash();
        cameraIdClashAsking = false;
      });
    }
    return;
  }
  if (startupSettled) return;
  startupSettled = true;
  // A configuration that cannot be read is no first run: the status bar says what is wrong.
  if (settings->isWritable() && config.loaded && config.company_id.empty()) {
    OvraConfiguration* wizard = OvraConfiguration::instance();
    wizard->setPageRange(1, 4, "");
    wizard->setMinimumSize(550, 370);
    // Shown once this window is on its way to the screen: the wizard then opens as this
    // window's own dialog, which the window manager keeps above it, also where it maps
    // the two late or in another order.
    QTimer::singleShot(0, this, [this, wizard] {
      if (isVisible() && !wizard->isVisible()) wizard->show();
    });
  }
}

void MainWindow::applyBranding() {
  setWindowIcon(AppSettings::instance()->windowIcon());
  // At the device pixels the label covers, in the logo's own shape.
  const QPixmap& logo = AppSettings::instance()->logo();
  ui->labelLogo->setPixmap(logo.isNull() ? QPixmap()
                                         : pixmapFor(logo.toImage(), logo.size().scaled(ui->labelLogo->size(), Qt::KeepAspectRatio),
                                                     ui->labelLogo->devicePixelRatioF()));
}

void MainWindow::connectSignals() {
  BackgroundService* live = BackgroundService::instance();
  AppSettings* settings = AppSettings::instance();
  connect(live, &BackgroundService::receivedVideoInfo, this, &MainWindow::onReceivedVideoInfo);
  connect(live, &BackgroundService::receivedPlateInfo, this, &MainWindow::onReceivedPlateInfo);
  connect(live, &BackgroundService::dropVideoToBlack, this, &MainWindow::clearVideoFigures);
  // No frame is shown while the picture says why none can be: none is counted either.
  connect(ui->labelImage, &QOvraPictureLabel::failureShownChanged, this, [this](bool shown) {
    if (shown) ui->labelFpsValue->setText("0.0");
  });
  auto* ageTimer = new QTimer(this);
  connect(ageTimer, &QTimer::timeout, this, &MainWindow::refreshPlateAges);
  ageTimer->start(1000);
  connect(settings, &AppSettings::addNewCameraStreamInListView, this,
          &MainWindow::refreshCameraListView);
  connect(live, &BackgroundService::attachedToCamera, cameraDelegate,
          &ItemDelegate::onAttachedToCamera);
  connect(settings, &AppSettings::refreshCamerasListView, this,
          &MainWindow::onRefreshCamerasListView);
  connect(this, &MainWindow::serviceStarted, serviceDelegate, &ItemDelegate::onServiceStarted);
  connect(this, &MainWindow::serviceStopped, serviceDelegate, &ItemDelegate::onServiceStopped);
  connect(this, &MainWindow::serviceStarted, this, &MainWindow::onServiceStarted);
  connect(this, &MainWindow::serviceStopped, this, &MainWindow::onServiceStopped);
  connect(DisplaySettings::instance(), &DisplaySettings::displaySettingsChanged, this,
          &MainWindow::on_displaySettingsUpdated);
  connect(OvraConfiguration::instance(), &OvraConfiguration::configurationFinished, this,
          &MainWindow::onConfigurationFinished);
  connect(plateDelegate, &ItemDelegate::croppedPlateImageClicked, this,
          &MainWindow::onCroppedPlateImageClicked);
  connect(settings, &AppSettings::configurationLoaded, this, &MainWindow::onConfigurationLoaded);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  AppSettings* settings = AppSettings::instance();
  // A load that came back before the window was on show is taken now (the start-up
  // check's verdict is said over the shown window).
  if (settings->isConfigurationLoaded() || settings->startupCheck().answered) {
    QTimer::singleShot(0, this, [this]() {
      if (isVisible()) onConfigurationLoaded();
    });
  }
  showRootWorkNotice();

  if (cameraModel.rowCount() > 0) {
    const bool valid = attachedCameraIndex.row() >= 0 && attachedCameraIndex.column() >= 0 &&
                       attachedCameraIndex.model() != nullptr &&
                       attachedCameraIndex.row() < cameraModel.rowCount();
    attachToCamera(valid ? attachedCameraIndex : cameraModel.index(0, 0));
  }

  if (event->type() == QEvent::Show) {
    readyTimer.setSingleShot(true);
    // One handler however often the window is shown.
    readyTimer.disconnect();
    connect(&readyTimer, &QTimer::timeout, this, [this]() {
      windowReady = true;
      ui->labelImage->setReady(true);
    });
    readyTimer.start(100);
  }
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    // Coming back to the window (from an editor, a settings dialog): the files are read
    // again, off this thread, and the stores looked at once they are in.
    AppSettings::instance()->reloadConfiguration();
  }
}

void MainWindow::showStoreNotice(const DaemonConfig& config) {
  // Where a store lies is read through links, on a mount that may hang: never on the
  // window's thread, and run as root with the service account's rights. A look that
  // gives no answer warns of nothing.
  if (storeLookRunning) {
    storeLookAgain = true;
    return;
  }
  storeLookRunning = true;
  const std::vector<std::pair<std::string, std::string>> stores{
      {"store_plates_location", config.store_plates_location}, {"store_video_location", config.store_video_location}};
  runInBackground<QStringList>(
      this,
      [stores]() {
        QStringList said;
        for (const auto& [key, folder] : stores) {
          DaemonConfig::StoreSight sight = DaemonConfig::StoreSight::Seen;
          if (!agentwork::storeSight(folder, sight)) continue;
          const std::string unseen = DaemonConfig::storeUnseenSentence(key, folder, sight);
          if (!unseen.empty()) said << QString::fromStdString(unseen) + ".";
        }
        return said;
      },
      [this](QStringList said) {
        storeLookRunning = false;
        if (storeLookAgain) {
          // The configuration may have changed since that look began.
          storeLookAgain = false;
          showStoreNotice(AppSettings::instance()->getDaemonConfig());
          return;
        }
        if (said.isEmpty()) {
          if (storeNotice) storeNotice->hide();
        } else {
          if (!storeNotice) {
            storeNotice = new StatusNotice("labelStoreNotice", this);
            ui->statusBar->addPermanentWidget(storeNotice, 1);
          }
          static_cast<StatusNotice*>(storeNotice)->setNotice(said.join(' '));
          storeNotice->show();
        }
        emit storesLookedAt();
      });
}

void MainWindow::showRootWorkNotice() {
  const QString text = QString::fromStdString(agentwork::rootWorkNotice());
  if (text.isEmpty()) {
    if (rootWorkNotice) rootWorkNotice->hide();
    return;
  }
  if (!rootWorkNotice) {
    rootWorkNotice = new QLabel(this);
    rootWorkNotice->setObjectName("labelRootWorkNotice");
    // The reason names folders and accounts.
    rootWorkNotice->setTextFormat(Qt::PlainText);
    rootWorkNotice->setWordWrap(true);
    ui->statusBar->addPermanentWidget(rootWorkNotice, 1);
  }
  rootWorkNotice->setText(text + ".");
  rootWorkNotice->setAccessibleName(rootWorkNotice->text());
  rootWorkNotice->show();
}

void MainWindow::resolveCameraIdClash() {
  AppSettings* settings = AppSettings::instance();
  const DaemonConfig config = settings->getDaemonConfig();
  size_t first = 0;
  size_t second = 0;
  if (cameraIdClashSaving || config.loaded || !DaemonConfig::findCameraIdClash(config.cameras, &first, &second)) return;
  // The file written last (the camera just added, as a rule) is the one offered a new
  // ID: the camera the agent has known longer keeps its own.
  const auto newer = [](const StreamConfig& a, const StreamConfig& b) {
    const timespec& x = a.file_status.st_mtim;
    const timespec& y = b.file_status.st_mtim;
    return x.tv_sec != y.tv_sec ? x.tv_sec > y.tv_sec : x.tv_nsec > y.tv_nsec;
  };
  if (newer(config.cameras[first], config.cameras[second])) std::swap(first, second);
  const StreamConfig& earlier = config.cameras[first];
  const StreamConfig& later = config.cameras[second];
  int freeId = 1;
  for (const StreamConfig& camera : config.cameras) freeId = std::max(freeId, camera.camera_id + 1);
  const QString text = QString("The cameras %1 and %2 both use camera ID %3, so the agent cannot load its "
                               "configuration and uses none of its settings.\n\n%4\n%5")
                           .arg(QString::fromStdString(earlier.name), QString::fromStdString(later.name))
                           .arg(earlier.camera_id)
                           .arg(QString::fromStdString(earlier.path), QString::fromStdString(later.path));
  // The status bar says it too, for as long as it is so (onConfigurationLoaded).
  if (!settings->isWritable()) {
    cameraIdClashDeclined = true;
    warning(text);
    return;
  }
  const auto answer = showPlainMessage(
      this, QMessageBox::Warning, windowTitle(),
      text + QString("\n\nGive %1 the camera ID %2?").arg(QString::fromStdString(later.name)).arg(freeId),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) {
    // Said for as long as the window is open: the agent runs without its settings.
    cameraIdClashDeclined = true;
    return;
  }
  // Written off the window's thread (the folder is the group's); the files are read again
  // after it, and a clash that remains is asked about in turn.
  StreamConfig renumbered = later;
  renumbered.camera_id = freeId;
  cameraIdClashSaving = true;
  using Saved = std::pair<bool, std::string>;
  runInBackground<Saved>(
      this,
      [renumbered]() mutable {
        std::string why;
        const bool saved = renumbered.save(&why);
        return Saved(saved, why);
      },
      [this, name = later.name](Saved saved) {
        cameraIdClashSaving = false;
        if (!saved.first) {
          cameraIdClashDeclined = true;
          warning("Failed to save camera " + QString::fromStdString(name) + ": " + QString::fromStdString(saved.second));
          return;
        }
        AppSettings::instance()->setConfigurationChanged(true);
        AppSettings::instance()->reloadConfiguration();
      });
}

void MainWindow::showConfigurationProblem(const QString& text) {
  if (configurationProblem == nullptr) {
    if (text.isEmpty()) return;
    configurationProblem = new StatusNotice("labelConfigurationProblem", this);
    configurationProblem->setStyleSheet("QLabel { color: #b00000; }");
    ui->statusBar->addPermanentWidget(configurationProblem, 1);
  }
  static_cast<StatusNotice*>(configurationProblem)->setNotice(text);
  configurationProblem->setVisible(!text.isEmpty());
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (watched == ui->listViewCameras && selectCameraByKey(key)) return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::information(const QString& text) {
  // Plain text: messages carry addresses and what systemctl or pkexec printed.
  showPlainMessage(this, QMessageBox::Information, windowTitle(), text);
}

void MainWindow::warning(const QString& text) {
  showPlainMessage(this, QMessageBox::Warning, windowTitle(), text);
}

void MainWindow::showFullResults() {
  AppSettings* settings = AppSettings::instance();
  switch (settings->getDataDestination()) {
    case DataDestination::CloudWebService:
    case DataDestination::PremisesWebServer: {
      const QString address =
          QString::fromStdString(settings->getDaemonConfig().upload_address);
      const int slash = address.indexOf('/', 8);
      const QString base = slash < 0 ? QString() : address.left(slash);
      if (slash < 0 || !isWebUrl(QUrl(base))) {
        warning("Invalid Upload URL " + address);
        return;
      }
      // Where no browser opens, the box names the address to open by hand.
      openNamedAddress(QUrl(base));
      return;
    }
    case DataDestination::OtherHttpServer:
      information("Results are being sent to your upload endpoint: " +
                  QString::fromStdString(settings->getDaemonConfig().upload_address));
      return;
    case DataDestination::LocalQueue:
      information(
          "Results are available on the local beanstalkd queue using the 'ovrad' tube name on "
          "port 11300.");
      return;
    default:
      information(QString::fromStdString(settings->getGuiConfig().product_name) +
                  " Data Destinations is in an unknown configuration");
      return;
  }
}

void MainWindow::on_pushButtonViewFullResults_clicked() { showFullResults(); }
void MainWindow::on_actionView_Results_triggered() { showFullResults(); }

void MainWindow::on_actionExit_triggered() { close(); }

void MainWindow::on_actionData_Destionations_triggered() {
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(1, 2, "");
  wizard->setMinimumSize(500, 300);
  wizard->show();
}

void MainWindow::on_actionAgent_Settings_triggered() {
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(4, 4, "");
  wizard->setMinimumSize(500, 300);
  wizard->show();
}

void MainWindow::on_actionDisplay_Settings_triggered() { DisplaySettings::instance()->show(); }
void MainWindow::on_actionAgent_Logs_triggered() { OvraLogs::instance()->show(); }
void MainWindow::on_actionAbout_triggered() { About::instance()->show(); }

void MainWindow::on_actionDocumentation_triggered() {
  const QUrl link(QString::fromStdString(AppSettings::instance()->getGuiConfig().documentation_link));
  if (!isWebUrl(link)) {
    qDebug() << "Documentation link is not a web address:" << link.toString();
    return;
  }
  openNamedAddress(link);
}

bool MainWindow::openNamedAddress(const QUrl& address) {
  // The address comes from a file every member of the group may write: run as root on an
  // install (with a service account), no browser is started for it (it would run as root,
  // where another account chose); the person opens it in their own.
  if (agentwork::handedToHelper()) {
    information("Run as root, this program opens no browser at an address the agent's files name. Open " +
                address.toString() + " in your browser.");
    return true;
  }
  return openInBrowser(this, windowTitle(), address);
}
