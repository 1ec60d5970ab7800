/*
 * Runs a beanstalkd child for a test's lifetime. The constructor makes a temporary folder, then
 * tries up to five free ports, spawning the server with its output in a log inside that folder and
 * counting it as running only once it accepts TCP connections. stop() ends it with SIGTERM, then
 * SIGKILL, and the destructor removes the folder.
 */
#include "kestrova_testing/beanstalkd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kestrova_testing/tcp.h"
#include "kestrova_testing/temp_dir.h"

extern char** environ;

namespace kestrova_testing {

namespace {

// WNOHANG never blocks; true only when the child was reaped now, and after that the pid can no
// longer be waited on.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

Beanstalkd::Beanstalkd(std::vector<std::string> extra_args) {
  dir_ = make_temp_dir("kestrova-beanstalkd");
  if (dir_.empty()) {
    error_ = "cannot create a temporary folder under " + temp_base();
    return;
  }
  // Another process may take the port between choosing and binding it: try a few.
  for (int attempt = 0; attempt < 5 && !running(); ++attempt) {
    const int port = free_tcp_port();
    if (port > 0 && start_on(port, extra_args)) return;
  }
  // Otherwise error_ keeps the last attempt's reason.
  if (error_.empty()) error_ = "beanstalkd did not start";
}

Beanstalkd::~Beanstalkd() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir_, ec);
  }
}

bool Beanstalkd::start_on(int port, const std::vector<std::string>& extra_args) {
  const std::string port_text = std::to_string(port);
  std::vector<std::string> args = {"beanstalkd", "-l", host_, "-p", port_text};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // &a[0] gives writable pointers into args, which outlive the spawn.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  const std::string log = dir_ + "/beanstalkd.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Stdout is opened on the log first, then duplicated to stderr, so both append to the same file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "beanstalkd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "cannot run beanstalkd (is it installed?)";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // An early exit, such as the port already taken, returns false so the constructor tries
    // another port.
    if (exited(pid)) {
      error_ = "beanstalkd exited at start (port " + port_text + ")";
      return false;
    }
    if (wait_for_tcp(host_, port, 50)) {
      // pid_ is set only once the server listens, so running() means it accepts connections.
      pid_ = pid;
      port_ = port;
      error_.clear();
      return true;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The server was killed and reaped after not listening within 5 s.
  error_ = "beanstalkd did not listen on port " + port_text;
  return false;
}

bool Beanstalkd::drain() { return running() && ::kill(pid_, SIGUSR1) == 0; }

// Polls every 5 ms for up to 5 s after SIGTERM before SIGKILL; pid_ at -1 makes further calls
// no-ops.
void Beanstalkd::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!exited(pid_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

}  // namespace kestrova_testing
