#include "registration.h"

#include <QDebug>

#include "agent/config/daemon_config.h"
#include "agent/webclient/http.h"
#include "agent/webclient/web_register.h"
#include "appsettings.h"
#include "plainmessage.h"

RegistrationResult registerWithWebServer(const QString& serverUrl, const QString& user,
                                         const QString& password) {
  AppSettings* settings = AppSettings::instance();
  {
    const DaemonConfig config = settings->getDaemonConfig();
    setTlsOptions(tlsOptionsFrom(config));
  }
  RegistrationResult result;
  WebRegister reg(serverUrl.toStdString(), AppSettings::configFolder().toStdString());
  reg.setCredentials(user.toStdString(), password.toStdString());
  result.success = reg.requestAccountInfo();
  result.error = QString::fromStdString(reg.errorMessage);
  if (result.success && !reg.writeConfig()) {
    // Accepted by the server but not stored: the agent would not upload anywhere.
    result.success = false;
    result.error = "Unable to write the agent configuration " + AppSettings::configFile();
  }
  qDebug().noquote() << "Registration success: " + QString(result.success ? "true" : "false");
  return result;
}

void showRegistrationOutcome(QWidget* parent, const QString& titleSuffix, bool success,
                             const QString& error) {
  AppSettings* settings = AppSettings::instance();
  const QString title = QString::fromStdString(settings->getGuiConfig().product_name) + titleSuffix;
  if (success) {
    showPlainMessage(parent, QMessageBox::Information, title, "Registration Successful");
    settings->setConfigurationChanged(true);
  } else {
    showPlainMessage(parent, QMessageBox::Warning, title, "Registration Failed. " + error);
  }
}
