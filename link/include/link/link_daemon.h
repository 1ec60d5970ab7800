// The link daemon's run sequence: logging, the single-instance test, the HTTP API, the
// web server's WebSocket address, then one WebSocket connection after another for the
// rest of the process's life. Started as root, it takes what only root can (its log file
// and lock, given to the service account, and the API's port, which may be below 1024)
// and then runs as the service account, the owner of the data folder, for good.
#pragma once

#include <string>

#include "link/link_timings.h"

class DaemonConfig;

class LinkDaemon {
public:
  // The log is the caller's, opened once (to `logFile`, kLogFileBytes and kLogFiles, in
  // daemon mode; else the console) before the daemon is made.
  LinkDaemon(DaemonConfig* config, const std::string& logFile, bool daemonMode,
             LinkTimings timings = LinkTimings());
  virtual ~LinkDaemon() = default;

  static constexpr unsigned long long kLogFileBytes = 10485760;
  static constexpr int kLogFiles = 4;

  // Returns false when another instance runs or the instance lock cannot be taken, the API
  // cannot start, or root cannot be given up; otherwise never returns.
  bool run();

  // Started as root where the service account will run the link: the log file just
  // opened goes to the account before anything is written to it. A file the link may not
  // hand on (another file of root's named with -l) is not kept, and nothing is written to
  // it: false, said on standard error. True otherwise.
  static bool handLogFileToServiceAccount(const std::string& logFile);
  // The service account's own log folder: the installation's log folder when it belongs
  // to the account the link runs as (or, started as root, hands its log to). Only there is
  // a name taken by a member's link, pipe, folder or hard link made free for the log;
  // "" when there is none.
  static std::string accountsLogFolder();

private:
  // Binds the API's port when the API is on (into *apiListener); false, said, when it
  // cannot be bound.
  bool takeApiPort(int* apiListener);
  // Started as root with a service account: gives the log file to the account and
  // becomes it. True when the run may go on.
  bool becomeServiceAccount();

  bool foreground;
  std::string logPath;   // the log file in daemon mode
  DaemonConfig* config;
  LinkTimings timings;
};

// Where libgcrypt (loaded with FFmpeg's SSH support) said "Warning: using insecure
// memory!" because no memory may be locked here, what that means, in words; else "".
std::string insecureMemoryNote();

// The web server's base URL from upload_address: scheme "://" host, ":" port only when
// it is not the scheme's default (http 80, https 443; other schemes never carry one),
// then "/". The path is dropped.
std::string linkBaseUrl(const std::string& uploadAddress);
