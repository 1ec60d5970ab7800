#include "agent/work/agent_work.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ovralog/ovralog.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrasystem/helper_process.h"

namespace agentwork {

namespace {

constexpr const char* kHelperName = "ovrawork";
// Helpers at work at once (a camera test, an ONVIF query, pictures of the live view...),
// and kept waiting for the next job.
constexpr size_t kMaxHelpers = 6;
constexpr size_t kMaxIdleHelpers = 2;
// A helper loads its libraries before it says it is ready.
constexpr int kStartMs = 30000;
// After a helper failed to start, none is started again for a while, longer each time up
// to a minute: a window asking for every frame neither starts one per frame nor waits.
constexpr std::chrono::milliseconds kFirstRetry{1000};
constexpr std::chrono::milliseconds kLongestRetry{60000};

using Clock = std::chrono::steady_clock;

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<ovrasystem::HelperProcess>> idle;
  size_t busy = 0;
  // The data folder last looked at and what it gave.
  std::string dataFolder;
  bool handed = false;
  ovrasystem::ServiceAccount account;
  std::string said;   // the last "runs as root" notice logged
  // Why the helper cannot work, when its program is missing or it did not start ("" when
  // it can); said once in the log, and to whatever asks.
  std::string failure;
  std::string failureLogged;
  Clock::time_point retryAt{};
  std::chrono::milliseconds retryAfter{0};
  std::string refused;   // why no work is done: an install whose service account cannot be used
};

Pool& pool() {
  static Pool* p = new Pool();   // never destroyed: helpers end with the process
  return *p;
}

// Notes that the helper cannot work: `failure` says why, in words to act on; the next
// start waits longer. Logged once until the helper works again (once for each `kind` of
// failure: its words alone by default). Called with the pool locked.
void noteFailure(Pool& p, const std::string& failure, const std::string& kind = "") {
  p.failure = failure;
  p.retryAfter = p.retryAfter.count() == 0 ? kFirstRetry : std::min(p.retryAfter * 2, kLongestRetry);
  p.retryAt = Clock::now() + p.retryAfter;
  const std::string logged = kind.empty() ? failure : kind;
  if (logged != p.failureLogged) {
    p.failureLogged = logged;
    ovra::OvraLogEntry().error() << failure;
  }
}

// A helper started for the pool, or null with `why` (the failure noted, or still the one
// noted while starts back off).
std::unique_ptr<ovrasystem::HelperProcess> startHelper(const ovrasystem::ServiceAccount& account, std::string& why) {
  Pool& p = pool();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.failure.empty() && Clock::now() < p.retryAt) {
      why = p.failure;
      return nullptr;
    }
  }
  std::string problem;
  const std::string program = helperProgram(problem);
  if (program.empty()) {
    std::lock_guard<std::mutex> lock(p.mutex);
    noteFailure(p, problem);
    why = p.failure;
    return nullptr;
  }
  std::unique_ptr<ovrasystem::HelperProcess> helper =
      ovrasystem::HelperProcess::start(program, &account, problem, kStartMs);
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!helper) {
    noteFailure(p, "The helper program " + program + " does not work as " + account.name + " (" + problem +
                       "): reinstall the package, and see the system log if it goes on.");
    why = p.failure;
    return nullptr;
  }
  // A helper that starts may still fail at its job: the failure noted stands (and starts
  // keep backing off) until one answers.
  return helper;
}

// A helper answered a job: it works (again). Called with the pool locked.
void noteWorks(Pool& p) {
  if (!p.failure.empty()) {
    std::string why;
    ovra::OvraLogEntry().info() << "The helper program " << helperProgram(why) << " works again";
  }
  p.failure.clear();
  p.failureLogged.clear();
  p.retryAfter = std::chrono::milliseconds(0);
}

