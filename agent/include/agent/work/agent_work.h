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
#include <functional>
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
// within `timeoutMs`, a reply larger than `maxReplyBytes` (each of these a failure of the
// helper: `why` is then helperFailure()), or the job failed there (the job's own words).
// A job done here that throws is a failure too.
bool run(const char* name, Job job, const Fields& request, Fields& reply, int timeoutMs, size_t maxReplyBytes,
         std::string& why);

// Runs `look` on a thread of its own and waits for it within `timeoutMs`: a look at a
// folder on a hung mount then holds only that thread, never its caller (nor a thread pool
// a program waits for as it ends). At most two looks of one `kind` left waiting at once;
// past them none starts. False, with `why` ("no answer within 20 s", "no answer yet to
// earlier looks"), when the look did not end in time or did not start. A look may outlive
// the call: it owns whatever it touches.
bool waitWithin(const char* kind, int timeoutMs, std::function<void()> look, std::string& why);

// Why the helper cannot work, in words a person can act on (its program missing, not
// safe to run, not starting, or started but failing at its work: ended, stalled or
// answering out of form during a job), while that is so; "" when it is not known to fail
// (a helper answered since) or no helper is used. Starts after a failure back off (up to
// a minute), and run() then fails at once with this. Said once in the log; a window or
// tool that asked shows it.
std::string helperFailure();

// A sentence of run()'s `why` (helperFailure() among them) as the rest of another: its
// first letter in lower case ("The helper program ..." -> "the helper program ...").
std::string asClause(const std::string& sentence);

// When handedToHelper(), starts a helper on a thread of its own to wait for the first job,
// so that a window's first picture does not wait for a start.
void prepareHelper();

// The helper program: <program folder>/../lib/kestrova/ovrawork where a system install
// puts it, else ovrawork beside the program (the build and staged trees). It must be a
// regular file of root or the running user that no one else may write; "" with `why`
// otherwise.
std::string helperProgram(std::string& why);

// The helper's side: serves `jobs` on descriptor `fd` until its parent ends; a request
// names its job first. The exit status of the helper. A job that plays what the group
// configured (a pipeline's elements may write to any descriptor of their process) runs in
// a process of its own: the helper's program started again for that one job, holding only
// its socket to the helper, ended after its reply, and its reply taken only when it names
// the job's request and nothing else came; `ownProcessMs` bounds it (0: run in the helper).
struct NamedJob {
  const char* name;
  Job job;
  int ownProcessMs = 0;
};
int serveJobs(int fd, const std::vector<NamedJob>& jobs);
// The argument that starts the helper's program for one job, and that job's side: serves
// one request of `jobs` on `fd` and returns the exit status.
constexpr const char* kOneJobArgument = "--one-job";
int serveOneJob(int fd, const std::vector<NamedJob>& jobs);

// Numbers in fields, checked: false for anything but a whole decimal number in range.
bool fieldNumber(const std::string& field, long long low, long long high, long long& value);
// A text field of a reply, taken as text from a camera is: the helper's replies are the
// service account's to choose. False when it is longer than `maxBytes`, the most its job
// sends (so not the job's reply); else `text` is the field without control characters
// (ovrasupport::withoutControlCharacters), or with `lines` line by line, its line feeds kept.
bool replyText(const std::string& field, size_t maxBytes, std::string& text, bool lines = false);

}  // namespace agentwork
