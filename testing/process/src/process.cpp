/*
 * Starts child programs for tests and reads process facts from /proc. run_program and
 * run_program_with_input start their child through the local spawn helper, and BackgroundProgram
 * does the same, all reaping it with wait_bounded, which kills a child that outlives its deadline.
 * run_program captures standard output (and optionally standard error) through one pipe;
 * run_program_with_input feeds standard input while draining both outputs with poll;
 * BackgroundProgram sends both outputs to a file and is stopped with SIGTERM. TerminalProgram
 * forks onto a pseudo-terminal so the child sees a tty, collecting what it prints in output_.
 * processes() takes a /proc snapshot that process_tree walks down from one pid.
 */
#include "kestrova_testing/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <csignal>
#include <thread>

extern char** environ;

namespace kestrova_testing {

namespace {

using Clock = std::chrono::steady_clock;

// Shell-style code: a normal exit gives its exit status, death by a signal gives 128 plus the
// signal (SIGKILL, 9, gives 137), anything else -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Clamped at 0 once the deadline passed, so the value can go to poll or wait_bounded without
// turning negative.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Starts argv (the program searched on PATH) with the file actions, which it releases;
// the child's pid, or -1 when it could not start.
pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t& actions, char** envp = environ) {
  std::vector<char*> args;
  // The const_cast only fits posix_spawnp's char* signature; the strings in argv must outlive the
  // call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
  // Destroyed whether or not the spawn succeeded, so callers never release the actions themselves.
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

// Checks every 5 ms with WNOHANG; once timeout_ms passed the child gets SIGKILL and is reaped
// blocking, usually giving 137. A timeout of 0 makes the first check its only chance to have
// exited. Returns -1 when waitpid fails, as for a pid that is no child or was already reaped.
int wait_bounded(pid_t pid, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_status(status);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return decode_status(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int run_program(const std::vector<std::string>& argv, std::string* output, int timeout_ms,
                bool merge_stderr) {
  if (argv.empty()) return -1;
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except the copies dup2 places on fds 1 and 2,
  // which do not inherit the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else {
    // Without merging, standard error goes to /dev/null rather than to the test's own output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const pid_t pid = spawn(argv, actions);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  // Read until the program closes its output or the time runs out.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (true) {
    const int left = ms_left(deadline);
    if (left <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    // A timeout or an interrupted poll loops back to recheck the deadline.
    if (::poll(&p, 1, left) <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // 0 is end of file, once every holder of the write end (the child and anything it started)
    // closed it; a read error ends reading too.
    if (n <= 0) break;
    if (output != nullptr) output->append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  // The child gets only the time the reading left to exit; a deadline spent reading leaves 0 ms,
  // so a child still running is killed.
  return wait_bounded(pid, ms_left(deadline));
}

ProgramRun run_program_with_input(const std::vector<std::string>& argv, const std::string& input,
                                  int timeout_ms) {
  ProgramRun run;
  if (argv.empty()) return run;
  // Ignoring SIGPIPE for the whole process makes a write to a child that stopped reading fail with
  // EPIPE instead of killing the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in_fds[2], out_fds[2], err_fds[2];
  if (::pipe2(in_fds, O_CLOEXEC) != 0) return run;
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    ::close(in_fds[0]);
    ::close(in_fds[1]);
    return run;
  }
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    // Each failed pipe closes the ones already made.
    for (int fd : {in_fds[0], in_fds[1], out_fds[0], out_fds[1]}) ::close(fd);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
  const pid_t pid = spawn(argv, actions);
  ::close(in_fds[0]);
  ::close(out_fds[1]);
  ::close(err_fds[1]);
  if (pid < 0) {
    for (int fd : {in_fds[1], out_fds[0], err_fds[0]}) ::close(fd);
    return run;
  }
  int in_fd = in_fds[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // Empty input closes standard input at once, so the child sees end of file immediately.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_fds[0], err_fd = err_fds[0];
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  // The loop ends when both outputs reached end of file or the deadline passed; pending input
  // alone does not keep it running.
  while ((out_fd >= 0 || err_fd >= 0) && ms_left(deadline) > 0) {
    // Closed descriptors stay in the array as -1, which poll skips with revents 0.
    pollfd p[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(p, 3, ms_left(deadline)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        (i == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && p[2].revents != 0) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Standard input is closed once fully written, which gives the child end of file, or on a
      // hard error such as EPIPE.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  // Descriptors still open at the deadline are closed before reaping.
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  run.exit_code = wait_bounded(pid, ms_left(deadline));
  return run;
}

// forkpty gives the child a new pseudo-terminal as controlling terminal and as fds 0 to 2, and
// hands the parent its master side. On failure pid_ and master_ are left unset and the other
// methods return early.
TerminalProgram::TerminalProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // Runs only in the child: exec replaces it, and _exit(127) reports a program that could not be
  // started without running the copied parent's exit handlers.
  if (pid == 0) {
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  pid_ = pid;
  master_ = master;
}

TerminalProgram::~TerminalProgram() {
  // A 0 ms wait reaps a child that exited, or kills and reaps one still running.
  if (pid_ > 0) wait_bounded(pid_, 0);
  if (master_ >= 0) ::close(master_);
}

// True while more output may come, including when the poll timed out with nothing read; false once
// the terminal closed. Each call appends at most one 4096-byte read to output_.
bool TerminalProgram::read_some(int timeout_ms) {
  if (closed_ || master_ < 0) return false;
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  closed_ = true;   // EIO: the program's side of the terminal is closed
  return false;
}

// Searches everything read so far, including by earlier calls; a terminal that closed still gets a
// final search before false.
bool TerminalProgram::wait_for(const std::string& text, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_.find(text) == std::string::npos) {
    const int left = ms_left(deadline);
    if (left <= 0 || !read_some(left)) return output_.find(text) != std::string::npos;
  }
  return true;
}

// Reports the terminal's ECHO flag, which a program clears while reading a password, for instance.
bool TerminalProgram::echoes() const {
  termios mode{};
  return master_ >= 0 && ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

// Retries short writes and EINTR; any other error or a 0-byte write stops silently.
void TerminalProgram::type(const std::string& text) {
  size_t done = 0;
  while (master_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Drains output until the terminal closes or the deadline passes, then reaps with the time left;
// clearing pid_ keeps the destructor from waiting again and makes a second call return -1.
int TerminalProgram::wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ms_left(deadline) > 0 && read_some(ms_left(deadline))) {
  }
  const int code = wait_bounded(pid_, ms_left(deadline));
  pid_ = -1;
  return code;
}

BackgroundProgram::BackgroundProgram(std::vector<std::string> argv, std::string output_path,
                                     std::vector<std::string> extra_env)
    : argv_(std::move(argv)), output_path_(std::move(output_path)), extra_env_(std::move(extra_env)) {}

BackgroundProgram::~BackgroundProgram() { stop(); }

// Refuses a second start while pid_ is set. The child's environment is this process's environ
// followed by extra_env_, so a name in both appears twice.
bool BackgroundProgram::start() {
  if (argv_.empty() || pid_ > 0) return false;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env_.begin(), extra_env_.end());
  std::vector<char*> envp;
  // envp points into env_strings, which must outlive the spawn below.
  for (std::string& e : env_strings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // fd 1 is opened first so the dup2 after it copies the file onto fd 2; both streams then share
  // one offset in a file truncated at each start.
  posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_ = spawn(argv_, actions, envp.data());
  return pid_ > 0;
}

// Reaps the child once it ended and keeps its code in exit_code_; with pid_ cleared, later calls
// return false without calling waitpid.
bool BackgroundProgram::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  exit_code_ = decode_status(status);
  pid_ = -1;
  return false;
}

// An ended child just returns its saved code; a running one gets SIGTERM and up to 10 s to exit
// before wait_bounded's SIGKILL.
int BackgroundProgram::stop() {
  if (!running()) return exit_code_;
  ::kill(pid_, SIGTERM);
  exit_code_ = wait_bounded(pid_, 10000);
  pid_ = -1;
  return exit_code_;
}

namespace {

// A file of /proc, "" when its process is gone.
std::string read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return all;
  // statm counts pages, so with 4096-byte pages each page is 4 kB.
  const long page_kb = ::sysconf(_SC_PAGESIZE) / 1024;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    const std::string stat = read_proc(base + "/stat");
    // The name runs from the first '(' to the last ')', since a command name may itself hold
    // parentheses or spaces; a process that vanished mid-scan gives an empty stat and is skipped.
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessInfo p;
    p.pid = static_cast<pid_t>(std::atoi(e->d_name));
    p.name = stat.substr(open + 1, close - open - 1);
    int parent = 0;
    // After ')' come the one-letter state, skipped by %*c, and then the parent pid.
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) continue;
    p.parent = parent;
    long pages = 0;
    // The second statm field is the count of resident pages.
    if (std::sscanf(read_proc(base + "/statm").c_str(), "%*d %ld", &pages) == 1) p.rss_kb = pages * page_kb;
    const std::string status = read_proc(base + "/status");
    const size_t data = status.find("VmData:");
    // atol skips the spaces after "VmData:" and stops at " kB".
    if (data != std::string::npos) p.data_kb = std::atol(status.c_str() + data + 7);
    all.push_back(p);
  }
  ::closedir(proc);
  return all;
}

std::vector<ProcessInfo> process_tree(pid_t root, const std::vector<ProcessInfo>& all) {
  std::vector<ProcessInfo> tree;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (const ProcessInfo& p : all) {
      if (p.pid == at) tree.push_back(p);
      if (p.parent == at) todo.push_back(p.pid);
    }
  }
  return tree;
}

// E.g. status_kb("VmRSS:") on the line "VmRSS:   1234 kB" gives 1234: one character after the
// field is skipped and stol skips the remaining spaces. -1 when no line starts with field.
long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
  }
  return -1;
}

}  // namespace kestrova_testing
