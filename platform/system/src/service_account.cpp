/*
 * Finds the unprivileged account that owns a data folder, moves a process or a freshly forked
 * child onto that account's ids and groups with no_new_privs, and checks the result through /proc.
 * serviceAccountOf reads the folder owner's user entry and group list, and refuses an account with
 * uid, gid or any group equal to 0. dropInChild sets groups, gid, uid and no_new_privs, then
 * checkDropped verifies that root's ids cannot be taken back and that no capability is left; it
 * returns a step number that dropStepName turns into text. becomeServiceAccount makes the same
 * change in a running process, then polls processRunsAs until every thread shows the account's
 * state, signalling threads that still lack no_new_privs.
 */
#include "ovrasystem/service_account.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace ovrasystem {

namespace {

// Steps start at 1 so that 0 means success; a helper's child exits with 100 plus the step.
enum DropStep {
  kSetGroups = 1,
  kSetGid,
  kSetUid,
  kNoNewPrivs,
  kIdsDiffer,
  kRootRegained,
  kCapabilitiesLeft,
};

// Whether the calling thread holds any capability (permitted or effective).
bool holdsCapabilities() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A failed capget counts as holding capabilities, so a state that cannot be read fails the
  // check.
  if (::syscall(SYS_capget, &header, data) != 0) return true;
  for (const auto& d : data) {
    if (d.permitted != 0 || d.effective != 0) return true;
  }
  return false;
}

// The checks after a drop: the ids are the account's, and root's cannot be taken back.
int checkDropped(uid_t uid, gid_t gid) {
  uid_t ru = 0, eu = 0, su = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return kIdsDiffer;
  if (ru != uid || eu != uid || su != uid || rg != gid || eg != gid || sg != gid) return kIdsDiffer;
  // Only a process that kept privileges could switch back to id 0; the attempts are made only when
  // the target is not 0.
  if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) return kRootRegained;
  if (gid != 0 && (::setgid(0) == 0 || ::setegid(0) == 0)) return kRootRegained;
  if (uid != 0) {
    const gid_t rootGroup = 0;
    // setgroups needs privilege, so its success shows that some remains.
    if (::setgroups(1, &rootGroup) == 0) return kRootRegained;
  }
  if (uid != 0 && holdsCapabilities()) return kCapabilitiesLeft;
  return 0;
}

// "Key:\tvalue" lines of a status file.
std::string statusValue(const std::string& status, const std::string& key) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // Matches "Key:" at the start of a line and skips the blanks after it. For example,
    // "Uid:\t1000\t1000\t1000\t1000" gives "1000\t1000\t1000\t1000".
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      const size_t start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return "";
}

std::vector<unsigned long> numbers(const std::string& text) {
  std::vector<unsigned long> values;
  std::istringstream in(text);
  unsigned long value = 0;
  while (in >> value) values.push_back(value);
  return values;
}

// no_new_privs is each thread's own (the set*id calls reach every thread, prctl only the
// calling one): a thread without it is asked by this signal to set it for itself. The
// handler stays installed: a signal still pending for a thread that blocks it must not end
// the process later.
int noNewPrivsSignal() { return SIGRTMAX - 1; }

void setNoNewPrivsHere(int) {
  // errno is kept, since the handler may run between another call and that call's errno check.
  const int saved = errno;
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  errno = saved;
}

// Signals every thread of this process that lacks no_new_privs (one that ended meanwhile
// is not there at the next look).
void askThreadsForNoNewPrivs() {
  const std::string tasks = "/proc/self/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return;
  std::vector<pid_t> lacking;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string value = statusValue(status, "NoNewPrivs");
    // Only threads whose status was read and which show a NoNewPrivs value other than "1" are
    // signalled; an empty value is left alone.
    if (in && !value.empty() && value != "1") lacking.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
  }
  ::closedir(dir);
  // tgkill sends the signal to that single thread of this process.
  for (const pid_t tid : lacking) ::syscall(SYS_tgkill, ::getpid(), tid, noNewPrivsSignal());
}

}  // namespace

// A real or an effective uid of 0 counts.
bool runningAsRoot() { return ::getuid() == 0 || ::geteuid() == 0; }

