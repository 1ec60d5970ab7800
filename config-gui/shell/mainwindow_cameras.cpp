// The main window's cameras and services tabs.
#include <QDebug>
#include <QMessageBox>
#include <QStandardItem>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

#include "agent/work/jobs.h"
#include "appsettings.h"
#include "backgroundtask.h"
#include "mainwindow.h"
#include "liveview/basestream.h"
#include "maskwindow.h"
#include "plainmessage.h"
#include "qovrapicturelabel.h"
#include "servicemanager.h"
#include "spinnscreen.h"
#include "ui_mainwindow.h"

void MainWindow::refreshCameraListView() {
  // The camera files are read again off the window's thread; the list follows the load.
  AppSettings::instance()->reloadConfiguration();
}

bool MainWindow::showCameraList() {
  const DaemonConfig config = AppSettings::instance()->getDaemonConfig();
  QStringList names;
  for (const StreamConfig& camera : config.cameras) names << QString::fromStdString(camera.name);
  std::sort(names.begin(), names.end());   // case-sensitive: "Z..." before "a..."
  // The same cameras keep their rows (and the keyboard its place among them).
  if (names == cameraNames && cameraModel.rowCount() == names.size()) return false;
  cameraNames = names;
  cameraModel.clear();
  // The watched camera stays the selected one while it is listed, so the commands act on
  // the camera on show.
  const int watched = names.indexOf(BackgroundService::instance()->watchedCamera());
  const int selected = watched >= 0 ? watched : 0;
  for (int i = 0; i < names.size(); ++i) {
    auto* item = new QStandardItem();
    item->setData(names[i], NameRole);
    item->setData(false, SelectedRole);
    item->setData(false, RunningRole);
    item->setData(names[i], Qt::ToolTipRole);   // a long name is cut in the row
    item->setData(names[i], Qt::AccessibleTextRole);
    cameraModel.insertRow(i, item);
    if (i == selected) item->setData(true, SelectedRole);
  }
  updateCameraButtons();
  return true;
}

void MainWindow::updateCameraButtons() {
  // Edit and Delete act on the selected camera: with none there is nothing to offer.
  const bool selected = !selectedItemText(ui->listViewCameras, NameRole).isEmpty();
  const bool writable = AppSettings::instance()->isWritable();
  ui->pushButtonEditCamera->setEnabled(writable && selected);
  ui->pushButtonDeleteCamera->setEnabled(writable && selected);
}

bool MainWindow::selectCameraByKey(int key) {
  const int rows = cameraModel.rowCount();
  int selected = -1;
  for (int i = 0; i < rows; ++i) {
    if (cameraModel.index(i, 0).data(SelectedRole).toBool()) selected = i;
  }
  int next = 0;
  switch (key) {
    case Qt::Key_Up: next = selected < 0 ? 0 : std::max(0, selected - 1); break;
    case Qt::Key_Down: next = std::min(rows - 1, selected + 1); break;
    case Qt::Key_Home: next = 0; break;
    case Qt::Key_End: next = rows - 1; break;
    default: return false;
  }
  if (rows == 0) return true;
  // The keys move the list's own selection, and the live view follows it as a click does.
  for (int i = 0; i < rows; ++i) cameraModel.setData(cameraModel.index(i, 0), i == next, SelectedRole);
  const QModelIndex index = cameraModel.index(next, 0);
  ui->listViewCameras->setCurrentIndex(index);
  ui->listViewCameras->scrollTo(index);
  if (next != selected) attachToCamera(index);
  updateCameraButtons();
  return true;
}

void MainWindow::onRefreshCamerasListView() { refreshCameraListView(); }

QString MainWindow::selectedItemText(QAbstractItemView* view, int role) {
  QString text;
  QAbstractItemModel* model = view->model();
  if (!model) return text;
  for (int i = 0; i < model->rowCount(); ++i) {
    const QModelIndex row = model->index(i, 0);
    if (row.data(SelectedRole).toBool()) text = row.data(role).toString();
  }
  return text;
}

void MainWindow::on_pushButtonAddCamera_clicked() {
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(3, 3, "");
  wizard->setMinimumSize(550, 370);
  wizard->show();
}

void MainWindow::on_pushButtonEditCamera_clicked() {
  const QString name = selectedItemText(ui->listViewCameras, NameRole);
  if (name.isEmpty()) {
    information("Select camera to edit.");
    return;
  }
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(3, 3, name);
  wizard->show();
}

