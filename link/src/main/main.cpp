// ovralink: links the agent to the web server. Runs until the process is ended from
// outside; exits 1 after a bad command line, a configuration that did not load or when
// another instance runs.
#include <systemd/sd-daemon.h>

#include <csignal>
#include <iostream>
#include <string>

#include <tclap/CmdLine.h>

#include "agent/config/daemon_config.h"
#include "agent/webclient/http.h"
#include "link/link_daemon.h"
#include "link/web_service.h"
#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasupport/terminal_text.h"
#include "ovrasystem/command_line.h"

namespace {

// The daemon runs until a signal ends it; the web server's private socket goes first.
void endBySignal(int number) {
  removeWebServerSockets();
  std::signal(number, SIG_DFL);
  std::raise(number);
}

// Started by systemd, why the link gives up becomes the unit's status text, which
// `systemctl status` shows while the unit waits to be started again (its last journal
// lines by then are systemd's own). The wait makes sure systemd took the text before the
// process ends, when it would no longer accept it. Nothing is sent without NOTIFY_SOCKET.
void tellServiceManagerWhy(const std::string& why) {
  std::string text = ovrasupport::terminal_text(why);
  if (text.size() > 400) text = text.substr(0, 400) + "...";
  sd_notify(0, ("STATUS=Exited: " + text).c_str());
  sd_notify_barrier(0, 5ULL * 1000 * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Its log and what it writes (pushed configuration, masks) are the group's to read,
  // started by hand as by its unit, whatever the caller's mask.
  ovrasupport::use_group_umask();
  // A size limit on its files fails the write, which is said, instead of ending it.
  ovrasupport::failWritesBeyondFileSizeLimit();
  // A peer that drops a socket must not end the daemon through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, endBySignal);
  std::signal(SIGINT, endBySignal);

  const std::string defaultConfigDir = ovrasupport::install_folder(ovrasupport::InstallFolder::Config);
  const std::string defaultLogFile =
      ovrasupport::install_folder(ovrasupport::InstallFolder::Log) + "/ovralink.log";

  std::string configDir;
  std::string logFile;
  bool daemonMode = true;
  TCLAP::CmdLine cmd("Kestrova Link Daemon", ' ', "4.1.14");
  try {
    TCLAP::ValueArg<std::string> configArg(
        "", "config",
        "Path to the kestrova config directory that contains ovrad.conf and kestrova.conf. "
        "(Default: " + defaultConfigDir + ")",
        false, defaultConfigDir, "config_file");
    TCLAP::ValueArg<std::string> logArg("l", "log",
                                        "Log file to write to.  Default=" + defaultLogFile, false,
                                        defaultLogFile, "log_file");
    TCLAP::SwitchArg foregroundArg(
        "f", "foreground",
        "Set this flag for debugging.  Disables forking the process as a daemon and runs in "
        "the foreground.  Default=off",
        false);
    cmd.add(configArg);
    cmd.add(logArg);
    cmd.add(foregroundArg);
    if (!ovrasystem::parseCommandLine(cmd, argc, argv)) return 1;
    configDir = configArg.getValue();
    logFile = logArg.getValue();
    daemonMode = !foregroundArg.getValue();
  } catch (TCLAP::ArgException& e) {
    std::cerr << "error: " << e.error() << " for arg " << e.argId() << std::endl;
    return 1;
  }
  if (!ovrasupport::hasEnding(configDir, "/")) configDir += "/";
  // The daemon logs to its file from the start, opened here once; until it serves, its
  // warnings and errors (why it cannot start) go to standard error too, where the
  // service's status looks. Trouble with the log file itself (a full disk, a file size
  // limit, a rotation that cannot rename) is the service's status text while it lasts,
  // and a hangup signal (logrotate's) opens the file's name anew.
  if (daemonMode) {
    ovra::OvraLog& log = ovra::OvraLog::instance();
    log.setParameters("ovralink", true, logFile, LinkDaemon::kLogFileBytes, LinkDaemon::kLogFiles,
                      LinkDaemon::accountsLogFolder());
    log.setStandardErrorLevel(ovra::OVRA_LOG_WARN);
    log.setFileStatusHook([](const std::string& status) { sd_notify(0, ("STATUS=" + status).c_str()); });
    log.reopenFileAtHangup();
    if (!LinkDaemon::handLogFileToServiceAccount(logFile)) {
      tellServiceManagerWhy(log.firstError());
      return 1;
    }
  } else {
    ovra::OvraLog::instance().setParameters("ovralink", false, "", 0, 0);
  }
  // Beside libgcrypt's "insecure memory" line in the journal at every start, also one that
  // ends early: information, nothing needs doing (so not a warning at each boot).
  const std::string insecure = insecureMemoryNote();
  if (!insecure.empty()) {
    if (daemonMode) ovra::OvraLog::instance().setStandardErrorLevel(ovra::OVRA_LOG_INFO);
    ovra::OvraLogEntry().info() << insecure;
    if (daemonMode) ovra::OvraLog::instance().setStandardErrorLevel(ovra::OVRA_LOG_WARN);
  }

  const DaemonConfig::Paths paths = DaemonConfig::standardPaths();
  bool result = false;
  std::string why;
  {
    DaemonConfig config(configDir, paths.defaultsFile, paths.runtimeDir, paths.dataDir);
    if (config.loaded) {
      LinkDaemon daemon(&config, logFile, daemonMode, LinkTimings::fromEnvironment());
      ovra::OvraLogEntry().info() << "Using configuration dir: " << configDir;
      result = daemon.run();
    } else if (config.config_file_status.st_mode == 0) {
      why = "Unable to find agent configuration file: " + config.config_file;
    } else {
      // Said in the log too, where the reason's own line (an error, or a warning such as
      // a camera id used twice) stands just before it.
      why = "The configuration in " + configDir + " did not load.  Exiting.";
      ovra::OvraLogEntry().error() << why;
    }
    ovra::OvraLogEntry().info() << "ovralink exiting.";
  }
  ovra::OvraLog::instance().flush();
  if (!result) {
    // The first error is the cause; what follows it is its consequence.
    const std::string firstError = ovra::OvraLog::instance().firstError();
    tellServiceManagerWhy(firstError.empty() ? why : firstError);
  }
  return result ? 0 : 1;
}