bool serviceAccountOf(const std::string& dataFolder, ServiceAccount& account, std::string& why) {
  struct stat st {};
  if (::stat(dataFolder.c_str(), &st) != 0) {
    why = "the data folder " + dataFolder + " cannot be looked at: " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = "the data folder " + dataFolder + " is not a folder";
    return false;
  }
  // A folder owned by root has no account to drop to.
  if (st.st_uid == 0) {
    why = "the data folder " + dataFolder + " belongs to root, so there is no service account";
    return false;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    why = "the owner of the data folder " + dataFolder + " (user id " + std::to_string(st.st_uid) +
          ") has no entry in the user database";
    return false;
  }
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  account.name = found->pw_name;
  account.home = found->pw_dir != nullptr && found->pw_dir[0] == '/' ? found->pw_dir : "/";
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // getgrouplist fails when the array is too small and sets count to the number needed; the array
  // then grows to twice that, until a limit of 65536.
  while (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
    if (count > 65536) {
      why = "the groups of " + account.name + " cannot be read";
      return false;
    }
    groups.resize(static_cast<size_t>(count) * 2);
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  // Its own group first, each one once.
  account.groups = {account.gid};
  for (gid_t g : groups) {
    if (std::find(account.groups.begin(), account.groups.end(), g) == account.groups.end()) {
      account.groups.push_back(g);
    }
  }
  // Group 0 anywhere in the list counts as root's rights, as do a uid or gid of 0.
  if (account.uid == 0 || account.gid == 0 ||
      std::find(account.groups.begin(), account.groups.end(), 0) != account.groups.end()) {
    why = "the owner of the data folder " + dataFolder + ", " + account.name + ", has root's rights";
    return false;
  }
  return true;
}

bool serviceAccountExpected(const std::string& dataFolder) {
  struct stat st {};
  // The same folder checks that serviceAccountOf begins with, without the user database lookup.
  return ::stat(dataFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0;
}

int dropInChild(uid_t uid, gid_t gid, const gid_t* groups, size_t groupCount) {
  // glibc's set*id calls reach every thread; here there is one.
  if (::setgroups(groupCount, groups) != 0) return kSetGroups;
  if (::setresgid(gid, gid, gid) != 0) return kSetGid;
  if (::setresuid(uid, uid, uid) != 0) return kSetUid;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return kNoNewPrivs;
  return checkDropped(uid, gid);
}

const char* dropStepName(int step) {
  switch (step) {
    case kSetGroups: return "setting its groups failed";
    case kSetGid: return "setting its group failed";
    case kSetUid: return "setting its user failed";
    case kNoNewPrivs: return "no_new_privs could not be set";
    case kIdsDiffer: return "the ids after the change are not the account's";
    case kRootRegained: return "root's ids could be taken back";
    case kCapabilitiesLeft: return "capabilities were left";
    default: return "unknown step";
  }
}

std::string becomeServiceAccount(const ServiceAccount& account) {
  // Root's ids are refused before anything changes.
  if (account.uid == 0 || account.gid == 0) return "the account " + account.name + " has root's ids";
  const int step = dropInChild(account.uid, account.gid, account.groups.data(), account.groups.size());
  if (step != 0) {
    // errno still holds the reason from the step that failed.
    return "cannot run as " + account.name + ": " + dropStepName(step) + " (" + std::strerror(errno) + ")";
  }
  struct sigaction action {};
  action.sa_handler = setNoNewPrivsHere;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets system calls interrupted in the other threads resume.
  action.sa_flags = SA_RESTART;
  if (::sigaction(noNewPrivsSignal(), &action, nullptr) != 0) {
    return "cannot run as " + account.name + ": no_new_privs cannot reach the other threads (" +
           std::strerror(errno) + ")";
  }
  // A thread still starting takes the change itself as it starts, before it runs any of
  // its code, and glibc returns without waiting for it: such a thread shows root's ids
  // for a moment. Every thread must show the account's, and no_new_privs, within the bound.
  std::string why;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Checks about every millisecond, for up to 5 s.
  while (!processRunsAs(::getpid(), account, why)) {
    if (std::chrono::steady_clock::now() > until) return "cannot run as " + account.name + ": " + why;
    askThreadsForNoNewPrivs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return "";
}

bool processRunsAs(pid_t pid, const ServiceAccount& account, std::string& why) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) {
    why = "cannot list " + tasks + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  ::closedir(dir);
  const std::set<unsigned long> wantedGroups(account.groups.begin(), account.groups.end());
  for (const std::string& name : names) {
    std::ifstream in(tasks + "/" + name + "/status");
    if (!in) continue;   // a thread that ended meanwhile
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<unsigned long> uids = numbers(statusValue(status, "Uid"));
    const std::vector<unsigned long> gids = numbers(statusValue(status, "Gid"));
    const std::vector<unsigned long> groups = numbers(statusValue(status, "Groups"));
    // The Uid and Gid lines each list four ids (real, effective, saved and filesystem), and all
    // four must be the account's.
    const bool idsOk = uids.size() == 4 && gids.size() == 4 &&
                       std::all_of(uids.begin(), uids.end(), [&](unsigned long v) { return v == account.uid; }) &&
                       std::all_of(gids.begin(), gids.end(), [&](unsigned long v) { return v == account.gid; });
    if (!idsOk) {
      why = "thread " + name + " runs with Uid " + statusValue(status, "Uid") + ", Gid " + statusValue(status, "Gid");
      return false;
    }
    // Compared as sets, so order and duplicates do not matter.
    if (std::set<unsigned long>(groups.begin(), groups.end()) != wantedGroups) {
      why = "thread " + name + " is in the groups " + statusValue(status, "Groups");
      return false;
    }
    const std::string noNewPrivs = statusValue(status, "NoNewPrivs");
    // A missing NoNewPrivs field gives an empty value, which passes.
    if (!noNewPrivs.empty() && noNewPrivs != "1") {
      why = "thread " + name + " may gain privileges through a program it starts (no no_new_privs)";
      return false;
    }
    for (const char* key : {"CapPrm", "CapEff", "CapAmb"}) {
      const std::string value = statusValue(status, key);
      // The masks are hex digits, so any digit other than 0 means a capability.
      if (!value.empty() && value.find_first_not_of('0') != std::string::npos) {
        why = std::string("thread ") + name + " holds capabilities (" + key + " " + value + ")";
        return false;
      }
    }
  }
  return true;
}

}  // namespace ovrasystem
