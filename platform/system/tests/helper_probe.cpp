// A helper program for the helper-process tests: it answers questions about itself (ids,
// groups, environment, descriptors, folder) and can stall, send too much or end, or write
// into its socket out of turn. Started with "--one", it serves one request and ends.
#include <dirent.h>
#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ovrasystem/helper_process.h"

extern char** environ;

namespace {
// What the one-request mode does after its reply.
bool moreAfterReply = false;
std::string bytesAfterReply;   // written raw, a while after the reply
int exitStatus = 0;
}  // namespace

int main(int argc, char** argv) {
  const auto handler = [](const ovrasystem::Message& r) -> ovrasystem::Message {
    if (r.empty()) return {};
    // A message written into the socket by something else than the loop: what a job's
    // own output could write there.
    if (r[0] == "forge") {
      ovrasystem::writeMessage(3, {"FORGED", "7680", "4320"});
      return {"real"};
    }
    // The same, just after the reply.
    if (r[0] == "forge-later") {
      if (fork() == 0) {
        usleep(100000);
        ovrasystem::writeMessage(3, {"FORGED"});
        _exit(0);
      }
      return {"real"};
    }
    if (r[0] == "more-after-reply") {
      moreAfterReply = true;
      return {"real"};
    }
    if (r[0] == "bytes-after-reply" && r.size() == 2) {
      bytesAfterReply = r[1];
      return {"real"};
    }
    if (r[0] == "status" && r.size() == 2) {
      exitStatus = std::atoi(r[1].c_str());
      return {"real"};
    }
    if (r[0] == "echo") return r;
    if (r[0] == "ids") {
      uid_t ru, eu, su;
      gid_t rg, eg, sg;
      getresuid(&ru, &eu, &su);
      getresgid(&rg, &eg, &sg);
      gid_t groups[64];
      const int n = getgroups(64, groups);
      std::string list;
      for (int i = 0; i < n; ++i) list += std::to_string(groups[i]) + " ";
      return {std::to_string(ru) + " " + std::to_string(eu) + " " + std::to_string(su),
              std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg), list,
              std::to_string(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0))};
    }
    if (r[0] == "root") {
      const gid_t rootGroup = 0;
      return {setuid(0) == 0 ? "setuid" : "", setgid(0) == 0 ? "setgid" : "",
              setgroups(1, &rootGroup) == 0 ? "setgroups" : ""};
    }
    if (r[0] == "env") {
      ovrasystem::Message out;
      for (char** e = environ; *e != nullptr; ++e) out.push_back(*e);
      return out;
    }
    if (r[0] == "fds") {
      ovrasystem::Message out;
      DIR* dir = opendir("/proc/self/fd");
      while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(dir)) out.push_back(e->d_name);
      }
      closedir(dir);
      return out;
    }
    if (r[0] == "cwd") {
      char buffer[4096];
      return {getcwd(buffer, sizeof buffer) != nullptr ? buffer : ""};
    }
    if (r[0] == "big" && r.size() == 2) return {std::string(std::strtoul(r[1].c_str(), nullptr, 10), 'x')};
    if (r[0] == "sleep" && r.size() == 2) {
      usleep(static_cast<useconds_t>(std::atoi(r[1].c_str())) * 1000);
      return {"slept"};
    }
    if (r[0] == "exit") _exit(3);
    return {"unknown"};
  };
  if (argc == 2 && std::strcmp(argv[1], "--one") == 0) {
    const int served = ovrasystem::serveOneRequest(3, handler);
    if (moreAfterReply) ovrasystem::writeMessage(3, {"MORE"});
    if (!bytesAfterReply.empty()) {
      // Late enough that the reply is read alone, then the process ends.
      usleep(200000);
      if (write(3, bytesAfterReply.data(), bytesAfterReply.size()) < 0) return 1;
    }
    return served != 0 ? served : exitStatus;
  }
  return ovrasystem::serveRequests(3, handler);
}
