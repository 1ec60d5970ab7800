// The main window's live video and recent plates.
#include <QDebug>
#include <QGuiApplication>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QVector>

#include "agent/work/jobs.h"

#include "appsettings.h"
#include "backgroundtask.h"
#include "devicepixels.h"
#include "keyboardrows.h"
#include "liveview/backgroundservice.h"
#include "mainwindow.h"
#include "platedetails.h"
#include "platepictures.h"
#include "qovrapicturelabel.h"
#include "sharedimage.h"
#include "ui_mainwindow.h"

namespace {

QString rowKey(const PlateInfo& p) {
  return p.plateText + "-" + p.resultKey + "-" + QString::number(p.epochMs, 10);
}

// A row is shown at once with its words; its picture follows (PlatePictures): the crop,
// else the vehicle picture with the vehicle's words.
QStandardItem* plateRow(const PlateInfo& p, PlatePictures* pictures) {
  auto* item = new QStandardItem();
  const bool crop = !p.cropJpeg.isEmpty();
  const QString primary = crop ? p.plateText : p.vehicleText2;
  const QString secondary = crop ? p.region : p.vehicleText1;
  item->setData(false, SelectedRole);
  // The row is drawn by its delegate: a screen reader reads these words.
  const QString words = QStringList{primary, secondary}.join(' ').trimmed();
  item->setData(words.isEmpty() ? QString("Vehicle") : words, Qt::AccessibleTextRole);
  item->setData(primary, PrimaryTextRole);
  item->setData(secondary, SecondaryTextRole);
  item->setData(QString::number(p.epochMs, 10), EpochRole);
  item->setData(QIcon(), ImageRole);
  item->setData(p.resultKey, ResultKeyRole);
  item->setData(rowKey(p), RowKeyRole);
  item->setData(p.cameraId, CameraIdRole);
  if (crop || !p.vehicleJpeg.isEmpty()) {
    PlatePictures::Request request;
    request.key = rowKey(p);
    request.crop = p.cropJpeg;
    request.vehicle = p.vehicleJpeg;
    request.ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    pictures->load(std::move(request));
  }
  return item;
}

// What a row shows in place of a picture that was refused (`words`: the picture's fault,
// or the work's), at the device pixels it covers.
QIcon refusedIcon(qreal ratio, const QString& words) {
  const QSize logical = PlatePictures::cropSize();
  QImage marker(devicePixelSize(logical, ratio), QImage::Format_ARGB32_Premultiplied);
  marker.setDevicePixelRatio(ratio);
  marker.fill(Qt::transparent);
  QPainter painter(&marker);
  painter.setPen(QColor(70, 70, 70));
  painter.setBrush(QColor(235, 235, 235));
  painter.drawRect(QRect(QPoint(0, 0), logical).adjusted(0, 0, -1, -1));
  // The row draws the picture in about half its width: the words are large enough to be
  // read there.
  QFont font = painter.font();
  font.setPixelSize(26);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QRect(QPoint(0, 0), logical).adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap, words);
  painter.end();
  return QIcon(QPixmap::fromImage(marker));
}

}  // namespace

void MainWindow::onReceivedVideoInfo(VideoInfo videoInfo) {
  if (!windowReady || videoPaused) return;
  ui->labelImage->renderFrame(videoInfo, displayParams);
  // The agent's rate counts frames shown here: none while the picture says why none can be.
  ui->labelFpsValue->setText(ui->labelImage->showsFailure() ? QString("0.0") : QString::number(videoInfo.fps, 'f', 1));
  ui->labelMotionValue->setText(QString::number(videoInfo.motionFraction * 100, 'f', 0) + "%");
  ui->labelRecognizedValue->setText(QString::number(videoInfo.recognizedFraction * 100, 'f', 0) + "%");
  ui->labelResolutionValue->setText(QString::number(videoInfo.width) + "x" + QString::number(videoInfo.height));
  frameSize = QSize(videoInfo.width, videoInfo.height);
  frameSizeCamera = videoInfo.cameraId;
}

void MainWindow::clearVideoFigures() {
  ui->labelFpsValue->setText("0.0");
  ui->labelMotionValue->setText("0%");
  ui->labelRecognizedValue->setText("0%");
  ui->labelResolutionValue->setText("");
}

