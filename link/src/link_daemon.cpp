#include "link/link_daemon.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <memory>

#include "agent/config/daemon_config.h"
#include "agent/webclient/http.h"
#include "agent/webclient/web_register.h"
#include "connection_gate.h"
#include "link/web_service.h"
#include "link/websocket.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/terminal_text.h"
#include "ovrasupport/url_mask.h"
#include "ovrasystem/service_account.h"

namespace {
constexpr unsigned long long kLogFileBytes = 10485760;
}

LinkDaemon::LinkDaemon(DaemonConfig* config, const std::string& logFile, bool daemonMode,
                       LinkTimings timings)
    : foreground(!daemonMode), config(config), timings(timings) {
  if (daemonMode) {
    ovra::OvraLog::instance().setParameters("ovralink", true, logFile, kLogFileBytes, 4);
  } else {
    ovra::OvraLog::instance().setParameters("ovralink", false, "", kLogFileBytes, 1);
  }
}

std::string linkBaseUrl(const std::string& uploadAddress) {
  const UrlParts parts = splitUrl(uploadAddress);
  std::string base = parts.scheme + "://" + parts.host;
  if ((parts.scheme == "http" && parts.port != "80") ||
      (parts.scheme == "https" && parts.port != "443")) {
    base += ":" + parts.port;
  }
  return base + "/";
}

bool LinkDaemon::becomeServiceAccount(int* apiListener) {
  if (!ovrasystem::runningAsRoot()) return true;
  ovrasystem::ServiceAccount account;
  std::string why;
  // The installation's data folder, never one ovrad.conf names.
  if (!ovrasystem::serviceAccountOf(DaemonConfig::standardPaths().dataDir, account, why)) {
    ovra::OvraLogEntry().warn() << "Runs as root: " << why;
    return true;
  }
  const int port = config->web_server_port;
  if (config->web_server_enabled && port >= 1 && port <= 65535) {
    try {
      *apiListener = ConnectionGate::listen(config->web_service_bind_address, port);
    } catch (const std::exception& e) {
      ovra::OvraLogEntry().error() << "web server could not be started on " << config->web_service_bind_address
                                   << ":" << port << ": " << e.what();
      ovra::OvraLogEntry().error() << "The local HTTP API could not be started.  Exiting.";
      return false;
    }
  }
  // The log goes on in the same file, rotated by the account.
  ovra::OvraLog::instance().giveFileTo(account.uid, account.gid);
  why = ovrasystem::becomeServiceAccount(account);
  if (!why.empty()) {
    ovra::OvraLogEntry().error() << "Started as root, the link cannot give root up: " << why << ".  Exiting.";
    return false;
  }
  ovra::OvraLogEntry().info() << "Started as root: runs as " << account.name << " (user id " << account.uid << ")";
  return true;
}

bool LinkDaemon::run() {
  ovra::OvraLogEntry().info() << (foreground ? "Running Kestrova Link daemon in the foreground."
                                             : "Running Kestrova Link daemon in daemon mode.");
  if (!isSingleDaemonInstance()) {
    ovra::OvraLogEntry().error() << "Another instance of ovralink is already running.  Exiting.";
    return false;
  }

  // Started as root: the API's port is taken, then root is given up for the service
  // account; everything after this runs with its rights, as the service's own run does.
  int apiListener = -1;
  if (!becomeServiceAccount(&apiListener)) return false;
  // The TLS settings as this account reads them (the CA file is read now).
  setTlsOptions(tlsOptionsFrom(*config));

  // A store folder this run may not read serves nothing (the stores then answer "not
  // found"): said once here.
  for (const std::string* folder : {&config->store_plates_location, &config->store_video_location}) {
    std::string why;
    if (config->storeFolder(*folder, &why).empty() && !why.empty()) ovra::OvraLogEntry().warn() << why;
  }

  // Replies of whole clips and pictures pass between threads, with or without the web server.
  ovrasupport::boundHeapRetention();
  // Serves until the process ends; never stopped. An API asked for that cannot start
  // ends the daemon, so that its service is never active without it and is started again.
  bool apiFailed = false;
  std::unique_ptr<WebService> webService = startConfiguredWebService(config, &apiFailed, apiListener);
  if (apiFailed) {
    ovra::OvraLogEntry().error() << "The local HTTP API could not be started.  Exiting.";
    return false;
  }
  // Started by systemd as Type=notify: the service is active from here on (nothing is sent
  // without NOTIFY_SOCKET).
  sd_notify(0, "READY=1");

  if (!(config->websockets_enabled && !config->company_id.empty())) {
    ovra::OvraLogEntry().info() << "Websockets are disabled.  Skipping initialization.";
    for (;;) ovrasupport::sleep_ms(150);
  }

  const std::string baseUrl = linkBaseUrl(config->upload_address);
  WebRegister webRegister(baseUrl, config->config_dir);
  webRegister.setCompanyId(config->company_id);

  std::string endpoint;
  if (const char* fixed = std::getenv("KESTROVA_WEBSOCKETS_ENDPOINT")) {
    endpoint = fixed;
  } else {
    while (!webRegister.requestAccountInfo()) {
      ovra::OvraLogEntry().warn() << "Failed requesting connection info from web server "
                                  << ovrasupport::mask_url_passwords(baseUrl) << ": "
                                  << ovrasupport::terminal_text(webRegister.errorMessage);
      ovrasupport::sleep_ms(timings.accountRetryMs);
    }
    endpoint = webRegister.getWebsocketsUrl();
  }
  // The address is the server's text and may carry an access token.
  ovra::OvraLogEntry().info() << "Received endpoint address "
                              << ovrasupport::mask_url_passwords(ovrasupport::terminal_text(endpoint));

  for (;;) {
    ovra::OvraLogEntry().info() << "Creating Websockets object";
    WebSocket socket(endpoint, config, timings);
    socket.run();
    ovrasupport::sleep_ms(timings.reconnectPauseMs);
  }
}
