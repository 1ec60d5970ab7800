// The service account: the account that owns the data folder (var/lib/kestrova, "kestrova"
// on an install) and runs the agent's work. A program started as root keeps root only for
// what needs it; the rest (cameras, pipelines, pictures, servers the group named) runs with
// this account's rights, by giving up root for good (the link) or in a helper process
// (helper_process.h).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ovrasystem {

struct ServiceAccount {
  uid_t uid = 0;
  gid_t gid = 0;               // its own group
  std::vector<gid_t> groups;   // every group it is in, its own first
  std::string name;
  std::string home;
};

// Whether this process runs with root's user id (real or effective).
bool runningAsRoot();

// The owner of `dataFolder` as a service account. False, with `why`, when the folder
// cannot be looked at, belongs to root (a tree only root set up has no other account), or
// its owner has no entry in the user database.
bool serviceAccountOf(const std::string& dataFolder, ServiceAccount& account, std::string& why);

// Whether `dataFolder` is a folder that belongs to an account other than root: an install
// with a service account. There a program started as root must not go on with root's
// rights where serviceAccountOf finds no usable account (its owner deleted, say); only a
// tree only root set up (a data folder of root's, or none) has no service account.
bool serviceAccountExpected(const std::string& dataFolder);

// Turns the whole process (every thread) into the account for good: its groups, its group
// and its user (real, effective and saved ids), so that no capability is left; no
// privilege is gained through exec from then on (no_new_privs, which each thread sets for
// itself on a signal of this module, SIGRTMAX - 1, whose handler stays). Then checks that root
// cannot be taken back: setuid(0), setgid(0) and setgroups fail, and every thread has the
// account's ids and no capability. "" when done; otherwise why, and the caller must stop
// (the process may be left half way).
std::string becomeServiceAccount(const ServiceAccount& account);

// The same between fork and exec of a child (system calls only, no allocation): the groups
// given, the account's group and user, no_new_privs, and the same checks. 0 when done;
// otherwise the number of the step that failed (dropStepName).
int dropInChild(uid_t uid, gid_t gid, const gid_t* groups, size_t groupCount);
const char* dropStepName(int step);

// Whether every thread of process `pid` runs as `account` (user and group ids, groups)
// without any capability and with no_new_privs, as /proc/<pid>/task/*/status tells; `why`
// says what differs.
bool processRunsAs(pid_t pid, const ServiceAccount& account, std::string& why);

}  // namespace ovrasystem
