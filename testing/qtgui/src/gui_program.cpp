/*
 * Drives a real GUI program from outside for end-to-end tests. GuiProgram starts it through env
 * (behind setpriv when run as another user) with both outputs in a temporary file, and reaps it on
 * stop or destruction. The free functions find, key, click, type into and photograph its windows
 * by running xdotool and ImageMagick's import through run_program. Changes on screen are found by
 * comparing pixel signatures: wait_painted waits for one that differs from a before-picture and
 * repeats on two looks in a row, which click_and_wait, choose_from_list and fill_box build on.
 * Each step is bounded by a timeout and fails as false or "".
 */
#include "kestrova_testing/gui_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "kestrova_testing/process.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"

extern char** environ;

namespace kestrova_testing {

namespace {

// One private runtime folder (XDG_RUNTIME_DIR) per user for the programs a test process
// starts: copies of one user find each other there, their lock files and sockets never
// land in /tmp itself, and the folder goes when the test process ends.
std::string runtime_dir(bool as_nobody) {
  // Slot 0 holds the current user's folder, slot 1 the one for uid 65534; each is made on first
  // use and lives until static destruction at process exit.
  static std::unique_ptr<TempDir> dirs[2];
  std::unique_ptr<TempDir>& dir = dirs[as_nobody ? 1 : 0];
  if (!dir) {
    dir = std::make_unique<TempDir>();   // mode 0700, as a session's runtime folder
    if (as_nobody && chown(dir->path().c_str(), 65534, 65534) != 0) {
      // Not the user's own then: the program falls back to a folder of its own.
    }
  }
  return dir->path();
}

// Drops trailing newlines, carriage returns and spaces from tool output, e.g. "12345\n" becomes
// "12345".
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

GuiProgram::GuiProgram(std::string program, std::vector<std::string> env,
                       std::vector<std::string> args, bool as_nobody)
    : program_(std::move(program)), env_(std::move(env)), args_(std::move(args)),
      as_nobody_(as_nobody) {}

GuiProgram::~GuiProgram() {
  // Stops only a child that was started and not yet reaped; the output file is removed either way.
  if (pid_ > 0 && exit_code_ < 0) stop();
  if (!output_path_.empty()) unlink(output_path_.c_str());
}

// Builds, e.g., setpriv --reuid=65534 --regid=65534 --clear-groups env A=1 XDG_RUNTIME_DIR=<dir>
// program args...; env adds the pairs on top of the inherited environment before starting
// program_.
bool GuiProgram::start() {
  std::vector<std::string> argv;
  if (as_nobody_) {
    for (const char* part : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
      argv.push_back(part);
    }
  }
  argv.push_back("env");
  bool runtime_named = false;
  for (const std::string& pair : env_) {
    // An empty XDG_RUNTIME_DIR= is dropped, not passed, so the shared folder below is supplied
    // instead.
    if (pair == "XDG_RUNTIME_DIR=") continue;
    if (pair.rfind("XDG_RUNTIME_DIR=", 0) == 0) runtime_named = true;
    argv.push_back(pair);
  }
  if (!runtime_named) argv.push_back("XDG_RUNTIME_DIR=" + runtime_dir(as_nobody_));
  argv.push_back(program_);
  for (const std::string& arg : args_) argv.push_back(arg);

  const std::string dir = temp_base();
  char pattern[4096];
  // mkstemp replaces XXXXXX and creates the file, open for writing, before the spawn.
  snprintf(pattern, sizeof pattern, "%s/gui-program-XXXXXX", dir.c_str());
  const int fd = mkstemp(pattern);
  if (fd < 0) return false;
  output_path_ = pattern;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both streams share the one descriptor, so their text lands in write order; the addclose drops
  // the extra copy in the child.
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(&arg[0]);
  raw.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy is closed; output() reopens the file by its path.
  close(fd);
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

bool GuiProgram::running() {
  if (pid_ <= 0 || exit_code_ >= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    // The same shell-style code as decode_status: 128 plus the signal for a program that was
    // killed.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int GuiProgram::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (exit_code_ >= 0) return exit_code_;
  // A check every 20 ms, so a timeout of 0 still checks once; time spent in waitpid is not
  // counted.
  for (int waited = 0; waited <= timeout_ms; waited += 20) {
    if (!running()) return exit_code_;
    usleep(20 * 1000);
  }
  return -1;
}

int GuiProgram::stop() {
  if (pid_ <= 0) return -1;
  if (running()) {
    kill(pid_, SIGTERM);
    // SIGTERM gets 5 s to end the program before it is killed.
    if (wait_exit(5000) < 0) {
      // wait_bounded kills this one child by its id and reaps it.
      exit_code_ = wait_bounded(pid_, 0);
    }
  }
  return exit_code_;
}

// Rereads the whole file on each call, so it holds everything written since start.
std::string GuiProgram::output() const {
  std::ifstream in(output_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string wait_window(const std::string& name_regex, int timeout_ms, pid_t pid) {
  std::vector<std::string> argv = {"xdotool", "search", "--sync", "--onlyvisible"};
  if (pid > 0) {
    argv.push_back("--all");   // the process and the name, not either
    argv.push_back("--pid");
    argv.push_back(std::to_string(pid));
  }
  argv.push_back("--name");
  argv.push_back(name_regex);
  // xdotool gives up at once on an X error, such as a window of a program that just ended
  // going away while it is looked at: it is asked again until the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    out.clear();
    // Each attempt gets only the time that remains; with --sync xdotool waits until a match
    // appears, so an exit of 0 means a window was found.
    if (run_program(argv, &out, static_cast<int>(left)) == 0) break;
    usleep(50 * 1000);
  }
  std::istringstream lines(out);
  std::string first;
  // When several windows match, only the first id is returned.
  std::getline(lines, first);
  return trimmed(first);
}

std::string window_name(const std::string& window_id) {
  std::string out;
  if (run_program({"xdotool", "getwindowname", window_id}, &out, 10000) != 0) return "";
  return trimmed(out);
}

bool send_key(const std::string& window_id, const std::string& key) {
  // --sync waits until the focus arrived; --clearmodifiers releases held modifier keys so the key
  // arrives alone.
  return run_program({"xdotool", "windowfocus", "--sync", window_id, "key", "--clearmodifiers",
                      key},
                     nullptr, 10000) == 0;
}

std::vector<std::string> find_windows(const std::string& name_regex, pid_t pid) {
  std::string out;
  // The exit code is ignored: whatever ids were printed are returned, and none gives an empty
  // list.
  run_program({"xdotool", "search", "--onlyvisible", "--all", "--pid", std::to_string(pid), "--name",
               name_regex},
              &out, 10000);
  std::vector<std::string> ids;
  std::istringstream lines(out);
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

WindowSize window_size(const std::string& window_id) {
  std::string out;
  run_program({"xdotool", "getwindowgeometry", "--shell", window_id}, &out, 10000);
  WindowSize size;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // --shell prints lines such as WIDTH=640 and HEIGHT=480; a missing line leaves that side 0.
    if (line.rfind("WIDTH=", 0) == 0) size.width = std::atoi(line.c_str() + 6);
    if (line.rfind("HEIGHT=", 0) == 0) size.height = std::atoi(line.c_str() + 7);
  }
  return size;
}

bool click_window(const std::string& window_id, int x, int y) {
  return run_program({"xdotool", "mousemove", "--window", window_id, std::to_string(x), std::to_string(y),
                      "click", "1"},
                     nullptr, 10000) == 0;
}

bool type_into(const std::string& window_id, const std::string& text, int delay_ms) {
  return run_program({"xdotool", "windowfocus", "--sync", window_id, "type", "--delay",
                      std::to_string(delay_ms), text},
                     nullptr, 30000) == 0;
}

// The deadline is checked before each call, so a slow done() can run past it; done() is asked once
// more after the deadline and that answer returned.
bool poll_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    usleep(100 * 1000);
  }
  return done();
}

std::string window_picture(const std::string& window_id) {
  std::string out;
  // %# prints ImageMagick's signature of the pixels, so equal pictures give equal strings without
  // saving an image.
  if (run_program({"import", "-window", window_id, "-format", "%#", "info:-"}, &out, 20000) != 0) return "";
  return trimmed(out);
}

std::string wait_painted(const std::string& window_id, const std::string& before, int timeout_ms) {
  std::string settled;
  std::string last;
  poll_until(
      [&] {
        const std::string now = window_picture(window_id);
        // A look counts only when readable, different from before and equal to the previous look,
        // i.e. two matching looks at least 100 ms apart.
        if (!now.empty() && now != before && now == last) settled = now;
        last = now;
        return !settled.empty();
      },
      timeout_ms);
  return settled;
}

std::string screenshot_window(const std::string& window_id, const std::string& name) {
  const std::string path = artifacts_dir() + "/" + name + ".png";
  return run_program({"import", "-window", window_id, path}, nullptr, 20000) == 0 ? path
                                                                                    : std::string();
}

bool click_and_wait(const std::string& window_id, int x, int y, int timeout_ms) {
  // The before-picture is taken first, so a click that changes nothing leaves wait_painted running
  // until the timeout.
  const std::string before = window_picture(window_id);
  return click_window(window_id, x, y) && !wait_painted(window_id, before, timeout_ms).empty();
}

bool choose_from_list(const std::string& window_id, pid_t pid, int x, int y, const std::vector<std::string>& keys,
                      int timeout_ms) {
  const std::string before = window_picture(window_id);
  // The opened list shows as one more visible window of the process than before the click, and its
  // close as the count coming back.
  const size_t windows = find_windows(".*", pid).size();
  if (!click_window(window_id, x, y)) return false;
  if (!poll_until([&] { return find_windows(".*", pid).size() > windows; }, timeout_ms)) return false;
  for (const std::string& key : keys) {
    if (!send_key(window_id, key)) return false;
  }
  return poll_until([&] { return find_windows(".*", pid).size() == windows; }, timeout_ms) &&
         !wait_painted(window_id, before, timeout_ms).empty();
}

bool fill_box(const std::string& box_id, pid_t pid, const std::string& name_regex,
              const std::vector<std::string>& fields, int timeout_ms) {
  // before is "", so any settled picture will do: typing starts only after the box is drawn.
  if (wait_painted(box_id, "", timeout_ms).empty()) return false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0 && !send_key(box_id, "Tab")) return false;
    // 10 ms between keys instead of the default 20.
    if (!type_into(box_id, fields[i], 10)) return false;
  }
  // Return is pressed again each round, up to about every 1.1 s, until no visible window of pid
  // matches name_regex, so a press that closed nothing is repeated.
  return poll_until(
      [&] {
        send_key(box_id, "Return");
        return poll_until([&] { return find_windows(name_regex, pid).empty(); }, 1000);
      },
      timeout_ms);
}

}  // namespace kestrova_testing