void MainWindow::on_pushButtonDeleteCamera_clicked() {
  const QString name = selectedItemText(ui->listViewCameras, NameRole);
  if (name.isEmpty()) {
    information("Select camera to delete.");
    return;
  }
  const auto answer = showPlainMessage(this, QMessageBox::Question, "Delete Camera",
                                       "Are you sure you wish to delete the camera \"" + name + "\"?",
                                       QMessageBox::Yes | QMessageBox::Cancel);
  if (answer != QMessageBox::Yes) return;
  // Removed off the window's thread (the folder is the group's); the list follows the
  // load after it.
  ui->pushButtonDeleteCamera->setEnabled(false);
  runInBackground<bool>(
      this, [name]() { return AppSettings::deleteCamera(name); },
      [this](bool deleted) {
        updateCameraButtons();
        if (!deleted) {
          warning("Failed to delete camera.");
          return;
        }
        AppSettings* settings = AppSettings::instance();
        settings->reloadConfiguration();
        plateModel.clear();
        restartAfterCameraDeleted();
        settings->whenConfigurationLoaded(this, [this]() { attachToFirstCamera(); });
      });
}

void MainWindow::restartAfterCameraDeleted() {
  runInBackground<ServiceReport>(
      this, []() { return AppSettings::instance()->restartServicesReport(true, false, false); },
      [this](ServiceReport report) {
        if (!report.ok()) warning("Failed to restart services.\n" + QString::fromStdString(report.text()));
      });
}

