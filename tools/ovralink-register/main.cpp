// ovralink-register: registers this computer's agent with a web-server account, writes
// the upload settings into ovrad.conf, sends one heartbeat and restarts the agent's and
// the link's services. Exits 0 after a successful registration, 1 otherwise.
#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <string>

#include <tclap/CmdLine.h>

#include "agent/config/atomic_file.h"
#include "agent/config/daemon_config.h"
#include "agent/config/deployment.h"
#include "agent/config/ovrad_conf.h"
#include "agent/webclient/http.h"
#include "agent/webclient/web_register.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/terminal_text.h"
#include "ovrasystem/command_line.h"
#include "ovrasystem/console.h"
#include "ovrasystem/service_control.h"
#include "registration_address.h"

namespace {

// Asks until a non-empty line is typed. False at the end of input, so a closed or
// redirected standard input cannot keep the program prompting for ever.
bool prompt(const char* text, bool hidden, std::string& answer) {
  while (answer.empty()) {
    if (!ovrasystem::promptLine(text, hidden, answer)) {
      if (!hidden) std::cout << std::endl;
      std::cerr << "No input: registration cancelled." << std::endl;
      return false;
    }
  }
  return true;
}

// The daemon reads ovrad.conf again only when its service restarts; services that are
// not running stay as they are, and a unit this install does not have is no part of it.
void restartServices() {
  for (const char* service : {"Kestrova Agent", "Kestrova Link"}) {
    if (ovrasystem::serviceState(service) == ovrasystem::ServiceState::NotInstalled) continue;
    const ovrasystem::CommandOutcome outcome =
        ovrasystem::controlService(service, ovrasystem::ServiceAction::TryRestart);
    if (!outcome.succeeded()) {
      std::cerr << "Failed to restart " << ovrasystem::serviceUnit(service) << ": "
                << outcome.failureReason() << std::endl;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The configuration stays readable and writable for the service account and the other
  // members of its group, and closed to everyone else.
  ovrasupport::use_group_umask();
  const std::string defaultConfigDir = ovrasupport::install_folder(ovrasupport::InstallFolder::Config);
  std::string url, user, password, configDir, caFile;
  bool insecureTls = false;
  bool plainHttp = false;

  TCLAP::CmdLine cmd("Kestrova Web Registration Utility", ' ', "0.1.0");
  try {
    TCLAP::ValueArg<std::string> urlArg("w", "webserver_url",
                                        "Webserver url (e.g., " + cloudProductionUrl() + ")", false,
                                        "", "webserver_url");
    TCLAP::ValueArg<std::string> userArg("u", "username", "Webserver Username", false, "", "username");
    TCLAP::ValueArg<std::string> passwordArg("p", "password", "Webserver Password", false, "",
                                             "password");
    TCLAP::ValueArg<std::string> configArg(
        "", "config_dir",
        "Path to the kestrova config directory that contains ovrad.conf and kestrova.conf. "
        "(Default: " + defaultConfigDir + ")",
        false, defaultConfigDir, "config_file");
    TCLAP::SwitchArg insecureArg(
        "", "insecure_tls",
        "Register even when the web server's TLS certificate cannot be verified (for this run "
        "only). Whoever answers in the server's place then receives the account e-mail and "
        "password. Without it the certificate is always verified, whatever ovrad.conf says.",
        false);
    TCLAP::SwitchArg plainHttpArg(
        "", "plain_http",
        "Register with an http:// web server address (an on-premises server without TLS), for this run "
        "only: the account e-mail and password then travel unencrypted to that host, readable by anyone "
        "on the way. Without it an http:// address is refused and nothing is sent.",
        false);
    TCLAP::ValueArg<std::string> caArg(
        "", "ca_file",
        "A CA certificate file (PEM) to verify the web server with, for this run, beside the system's "
        "trusted CAs (an on-premises web server's own CA). tls_ca_file in ovrad.conf is used only when "
        "its file belongs to root, or to the user running this program, and no one else may write it; run as "
        "root, only when no other account may write ovrad.conf either (else tls_ca_file in kestrova.conf, or this).",
        false, "", "ca_file");
    cmd.add(caArg);
    cmd.add(insecureArg);
    cmd.add(plainHttpArg);
    cmd.add(urlArg);
    cmd.add(userArg);
    cmd.add(passwordArg);
    cmd.add(configArg);
    if (!ovrasystem::parseCommandLine(cmd, argc, argv)) return 1;
    url = urlArg.getValue();
    user = userArg.getValue();
    password = passwordArg.getValue();
    configDir = configArg.getValue();
    insecureTls = insecureArg.getValue();
    plainHttp = plainHttpArg.getValue();
    caFile = caArg.getValue();
  } catch (TCLAP::ArgException& e) {
    std::cerr << "error: " << e.error() << " for arg " << e.argId() << std::endl;
    return 1;
  }

  // A size limit on its files fails the write, which is said, instead of ending it.
  ovrasupport::failWritesBeyondFileSizeLimit();

  // Before any prompt or request: the configuration must be writable as the writer
  // writes it (a temporary file in the folder renamed over ovrad.conf), and ovrad.conf,
  // when there is one, a regular file this program can read. Nothing is created here: a
  // failed registration leaves the folder as it was.
  const std::string configFile = configDir + "/" + "ovrad.conf";
  const int error = atomicWriteAccess(configFile);
  if (error != 0) {
    if (error == EACCES || error == EPERM) {
      std::cerr << "Insufficient access.  Try running this program as root." << std::endl;
    } else {
      std::cerr << "Permissions error.  Try running this program as root. " << std::endl;
    }
    return 1;
  }
  {
    std::string text, why;
    if (!readIniFileText(configFile, text, why)) {
      std::cerr << ovrasupport::terminal_text(why) << std::endl;
      return 1;
    }
  }

  ovra::OvraLog::instance().setParameters("ovralink", false, "", 10485760, 1);

  url = registrationAddress(url);
  // Refused before anything is asked: no one types a password that would not be sent.
  if (!plainHttp && sendsPasswordInClear(url)) {
    std::cerr << "Registration failed.  " << ovrasupport::terminal_text(plainHttpRefusal(url))
              << " --plain_http registers over plain HTTP all the same." << std::endl;
    return 1;
  }
  if (!prompt("Enter your account e-mail: ", false, user)) return 1;
  if (!prompt("Enter your password: ", true, password)) return 1;

  {
    // The requests use the agent's TLS settings (its CA file), read without loading the
    // whole configuration, which would make a missing stream.d. A CA named here replaces
    // the configuration's for this run. A registration over plain HTTP uses none of them:
    // nothing is said about them then.
    const bool plainAddress = ovrasupport::startsWith(url, "http://");
    std::string caProblem;
    TlsOptions tls = tlsOptionsFromFiles(configDir, DaemonConfig::standardPaths().defaultsFile, &caProblem);
    if (!caFile.empty()) {
      if (!loadExtraCa(tls, caFile, nullptr, caProblem)) {
        std::cerr << ovrasupport::terminal_text(caProblem) << std::endl;
        return 1;
      }
    } else if (!caProblem.empty() && !plainAddress) {
      std::cerr << ovrasupport::terminal_text(caProblem) << "; --ca_file names a CA for this run." << std::endl;
    }
    if (!tls.verify_peer && !insecureTls && !plainAddress) {
      std::cerr << "ovrad.conf turns TLS certificate checks off (tls_verify_peer = 0); registration checks "
                   "the web server's certificate all the same, as the account password goes only to a "
                   "verified server. --insecure_tls registers without the check."
                << std::endl;
    }
    if (insecureTls) tls.verify_peer = false;
    setTlsOptions(tls);
  }

  WebRegister reg(url, configDir);
  reg.allowUnverifiedTls(insecureTls);
  reg.allowPlainHttp(plainHttp);
  reg.setCredentials(user, password);
  if (!reg.requestAccountInfo()) {
    // The reason may quote the server: nothing of it may drive the terminal.
    std::cout << "Registration failed.  Reason: " << ovrasupport::terminal_text(reg.errorMessage) << std::endl;
    return 1;
  }
  // Success is told only once it is stored.
  if (!reg.writeConfig()) {
    std::cerr << "Unable to write the configuration in " << configDir << std::endl;
    return 1;
  }
  std::cout << "Registration successful." << std::endl;
  std::cout << (reg.sendHeartbeat() ? "Send heartbeat succeeded" : "Send heartbeat failed") << std::endl;
  std::cout << "Restarting services..." << std::endl;
  restartServices();
  return 0;
}
