/*
 * Lets the user set the local queue destination's web service port and debug flag. Each showing
 * reloads the configuration and fills the two fields once it has loaded. Apply checks the port,
 * then hands a fixed set of settings to saveDestinationSettings under a title built from the
 * product name.
 */
#include "localqueue.h"

#include <QDebug>

#include <string>
#include <utility>
#include <vector>

#include "appsettings.h"
#include "destinationsave.h"
#include "plainmessage.h"
#include "ui_localqueue.h"

LocalQueue::LocalQueue(QWidget* parent) : QWidget(parent), ui(new Ui::LocalQueue) {
  ui->setupUi(this);
}

LocalQueue::~LocalQueue() { delete ui; }

void LocalQueue::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit AppSettings::instance()->enableConfigNextFinish(false);
  // Read anew for each show, off the window's thread: Apply waits for it.
  ui->pushButtonApply->setEnabled(false);
  AppSettings::instance()->reloadConfiguration();
  // The fields are filled, and Apply enabled again, only in this callback, so Apply never saves
  // values read before the load ended.
  AppSettings::instance()->whenConfigurationLoaded(this, [this]() {
    const DaemonConfig config = AppSettings::instance()->getDaemonConfig();
    ui->lineEditWebservicePort->setText(QString::number(config.web_server_port));
    ui->checkBoxWebserviceDebug->setChecked(config.web_server_debug);
    ui->pushButtonApply->setEnabled(true);
  });
}

void LocalQueue::on_pushButtonApply_clicked() {
  qDebug() << "Applying config";
  AppSettings* settings = AppSettings::instance();
  const QString title = QString::fromStdString(settings->getGuiConfig().product_name) + " Local Queue";
  const std::string debug = ui->checkBoxWebserviceDebug->isChecked() ? "1" : "0";
  const QString portText = ui->lineEditWebservicePort->text();
  // Text that is not a whole number converts to 0 and fails the range check: "80a" gives 0 and a
  // warning.
  const int port = portText.toInt(nullptr, 10);
  if (port < 1 || port > 65535) {
    showPlainMessage(this, QMessageBox::Warning, title,
                     "Configuration failed.  Webservice port number is invalid ");
    // Next/Finish stays off until a save succeeds.
    emit settings->enableConfigNextFinish(false);
    return;
  }
  // Uploads and websockets are off and the web server on whatever the form says. The port is
  // written as typed, so "080" passes as 80 and is saved as "080".
  const std::vector<std::pair<std::string, std::string>> values{
      {"company_id", "unspecified"},    {"upload_data", "0"},
      {"web_server_enabled", "1"},      {"websockets_enabled", "0"},
      {"web_server_debug", debug},      {"web_server_port", portText.toStdString()},
  };
  saveDestinationSettings(this, title, values);
}
