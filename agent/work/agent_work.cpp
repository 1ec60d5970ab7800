#include "agent/work/agent_work.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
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

struct Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<ovrasystem::HelperProcess>> idle;
  size_t busy = 0;
  // The data folder last looked at and what it gave.
  std::string dataFolder;
  bool handed = false;
  ovrasystem::ServiceAccount account;
  std::string said;   // the last "runs as root" notice logged
  std::string refused;   // why no work is done: an install whose service account cannot be used
};

Pool& pool() {
  static Pool* p = new Pool();   // never destroyed: helpers end with the process
  return *p;
}

}  // namespace

bool othersMayChangeConfiguration() {
  const std::string configFolder = ovrasupport::install_folder(ovrasupport::InstallFolder::Config);
  for (const std::string& folder : {configFolder, configFolder + "/stream.d"}) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) return true;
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
  for (const std::string& candidate :
       {folder + "/../lib/kestrova/" + kHelperName, folder + "/" + std::string(kHelperName)}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      why = "the helper " + candidate + " is not run: another account than root may have written it";
      return "";
    }
    return candidate;
  }
  why = std::string("the helper ") + kHelperName + " is not installed beside " + folder;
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
  const std::string program = helperProgram(why);
  if (program.empty()) return false;
  if (!helper) {
    helper = ovrasystem::HelperProcess::start(program, &account, why, kStartMs);
    if (!helper) {
      ovra::OvraLogEntry().error() << "The agent's work cannot run as " << account.name << ": " << why;
      return false;
    }
  }
  ovrasystem::Message message;
  message.reserve(request.size() + 1);
  message.push_back(name);
  message.insert(message.end(), request.begin(), request.end());
  ovrasystem::Message answer;
  bool answered = helper->exchange(message, answer, maxReplyBytes + 4096, timeoutMs, why);
  if (!answered && reused && why == ovrasystem::kRequestNotHandedOver) {
    // A helper that waited may have ended meanwhile: one new helper takes the job.
    helper = ovrasystem::HelperProcess::start(program, &account, why, kStartMs);
    answered = helper && helper->exchange(message, answer, maxReplyBytes + 4096, timeoutMs, why);
  }
  if (!answered) {
    why = std::string(name) + " as " + account.name + ": " + why;
    return false;
  }
  if (answer.empty() || (answer[0] != "ok" && answer[0] != "error")) {
    why = std::string(name) + " as " + account.name + ": the helper's reply is not one";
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
    if (helper->alive() && p.idle.size() < kMaxIdleHelpers && p.handed) p.idle.push_back(std::move(helper));
  }
  return answer[0] == "ok";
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
    std::unique_ptr<ovrasystem::HelperProcess> helper = ovrasystem::HelperProcess::start(program, &account, why, kStartMs);
    std::lock_guard<std::mutex> lock(p.mutex);
    --p.busy;
    if (helper && p.idle.size() < kMaxIdleHelpers) p.idle.push_back(std::move(helper));
  }).detach();
}

int serveJobs(int fd, const std::vector<NamedJob>& jobs) {
  return ovrasystem::serveRequests(fd, [&jobs](const ovrasystem::Message& request) -> ovrasystem::Message {
    if (request.empty()) return {"error", "an empty request"};
    for (const NamedJob& named : jobs) {
      if (request[0] != named.name) continue;
      try {
        Fields reply = named.job(Fields(request.begin() + 1, request.end()));
        reply.insert(reply.begin(), "ok");
        return reply;
      } catch (const std::exception& e) {
        return {"error", e.what()};
      }
    }
    return {"error", "no job " + request[0].substr(0, 100)};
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

}  // namespace agentwork
