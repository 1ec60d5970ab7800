// ovradconfig itself on an X display: first run, a second copy, read-only mode as an
// unprivileged user, the command line, and screenshots of the main window.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::GuiProgram;
using kestrova_testing::InstallTree;

constexpr int kWindowMs = 30000;

// Visible windows of the process with a name matching the expression (the setup wizard
// carries the product name, as the main window does).
size_t windowCount(const std::string& name_regex, pid_t pid) {
  std::string out;
  if (kestrova_testing::run_program({"xdotool", "search", "--onlyvisible", "--all", "--pid",
                                     std::to_string(pid), "--name", name_regex},
                                    &out, 10000) != 0) {
    return 0;
  }
  size_t count = 0;
  for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) ++count;
  return count;
}

class Program : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brandova\r\n");
    program = tree.install_program("ovradconfig");
    chmod(home.path().c_str(), 0777);
  }
  std::vector<std::string> env() const {
    return {"XDG_CONFIG_HOME=" + home.path(), "XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=xcb"};
  }
  void addCameras() {
    for (const char* camera : {"gate", "acam", "Zcam"}) {
      tree.write_file(std::string("etc/kestrova/stream.d/") + camera + ".conf",
                      std::string("stream = rtsp://10.0.0.9/") + camera + "\r\n");
    }
  }

  InstallTree tree;
  kestrova_testing::TempDir home;
  std::string program;
};

TEST_F(Program, VersionHelpAndFirstRunFiles) {
  tree.write_file("etc/kestrova/stream.d/.keep", "");
  unlink(tree.path("etc/kestrova/stream.d/.keep").c_str());
  rmdir(tree.stream_dir().c_str());

  // The parser answers before anything is created, with the project's version, also
  // where there is no display (as over ssh); a refused option is said and exits 1.
  std::string out;
  kestrova_testing::TempDir runtime;
  const std::string runtimeVar = "XDG_RUNTIME_DIR=" + runtime.path();
  for (const bool display : {true, false}) {
    SCOPED_TRACE(display ? "with a display" : "without a display");
    std::vector<std::string> command{"env", env()[0], runtimeVar, "QT_QPA_PLATFORM=xcb"};
    if (!display) command.insert(command.begin() + 1, {"-u", "DISPLAY"});
    auto with = [&](const char* argument) {
      out.clear();   // (run_program adds to it)
      std::vector<std::string> line = command;
      line.insert(line.end(), {program, argument});
      return line;
    };
    EXPECT_EQ(kestrova_testing::run_program(with("--version"), &out, 30000), 0) << out;
    EXPECT_EQ(out, "ovradconfig " KESTROVA_VERSION "\n");
    EXPECT_EQ(kestrova_testing::run_program(with("-v"), &out, 30000), 0) << out;
    EXPECT_EQ(out, "ovradconfig " KESTROVA_VERSION "\n");
    EXPECT_EQ(kestrova_testing::run_program(with("--help"), &out, 30000), 0) << out;
    EXPECT_NE(out.find("ovradconfig Utility"), std::string::npos) << out;
    EXPECT_NE(out.find("-o, --opengl"), std::string::npos) << out;
    EXPECT_NE(out.find("Use OpenGL rendering"), std::string::npos);
    // The help with Qt's own options too.
    EXPECT_EQ(kestrova_testing::run_program(with("--help-all"), &out, 30000), 0) << out;
    EXPECT_NE(out.find("ovradconfig Utility"), std::string::npos) << out;
    EXPECT_NE(out.find("--qmljsdebugger"), std::string::npos) << out;
    EXPECT_EQ(kestrova_testing::run_program(with("--no-such-option"), &out, 30000, true), 1) << out;
    EXPECT_NE(out.find("Unknown option 'no-such-option'"), std::string::npos) << out;
  }
  EXPECT_FALSE(tree.exists("etc/kestrova/ovrad.conf"));
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path())) << "a lock or socket made for an answer";

  // First run: the empty agent file and the camera folder appear, and with no company
  // registered the wizard opens over the main window.
  GuiProgram app(program, env());
  ASSERT_TRUE(app.start());
  const std::string main = kestrova_testing::wait_window("^Brandova$", kWindowMs, app.pid());
  ASSERT_FALSE(main.empty()) << app.output();
  EXPECT_TRUE(tree.exists("etc/kestrova/ovrad.conf"));
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), "");
  EXPECT_TRUE(tree.exists("etc/kestrova/stream.d"));
  kestrova_testing::poll_until([&] { return windowCount("^Brandova$", app.pid()) >= 2; }, kWindowMs);
  EXPECT_EQ(windowCount("^Brandova$", app.pid()), 2u);
  app.stop();
}

