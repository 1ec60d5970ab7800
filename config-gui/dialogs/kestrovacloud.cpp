#include "kestrovacloud.h"

#include <QDebug>
#include <QHideEvent>
#include <QMessageBox>
#include <QUrl>

#include "agent/config/deployment.h"
#include "appsettings.h"
#include "registration.h"
#include "plainmessage.h"
#include "ui_kestrovacloud.h"

namespace {

// The cloud web service's base address, ending with "/".
QString cloudBaseUrl() { return QString::fromStdString(cloudProductionUrl()); }

}  // namespace

KestrovaCloud::KestrovaCloud(QWidget* parent) : QWidget(parent), ui(new Ui::KestrovaCloud) {
  ui->setupUi(this);
  connect(this, &KestrovaCloud::registerComplete, this, &KestrovaCloud::onRegisterComplete);
  registration = new RegistrationRun(this);
  connect(registration, &RegistrationRun::finished, this, &KestrovaCloud::registerComplete);
}

KestrovaCloud::~KestrovaCloud() { delete ui; }

// A button drawn as a link: one Tab stop that shows the focus, pressed with Space or
// Return, where a link inside a label took two Tabs and showed none.
void KestrovaCloud::on_pushButtonSignUpForAccount_clicked() {
  openInBrowser(this, window()->windowTitle(), QUrl(cloudBaseUrl() + "account/register"));
}

void KestrovaCloud::on_pbRegister_clicked() {
  const QString user = ui->lineEditUsername->text();
  const QString password = ui->lineEditPassword->text();
  if (user.trimmed().isEmpty() || password.isEmpty()) {
    QMessageBox::information(this, window()->windowTitle(),
                             "You must enter your e-mail address and password to register.");
    return;
  }
  registerAgent(cloudBaseUrl(), user, password);
}

void KestrovaCloud::registerAgent(const QString& serverUrl, const QString& user,
                                  const QString& password) {
  if (!registration->start(serverUrl, user, password)) return;
  emit toggleWidgetActions(true, false);
}

void KestrovaCloud::onRegisterComplete(bool success, QString error_message) {
  emit toggleWidgetActions(false, false);
  emit AppSettings::instance()->enableConfigNextFinish(success);
  showRegistrationOutcome(this, " Cloud Registration", success, error_message);
}

void KestrovaCloud::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The wizard was closed (Cancel) or left: a registration in progress ends unseen.
  if (!event->spontaneous() && registration->isRunning()) {
    registration->cancel();
    emit toggleWidgetActions(false, false);
  }
}

void KestrovaCloud::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  qDebug() << "Loaded Kestrova Cloud UI";
  // Next waits for a registration made now, even when the agent was registered before.
  emit AppSettings::instance()->enableConfigNextFinish(false);
  ui->lineEditUsername->setFocus(Qt::OtherFocusReason);
}
