// What the two registration sub-pages of the wizard share: registering the agent with a
// web server account off the window's thread, and telling the user how it went.
#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <string>

#include "agent/webclient/http.h"

class QWidget;

struct RegistrationResult {
  bool success = false;
  QString error;   // why it failed; empty after a success
};

// Everything one registration needs, gathered on the window's thread.
struct RegistrationRequest {
  std::string serverUrl;
  std::string user;
  std::string password;
  std::string configFolder;
  QString configFile;    // named in the failure text when it cannot be written
  TlsOptions tls;        // the agent's (tls_ca_file, tls_verify_peer)
  std::string caProblem;   // why tls_ca_file is not used ("" when it is, or there is none)
  // The person confirmed registering without a certificate check (tls_verify_peer = 0);
  // otherwise the account request verifies the server whatever the settings say.
  bool unverifiedTlsConfirmed = false;
  // The person confirmed sending the e-mail address and password over plain HTTP (an
  // http:// address); otherwise such a registration is refused and nothing is sent.
  bool plainHttpConfirmed = false;
  long timeoutSeconds = 30;
};

// A person waits at the window for the answer: the whole exchange is bounded by this.
constexpr long kRegistrationTimeoutSeconds = 30;

// Asks the web server for the account and, when it is accepted with a usable company id
// and `cancel` is not set by then, writes the upload settings into ovrad.conf (camera
// files untouched). Blocks the calling thread for at most the request's time-out (or
// about a second after `cancel` is set); never touches a window.
RegistrationResult registerWithWebServer(const RegistrationRequest& request, const std::atomic<bool>* cancel);

// One registration at a time, run on Qt's thread pool. The result comes back to the
// owner's thread as finished(); a cancelled registration ends unseen and writes nothing
// unless it was already writing.
class RegistrationRun : public QObject {
  Q_OBJECT

public:
  explicit RegistrationRun(QObject* parent = nullptr);
  ~RegistrationRun() override;   // cancels a registration in progress

  // Starts registering with the server at `serverUrl`; false (nothing started) while one
  // is still running, or when the person declined to send over plain HTTP (see below). When the agent's settings turn certificate checks off, the person
  // is asked first whether the password may go to a server that is not verified; "No"
  // registers with the check. To an http:// address the person is asked first whether
  // the e-mail address and password may travel unencrypted to that host; "No" sends
  // nothing, and a second box says so and suggests the https:// address.
  bool start(const QString& serverUrl, const QString& user, const QString& password);
  void cancel();
  bool isRunning() const { return running; }

signals:
  void finished(bool success, QString error);

private:
  void onDone();

  QFutureWatcher<RegistrationResult> watcher;
  std::shared_ptr<std::atomic<bool>> cancelFlag;
  bool running = false;
};

// The question asked before a registration when tls_verify_peer = 0.
extern const char kUnverifiedTlsQuestion[];
// The question asked before a registration with an http:// address, naming its host.
QString plainHttpQuestion(const std::string& serverUrl);
// What follows its "No": nothing was sent, and the https:// form of the address.
QString plainHttpDeclined(const std::string& serverUrl);

// "Registration Successful" (then the configuration counts as changed) or "Registration
// Failed. " with the reason, in a box titled with the product name and `titleSuffix`.
void showRegistrationOutcome(QWidget* parent, const QString& titleSuffix, bool success,
                             const QString& error);
