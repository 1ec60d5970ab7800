#include "configstepcamera.h"

#include <QDebug>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QHideEvent>
#include <QKeyEvent>
#include <QShowEvent>
#include <QTableWidgetItem>
#include <QUrl>
#include <QVBoxLayout>

#include <curl/curl.h>

#include <memory>

#include "agent/work/jobs.h"
#include "agent/work/agent_work.h"
#include "appsettings.h"
#include "backgroundtask.h"
#include "keyboardrows.h"
#include "localwebcams.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/url_mask.h"
#include "passworddialog.h"
#include "plainmessage.h"
#include "ui_configstepcamera.h"

namespace {

// The precedence shared by discovered and typed addresses: H.265 over MJPEG over H.264
// over `initial`, and only for RTSP addresses.
QString chooseStrategy(const QString& uri, const QString& text, int encoding, const QString& initial) {
  QString strategy = initial;
  if (!uri.toLower().startsWith("rtsp://")) return strategy;
  if (text.contains("h264") || text.contains("h.264") || encoding == 2) strategy = "rtsph264";
  if (text.contains("h265") || text.contains("h.265") || encoding == 3) return "rtsph265";
  if (text.contains("jpeg") || text.contains("jpg") || encoding == 0) strategy = "rtspmjpeg";
  return strategy;
}

QString curlEscape(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return QString::fromLatin1(QUrl::toPercentEncoding(text, "-._~"));
  char* escaped = curl_easy_escape(curl, bytes.constData(), bytes.size());
  const QString result = escaped ? QString::fromLatin1(escaped) : QString();
  curl_free(escaped);
  curl_easy_cleanup(curl);
  return result;
}

// A path of this machine rather than an address (judged by its form: the camera file's
// value may name a mount that never answers, which no look on the window's thread may wait
// on).
bool namesLocalFile(const QString& url) {
  return url.startsWith('/') && !url.contains("://");
}

}  // namespace

ConfigStepCamera::ConfigStepCamera(QWidget* parent) : QWidget(parent), ui(new Ui::ConfigStepCamera) {
  ui->setupUi(this);
  connect(ui->comboBoxCameraType, QOverload<int>::of(&QComboBox::currentIndexChanged),
          ui->stackedCameraType, &QStackedWidget::setCurrentIndex);
  cameraTest = new CameraTest(nullptr);
  connect(cameraTest, &CameraTest::cameraConfigSaved, this, &ConfigStepCamera::onCameraConfigSaved);

  ui->stackedCameraType->setCurrentIndex(0);
  ui->tableWidgetAutoIPCameras->insertColumn(0);
  ui->tableWidgetCameraStreams->insertColumn(0);
  ui->tabWidget->setTabText(0, "Disc&overed Cameras");
  ui->tabWidget->setTabText(1, "Camera &Streams");
  ui->tabWidget->setCurrentIndex(0);
  // The row the keyboard is on is the chosen one: Return or Space asks a device for its
  // streams and tests a stream, as a click and Test do.
  chooseRowsByKeyboard(ui->tableWidgetAutoIPCameras,
                       [this](const QModelIndex& row) { on_tableWidgetAutoIPCameras_clicked(row); });
  chooseRowsByKeyboard(ui->tableWidgetCameraStreams,
                       [this](const QModelIndex&) { on_pushButtonAutoDiscoverTest_clicked(); });
  showCustomPipeline();
}

ConfigStepCamera::~ConfigStepCamera() {
  delete discoveryThread;
  delete deviceQueryThread;
  delete cameraTest;
  delete ui;
}

QString ConfigStepCamera::messageTitle() const {
  return QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name) + " Configuration";
}

void ConfigStepCamera::information(const QString& text) {
  // Texts here may quote a device's answer: plain text only.
  showPlainMessage(this, QMessageBox::Information, messageTitle(), text);
}

QString ConfigStepCamera::discoveredStreamStrategy(const QString& uri, const QString& displayText,
                                                   int encoding) {
  return chooseStrategy(uri, displayText.toLower(), encoding, "generic");
}

QString ConfigStepCamera::typedUrlStrategy(const QString& url) {
  return chooseStrategy(url, url, -1, "");
}