TEST_F(Program, SecondCopyIsTurnedAwayAndTheFirstKeepsRunning) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  addCameras();
  GuiProgram first(program, env());
  ASSERT_TRUE(first.start());
  const std::string main = kestrova_testing::wait_window("^Brandova$", kWindowMs, first.pid());
  ASSERT_FALSE(main.empty()) << first.output();
  kestrova_testing::wait_painted(main, "", kWindowMs);   // the first paint settled
  EXPECT_FALSE(kestrova_testing::screenshot_window(main, "ovradconfig-main-window").empty());

  // The second copy stops before it reads or makes anything of the configuration.
  const std::string extra = tree.stream_dir();
  for (const char* camera : {"gate", "acam", "Zcam"}) {
    unlink((extra + "/" + camera + ".conf").c_str());
  }
  rmdir(extra.c_str());
  GuiProgram second(program, env());
  ASSERT_TRUE(second.start());
  const std::string box = kestrova_testing::wait_window(".*", kWindowMs, second.pid());
  ASSERT_FALSE(box.empty()) << second.output();
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d"));
  kestrova_testing::wait_painted(box, "", kWindowMs);
  EXPECT_FALSE(kestrova_testing::screenshot_window(box, "ovradconfig-second-copy").empty());
  // Return, until the box is gone.
  EXPECT_TRUE(kestrova_testing::fill_box(box, second.pid(), ".*", {}, kWindowMs));
  EXPECT_EQ(second.wait_exit(20000), 0) << second.output();
  EXPECT_NE(second.output().find("Another instance of the Brandova Config utility is already running."),
            std::string::npos)
      << second.output();

  EXPECT_TRUE(first.running());
  EXPECT_EQ(kestrova_testing::window_name(main), "Brandova");
  first.stop();
}

