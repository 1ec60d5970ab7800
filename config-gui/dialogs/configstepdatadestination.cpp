#include "configstepdatadestination.h"

#include <QSettings>
#include <QUrl>

#include "agent/config/deployment.h"
#include "appsettings.h"
#include "ui_configstepdatadestination.h"

namespace {

// The cloud web server as the description names it: scheme and host, no final "/".
QString cloudAddress() {
  const QUrl url(QString::fromStdString(cloudProductionUrl()));
  QString address = url.scheme() + "://" + url.host();
  if (url.port() != -1) address += ":" + QString::number(url.port());
  return address;
}

// The value stored under active_data_destination and the description of each code.
QString storedName(int code) {
  switch (code) {
    case 1:
      return "PremisesWebServer";
    case 2:
      return "OtherHTTPWebServer";
    case 3:
      return "LocalQueue";
    default:
      return "KestorvaCloud";
  }
}

QString description(int code, const QString& product) {
  switch (code) {
    case 1:
      return QString("Send license plate data to a Vantor On-Premises Web Server. The Vantor "
                     "On-Premises Web Server operates the same as the %1 Cloud, but the data can "
                     "be completely contained within your network.")
          .arg(product);
    case 2:
      return QString("Send license plate data to your own web server endpoint. Choose this option "
                     "to use %1 as a license plate recognition engine and integrate the data with "
                     "other applications. Data is sent as an HTTP POST to your web server")
          .arg(product);
    case 3:
      return QString("Send license plate data to a local queue. Choose this option to use %1 as a "
                     "license plate recognition engine and integrate the data with other "
                     "applications. JSON data is sent to a local beanstalkd queue which your "
                     "application can use to pull license plate results as they become "
                     "available.")
          .arg(product);
    default:
      // The address is appended after the substitution, so nothing in it is read as %n.
      return QString("Send license plate data to the %1 Vantor Cloud. All results are searchable "
                     "on ")
                 .arg(product) +
             cloudAddress() +
             ". The images are stored locally and are uploaded on-demand through the cloud "
             "interface when you click on plate for more details.";
  }
}

}  // namespace

ConfigStepDataDestination::ConfigStepDataDestination(QWidget* parent)
    : QWidget(parent),
      ui(new Ui::ConfigStepDataDestination),
      settings(AppSettings::instance()->settings()) {
  ui->setupUi(this);
  preselect();
}

void ConfigStepDataDestination::preselect() {
  const DataDestination current = AppSettings::instance()->getDataDestination();
  ui->radioButtonKestorvaCloud->setChecked(false);
  ui->radioButtonOnPremises->setChecked(false);
  ui->radioButtonOtherHTTP->setChecked(false);
  ui->radioButtonLocalQueue->setChecked(false);
  switch (current) {
    case DataDestination::PremisesWebServer:
      ui->radioButtonOnPremises->setChecked(true);
      break;
    case DataDestination::OtherHttpServer:
      ui->radioButtonOtherHTTP->setChecked(true);
      break;
    case DataDestination::LocalQueue:
      ui->radioButtonLocalQueue->setChecked(true);
      break;
    default:
      ui->radioButtonKestorvaCloud->setChecked(true);
      break;
  }
}

ConfigStepDataDestination::~ConfigStepDataDestination() { delete ui; }

void ConfigStepDataDestination::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit AppSettings::instance()->enableConfigNextFinish(true);
}

void ConfigStepDataDestination::destinationToggled(bool checked, int code) {
  if (checked) {
    selected = code;
    settings->setValue("active_data_destination", storedName(code));
  }
  const QString product = QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name);
  ui->textEditDescription->setPlainText(description(code, product));
}

void ConfigStepDataDestination::on_radioButtonKestorvaCloud_toggled(bool checked) {
  destinationToggled(checked, 0);
}

void ConfigStepDataDestination::on_radioButtonOtherHTTP_toggled(bool checked) {
  destinationToggled(checked, 2);
}

void ConfigStepDataDestination::on_radioButtonOnPremises_toggled(bool checked) {
  destinationToggled(checked, 1);
}

void ConfigStepDataDestination::on_radioButtonLocalQueue_toggled(bool checked) {
  destinationToggled(checked, 3);
}
