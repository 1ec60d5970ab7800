#include "registration.h"

#include <QCoreApplication>
#include <QDebug>
#include <QUrl>
#include <QtConcurrent>

#include "agent/config/daemon_config.h"
#include "agent/webclient/web_register.h"
#include "appsettings.h"
#include "plainmessage.h"

const char kUnverifiedTlsQuestion[] =
    "The agent's settings turn TLS certificate checks off (tls_verify_peer = 0).\n"
    "Without the check, whoever answers in the web server's place receives your e-mail address and password.\n\n"
    "Register without checking the server's certificate? (No registers with the check.)";

QString plainHttpQuestion(const std::string& serverUrl) {
  std::string host = splitUrl(serverUrl).host;
  host.erase(0, host.rfind('@') + 1);
  return "The web server address starts with http://, not https://.\n"
         "Your e-mail address and password will travel unencrypted to " + QString::fromStdString(host) +
         ": anyone on the way can read them.\n\n"
         "Register over plain HTTP? (No sends nothing.)";
}

QString plainHttpDeclined(const std::string& serverUrl) {
  // The same address over TLS: no user part, and no port that is plain HTTP's own.
  QUrl secure(QString::fromStdString(serverUrl));
  secure.setScheme("https");
  secure.setUserInfo(QString());
  if (secure.port() == 80) secure.setPort(-1);
  return "Nothing was sent: you chose not to send your e-mail address and password over plain HTTP.\n\n"
         "To register over an encrypted connection, enter the web server's https:// address, such as " +
         secure.toString() + ", and register again.";
}

RegistrationResult registerWithWebServer(const RegistrationRequest& request, const std::atomic<bool>* cancel) {
  RegistrationResult result;
  WebRegister reg(request.serverUrl, request.configFolder);
  reg.setRequestTimeout(request.timeoutSeconds);
  reg.setCancelFlag(cancel);
  reg.allowUnverifiedTls(request.unverifiedTlsConfirmed);
  reg.allowPlainHttp(request.plainHttpConfirmed);
  reg.setCredentials(request.user, request.password);
  result.success = reg.requestAccountInfo();
  result.error = QString::fromStdString(reg.errorMessage);
  if (result.success && cancel != nullptr && cancel->load()) {
    result.success = false;
    result.error = "Registration cancelled.";
  } else if (result.success && !reg.writeConfig()) {
    // Accepted by the server but not stored: the agent would not upload anywhere.
    result.success = false;
    result.error = "Unable to write the agent configuration " + request.configFile;
  }
  if (result.success) result.error.clear();
  // A refused extra CA is the likely reason when the server's certificate did not verify.
  if (!result.success && !request.caProblem.empty()) {
    result.error += "\n" + QString::fromStdString(request.caProblem);
  }
  qDebug().noquote() << "Registration success: " + QString(result.success ? "true" : "false");
  return result;
}

RegistrationRun::RegistrationRun(QObject* parent) : QObject(parent) {
  connect(&watcher, &QFutureWatcher<RegistrationResult>::finished, this, &RegistrationRun::onDone);
  // The pool waits for its tasks when the program ends: let this one end quickly.
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &RegistrationRun::cancel);
}

RegistrationRun::~RegistrationRun() {
  // The task keeps only its own copy of the flag; it ends unseen.
  if (cancelFlag) *cancelFlag = true;
}

bool RegistrationRun::start(const QString& serverUrl, const QString& user, const QString& password) {
  if (running) return false;
  RegistrationRequest request;
  request.serverUrl = serverUrl.toStdString();
  request.user = user.toStdString();
  request.password = password.toStdString();
  request.configFolder = AppSettings::configFolder().toStdString();
  request.configFile = AppSettings::configFile();
  // As the configuration was last loaded (its CA file read with it, off the window's thread).
  request.tls = AppSettings::instance()->tlsOptions(&request.caProblem);
  if (!request.caProblem.empty()) qWarning().noquote() << QString::fromStdString(request.caProblem);
  request.timeoutSeconds = kRegistrationTimeoutSeconds;
  const QString title = QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name) +
                        " Registration";
  if (sendsPasswordInClear(request.serverUrl)) {
    // An on-premises server may speak plain HTTP; the password goes there in clear only
    // when the person registering says so, told where it goes.
    request.plainHttpConfirmed =
        showPlainMessage(qobject_cast<QWidget*>(parent()), QMessageBox::Warning, title,
                         plainHttpQuestion(request.serverUrl), QMessageBox::Yes | QMessageBox::No,
                         QMessageBox::No) == QMessageBox::Yes;
    if (!request.plainHttpConfirmed) {
      // The person's choice, not a failure: nothing is asked of the server.
      showPlainMessage(qobject_cast<QWidget*>(parent()), QMessageBox::Information, title,
                       plainHttpDeclined(request.serverUrl));
      return false;
    }
  } else if (!request.tls.verify_peer) {
    // A setting anyone of the group may write does not decide where the password goes:
    // the person registering does, knowing the risk.
    request.unverifiedTlsConfirmed =
        showPlainMessage(qobject_cast<QWidget*>(parent()), QMessageBox::Warning, title, kUnverifiedTlsQuestion,
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
  }
  // The request verifies the server with the agent's TLS settings.
  setTlsOptions(request.tls);
  cancelFlag = std::make_shared<std::atomic<bool>>(false);
  running = true;
  const std::shared_ptr<std::atomic<bool>> flag = cancelFlag;
  watcher.setFuture(QtConcurrent::run([request, flag]() { return registerWithWebServer(request, flag.get()); }));
  return true;
}

void RegistrationRun::cancel() {
  if (!running) return;
  *cancelFlag = true;
  running = false;
}

void RegistrationRun::onDone() {
  const RegistrationResult result = watcher.result();
  if (!running) {
    // Cancelled, yet it was already writing: what was written counts.
    if (result.success) {
      AppSettings::instance()->setConfigurationChanged(true);
      AppSettings::instance()->reloadConfiguration();
    }
    return;
  }
  running = false;
  // The registration wrote ovrad.conf: it is read again, off the window's thread.
  if (result.success) AppSettings::instance()->reloadConfiguration();
  emit finished(result.success, result.error);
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
