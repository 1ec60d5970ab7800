/*
 * Fixed uids and groups let tests act as the daemon's service account, a member of the shared
 * group and an outsider. Each helper forks a child that takes the account's groups, gid and uid in
 * that order and then runs a body, loops renames or execs su. AccountFiles writes copies of
 * /etc/passwd and /etc/group with the three entries and bind-mounts them over the originals, so
 * they must be made inside the private mount namespace that runInPrivateMountNamespace starts by
 * rerunning this program under "unshare -m". The tree staging hands folders and files to root or
 * the service account and the shared group with set-group-id and sticky modes.
 */
#include "kestrova_testing/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <filesystem>
#include <fstream>

#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace kestrova_testing {

// kDaemon's primary group is the shared group itself, while kDesktop reaches it only as a
// supplementary group, so a file kDesktop creates takes group 64011 unless its folder is
// set-group-id.
const Account kDaemon{"kestrova", 64010, kSharedGroup, {}};
const Account kDesktop{"kdesktop", 64011, 64011, {kSharedGroup}};
const Account kOutsider{"koutsider", 64012, 64012, {}};

int runAs(const Account& a, mode_t mask, const std::function<int()>& body, int timeout_ms) {
  // Flushing first keeps output buffered before the fork from also being written out of the
  // child's copy of the buffers.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    umask(mask);
    // setgroups and setgid must come before setuid, because a process that is no longer root may
    // not change its groups; any failure exits 90, so the body never runs with root's ids.
    if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) _exit(90);
    // Only the low 8 bits of the body's result survive as the exit status, and _exit skips the
    // parent's atexit handlers.
    _exit(body());
  }
  return wait_bounded(pid, timeout_ms);
}

// Umask 007 strips every bit for others, so open(..., 0666) by the body yields 0660.
bool asMember(const std::function<int()>& body) { return runAs(kDesktop, 007, body) == 0; }

AccountFiles::AccountFiles(const std::string& dir) {
  bind("passwd", dir + "/passwd",
       "kestrova:x:64010:64010::/nonexistent:/usr/sbin/nologin\n"
       "kdesktop:x:64011:64011::/nonexistent:/bin/sh\n"
       "koutsider:x:64012:64012::/nonexistent:/bin/sh\n");
  // kdesktop is listed as a member of the kestrova group, matching kDesktop.groups.
  bind("group", dir + "/group", "kestrova:x:64010:kdesktop\nkdesktop:x:64011:\nkoutsider:x:64012:\n");
}

AccountFiles::~AccountFiles() {
  // MNT_DETACH detaches lazily, so teardown succeeds even while a file under the mount is still
  // open.
  for (const std::string& target : mounted_) umount2(target.c_str(), MNT_DETACH);
}

void AccountFiles::bind(const std::string& name, const std::string& copy, const std::string& added) {
  std::ifstream in("/etc/" + name);
  std::ofstream out(copy);
  std::string line;
  // An existing line for one of these names, such as "kestrova:x:999:...", is not copied, so the
  // appended entries are the only ones for those names.
  const std::vector<std::string> ours{"kestrova:", "kdesktop:", "koutsider:"};
  while (std::getline(in, line)) {
    bool clash = false;
    for (const std::string& prefix : ours) clash = clash || line.rfind(prefix, 0) == 0;
    if (!clash) out << line << "\n";
  }
  out << added;
  // Closing flushes the copy before it is bound over /etc.
  out.close();
  const std::string target = "/etc/" + name;
  // A failed mount leaves the original in place and mounted_ short, which ok() reports as false.
  if (::mount(copy.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) mounted_.push_back(target);
}

NameSwapper::NameSwapper(const Account& a, const std::string& folder, const std::string& first,
                         const std::string& second) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    ::close(fds[1]);
    if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) _exit(90);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // The child has closed its copy of the write end, so once the parent closes its own, poll
    // reports hang-up on the read end and returns nonzero.
    pollfd stop{fds[0], POLLIN, 0};
    // Bounded, in case the test is gone without a word: about a minute at most.
    for (long i = 0; i < 100000000; ++i) {
      ::renameat2(dir, first.c_str(), dir, second.c_str(), RENAME_EXCHANGE);
      // Polling only every 64 swaps keeps the exchange loop tight; a zero timeout never blocks.
      if (i % 64 == 0 && ::poll(&stop, 1, 0) != 0) _exit(0);
    }
    _exit(0);
  }
  ::close(fds[0]);
  stop_pipe_ = fds[1];
}

NameSwapper::~NameSwapper() { stop(); }

// Closing the pipe before waiting is what lets the child end; a second call finds pid_ at -1 and
// returns false.
bool NameSwapper::stop() {
  if (stop_pipe_ >= 0) {
    ::close(stop_pipe_);   // the end of the pipe is its sign to stop
    stop_pipe_ = -1;
  }
  if (pid_ <= 0) return false;
  const int code = wait_bounded(pid_, 30000);
  pid_ = -1;
  // A child that could not take the account exits 90, which gives false here.
  return code == 0;
}

