#include "link/link_daemon.h"

#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/config/daemon_config.h"
#include "agent/webclient/http.h"
#include "agent/webclient/web_register.h"
#include "agent/work/agent_work.h"
#include "door/connection_gate.h"
#include "link/web_service.h"
#include "link/websocket.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/terminal_text.h"
#include "ovrasupport/url_mask.h"
#include "ovrasystem/service_account.h"

namespace {

bool gcryptLoaded() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libgcrypt.so") != nullptr) {
          *static_cast<bool*>(data) = true;
        }
        return 0;
      },
      &found);
  return found;
}

}  // namespace

// libgcrypt, which FFmpeg's SSH support loads and sets up as it is loaded (before any of
// this program runs), prints "Warning: using insecure memory!" where it may not lock its
// secure memory: a container without CAP_IPC_LOCK refuses every mlock. Said here once in
// words, beside that line in the journal; "" where memory can be locked.
std::string insecureMemoryNote() {
  if (!gcryptLoaded()) return "";
  const long page = ::sysconf(_SC_PAGESIZE);
  void* probe = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return "";
  const bool locked = ::mlock(probe, static_cast<size_t>(page)) == 0;
  const int why = errno;
  if (locked) ::munlock(probe, static_cast<size_t>(page));
  ::munmap(probe, static_cast<size_t>(page));
  if (locked) return "";
  return std::string("This system lets no memory be locked (") + std::strerror(why) +
         "; a container without the CAP_IPC_LOCK capability refuses it): libgcrypt, which FFmpeg's SSH support "
         "loads, said \"Warning: using insecure memory!\" for that. The link keeps none of its secrets in that "
         "memory; nothing needs doing.";
}

LinkDaemon::LinkDaemon(DaemonConfig* config, const std::string& logFile, bool daemonMode,
                       LinkTimings timings)
    : foreground(!daemonMode), logPath(daemonMode ? logFile : std::string()), config(config), timings(timings) {}

namespace {

std::string logFileRefusal(const std::string& logFile, const std::string& account) {
  return "Started as root, the link cannot hand its log file " + logFile + " to " + account +
         ": it is root's and not in a folder of " + account + "'s (name a new file, or one in its log folder).  Exiting.";
}

}  // namespace

std::string LinkDaemon::accountsLogFolder() {
  const std::string folder = ovrasupport::install_folder(ovrasupport::InstallFolder::Log);
  uid_t account = ::geteuid();
  if (ovrasystem::runningAsRoot()) {
    ovrasystem::ServiceAccount service;
    std::string why;
    if (!ovrasystem::serviceAccountOf(DaemonConfig::standardPaths().dataDir, service, why)) return "";
    account = service.uid;
  }
  struct stat st {};
  if (account == 0 || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != account) return "";
  return folder;
}

bool LinkDaemon::handLogFileToServiceAccount(const std::string& logFile) {
  if (!ovrasystem::runningAsRoot()) return true;
  ovrasystem::ServiceAccount account;
  std::string why;
  // Without a usable account the run says why later (becomeServiceAccount).
  if (!ovrasystem::serviceAccountOf(DaemonConfig::standardPaths().dataDir, account, why)) return true;
  if (ovra::OvraLog::instance().giveFileTo(account.uid, account.gid)) return true;
  ovra::OvraLog::instance().dropFile();
  ovra::OvraLogEntry().error() << logFileRefusal(logFile, account.name);
  return false;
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

bool LinkDaemon::takeApiPort(int* apiListener) {
  const int port = config->web_server_port;
  if (!config->web_server_enabled || port < 1 || port > 65535) return true;
  try {
    *apiListener = ConnectionGate::listen(config->web_service_bind_address, port);
  } catch (const std::exception& e) {
    ovra::OvraLogEntry().error() << "web server could not be started on " << config->web_service_bind_address << ":"
                                 << port << ": " << e.what();
    ovra::OvraLogEntry().error() << "The local HTTP API could not be started.  Exiting.";
    return false;
  }
  return true;
}

bool LinkDaemon::becomeServiceAccount() {
  if (!ovrasystem::runningAsRoot()) return true;
  ovrasystem::ServiceAccount account;
  std::string why;
  // The installation's data folder, never one ovrad.conf names.
  const std::string dataFolder = DaemonConfig::standardPaths().dataDir;
  if (!ovrasystem::serviceAccountOf(dataFolder, account, why)) {
    if (ovrasystem::serviceAccountExpected(dataFolder)) {
      // An install whose account is gone: root's rights are no stand-in for it.
      ovra::OvraLogEntry().error() << "Started as root, the link cannot run as the service account: " << why
                                   << ".  Exiting.";
      return false;
    }
    // A warning where another account may change what the link acts on.
    if (agentwork::othersMayChangeConfiguration()) {
      ovra::OvraLogEntry().warn() << "Runs as root: " << why;
    } else {
      ovra::OvraLogEntry().info() << "Runs as root: " << why;
    }
    return true;
  }
  // The log goes on in the same file, rotated by the account: a file made for it here or
  // one in the account's log folder, never another file of root's named with -l.
  if (!ovra::OvraLog::instance().giveFileTo(account.uid, account.gid)) {
    ovra::OvraLogEntry().error() << logFileRefusal(logPath, account.name);
    return false;
  }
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
  std::string notSingle;
  if (!isSingleDaemonInstance(&notSingle)) {
    ovra::OvraLogEntry().error() << notSingle << ".  Exiting.";
    return false;
  }

  // The API's port is taken first, before anything slow: a port in use ends the start at
  // once with the reason (the unit's status text from then on). Started as root, root is
  // then given up for the service account (the port may be below 1024); everything after
  // this runs with its rights, as the service's own run does.
  int apiListener = -1;
  if (!takeApiPort(&apiListener)) return false;
  if (!becomeServiceAccount()) {
    if (apiListener >= 0) ::close(apiListener);
    return false;
  }
  // The TLS settings as this account reads them (the CA file is read now).
  setTlsOptions(tlsOptionsFrom(*config));

  // A store folder this run may not read serves nothing (the stores then answer "not
  // found"): said once here.
  // So is one the service cannot see (it has a /tmp of its own and no home folders), which
  // this run may well see: said in words, so nobody has to guess from 404s.
  const std::pair<const char*, const std::string*> stores[] = {
      {"store_plates_location", &config->store_plates_location},
      {"store_video_location", &config->store_video_location}};
  for (const auto& [key, folder] : stores) {
    std::string why;
    if (config->storeFolder(*folder, &why).empty() && !why.empty()) ovra::OvraLogEntry().warn() << why;
    const std::string unseen = DaemonConfig::storeUnseenByService(key, *folder);
    if (!unseen.empty()) ovra::OvraLogEntry().warn() << unseen;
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
  // Serving: from here on only errors go to standard error as well as to the log.
  ovra::OvraLog::instance().setStandardErrorLevel(ovra::OVRA_LOG_ERROR);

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