QString ConfigStepCamera::buildStreamUrlWithCredentials(const QString& url, const QString& username,
                                                        const QString& password) {
  if (username.isEmpty() || password.isEmpty()) return url;
  const int scheme = url.indexOf("://");
  // Without a scheme there is no place where credentials belong.
  if (scheme < 0) return url;
  // The user name is encoded too: an "@", ":" or "/" in it would move the host.
  QString result = url;
  result.insert(scheme + 3, curlEscape(username) + ":" + curlEscape(password) + "@");
  return result;
}

void ConfigStepCamera::clearWidgets() {
  qDebug() << "Clearing widgets";
  ui->tableWidgetAutoIPCameras->setRowCount(0);
  ui->tableWidgetCameraStreams->setRowCount(0);
  ui->comboBoxUsbWebcam->clear();
  ui->lineEditVideoFilepath->clear();
  ui->lineEditVideoStreamUrl->clear();
  ui->tabWidget->setCurrentIndex(0);
  ui->comboBoxCameraType->setCurrentIndex(0);
  cameraStrategy.clear();
  savedUrl.clear();
  showCustomPipeline();
}

void ConfigStepCamera::showCustomPipeline() {
  // A pipeline of the camera file's own is shown whole, as plain text: it is what Test
  // plays and what the camera keeps.
  const bool custom = agentwork::isCustomPipeline(cameraStrategy.toStdString());
  ui->plainTextEditCustomPipeline->setPlainText(custom ? cameraStrategy : QString());
  ui->labelCustomPipeline->setVisible(custom);
  ui->plainTextEditCustomPipeline->setVisible(custom);
}

void ConfigStepCamera::setCameraConfigFile(QString name) {
  cameraConfigFile = name;
  // As the configuration was last loaded (the camera list the name was chosen from).
  const CameraEntry entry = AppSettings::instance()->cameraEntry(name);
  clearWidgets();
  cameraStrategy = entry.strategy;
  savedUrl = entry.streamUrl;
  showCustomPipeline();
  if (entry.streamUrl.isEmpty()) {
    ui->labelAddCamera->setText("Add a Camera");
    ui->lineEditVideoStreamUrl->clear();
    return;
  }
  ui->labelAddCamera->setText("Edit Camera");
  if (entry.strategy == "webcam") {
    ui->comboBoxCameraType->setCurrentIndex(2);
    ui->lineEditVideoFilepath->setText(entry.streamUrl);
  } else if (namesLocalFile(entry.streamUrl) || entry.strategy == "file") {
    ui->comboBoxCameraType->setCurrentIndex(3);
    ui->lineEditVideoFilepath->setText(entry.streamUrl);
  } else {
    ui->comboBoxCameraType->setCurrentIndex(1);
    // Shown with its password masked; a test or save gives back the saved one only where
    // the field still names the peer it was saved for.
    ui->lineEditVideoStreamUrl->setText(
        QString::fromStdString(ovrasupport::mask_url_passwords(entry.streamUrl.toStdString())));
  }
}

void ConfigStepCamera::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit AppSettings::instance()->enableConfigNextFinish(false);
  // The devices are asked on a worker within a bound (a driver may hold its open or its
  // question); the list says so and fills when they answered, the rest of the page free.
  ui->comboBoxUsbWebcam->clear();
  ui->comboBoxUsbWebcam->setPlaceholderText("Looking for webcams...");
  const int scan = ++webcamScans;
  struct Found {
    QList<LocalWebcam> cameras;
    QString failure;
  };
  runInBackground<Found>(
      this,
      []() {
        auto cameras = std::make_shared<QList<LocalWebcam>>();
        std::string why;
        Found found;
        if (agentwork::waitWithin("webcams", 10000, [cameras]() { *cameras = localWebcams(); }, why)) {
          found.cameras = *cameras;
        } else {
          found.failure = "The video devices gave " + QString::fromStdString(why) + ".";
        }
        return found;
      },
      [this, scan](Found found) {
        if (scan != webcamScans) return;
        for (const LocalWebcam& camera : found.cameras) {
          ui->comboBoxUsbWebcam->addItem(camera.description + " (" + camera.deviceName + ")", camera.deviceName);
        }
        if (!found.failure.isEmpty()) qWarning().noquote() << found.failure;
        ui->comboBoxUsbWebcam->setPlaceholderText(!found.failure.isEmpty() ? found.failure
                                                  : found.cameras.isEmpty() ? QString("No webcam found")
                                                                            : QString());
        emit webcamsListed();
      });
}

