// The agent's work done for a program: playing a camera or pipeline a camera file names,
// decoding pictures from the group's folders and the agent's shared memory, reading the
// agent's stores, asking cameras and the servers ovrad.conf names. Every member of the
// group may change what names that work, so a program run as root does none of it with
// root's rights: it hands each job to a helper program, `ovrawork`, that runs as the
// service account (the owner of the data folder, who runs the same work for the agent),
// and keeps root for writing root's own files and controlling services. A run that is not
// root does the work itself: it already has no more than its own rights, and a helper
// would only add a process start to every camera test and picture.
//
// A job is a function from request fields to reply fields, the same code in both places:
//   Fields reply;
//   if (!agentwork::run("decode-picture", &decodePictureJob, {bytes}, reply, 10000, 300 << 20, why)) ...
// Replies that come from the helper are another account's words: the typed calls
// (jobs.h) check every field before using it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ovrasystem/service_account.h"

namespace agentwork {

using Fields = std::vector<std::string>;
using Job = Fields (*)(const Fields& request);

// Whether this process hands the agent's work to the helper: it runs as root and the
// installation's data folder belongs to another account. Run as root without one (a tree
// only root set up), the work is done here, and the log says so once where another account
// may change the configuration folder or its stream.d. Where the data folder belongs to
// another account that cannot be used (its owner deleted), it is true too, and run
// refuses every job with the reason (nothing is done with root's rights). `account` gets
// the service account when given.
bool handedToHelper(ovrasystem::ServiceAccount* account = nullptr);

// What a person at a window of a program run as root must know of where the agent's work
// is done: the warning handedToHelper logs (the work done with root's rights where another
// account may change what names it) or why none is done; "" otherwise.
std::string rootWorkNotice();

// Whether an account other than root may change the installation's configuration folder
// or its stream.d, and so name the agent's work.
bool othersMayChangeConfiguration();

// Runs `job` with `request`, in the helper when handedToHelper(), else here. False, with
// `why`, when the helper could not do it: not found, not started as the account, no reply
// within `timeoutMs`, a reply larger than `maxReplyBytes`, or the job failed there. A job
// done here that throws is a failure too.
bool run(const char* name, Job job, const Fields& request, Fields& reply, int timeoutMs, size_t maxReplyBytes,
         std::string& why);

// When handedToHelper(), starts a helper on a thread of its own to wait for the first job,
// so that a window's first picture does not wait for a start.
void prepareHelper();

// The helper program: <program folder>/../lib/kestrova/ovrawork where a system install
// puts it, else ovrawork beside the program (the build and staged trees). It must be a
// regular file of root or the running user that no one else may write; "" with `why`
// otherwise.
std::string helperProgram(std::string& why);

// The helper's side: serves `jobs` on descriptor `fd` until its parent ends; a request
// names its job first. The exit status of the helper.
struct NamedJob {
  const char* name;
  Job job;
};
int serveJobs(int fd, const std::vector<NamedJob>& jobs);

// Numbers in fields, checked: false for anything but a whole decimal number in range.
bool fieldNumber(const std::string& field, long long low, long long high, long long& value);

}  // namespace agentwork
