// The main window's live video and recent plates.
#include <QDebug>

#include "appsettings.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

void MainWindow::onReceivedVideoInfo(VideoInfo videoInfo) {
  if (!windowReady || videoPaused) return;
  ui->labelFpsValue->setText(QString::number(videoInfo.fps, 'f', 1));
  ui->labelMotionValue->setText(QString::number(qRound(videoInfo.motionFraction * 100)) + "%");
  ui->labelRecognizedValue->setText(QString::number(qRound(videoInfo.recognizedFraction * 100)) +
                                    "%");
  ui->labelResolutionValue->setText(QString("%1x%2").arg(videoInfo.width).arg(videoInfo.height));
}

void MainWindow::onReceivedPlateInfo(QList<PlateInfo>) {}

void MainWindow::on_listViewCameras_clicked(QModelIndex index) { attachToCamera(index); }

void MainWindow::on_pushButtonPauseResume_clicked() {
  videoPaused = !videoPaused;
  ui->pushButtonPauseResume->setText(videoPaused ? "Resume" : "Pause");
}

void MainWindow::on_displaySettingsUpdated(DisplayParams params) {
  displayParams = params;
  BackgroundService::instance()->setDisplayDelay(params.video_buffer_ms);
}

void MainWindow::onCroppedPlateImageClicked(QModelIndex) {}

void MainWindow::attachToCamera(QModelIndex index) {
  if (!index.isValid()) return;
  attachedCameraIndex = index;
  BackgroundService::instance()->attachToCamera(index.data(NameRole).toString());
}