void ConfigStepCamera::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  leaveOnvifWork();
}

void ConfigStepCamera::leaveOnvifWork() {
  const bool waiting = discoveryThread != nullptr || deviceQueryThread != nullptr;
  // Each wrapper ends itself once its worker is done; nothing of it reaches this page.
  if (discoveryThread != nullptr) {
    OnvifDiscoveryThread* left = discoveryThread;
    discoveryThread = nullptr;
    disconnect(left, nullptr, this, nullptr);
    connect(left, &OnvifDiscoveryThread::onvifDiscoveryComplete, left, [left]() {
      left->thread()->quit();
      left->deleteLater();
    });
  }
  if (deviceQueryThread != nullptr) {
    OnvifDeviceQueryThread* left = deviceQueryThread;
    deviceQueryThread = nullptr;
    disconnect(left, nullptr, this, nullptr);
    connect(left, &OnvifDeviceQueryThread::onvifQueryResult, left, [left]() {
      left->thread()->quit();
      left->deleteLater();
    });
  }
  if (waiting) emit toggleWidgetActions(false, false);
}

void ConfigStepCamera::on_pushButtonAutoConfigureDiscoverDevices_clicked() {
  emit toggleWidgetActions(true, false);
  if (discoveryThread == nullptr) discoveryThread = new OnvifDiscoveryThread(nullptr);
  ui->tabWidget->setCurrentIndex(0);
  connect(discoveryThread, &OnvifDiscoveryThread::onvifDiscoveryResult, this,
          &ConfigStepCamera::onOnvifDiscoveryResult, Qt::UniqueConnection);
  connect(discoveryThread, &OnvifDiscoveryThread::onvifDiscoveryFailed, this,
          &ConfigStepCamera::onOnvifDiscoveryFailed, Qt::UniqueConnection);
  connect(discoveryThread, &OnvifDiscoveryThread::onvifDiscoveryComplete, this,
          &ConfigStepCamera::onOnvifDiscoveryComplete, Qt::UniqueConnection);
}

void ConfigStepCamera::onOnvifDiscoveryFailed(QString why) {
  // Not an empty list: nothing was looked for.
  showPlainMessage(this, QMessageBox::Warning, messageTitle(), "Could not discover cameras: " + why);
}

void ConfigStepCamera::appendDeviceRow(const QString& host, int port, const QString& portText) {
  const int row = ui->tableWidgetAutoIPCameras->rowCount();
  ui->tableWidgetAutoIPCameras->insertRow(row);
  const QString shownHost = host.contains(':') ? "[" + host + "]" : host;
  auto* item = new QTableWidgetItem(shownHost + ":" + portText);
  item->setData(Qt::UserRole, host);
  item->setData(Qt::UserRole + 1, port);
  ui->tableWidgetAutoIPCameras->setItem(row, 0, item);
}

void ConfigStepCamera::onOnvifDiscoveryResult(std::vector<OnvifDevice> discoveredDevices) {
  ui->tableWidgetAutoIPCameras->setRowCount(0);
  for (const OnvifDevice& device : discoveredDevices) {
    const QString host = QString::fromStdString(device.host);
    qDebug() << "hostname:" << host << "port:" << device.port;
    appendDeviceRow(host, device.port, QString::number(device.port));
  }
}

void ConfigStepCamera::onOnvifDiscoveryComplete() {
  emit toggleWidgetActions(false, false);
  // The devices that came are where the work goes on, as the streams after a query: the
  // first is focused and chosen (Return asks it for its streams).
  if (ui->tableWidgetAutoIPCameras->rowCount() > 0 && isVisible()) {
    ui->tabWidget->setCurrentIndex(0);
    chooseRow(ui->tableWidgetAutoIPCameras, ui->tableWidgetAutoIPCameras->model()->index(0, 0));
    ui->tableWidgetAutoIPCameras->setFocus(Qt::OtherFocusReason);
  }
  if (discoveryThread == nullptr) return;
  disconnect(discoveryThread, nullptr, this, nullptr);
  QThread* thread = discoveryThread->thread();
  thread->quit();
  thread->wait();
  if (!thread->isRunning()) qDebug().noquote() << thread->objectName() << "is stopped.";
  discoveryThread->deleteLater();
  discoveryThread = nullptr;
}

