#include "premiseswebserver.h"

#include <QHideEvent>
#include <QMessageBox>
#include <QUrl>

#include "agent/webclient/http.h"
#include "appsettings.h"
#include "registration.h"
#include "plainmessage.h"
#include "ui_premiseswebserver.h"

namespace {

// The documentation web site's page on installing a web server of one's own.
const char kInstallGuideUrl[] = "https://docs.kestrova.com/vantor/web-server/self-hosted";

}  // namespace

PremisesWebServer::PremisesWebServer(QWidget* parent)
    : QWidget(parent), ui(new Ui::PremisesWebServer) {
  ui->setupUi(this);
  connect(this, &PremisesWebServer::registerComplete, this, &PremisesWebServer::onRegisterComplete);
  registration = new RegistrationRun(this);
  connect(registration, &RegistrationRun::finished, this, &PremisesWebServer::registerComplete);
}

PremisesWebServer::~PremisesWebServer() { delete ui; }

// A button drawn as a link: one Tab stop that shows the focus (a link in a label took two).
void PremisesWebServer::on_pushButtonInstallKestrovaWebServer_clicked() {
  openInBrowser(this, window()->windowTitle(), QUrl(QString::fromLatin1(kInstallGuideUrl)));
}

void PremisesWebServer::on_pushButtonRegister_clicked() {
  if (ui->lineEditWebserver->text().trimmed().isEmpty() || ui->lineEditUsername->text().isEmpty() ||
      ui->lineEditPassword->text().isEmpty()) {
    QMessageBox::information(this, window()->windowTitle(),
                             "You must enter web server, e-mail address and password to register.");
    return;
  }
  // Only an explicit http:// or https:// escapes TLS; "httpd-01.example" is a host name.
  const QString url = QString::fromStdString(withHttpsScheme(ui->lineEditWebserver->text().trimmed().toStdString()));
  ui->lineEditWebserver->setText(url);
  registerAgent(url, ui->lineEditUsername->text().trimmed(), ui->lineEditPassword->text().trimmed());
}

void PremisesWebServer::registerAgent(const QString& serverUrl, const QString& user,
                                      const QString& password) {
  if (!registration->start(serverUrl, user, password)) {
    // Declined over plain HTTP: the address is what to change.
    if (!registration->isRunning()) ui->lineEditWebserver->setFocus(Qt::OtherFocusReason);
    return;
  }
  emit toggleWidgetActions(true, false);
}

void PremisesWebServer::onRegisterComplete(bool success, QString error_message) {
  emit toggleWidgetActions(false, false);
  emit AppSettings::instance()->enableConfigNextFinish(success);
  showRegistrationOutcome(this, " On-Premises Registration", success, error_message);
}

void PremisesWebServer::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The wizard was closed (Cancel) or left: a registration in progress ends unseen.
  if (!event->spontaneous() && registration->isRunning()) {
    registration->cancel();
    emit toggleWidgetActions(false, false);
  }
}

void PremisesWebServer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit AppSettings::instance()->enableConfigNextFinish(false);
  ui->lineEditWebserver->setFocus(Qt::OtherFocusReason);
}