// The names in a folder that start with "ovradconfig-".
std::vector<std::string> instanceFiles(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ovradconfig-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The single-instance lock and socket live in the user's own runtime folder, where no
// other local user can take or answer them first; never in the shared temporary folder.
TEST_F(Program, LockAndSocketStayInTheUsersOwnRuntimeFolder) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  kestrova_testing::TempDir shared, runtime, cache;
  chmod(shared.path().c_str(), 01777);   // as /tmp is
  const auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> vars = env();
    vars.push_back("TMPDIR=" + shared.path());
    vars.insert(vars.end(), extra.begin(), extra.end());
    GuiProgram app(program, vars);
    EXPECT_TRUE(app.start());
    EXPECT_FALSE(kestrova_testing::wait_window("^Brandova$", kWindowMs, app.pid()).empty()) << app.output();
    const std::vector<std::string> runtimeFiles = instanceFiles(runtime.path());
    const std::vector<std::string> cacheFiles = instanceFiles(cache.path() + "/kestrova");
    app.stop();
    return std::make_pair(runtimeFiles, cacheFiles);
  };

  auto [inRuntime, inCache] = run({"XDG_RUNTIME_DIR=" + runtime.path(), "XDG_CACHE_HOME=" + cache.path()});
  ASSERT_EQ(inRuntime.size(), 2u);
  EXPECT_EQ(inRuntime[1], inRuntime[0] + ".lock");
  struct stat st {};
  EXPECT_EQ(lstat((runtime.path() + "/" + inRuntime[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(inCache.empty());
  EXPECT_TRUE(instanceFiles(shared.path()).empty());

  // A runtime folder that others may enter, or that another user owns, is not the
  // user's own: the user's cache folder serves instead.
  for (const std::string& name : inRuntime) unlink((runtime.path() + "/" + name).c_str());
  for (const auto& [mode, owner] : {std::make_pair(0777, geteuid()), std::make_pair(0700, uid_t(65534))}) {
    if (geteuid() != 0 && owner != geteuid()) continue;
    for (const std::string& name : inCache) unlink((cache.path() + "/kestrova/" + name).c_str());
    ASSERT_EQ(chmod(runtime.path().c_str(), mode), 0);
    ASSERT_EQ(chown(runtime.path().c_str(), owner, gid_t(-1)), 0);
    std::tie(inRuntime, inCache) =
        run({"XDG_RUNTIME_DIR=" + runtime.path(), "XDG_CACHE_HOME=" + cache.path()});
    EXPECT_TRUE(inRuntime.empty()) << std::oct << mode << " " << std::dec << owner;
    EXPECT_EQ(inCache.size(), 2u) << std::oct << mode << " " << std::dec << owner;
    struct stat folder {};
    ASSERT_EQ(stat((cache.path() + "/kestrova").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_TRUE(instanceFiles(shared.path()).empty());
  }
  EXPECT_EQ(chown(runtime.path().c_str(), geteuid(), gid_t(-1)), 0);
}

// The branding file and the pictures it names are the group's: a pipe named as the logo
// and icon neither holds the start (every user's program, root's too) nor shows; a PNG
// picture file shows, read off the window's thread.
TEST_F(Program, BrandingPicturesNeverHoldTheStart) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  const std::string pipe = tree.path("etc/kestrova/logo.png");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0660), 0);
  tree.write_file("etc/kestrova/ovradconfig.conf",
                  "product_name = Brandova\r\nlogo = " + pipe + "\r\nfavicon = " + pipe + "\r\n");
  {
    GuiProgram app(program, env());
    ASSERT_TRUE(app.start());
    const std::string main = kestrova_testing::wait_window("^Brandova$", kWindowMs, app.pid());
    ASSERT_FALSE(main.empty()) << "the start waited on the pipe: " << app.output();
    EXPECT_TRUE(kestrova_testing::poll_until(
        [&] { return app.output().find("not used: it is not a regular file") != std::string::npos; }, kWindowMs))
        << app.output();
    app.stop();
  }

  // A logo of its own: a PNG picture (white with a black frame) named there.
  ASSERT_EQ(unlink(pipe.c_str()), 0);
  const std::string logo = tree.path("etc/kestrova/logo.png");
  cv::Mat frame(60, 200, CV_8UC1, cv::Scalar(0));
  frame(cv::Rect(4, 4, 192, 52)).setTo(255);
  std::vector<unsigned char> png;
  ASSERT_TRUE(cv::imencode(".png", frame, png));
  tree.write_file("etc/kestrova/logo.png", std::string(png.begin(), png.end()));
  tree.write_file("etc/kestrova/ovradconfig.conf",
                  "product_name = Brandova\r\nlogo = " + logo + "\r\nfavicon = " + logo + "\r\n");
  GuiProgram app(program, env());
  ASSERT_TRUE(app.start());
  const std::string main = kestrova_testing::wait_window("^Brandova$", kWindowMs, app.pid());
  ASSERT_FALSE(main.empty()) << app.output();
  kestrova_testing::wait_painted(main, "", kWindowMs);
  EXPECT_FALSE(kestrova_testing::screenshot_window(main, "ovradconfig-main-window-own-logo").empty());
  EXPECT_EQ(app.output().find("not used"), std::string::npos) << app.output();
  app.stop();
}

TEST_F(Program, ReadOnlyModeForAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  // No company registered: a writable program opens the wizard over the main window.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\nupload_data = 0\r\n");
  addCameras();
  // Everyone may read and run the tree; only root may write it.
  chmod(tree.root().c_str(), 0755);
  // The program reports its main window and the controls it disabled (startup marker).
  std::vector<std::string> marked = env();
  marked.push_back("KESTROVA_STARTUP_MARKER=1");
  const std::vector<std::string> editing = {"actionAgent_Settings", "actionData_Destionations",
                                            "actionDetection_Mask", "pushButtonAddCamera",
                                            "pushButtonDeleteCamera", "pushButtonEditCamera"};
  const std::string kReadOnlySaid =
      "ovradconfig says: Read-only mode: this account may not change the configuration, so editing is switched off.\n";
  auto disabledControls = [](const std::string& output) {
    const std::string tag = "ovradconfig disabled controls:";
    const size_t at = output.find(tag);
    if (at == std::string::npos) return std::string();
    return output.substr(at + tag.size(), output.find('\n', at) - at - tag.size()) + " ";
  };

  // Writable (root), the same tree: the wizard opens and the editing controls are enabled.
  {
    GuiProgram app(program, marked);
    ASSERT_TRUE(app.start());
    ASSERT_FALSE(kestrova_testing::wait_window("^Brandova$", kWindowMs, app.pid()).empty()) << app.output();
    EXPECT_TRUE(kestrova_testing::poll_until([&] { return windowCount("^Brandova$", app.pid()) == 2; }, kWindowMs));
    ASSERT_TRUE(kestrova_testing::poll_until(
        [&] { return app.output().find("disabled controls:") != std::string::npos; }, kWindowMs))
        << app.output();
    for (const std::string& control : editing) {
      EXPECT_EQ(disabledControls(app.output()).find(" " + control + " "), std::string::npos) << control;
    }
    EXPECT_EQ(app.output().find(kReadOnlySaid), std::string::npos) << app.output();
    app.stop();
  }
  // The main window shows at once (the check runs off its thread) and the warning comes
  // over it; Close ends the program.
  {
    GuiProgram app(program, marked, {}, true);
    ASSERT_TRUE(app.start());
    const std::string box = kestrova_testing::wait_window("^Brandova Agent Configuration$", kWindowMs, app.pid());
    ASSERT_FALSE(box.empty()) << app.output();
    EXPECT_NE(app.output().find("main window shown"), std::string::npos) << app.output();
    kestrova_testing::wait_painted(box, "", kWindowMs);
    EXPECT_FALSE(kestrova_testing::screenshot_window(box, "ovradconfig-read-only-warning").empty());
    EXPECT_TRUE(kestrova_testing::send_key(box, "Escape"));
    EXPECT_EQ(app.wait_exit(20000), 0) << app.output();
    EXPECT_EQ(app.output().find("disabled controls:"), std::string::npos) << app.output();
  }
  // OK goes on read-only: the main window opens with the six editing controls disabled and
  // says so in its status bar, and the wizard does not open.
  {
    GuiProgram app(program, marked, {}, true);
    ASSERT_TRUE(app.start());
    const std::string box = kestrova_testing::wait_window("^Brandova Agent Configuration$", kWindowMs, app.pid());
    ASSERT_FALSE(box.empty()) << app.output();
    EXPECT_TRUE(kestrova_testing::fill_box(box, app.pid(), "^Brandova Agent Configuration$", {}, kWindowMs));
    const std::string main = kestrova_testing::wait_window("^Brandova$", kWindowMs, app.pid());
    ASSERT_FALSE(main.empty()) << app.output();
    ASSERT_TRUE(kestrova_testing::poll_until(
        [&] { return app.output().find("disabled controls:") != std::string::npos; }, kWindowMs))
        << app.output();
    EXPECT_NE(app.output().find("main window shown"), std::string::npos) << app.output();
    for (const std::string& control : editing) {
      EXPECT_NE(disabledControls(app.output()).find(" " + control + " "), std::string::npos)
          << control << " in:" << disabledControls(app.output());
    }
    // Once the warning is gone the window itself still says it is read-only.
    EXPECT_NE(app.output().find(kReadOnlySaid), std::string::npos) << app.output();
    kestrova_testing::wait_painted(main, "", kWindowMs);
    EXPECT_FALSE(kestrova_testing::screenshot_window(main, "ovradconfig-read-only-main-window").empty());
    // The Configure menu shows what cannot be used.
    const std::vector<std::string> shown = kestrova_testing::find_windows(".*", app.pid());
    EXPECT_TRUE(kestrova_testing::send_key(main, "alt+c"));
    std::string menu;
    EXPECT_TRUE(kestrova_testing::poll_until(
        [&] {
          for (const std::string& id : kestrova_testing::find_windows(".*", app.pid())) {
            if (std::find(shown.begin(), shown.end(), id) == shown.end()) menu = id;
          }
          return !menu.empty();
        },
        kWindowMs));
    if (!menu.empty()) {
      kestrova_testing::wait_painted(menu, "", kWindowMs);
      EXPECT_FALSE(kestrova_testing::screenshot_window(menu, "ovradconfig-read-only-configure-menu").empty());
    }
    EXPECT_TRUE(kestrova_testing::send_key(main, "Escape"));
    usleep(1000 * 1000);   // no wizard follows (a window that is not there has no event to wait on)
    EXPECT_EQ(windowCount("^Brandova$", app.pid()), 1u);
    EXPECT_TRUE(app.running());
    app.stop();
  }
}

}  // namespace

// Without -o the windows draw in software and no OpenGL driver is loaded (it would delay
// the first window); with -o the driver is there for the OpenGL canvas.
// Qt's own options, which --help-all's Qt part stands for, start the program as they are
// meant to (they were once refused as unknown before the window could open).
TEST_F(Program, TakesQtsOwnOptions) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr) << "runs under Xvfb";
  std::vector<std::string> marked = env();
  marked.push_back("KESTROVA_STARTUP_MARKER=1");
  const std::vector<std::vector<std::string>> cases = {
      {"-platform", "xcb"}, {"-display", display}, {"--platform", "xcb", "-reverse"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    GuiProgram app(program, marked, args);
    ASSERT_TRUE(app.start());
    EXPECT_TRUE(kestrova_testing::poll_until(
        [&] { return app.output().find("main window shown") != std::string::npos || !app.running(); }, kWindowMs));
    EXPECT_NE(app.output().find("main window shown"), std::string::npos) << app.output();
    app.stop();
  }
}

TEST_F(Program, LoadsAnOpenGLDriverOnlyWhenAskedFor) {
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  addCameras();
  std::vector<std::string> marked = env();
  marked.push_back("KESTROVA_STARTUP_MARKER=1");
  for (const bool openGL : {false, true}) {
    GuiProgram app(program, marked, openGL ? std::vector<std::string>{"-o"} : std::vector<std::string>{});
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(kestrova_testing::poll_until(
        [&] { return app.output().find("main window shown") != std::string::npos; }, kWindowMs))
        << app.output();
    std::ifstream maps("/proc/" + std::to_string(app.pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("libGLX_mesa") != std::string::npos, openGL) << "-o: " << openGL;
    EXPECT_EQ(mapped.find("libqxcb-glx-integration") != std::string::npos, openGL) << "-o: " << openGL;
    app.stop();
  }
}
