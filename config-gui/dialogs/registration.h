// What the two registration sub-pages of the wizard share: registering the agent with a
// web server account, and telling the user how it went.
#pragma once

#include <QString>

class QWidget;

struct RegistrationResult {
  bool success = false;
  QString error;   // why it failed; empty after a success
};

// Asks the web server at `serverUrl` for the account and, when it is accepted, writes
// the upload settings into ovrad.conf (camera files untouched). Blocks the calling
// thread for the whole exchange (at most 120 s). The request verifies the server with
// the agent's TLS settings (tls_ca_file, tls_verify_peer).
RegistrationResult registerWithWebServer(const QString& serverUrl, const QString& user,
                                         const QString& password);

// "Registration Successful" (then the configuration counts as changed) or "Registration
// Failed. " with the reason, in a box titled with the product name and `titleSuffix`.
void showRegistrationOutcome(QWidget* parent, const QString& titleSuffix, bool success,
                             const QString& error);
