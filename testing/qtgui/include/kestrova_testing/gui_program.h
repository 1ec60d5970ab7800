// The real configuration program on the test's X display (the test itself runs under
// `xvfb-run -a`), started from a staged install tree, with its windows found, keyed and
// photographed through xdotool and ImageMagick:
//
//   kestrova_testing::InstallTree tree;
//   GuiProgram app(tree.install_program("ovradconfig"), {{"XDG_CONFIG_HOME=" + cfg}});
//   ASSERT_TRUE(app.start());
//   const std::string id = wait_window("^Kestrova$", 20000);
//   screenshot_window(id, "main-window");
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrova_testing {

class GuiProgram {
public:
  // `env` holds extra NAME=value pairs; `as_nobody` runs the program as uid and gid
  // 65534 without supplementary groups (setpriv), for the non-root branches. Unless `env`
  // names a folder, XDG_RUNTIME_DIR is one private folder per user for the whole test
  // process (an empty XDG_RUNTIME_DIR= counts as not named).
  GuiProgram(std::string program, std::vector<std::string> env = {},
             std::vector<std::string> args = {}, bool as_nobody = false);
  ~GuiProgram();   // kills the program (by its own id) when it still runs
  GuiProgram(const GuiProgram&) = delete;
  GuiProgram& operator=(const GuiProgram&) = delete;

  bool start();
  bool running();
  // The exit code once it ended, or -1 when it still runs after `timeout_ms`.
  int wait_exit(int timeout_ms);
  // Ends it (SIGTERM, then SIGKILL) and returns its exit code.
  int stop();
  // Standard output and standard error so far.
  std::string output() const;
  pid_t pid() const { return pid_; }

private:
  std::string program_;
  std::vector<std::string> env_, args_;
  bool as_nobody_;
  std::string output_path_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// The id of a visible window whose name matches the regular expression, waiting at
// most `timeout_ms`; "" when none appeared. `pid` > 0 restricts the search to that process.
std::string wait_window(const std::string& name_regex, int timeout_ms, pid_t pid = 0);
// The window's name (title); "" when it cannot be read.
std::string window_name(const std::string& window_id);
// Focuses the window and sends it the key (xdotool key names: "Return", "Escape"...).
bool send_key(const std::string& window_id, const std::string& key);
// Every visible window of the process whose name matches the regular expression.
std::vector<std::string> find_windows(const std::string& name_regex, pid_t pid);
struct WindowSize {
  int width = 0, height = 0;
};
// The window's size as the X server reports it (0 x 0 when it cannot be read).
WindowSize window_size(const std::string& window_id);
// Clicks the left button at (x, y) inside the window.
bool click_window(const std::string& window_id, int x, int y);
// Focuses the window and types the text, `delay_ms` between keys.
bool type_into(const std::string& window_id, const std::string& text, int delay_ms = 20);
// Asks `done` every 100 ms until it answers true or `timeout_ms` (of the clock, however
// long each answer takes) passed; its last answer.
bool poll_until(const std::function<bool()>& done, int timeout_ms);
// A signature of the window's pixels as the X server holds them ("" when it cannot be read).
std::string window_picture(const std::string& window_id);
// Waits at most `timeout_ms` until the window's picture differs from `before` (any picture
// when `before` is "") and holds still over two looks: what an action changed is painted
// in full, so the next click finds the widgets where they are drawn. Returns the picture,
// or "" when it did not settle.
std::string wait_painted(const std::string& window_id, const std::string& before, int timeout_ms);
// Clicks at (x, y) inside the window and waits until it shows what the click changed (a
// page, a choice); false when nothing changed within `timeout_ms`.
bool click_and_wait(const std::string& window_id, int x, int y, int timeout_ms);
// A list opened by a click at (x, y) (a combo box's, a window of its own that takes the
// keys): opens it, presses the keys, and waits until it closed and the window shows the
// choice.
bool choose_from_list(const std::string& window_id, pid_t pid, int x, int y, const std::vector<std::string>& keys,
                      int timeout_ms);
// A box of the process (found by its name): once it is painted, types each field (Tab
// between them), then presses Return until it is gone.
bool fill_box(const std::string& box_id, pid_t pid, const std::string& name_regex,
              const std::vector<std::string>& fields, int timeout_ms);
// Captures the window from the X server into <artifacts>/<name>.png; returns the path
// or "".
std::string screenshot_window(const std::string& window_id, const std::string& name);

}  // namespace kestrova_testing