// The words for a helper that started but failed at `job`: the same for every job, so a
// window shows it and the log says it once.
std::string failedAtWork(const ovrasystem::ServiceAccount& account, const char* job, const std::string& why) {
  std::string problem;
  std::string program = helperProgram(problem);
  if (program.empty()) program = kHelperName;
  return "The helper program " + program + " failed at its work as " + account.name + " (" + job + ": " + why +
         "): reinstall the package, and see the system log if it goes on.";
}

}  // namespace

std::string helperFailure() {
  if (!handedToHelper()) return "";
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.failure;
}

bool othersMayChangeConfiguration() {
  const std::string configFolder = ovrasupport::install_folder(ovrasupport::InstallFolder::Config);
  for (const std::string& folder : {configFolder, configFolder + "/stream.d"}) {
    struct stat st {};
    // stream.d as it stands, never where a link in its place leads (a member's link into
    // a mount that never answers would hold the caller): a link there is a member's.
    const bool found = folder == configFolder ? ::stat(folder.c_str(), &st) == 0 : ::lstat(folder.c_str(), &st) == 0;
    // (A link's own mode says nothing: only its owner.)
    const bool shared = !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (found && (st.st_uid != 0 || shared)) return true;
  }
  return false;
}

namespace {

std::string doneAsRoot(const std::string& why) {
  return "Run as root without a service account (" + why + "): the agent's work is done with root's rights";
}

std::string notDone(const std::string& why) { return "Run as root, the agent's work is not done: " + why; }

}  // namespace

bool handedToHelper(ovrasystem::ServiceAccount* account) {
  if (!ovrasystem::runningAsRoot()) return false;
  const std::string dataFolder = ovrasupport::install_folder(ovrasupport::InstallFolder::Data);
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (dataFolder != p.dataFolder) {
    p.dataFolder = dataFolder;
    std::string why;
    p.handed = ovrasystem::serviceAccountOf(dataFolder, p.account, why);
    p.idle.clear();
    // Another installation: its helper has not failed yet.
    p.failure.clear();
    p.failureLogged.clear();
    p.retryAfter = std::chrono::milliseconds(0);
    p.refused.clear();
    if (!p.handed && ovrasystem::serviceAccountExpected(dataFolder)) {
      // An install whose account is gone (its owner deleted): root's rights are no stand-in.
      // The work goes the helper's way, where it is refused with the reason.
      p.handed = true;
      p.account = ovrasystem::ServiceAccount();
      p.refused = why;
      ovra::OvraLogEntry().error() << notDone(why);
    }
    // Said where it matters: another account may write what names the work.
    if (!p.handed && why != p.said && othersMayChangeConfiguration()) {
      p.said = why;
      ovra::OvraLogEntry().warn() << doneAsRoot(why);
    }
  }
  if (p.handed && account != nullptr) *account = p.account;
  return p.handed;
}

std::string rootWorkNotice() {
  if (!ovrasystem::runningAsRoot()) return "";
  const bool handed = handedToHelper();
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!p.refused.empty()) return notDone(p.refused);
  // Where the warning above was said: another account may change what names the work.
  if (!handed && !p.said.empty() && othersMayChangeConfiguration()) return doneAsRoot(p.said);
  return "";
}

std::string helperProgram(std::string& why) {
  const std::string folder = ovrasupport::getExeDir();
  const std::string installed =
      std::filesystem::path(folder + "/../lib/kestrova/" + kHelperName).lexically_normal().string();
  for (const std::string& candidate : {installed, folder + "/" + std::string(kHelperName)}) {
    const ovrasupport::InstalledProgram found = ovrasupport::installedProgram(candidate);
    if (found == ovrasupport::InstalledProgram::missing) continue;
    if (found == ovrasupport::InstalledProgram::untrusted) {
      why = "The helper program " + candidate +
            " is not run: another account than root may have written it. Reinstall the package.";
      return "";
    }
    return candidate;
  }
  why = "The helper program " + installed + " is missing: reinstall the package.";
  return "";
}