void MainWindow::onReceivedPlateInfo(QList<PlateInfo> plateInfo) {
  if (!windowReady) return;
  const int n = plateInfo.size();
  const int had = plateModel.rowCount();
  auto keyAt = [this](int row) {
    const QStandardItem* item = plateModel.item(row);
    return item ? item->data(RowKeyRole).toString() : QString();
  };
  // An entry without a time leaves the row at its place alone.
  bool inPlace = true;
  for (int i = 0; i < n && inPlace; ++i) {
    const PlateInfo& p = plateInfo.at(i);
    inPlace = i < had && (p.epochMs <= 0 || keyAt(i) == rowKey(p));
  }
  if (!inPlace) {
    // The plate the keyboard is on stays chosen (and focused) wherever it moved.
    const QModelIndex chosen = chosenRow(ui->listViewPlates);
    const QString chosenKey = chosen.data(RowKeyRole).toString();
    // Rows are looked up by key, so a plate keeps its row (and decoded icon) wherever
    // it moved, and each list costs one pass whatever its length.
    const QList<QStandardItem*> old = plateModel.takeColumn(0);
    plateModel.setRowCount(0);
    QHash<QString, int> oldRow;
    for (int r = old.size() - 1; r >= 0; --r) {
      if (old.at(r)) oldRow.insert(old.at(r)->data(RowKeyRole).toString(), r);
    }
    QVector<bool> used(old.size(), false);
    QList<QStandardItem*> rows;
    QList<int> reused;
    for (int i = 0; i < n; ++i) {
      const PlateInfo& p = plateInfo.at(i);
      int r = -1;
      if (p.epochMs <= 0) {
        r = i < old.size() && old.at(i) ? i : -1;
        if (r < 0) continue;
      } else {
        r = oldRow.value(rowKey(p), -1);
      }
      if (r >= 0 && !used.at(r)) {
        used[r] = true;
        if (p.epochMs > 0) reused << rows.size();
        rows << old.at(r);
      } else {
        rows << plateRow(p, platePictures);
      }
    }
    for (int r = 0; r < old.size(); ++r) {
      if (!used.at(r)) delete old.at(r);
    }
    if (!rows.isEmpty()) plateModel.appendColumn(rows);
    for (int i : reused) setPlateAge(i);
    if (chosen.isValid()) {
      int at = std::min(chosen.row(), plateModel.rowCount() - 1);
      for (int r = 0; r < plateModel.rowCount(); ++r) {
        if (plateModel.item(r)->data(RowKeyRole).toString() == chosenKey) at = r;
      }
      if (at >= 0) chooseRow(ui->listViewPlates, plateModel.index(at, 0));
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (plateInfo.at(i).epochMs > 0) setPlateAge(i);
  }
  if (had > n) plateModel.removeRows(n, had - n);
}

int MainWindow::plateRowOf(const QString& key) const {
  for (int row = 0; row < plateModel.rowCount(); ++row) {
    const QStandardItem* item = plateModel.item(row);
    if (item != nullptr && item->data(RowKeyRole).toString() == key) return row;
  }
  return -1;
}

void MainWindow::takePlatePicture(const PlatePictures::Picture& picture) {
  const int row = plateRowOf(picture.key);
  if (row < 0) return;   // the row went while its picture decoded
  QStandardItem* item = plateModel.item(row);
  if (!picture.refused.isEmpty()) {
    // Said on the row, to the eye and to a screen reader; why, in its tooltip and
    // description. A helper that cannot work is no bad picture: said as what it is.
    const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
    const QString why = picture.workFailed ? "No picture is shown: " + picture.refused
                                           : "The picture was refused: " + picture.refused;
    item->setData(refusedIcon(ratio, picture.workFailed ? "Picture not shown" : "Picture refused"), ImageRole);
    item->setData(why, Qt::ToolTipRole);
    item->setData(why, Qt::AccessibleDescriptionRole);
    item->setData(item->data(Qt::AccessibleTextRole).toString() +
                      (picture.workFailed ? ", picture not shown" : ", picture refused"),
                  Qt::AccessibleTextRole);
    return;
  }
  item->setData(picture.icon, ImageRole);
}

void MainWindow::setPlateAge(int row) {
  const QModelIndex index = plateModel.index(row, 0);
  plateModel.setData(index, ItemDelegate::ageText(index), AgeTextRole);
}

void MainWindow::refreshPlateAges() {
  // Lists come only when they change; the ages move on with the clock.
  for (int i = 0; i < plateModel.rowCount(); ++i) setPlateAge(i);
}

void MainWindow::on_listViewCameras_clicked(QModelIndex index) {
  attachToCamera(index);
  updateCameraButtons();
}

void MainWindow::on_pushButtonPauseResume_clicked() {
  if (videoPaused) {
    ui->pushButtonPauseResume->setText("Pause");
    videoPaused = false;
  } else {
    ui->pushButtonPauseResume->setText("Resume");
    videoPaused = true;
  }
}

void MainWindow::on_displaySettingsUpdated(DisplayParams params) {
  BackgroundService::instance()->setDisplayDelay(params.video_buffer_ms);
  displayParams = params;
}

namespace {

MainWindow::PlateReader& plateReader() {
  static MainWindow::PlateReader reader;
  return reader;
}

}  // namespace

void MainWindow::setPlateReaderForTesting(PlateReader reader) { plateReader() = std::move(reader); }

void MainWindow::onCroppedPlateImageClicked(QModelIndex index) {
  PlateClick click;
  // The key came from shared memory: the store treats it as an opaque lookup.
  click.key = index.data(ResultKeyRole).toString().toStdString();
  click.camera = index.data(CameraIdRole).toString();
  click.epoch = index.data(EpochRole).toLongLong();
  click.icon = index.data(ImageRole).value<QIcon>();
  click.secondary = index.data(SecondaryTextRole).toString();
  if (plateReading) {
    plateClickAgain = std::make_unique<PlateClick>(std::move(click));
    return;
  }
  readClickedPlate(click);
}

void MainWindow::readClickedPlate(const PlateClick& click) {
  const DaemonConfig config = AppSettings::instance()->getDaemonConfig();
  // Plates stored before storing was switched off stay in the store: they still open.
  if (!config.store_plates) qDebug() << "Store plates is false.";
  plateReading = true;
  ui->listViewPlates->viewport()->setCursor(Qt::BusyCursor);
  ui->statusBar->showMessage("Reading the plate's details from the plate store...");
  const PlateReader tests = plateReader();
  runInBackground<agentwork::StoredPlate>(
      this,
      [config, key = click.key, tests]() {
        agentwork::StoredPlate read;
        const int maxSizeGb = static_cast<int>(config.store_plates_maxsize_gb);
        if (tests) return tests(config.store_plates_location, maxSizeGb, key);
        if (!agentwork::handedToHelper()) {
          // Run as root without a service account, a store the group named is read only
          // where they could read it themselves; the look is bounded like the read.
          auto refused = std::make_shared<std::string>();
          auto usable = std::make_shared<bool>(false);
          std::string why;
          if (!agentwork::waitWithin("store-folder", 15000,
                                     [config, refused, usable] {
                                       *usable = !config.storeFolder(config.store_plates_location, refused.get()).empty();
                                     },
                                     why)) {
            read.failure = "the plate store's folder gave " + why;
            return read;
          }
          if (!*usable) {
            read.failure = "the " + *refused;
            return read;
          }
        }
        // Opened for reading only: nothing of the daemon's store is created, evicted or resized.
        return agentwork::readStoredPlate(config.store_plates_location, maxSizeGb, key);
      },
      [this, click, config](agentwork::StoredPlate read) {
        plateReading = false;
        ui->listViewPlates->viewport()->setCursor(Qt::PointingHandCursor);
        ui->statusBar->clearMessage();
        if (plateClickAgain) {
          // A later click is what the person wants now.
          const PlateClick next = *plateClickAgain;
          plateClickAgain.reset();
          readClickedPlate(next);
          return;
        }
        showClickedPlate(click, config, read);
        emit plateRead();
      });
}

void MainWindow::showClickedPlate(const PlateClick& click, const DaemonConfig& config, const agentwork::StoredPlate& read) {
  const QString storingOff =
      "The details of this plate are not stored: storing plate pictures is switched off in the agent's settings.";
  if (!read.failure.empty()) {
    information("Plate details are not shown: " + QString::fromStdString(read.failure) + ".");
    return;
  }
  if (!read.opened) {
    information(!config.store_plates ? storingOff
                                     : "Plate details are not stored yet: there is no plate store in " +
                                           QString::fromStdString(config.store_plates_location) + ".");
    return;
  }
  if (!read.found) {
    qDebug() << "The plate is not in the plate store.";
    information(!config.store_plates ? storingOff
                                     : "The details of this plate are not in the plate store: they were not "
                                       "stored, or newer plates took their place.");
    return;
  }
  auto* details = new PlateDetails(nullptr);
  details->setContent(read.picture, read.meta, click.icon, click.camera, click.epoch, click.secondary);
  details->show();
}

void MainWindow::attachToCamera(QModelIndex index) {
  if (BackgroundService::instance()->attachToCamera(index)) {
    ui->pushButtonPauseResume->setText("Pause");
    videoPaused = false;
    plateModel.clear();
    ui->labelImage->clear();
    clearVideoFigures();
  }
  attachedCameraIndex = index;
}

void MainWindow::attachToSelectedCamera() {
  for (int i = 0; i < cameraModel.rowCount(); ++i) {
    const QModelIndex row = cameraModel.index(i, 0);
    if (row.data(SelectedRole).toBool()) {
      attachToCamera(row);
      return;
    }
  }
  attachToFirstCamera();
}

void MainWindow::attachToFirstCamera() {
  if (cameraModel.rowCount() > 0) {
    attachToCamera(cameraModel.index(0, 0));
    return;
  }
  // The last camera is gone: its name, picture, figures and plates go with it.
  if (!BackgroundService::instance()->watchedCamera().isEmpty()) BackgroundService::instance()->detach();
  attachedCameraIndex = QModelIndex();
  plateModel.clear();
  ui->labelImage->showNothing();
  clearVideoFigures();
}