WaitingSetUidProgram::WaitingSetUidProgram(const Account& a, const std::string& text) : text_(text) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string variable = "CA=" + text;
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Stdin becomes the read end of the pipe, so su waits for a password that never arrives while
    // the parent keeps the write end; stdout and stderr go to /dev/null, and failure to redirect
    // exits 91.
    const int quiet = ::open("/dev/null", O_WRONLY);   // its password prompt
    if (dup2(fds[0], 0) != 0 || quiet < 0 || dup2(quiet, 1) != 1 || dup2(quiet, 2) != 2) _exit(91);
    if (setgroups(a.groups.size(), a.groups.data()) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0) _exit(90);
    char* const args[] = {const_cast<char*>("su"), const_cast<char*>("root"), const_cast<char*>("-c"),
                          const_cast<char*>(text.c_str()), nullptr};
    // Su receives only CA and PATH as its environment.
    char* const env[] = {const_cast<char*>(variable.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve("/usr/bin/su", args, env);
    ::execve("/bin/su", args, env);
    // Exit 92 means su could be executed from neither path.
    _exit(92);
  }
  ::close(fds[0]);
  // Holding stdin_ open keeps su waiting instead of reading end of file.
  stdin_ = fds[1];
}

WaitingSetUidProgram::~WaitingSetUidProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_bounded(pid_, 10000);
  }
  if (stdin_ >= 0) ::close(stdin_);
}

std::string WaitingSetUidProgram::file(const std::string& name) const {
  return "/proc/" + std::to_string(pid_) + "/" + name;
}

// Until su's exec has taken place the files belong to the account, so the loop looks again every
// 20 ms until cmdline belongs to uid 0 and contains the text, or the deadline passes.
bool WaitingSetUidProgram::ready(int timeout_ms) const {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    struct stat st {};
    // cmdline holds the arguments separated by NUL bytes, so it is read in binary and searched for
    // the text as a substring.
    std::ifstream in(file("cmdline"), std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (::stat(file("cmdline").c_str(), &st) == 0 && st.st_uid == 0 && held.find(text_) != std::string::npos) {
      return true;
    }
    // The exec of su is under way: look again shortly.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  // A folder that cannot be opened yields an empty set.
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

std::string accountTestObstacle() {
  if (::geteuid() != 0) return "needs root to run as other accounts";
  namespace fs = std::filesystem;
  // The walk starts at the temporary base and stops before the root, e.g. /tmp/a checks /tmp/a
  // then /tmp, each needing the search bit for others.
  for (fs::path p = fs::path(temp_base()); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return p.string() + " cannot be entered by other users";
  }
  return "";
}

NamespaceRun runInPrivateMountNamespace(const std::string& filter, int timeout_ms) {
  char buf[4096];
  // readlink does not NUL-terminate, so the string is built from its length; on failure self is
  // empty.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  NamespaceRun run;
  run.exit_code = run_program({"unshare", "-m", self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter},
                              &run.output, timeout_ms, true);
  // The "[==========]" banner is printed once the test program runs, so a failure without it means
  // unshare itself did not start the program.
  run.skipped = run.exit_code != 0 && run.output.find("[==========]") == std::string::npos;
  return run;
}

std::string stageConfigurationProgram(const InstallTree& tree, const std::vector<std::string>& groupFiles) {
  tree.write_file("fakebin/systemctl",
                  "#!/bin/sh\n[ \"$1\" = show ] && printf 'LoadState=loaded\\nActiveState=active\\n'\nexit 0\n", 0755);
  tree.write_file("fakebin/pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
  const std::string program = tree.install_program("ovradconfig");
  tree.install_program("ovrawork");
  tree.open_to_accounts();
  // A mode of 0 leaves the mode unchanged and only hands the path to owner and shared group.
  const auto give = [](const std::string& path, uid_t owner, mode_t mode) {
    if (chown(path.c_str(), owner, kSharedGroup) != 0 || (mode != 0 && chmod(path.c_str(), mode) != 0)) {
      throw std::runtime_error("cannot give " + path + " to the group: " + std::strerror(errno));
    }
  };
  // 02770 gives owner and group full access, none to others, and set-group-id so new files there
  // take group kestrova.
  for (const std::string& dir : {tree.config_dir(), tree.stream_dir()}) give(dir, 0, 02770);
  for (const std::string& file : groupFiles) give(tree.path(file), 0, 0);
  // 03770 adds the sticky bit: inside the data folder, members may not remove or rename files they
  // do not own.
  give(tree.data_dir(), kDaemon.uid, 03770);
  return program;
}

}  // namespace kestrova_testing