bool run(const char* name, Job job, const Fields& request, Fields& reply, int timeoutMs, size_t maxReplyBytes,
         std::string& why) {
  reply.clear();
  ovrasystem::ServiceAccount account;
  if (!handedToHelper(&account)) {
    try {
      reply = job(request);
      return true;
    } catch (const std::exception& e) {
      why = std::string(name) + " failed: " + e.what();
      return false;
    }
  }
  Pool& p = pool();
  std::unique_ptr<ovrasystem::HelperProcess> helper;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.refused.empty()) {
      why = std::string(name) + " is not done: " + p.refused;
      return false;
    }
    if (!p.idle.empty()) {
      helper = std::move(p.idle.back());
      p.idle.pop_back();
    } else if (p.busy >= kMaxHelpers) {
      why = "the agent's work is busy: " + std::to_string(kMaxHelpers) + " helpers are at work";
      return false;
    }
    ++p.busy;
  }
  struct Done {
    Pool& p;
    ~Done() {
      std::lock_guard<std::mutex> lock(p.mutex);
      --p.busy;
    }
  } leaving{p};
  const bool reused = helper != nullptr;
  if (!helper) {
    helper = startHelper(account, why);
    if (!helper) return false;
  }
  ovrasystem::Message message;
  message.reserve(request.size() + 1);
  message.push_back(name);
  message.insert(message.end(), request.begin(), request.end());
  ovrasystem::Message answer;
  bool answered = helper->exchange(message, answer, maxReplyBytes + 4096, timeoutMs, why);
  if (!answered && reused && why == ovrasystem::kRequestNotHandedOver) {
    // A helper that waited may have ended (or said something out of turn) meanwhile: one
    // new helper takes the job.
    helper = startHelper(account, why);
    if (!helper) return false;
    answered = helper->exchange(message, answer, maxReplyBytes + 4096, timeoutMs, why);
  }
  if (answered && (answer.empty() || (answer[0] != "ok" && answer[0] != "error"))) {
    answered = false;
    why = "its reply is not one";
  }
  if (!answered) {
    // A helper that started but ended, stalled or answered out of form failed as one that
    // does not start: said once, and the next start waits as after a failed start (a
    // window asking for every frame does not start one per frame).
    helper.reset();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Whichever job it failed at, and however: logged once until a helper answers again.
    if (p.handed) noteFailure(p, failedAtWork(account, name, why), "failed at its work");
    why = p.failure.empty() ? std::string(name) + " as " + account.name + ": " + why : p.failure;
    return false;
  }
  if (answer[0] == "error") {
    why = std::string(name) + " as " + account.name + " failed: " +
          ovrasupport::withoutControlCharacters(answer.size() > 1 ? answer[1].substr(0, 1000) : std::string());
    // The helper is still fine: only the job failed.
  } else {
    reply.assign(answer.begin() + 1, answer.end());
  }
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    noteWorks(p);
    if (helper->alive() && p.idle.size() < kMaxIdleHelpers && p.handed) p.idle.push_back(std::move(helper));
  }
  return answer[0] == "ok";
}