void MainWindow::on_actionDetection_Mask_triggered() {
  const QString name = selectedItemText(ui->listViewCameras, NameRole);
  if (cameraModel.rowCount() == 0) {
    information("There is no camera yet: add one (Add, under Cameras), then draw its detection mask.");
    return;
  }
  if (name.isEmpty()) {
    information("Select camera to update the detection mask.");
    return;
  }
  // Only a frame of that camera will do: a black "No signal" or buffering picture has the
  // window's size, not the camera's. Where the live view's files were refused no frame
  // comes at all: that is said, with what to do, rather than asking to wait.
  if (!ui->labelImage->showsFrameOf(name)) {
    const QString refused = QString::fromStdString(liveViewRefusal());
    if (!refused.isEmpty()) {
      warning("The detection mask is drawn over a picture from the camera, and none can come: the live view's "
              "files were refused: " + refused + ".\n" + QString::fromStdString(liveViewRemedy()));
      return;
    }
    information("You must wait for an image from the camera before editing the detection mask.");
    return;
  }
  if (masksFolderPending) return;   // the editor opens once the folder is ready
  // The mask is made at the size of the camera's frames, whatever size it was shown at:
  // the frame is decoded again at its own size, on the pool with the masks folder's look.
  const FrameSnapshot source = ui->labelImage->snapshotSource();
  const QSize cameraSize = frameSizeCamera == name ? frameSize : QSize();
  // The masks folder lies in the data folder ovrad.conf names: looked at on a worker, bounded.
  masksFolderPending = true;
  setCursor(Qt::BusyCursor);
  const DaemonConfig config = AppSettings::instance()->getDaemonConfig();
  struct Ready {
    QString masks;
    QString failure;
    QImage frame;
  };
  runInBackground<Ready>(
      this,
      [config, source, cameraSize]() {
        Ready ready;
        ready.masks = AppSettings::prepareMasksFolder(config, &ready.failure);
        if (ready.masks.isEmpty()) return ready;
        // Painting on a picture, text included, is safe off the window's thread.
        ready.frame = QOvraPictureLabel::composeSnapshot(source);
        if (ready.frame.isNull()) ready.failure = QString::fromStdString(agentwork::helperFailure());
        if (!cameraSize.isEmpty() && !ready.frame.isNull() && ready.frame.size() != cameraSize) {
          ready.frame = ready.frame.scaled(cameraSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        return ready;
      },
      [this, name](Ready ready) {
        masksFolderPending = false;
        unsetCursor();
        if (ready.masks.isEmpty()) {
          showPlainMessage(this, QMessageBox::Warning, windowTitle(), ready.failure);
          return;
        }
        if (ready.frame.isNull()) {
          warning(("The detection mask cannot be edited: the camera's picture could not be decoded again. " +
                   ready.failure)
                      .trimmed());
          return;
        }
        MaskWindow::instance()->setup(ready.masks, name, QPixmap::fromImage(std::move(ready.frame), Qt::ColorOnly));
        MaskWindow::instance()->show();
      });
}

void MainWindow::refreshServicesList() { readServicesInBackground(true); }

void MainWindow::readServicesInBackground(bool show) {
  // Each read starts systemctl, which can be slow while systemd is busy: the window never
  // waits for it. One read runs at a time; a refresh asked for meanwhile reads again after
  // it, since the running read may predate what the refresh follows (a start, a stop).
  serviceShowPending = serviceShowPending || show;
  if (serviceReadRunning) {
    serviceReadAgain = serviceReadAgain || show;
    return;
  }
  serviceReadRunning = true;
  runInBackground<std::vector<ServiceStatus>>(
      this, []() { return ServiceManager().getStatuses(); },
      [this](std::vector<ServiceStatus> statuses) {
        serviceReadRunning = false;
        if (serviceReadAgain) {
          serviceReadAgain = false;
          readServicesInBackground(true);
          return;
        }
        bool changed = statuses.size() != serviceStates.size();
        for (size_t i = 0; !changed && i < statuses.size(); ++i) {
          changed = statuses[i].stateText() != serviceStates[i];
        }
        if (changed || serviceShowPending) showServices(statuses);
        serviceShowPending = false;
        emit servicesRead();
      });
}

namespace {

// A service as the window names it: the product's name and its part.
QString shownServiceName(int index) {
  const QString product = QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name);
  const char* const parts[] = {" Agent", " Link", " Queue"};
  return index >= 0 && index < 3 ? product + parts[index] : QString::fromStdString(ServiceManager::serviceName(index));
}

}  // namespace

void MainWindow::showServices(const std::vector<ServiceStatus>& statuses) {
  const QString shown[] = {shownServiceName(0), shownServiceName(1), shownServiceName(2)};
  // The selection is kept by the service's own name, so the button keeps naming what
  // the selected service needs.
  const QString selected = selectedItemText(ui->listViewServices, ServiceNameRole);
  serviceStates.clear();
  for (int j = 0; j < 3; ++j) {
    const ServiceStatus status = j < static_cast<int>(statuses.size()) ? statuses[j] : ServiceStatus();
    const ServiceState state = status.state;
    const QString words = QString::fromStdString(status.stateText());
    const QString serviceName = QString::fromStdString(ServiceManager::serviceName(j));
    auto* item = new QStandardItem();
    item->setData(!selected.isEmpty() && selected == serviceName, SelectedRole);
    item->setData(shown[j], NameRole);
    item->setData(serviceName, ServiceNameRole);
    // One on its way up (also waiting out a restart after a failure) is stopped by the button.
    item->setData(state == ServiceState::Running || state == ServiceState::Starting, RunningRole);
    item->setData(static_cast<int>(state), ServiceStateRole);
    item->setData(words, ServiceStateTextRole);
    item->setData(shown[j] + ": " + words, Qt::ToolTipRole);
    item->setData(shown[j] + ": " + words, Qt::AccessibleTextRole);
    serviceStates.push_back(status.stateText());
    serviceModel.setItem(j, item);
  }
  ui->listViewServices->setStyleSheet("border-bottom: none;");
  updateStartStopButton();
}

void MainWindow::updateStartStopButton() {
  // The button names what the selected service needs; with none selected, or one that is
  // not installed, it has nothing to act on.
  bool actionable = false;
  for (int i = 0; i < serviceModel.rowCount(); ++i) {
    const QModelIndex row = serviceModel.index(i, 0);
    if (!row.data(SelectedRole).toBool()) continue;
    actionable = static_cast<ServiceState>(row.data(ServiceStateRole).toInt()) != ServiceState::NotInstalled;
    ui->pushButtonStartStopService->setText(row.data(RunningRole).toBool() ? "Stop Service"
                                                                           : "Start Service");
  }
  ui->pushButtonStartStopService->setEnabled(actionable);
}

void MainWindow::on_listViewServices_clicked(QModelIndex) { updateStartStopButton(); }

void MainWindow::on_tabWidget_currentChanged(int index) {
  qDebug() << "Selected tab " << index;
  if (index == 1) refreshServicesList();
}

void MainWindow::on_pushButtonStartStopService_clicked() {
  ui->pushButtonStartStopService->setEnabled(false);
  selectedServiceName = selectedItemText(ui->listViewServices, ServiceNameRole);
  if (selectedServiceName.isEmpty()) {
    information("Select a service.");
  } else {
    spinner->start();
    // What the button said when it was pressed is what the person asked for; the states
    // are read again (on a worker) once the command is done.
    const bool start = ui->pushButtonStartStopService->text().toLower() == "start service";
    const QString name = selectedServiceName;
    using Result = QPair<bool, QString>;
    runInBackground<Result>(
        this,
        [name, start]() {
          QString reason;
          const bool ok = AppSettings::instance()->serviceOperation(name, start, &reason);
          return Result(ok, reason);
        },
        [this, name, start](Result result) {
          serviceFailure = result.second;
          if (start) {
            emit serviceStarted(name, result.first);
          } else {
            emit serviceStopped(name, result.first);
          }
        });
  }
  updateStartStopButton();
}

void MainWindow::onServiceStarted(QString serviceName, bool success) {
  spinner->stop();
  refreshServicesList();
  if (success) {
    ui->pushButtonStartStopService->setText("Stop Service");
  } else {
    warning("Failed to start service.\n" + serviceName + ": " + serviceFailure);
  }
}

void MainWindow::onServiceStopped(QString serviceName, bool success) {
  spinner->stop();
  refreshServicesList();
  if (success) {
    ui->pushButtonStartStopService->setText("Start Service");
  } else {
    warning("Failed to stop service.\n" + serviceName + ": " + serviceFailure);
  }
}

void MainWindow::timerEvent(QTimerEvent* event) {
  if (event->timerId() != serviceTimerId) {
    QMainWindow::timerEvent(event);
    return;
  }
  readServicesInBackground();
}

void MainWindow::onConfigurationFinished() {
  ui->labelImage->setMaskCamera("");
  AppSettings::instance()->reloadConfiguration();
  if (AppSettings::instance()->isConfigurationChanged()) {
    // Boxes of the finished pages wait until the question below is answered and the
    // restart has said how it went.
    AppSettings::instance()->setServiceQuestionPending(true);
    applyServiceChanges();
  } else {
    qDebug() << "No restart necessary";
  }
  // The watched camera stays on the video with its recent plates, once the list shows
  // the files as they are now.
  AppSettings::instance()->whenConfigurationLoaded(this, [this]() { attachToSelectedCamera(); });
}

void MainWindow::applyServiceChanges() {
  // The states are read on a worker; the question or the restart follows when they are in.
  runInBackground<std::vector<ServiceStatus>>(
      this, []() { return ServiceManager().getStatuses(); },
      [this](std::vector<ServiceStatus> statuses) { applyServiceChanges(statuses); });
}

void MainWindow::applyServiceChanges(const std::vector<ServiceStatus>& statuses) {
  // The services that run (or whose state could not be read, or that are starting) are
  // restarted to take the change; those known to be stopped or failed are named and
  // offered a start, in which they read it.
  QStringList stopped;
  for (const ServiceStatus& s : statuses) {
    if (s.stopped()) stopped << shownServiceName(s.index);
  }
  bool start = false;
  if (!stopped.isEmpty()) {
    const QString names = stopped.size() == 1 ? stopped.front()
                                              : stopped.mid(0, stopped.size() - 1).join(", ") + " and " + stopped.back();
    const QString text = stopped.size() == 1 ? names + " is not running.  Would you like to start it now?"
                                             : names + " are not running.  Would you like to start them now?";
    start = QMessageBox::question(this, "Start Services", text, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::NoButton) == QMessageBox::Yes;
  }
  qDebug() << "Restarting Services";
  // The restarts and starts wait for their services on a worker, the spinner over the
  // window while a start was asked for.
  if (start) spinner->start();
  using Reports = std::pair<ServiceReport, ServiceReport>;
  runInBackground<Reports>(
      this,
      [statuses, start]() {
        Reports reports;
        reports.first = AppSettings::instance()->restartServicesReport(true, true, false);
        if (start) reports.second = ServiceManager().startStopped(statuses);
        return reports;
      },
      [this, start](Reports reports) {
        if (start) {
          spinner->stop();
          refreshServicesList();
        }
        // A refused restart leaves the change pending, so the next finish offers it again.
        if (reports.first.ok()) {
          AppSettings::instance()->setConfigurationChanged(false);
        } else {
          warning("Failed to restart services.\n" + QString::fromStdString(reports.first.text()));
        }
        if (!reports.second.ok()) warning("Failed to start services.\n" + QString::fromStdString(reports.second.text()));
        // Boxes of the finished pages come after what this had to say.
        AppSettings::instance()->setServiceQuestionPending(false);
      });
}