void ConfigStepCamera::on_pushButtonAutoConfigureAddCamera_clicked() {
  // A dialog of the wizard: the window manager keeps it over the wizard and places it there.
  QDialog dialog(this);
  dialog.setWindowTitle("Add Camera");
  auto* layout = new QVBoxLayout(&dialog);
  auto* hostLabel = new QLabel("Camera &Hostname/IP", &dialog);
  layout->addWidget(hostLabel);
  auto* hostEdit = new QLineEdit(&dialog);
  hostEdit->setObjectName("lineEditHost");
  hostLabel->setBuddy(hostEdit);
  layout->addWidget(hostEdit);
  auto* portLabel = new QLabel("&Port Number", &dialog);
  layout->addWidget(portLabel);
  auto* portEdit = new QLineEdit("80", &dialog);
  portEdit->setObjectName("lineEditPort");
  portLabel->setBuddy(portEdit);
  layout->addWidget(portEdit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  if (dialog.exec() != QDialog::Accepted) return;

  QString host = hostEdit->text().trimmed();
  const QString port = portEdit->text().trimmed();
  // An IPv6 address may come written as in a URL.
  if (host.size() > 2 && host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
  qDebug() << "The user clicked:" << "Host" << host << "Port" << port;
  if (host.isEmpty() || port.isEmpty()) {
    information("Enter the camera's host name or IP address.");
    return;
  }
  const int number = port.toInt();   // 0 when not a number
  if (number >= 1 && number <= 65535) {
    appendDeviceRow(host, number, port);
  } else {
    information("The port number must be a number from 1 to 65535.");
  }
}

void ConfigStepCamera::on_tableWidgetAutoIPCameras_clicked(QModelIndex index) {
  if (deviceQueryThread != nullptr) return;
  const QString text = index.data(Qt::DisplayRole).toString();
  qDebug().noquote() << "Querying: " + text;
  const QString host = index.data(Qt::UserRole).toString();
  const int port = index.data(Qt::UserRole + 1).toInt();

  PasswordDialog credentials("The device at " + text +
                                 " is asked for its streams with a user name and password of an account on it.",
                             this);
  if (credentials.exec() != QDialog::Accepted) return;
  emit toggleWidgetActions(true, false);
  onvifUsername = credentials.username();
  onvifPassword = credentials.password();
  queriedHost = host;
  qDebug().noquote() << "Querying device: " + text + " using username: " + onvifUsername;
  deviceQueryThread = new OnvifDeviceQueryThread(host.toUtf8().toStdString(), port,
                                                 onvifUsername.toUtf8().toStdString(),
                                                 onvifPassword.toUtf8().toStdString());
  connect(deviceQueryThread, &OnvifDeviceQueryThread::onvifQueryResult, this,
          &ConfigStepCamera::onOnvifQueryResult);
}

void ConfigStepCamera::onOnvifQueryResult(bool validCamera, std::string errorStr,
                                          std::vector<StreamInfo> streams) {
  ui->tableWidgetCameraStreams->setRowCount(0);
  if (validCamera) {
    for (const StreamInfo& stream : streams) {
      // A stream without an acceptable address cannot be tested or stored.
      if (stream.uri.empty()) continue;
      const int row = ui->tableWidgetCameraStreams->rowCount();
      ui->tableWidgetCameraStreams->insertRow(row);
      auto* item = new QTableWidgetItem(QString("%1 (%2x%3)")
                                            .arg(QString::fromStdString(stream.name))
                                            .arg(stream.width)
                                            .arg(stream.height));
      item->setData(Qt::UserRole, QString::fromStdString(stream.uri));
      item->setData(Qt::UserRole + 1, stream.encoding);
      ui->tableWidgetCameraStreams->setItem(row, 0, item);
    }
    if (ui->tableWidgetCameraStreams->rowCount() > 0) {
      ui->tabWidget->setCurrentIndex(1);
      chooseRow(ui->tableWidgetCameraStreams, ui->tableWidgetCameraStreams->model()->index(0, 0));
    }
  } else {
    // The device could not be asked: a failure, said with the warning icon.
    showPlainMessage(this, QMessageBox::Warning, messageTitle(), QString::fromUtf8(errorStr.c_str()));
  }
  emit toggleWidgetActions(false, validCamera);
  // The streams that just came are where the work goes on (the page was idle meanwhile).
  if (validCamera && ui->tableWidgetCameraStreams->rowCount() > 0) {
    ui->tableWidgetCameraStreams->setFocus(Qt::OtherFocusReason);
  }
  if (deviceQueryThread == nullptr) return;
  disconnect(deviceQueryThread, nullptr, this, nullptr);
  QThread* thread = deviceQueryThread->thread();
  thread->quit();
  thread->wait();
  if (!thread->isRunning()) qDebug().noquote() << thread->objectName() << "is stopped.";
  deviceQueryThread->deleteLater();
  deviceQueryThread = nullptr;
}

void ConfigStepCamera::runTest(const QString& url, const QString& strategy, const QString& username,
                               const QString& password) {
  cameraTest->startTest(url, strategy, username, password, cameraConfigFile);
  cameraTest->show();
  // The window is reused: bring it over the wizard also on later tests.
  cameraTest->raise();
  cameraTest->activateWindow();
}

void ConfigStepCamera::on_pushButtonAutoDiscoverTest_clicked() {
  const QModelIndex chosen = chosenRow(ui->tableWidgetCameraStreams);
  const QTableWidgetItem* item = chosen.isValid() ? ui->tableWidgetCameraStreams->item(chosen.row(), 0) : nullptr;
  if (item == nullptr) {
    information("Select a device stream for testing.");
    return;
  }
  const QString uri = item->data(Qt::UserRole).toString();
  const QString strategy =
      discoveredStreamStrategy(uri, item->text(), item->data(Qt::UserRole + 1).toInt());
  // A device may name a stream on another host; the user's credentials stay with the
  // device they were typed for.
  const bool sameHost = QUrl(uri).host().compare(queriedHost, Qt::CaseInsensitive) == 0;
  const QString url = sameHost ? buildStreamUrlWithCredentials(uri, onvifUsername, onvifPassword) : uri;
  runTest(url, strategy, onvifUsername, onvifPassword);
}

void ConfigStepCamera::on_pushButtonManuelCameraTest_clicked() {
  if (ui->lineEditVideoStreamUrl->text().trimmed().isEmpty()) {
    information("Type in an RTSP stream to test.");
    return;
  }
  QString url = addressToUse(this, ui->lineEditVideoStreamUrl->text(), savedUrl);
  if (url.isEmpty()) return;
  const QString strategy = cameraStrategy.isEmpty() ? typedUrlStrategy(url) : cameraStrategy;
  if (!url.contains('@') && !namesLocalFile(url)) {
    PasswordDialog credentials("The address names no user name and password. Enter those the camera asks for, "
                               "or leave them empty for a camera that asks for none.",
                               this);
    // Cancel (or Escape) cancels the test; OK with the fields empty tests without.
    if (credentials.exec() != QDialog::Accepted) return;
    onvifUsername = credentials.username();
    onvifPassword = credentials.password();
    url = buildStreamUrlWithCredentials(url, onvifUsername, onvifPassword);
  }
  runTest(url, strategy, onvifUsername, onvifPassword);
}

void ConfigStepCamera::on_pushButtonWebcamTest_clicked() {
  if (ui->comboBoxUsbWebcam->count() == 0 || ui->comboBoxUsbWebcam->currentIndex() < 0) {
    information("Select a webcam to test.");
    return;
  }
  runTest(ui->comboBoxUsbWebcam->currentData(Qt::UserRole).toString(), "webcam", "", "");
}

void ConfigStepCamera::on_pushButtonVideoFileTest_clicked() {
  runTest(ui->lineEditVideoFilepath->text(), "file", "", "");
}

void ConfigStepCamera::on_pushButtonOpenVideo_clicked() {
  QFileDialog dialog(this);
  dialog.setFileMode(QFileDialog::AnyFile);
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
    ui->lineEditVideoFilepath->setText(dialog.selectedFiles().first());
  }
}

void ConfigStepCamera::onCameraConfigSaved(QString stream_config_file) {
  qDebug() << "Camera add Success: " << true;
  AppSettings::instance()->setConfigurationChanged(true);
  emit AppSettings::instance()->enableConfigNextFinish(true);
  // The file is written: the agent loads it at its next start whether or not the wizard
  // is finished, so the main window lists it now.
  emit AppSettings::instance()->addNewCameraStreamInListView();
  emit cameraAdded(stream_config_file);
}
