// ovrawork: does the agent's work for a program run as root, as the service account. Its
// parent starts it with the account's rights already taken (ovrasystem::HelperProcess) and
// speaks to it on descriptor 3; it serves job after job until the parent ends. It never
// does any of it as root. Started by itself with kOneJobArgument, it does one job that
// plays what the group configured and ends.
#include <csignal>
#include <cstring>

#include "agent/work/jobs.h"
#include "onvif/onvifwork.h"
#include "ovralog/ovralog.h"
#include "ovrasystem/service_account.h"

int main(int argc, char** argv) {
  if (ovrasystem::runningAsRoot()) return 2;
  // The parent may go at any time: a write to it must not end a job half way unseen.
  std::signal(SIGPIPE, SIG_IGN);
  ovra::OvraLog::instance().setParameters("ovrawork", false, "", 0, 0);
  std::vector<agentwork::NamedJob> jobs = agentwork::agentJobs();
  for (const agentwork::NamedJob& job : onvifJobs()) jobs.push_back(job);
  if (argc == 2 && std::strcmp(argv[1], agentwork::kOneJobArgument) == 0) return agentwork::serveOneJob(3, jobs);
  return agentwork::serveJobs(3, jobs);
}
