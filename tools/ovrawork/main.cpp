// ovrawork: does the agent's work for a program run as root, as the service account. Its
// parent starts it with the account's rights already taken (ovrasystem::HelperProcess) and
// speaks to it on descriptor 3; it serves job after job until the parent ends. It never
// does any of it as root.
#include <csignal>

#include "agent/work/jobs.h"
#include "onvif/onvifwork.h"
#include "ovralog/ovralog.h"
#include "ovrasystem/service_account.h"

int main() {
  if (ovrasystem::runningAsRoot()) return 2;
  // The parent may go at any time: a write to it must not end a job half way unseen.
  std::signal(SIGPIPE, SIG_IGN);
  ovra::OvraLog::instance().setParameters("ovrawork", false, "", 0, 0);
  std::vector<agentwork::NamedJob> jobs = agentwork::agentJobs();
  for (const agentwork::NamedJob& job : onvifJobs()) jobs.push_back(job);
  return agentwork::serveJobs(3, jobs);
}