bool waitWithin(const char* kind, int timeoutMs, std::function<void()> look, std::string& why) {
  constexpr int kMaxHeld = 2;
  struct Held {
    std::mutex mutex;
    std::map<std::string, int> looks;   // looks of each kind not yet ended
  };
  static Held* held = new Held();   // never destroyed: a held look may end after main
  struct Look {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  const std::string name = kind;
  {
    std::lock_guard<std::mutex> lock(held->mutex);
    int& looks = held->looks[name];
    if (looks >= kMaxHeld) {
      why = "no answer yet to earlier looks";
      return false;
    }
    ++looks;
  }
  auto state = std::make_shared<Look>();
  try {
    std::thread([state, name, look = std::move(look)] {
      try {
        look();
      } catch (const std::exception&) {
        // What the look was to set stays unset.
      }
      {
        std::lock_guard<std::mutex> lock(held->mutex);
        --held->looks[name];
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished = true;
      state->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(held->mutex);
    --held->looks[name];
    why = e.what();
    return false;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  if (!state->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&state] { return state->finished; })) {
    why = "no answer within " + std::to_string((timeoutMs + 999) / 1000) + " s";
    return false;
  }
  return true;
}

std::string asClause(const std::string& sentence) {
  std::string clause = sentence;
  if (clause.size() > 1 && clause[0] >= 'A' && clause[0] <= 'Z' && !(clause[1] >= 'A' && clause[1] <= 'Z')) {
    clause[0] = static_cast<char>(clause[0] - 'A' + 'a');
  }
  return clause;
}

void prepareHelper() {
  if (!handedToHelper()) return;
  std::thread([] {
    ovrasystem::ServiceAccount account;
    std::string why;
    const std::string program = helperProgram(why);
    if (program.empty() || !handedToHelper(&account) || account.uid == 0) return;
    Pool& p = pool();
    {
      std::lock_guard<std::mutex> lock(p.mutex);
      if (!p.idle.empty() || p.busy >= kMaxHelpers) return;
      ++p.busy;
    }
    std::unique_ptr<ovrasystem::HelperProcess> helper = startHelper(account, why);
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.busy;
    if (helper && p.idle.size() < kMaxIdleHelpers) p.idle.push_back(std::move(helper));
  }).detach();
}

namespace {

ovrasystem::Message doJob(const std::vector<NamedJob>& jobs, const ovrasystem::Message& request, bool inOwnProcess) {
  if (request.empty()) return {"error", "an empty request"};
  for (const NamedJob& named : jobs) {
    if (request[0] != named.name) continue;
    if (named.ownProcessMs > 0 && !inOwnProcess) {
      // Started from this, the only thread that serves: it ends with this process.
      ovrasystem::StartOptions options;
      options.arguments = {kOneJobArgument};
      options.endWithStarter = true;
      std::string why;
      auto one = ovrasystem::HelperProcess::start("/proc/self/exe", nullptr, why, kStartMs, options);
      ovrasystem::Message reply;
      if (!one || !one->exchange(request, reply, ovrasystem::kMaxRequestBytes, named.ownProcessMs, why) ||
          !one->finish(5000, why)) {
        return {"error", "the process of its own for " + request[0] + ": " + why};
      }
      return reply;
    }
    try {
      Fields reply = named.job(Fields(request.begin() + 1, request.end()));
      reply.insert(reply.begin(), "ok");
      return reply;
    } catch (const std::exception& e) {
      return {"error", e.what()};
    }
  }
  return {"error", "no job " + request[0].substr(0, 100)};
}

}  // namespace

int serveJobs(int fd, const std::vector<NamedJob>& jobs) {
  return ovrasystem::serveRequests(
      fd, [&jobs](const ovrasystem::Message& request) { return doJob(jobs, request, false); });
}

int serveOneJob(int fd, const std::vector<NamedJob>& jobs) {
  return ovrasystem::serveOneRequest(fd, [&jobs](const ovrasystem::Message& request) {
    for (const NamedJob& named : jobs) {
      if (!request.empty() && request[0] == named.name && named.ownProcessMs > 0) return doJob(jobs, request, true);
    }
    return ovrasystem::Message{"error", "not a job of its own process"};
  });
}

bool fieldNumber(const std::string& field, long long low, long long high, long long& value) {
  if (field.empty() || field.size() > 20 || !(field[0] == '-' || (field[0] >= '0' && field[0] <= '9'))) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(field.c_str(), &end, 10);
  if (errno != 0 || end != field.c_str() + field.size() || parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

bool replyText(const std::string& field, size_t maxBytes, std::string& text, bool lines) {
  if (field.size() > maxBytes) return false;
  text = lines ? ovrasupport::linesWithoutControlCharacters(field) : ovrasupport::withoutControlCharacters(field);
  return true;
}

}  // namespace agentwork
