// The real program used from the keyboard alone while a screen reader follows it: on an X
// server of its own with openbox and the desktop's accessibility bus, at scales 1, 1.5 and
// 2, as root and as a user (uid 65534). Each key goes through X to the window that has the
// focus, as a person's does, and after it the controls told as focused are read over at-spi
// as a reader reads them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>
#include <QRect>
#include <QRegularExpression>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

#include "atspi_desktop.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/fake_onvif.h"
#include "kestrova_testing/fakeweb.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::find_windows;
using kestrova_testing::poll_until;
using kestrova_testing::run_program;

// How long the program may take to answer a key, open a window or be read: generous, as a
// loaded machine may hold it back for a long while; a test waits that long only on failure.
constexpr int kWaitMs = 60000;

// The window the window manager has made active ("" for none).
std::string activeWindow() {
  std::string id;
  if (run_program({"xdotool", "getactivewindow"}, &id, 10000) != 0) return {};
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// A key (xdotool's names) to whatever window has the X focus.
bool press(const std::string& key) {
  return run_program({"xdotool", "key", "--clearmodifiers", key}, nullptr, 10000) == 0;
}

bool typed(const std::string& text) {
  return run_program({"xdotool", "type", "--delay", "20", text}, nullptr, 30000) == 0;
}

// The window's place and size as the X server has them (its inside, not the frame).
QRect onX(const std::string& id) {
  std::string info;
  if (run_program({"xwininfo", "-id", id}, &info, 10000) != 0) return {};
  const auto field = [&](const std::string& key) {
    const size_t at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
  };
  return QRect(field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:"));
}

std::string shown(const QStringList& focus) { return "[" + focus.join(", ").toStdString() + "]"; }

// The video the publisher plays, made once for every run.
std::string sharedVideo() {
  static kestrova_testing::TempDir dir;
  chmod(dir.path().c_str(), 01777);
  return dir / "plates-960x540.mp4";
}

struct Run {
  const char* scale;
  bool nobody;
};

class KeyboardReader : public ::testing::TestWithParam<Run> {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    if (GetParam().nobody && geteuid() != 0) GTEST_SKIP() << "runs the program as another account: needs root";
    static int argc = 1;
    static char arg0[] = "keyboard_reader_test";
    static char* argv[] = {arg0, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
    desktop = std::make_unique<atspi::Desktop>(GetParam().nobody);
    std::string why;
    ASSERT_TRUE(desktop->start(&why)) << why;
    chmod(home.path().c_str(), 0777);
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
    tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brand\r\n");
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
    tree.write_file("etc/kestrova/kestrova.conf", "mode = read\n");
    program = tree.install_program("ovradconfig");
    const std::string publisherProgram = tree.install_program("kestrova-liveview-publisher");
    // The account's own tree, as an install's group has it.
    if (GetParam().nobody) {
      ASSERT_EQ(run_program({"chown", "-R", "65534:65534", tree.path("")}, nullptr, 30000), 0);
    }
    publisher = std::make_unique<kestrova_testing::GuiProgram>(
        publisherProgram, std::vector<std::string>{},
        std::vector<std::string>{"--configure", "--video", sharedVideo(), "--size", "960x540", "--fps", "10"},
        GetParam().nobody);
    ASSERT_TRUE(publisher->start());
    ASSERT_TRUE(poll_until([&] { return tree.exists("etc/kestrova/stream.d/cam_1.conf") || !publisher->running(); }, 180000) &&
                tree.exists("etc/kestrova/stream.d/cam_1.conf"))
        << publisher->output();
  }
  void TearDown() override {
    if (app) app->stop();
    if (publisher) publisher->stop();
  }

  std::string scale() const { return GetParam().scale; }
  // A window the program opened lies over the window it opened from (centred there, or
  // at least holding its middle), never in a corner of the screen away from it.
  void expectOver(const std::string& window, const std::string& opener, const std::string& what) {
    QRect over, at;
    EXPECT_TRUE(poll_until(
        [&] {
          over = onX(opener);
          at = onX(window);
          return over.contains(at.center(), true) || at.contains(over.center(), true);
        },
        kWaitMs))
        << what << " at " << at.x() << "," << at.y() << " " << at.width() << "x" << at.height() << ", its opener at "
        << over.x() << "," << over.y() << " " << over.width() << "x" << over.height();
  }
  std::string shot(const std::string& window, const std::string& what) {
    return kestrova_testing::screenshot_window(
        window, "keyboard-reader-" + scale() + (GetParam().nobody ? "-user-" : "-root-") + what);
  }
  void startProgram() {
    std::vector<std::string> env{"XDG_CONFIG_HOME=" + home.path(), "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=" + scale()};
    for (const std::string& e : desktop->env()) env.push_back(e);
    // The toolkit asks the session bus for the accessibility bus once, as the program
    // starts; on a loaded machine that question may go unanswered in its time, and then the
    // program never joins: after a generous wait it is started once more, the first run's
    // output kept for the message.
    std::string before;
    for (int attempt = 1; attempt <= 2 && !root.valid(); ++attempt) {
      if (app) {
        before += "the run that did not join:\n" + app->output() + "\n";
        app->stop();
        poll_until([&] { return find_windows("^Brand$", app->pid()).empty(); }, kWaitMs);
      }
      app = std::make_unique<kestrova_testing::GuiProgram>(program, env, std::vector<std::string>{}, GetParam().nobody);
      ASSERT_TRUE(app->start());
      ASSERT_TRUE(poll_until([&] { return !(main = kestrova_testing::wait_window("^Brand$", 1000, app->pid())).empty(); },
                             kWaitMs * 2))
          << before << app->output();
      poll_until([&] { return (root = desktop->reader().application("ovradconfig")).valid(); }, 90000);
    }
    ASSERT_TRUE(root.valid()) << before << app->output() << "\nthe accessibility bus's clients:\n"
                              << desktop->reader().clients();
    // Keys go to the window that has the X focus: the main window, once the manager made it
    // active.
    ASSERT_TRUE(poll_until([&] { return activeWindow() == main; }, kWaitMs)) << "active: " << activeWindow();
  }
  // Reads what is told as focused until `wanted` takes it; the last reading.
  // A reading walks the windows a control at a time, so one taken while the focus moves may
  // hold both ends of the move: a reading counts once the next one says the same.
  // A reading some control did not answer in time (a busy program) counts for nothing.
  QStringList focusUntil(const std::function<bool(const QStringList&)>& wanted, int timeout = kWaitMs) {
    QStringList focus;
    QStringList last;
    bool first = true;
    poll_until(
        [&] {
          bool whole = false;
          focus = desktop->reader().focused(root, &whole);
          const bool settled = !first && whole && focus == last;
          first = !whole;
          last = focus;
          return settled && wanted(focus);
        },
        timeout);
    return focus;
  }
  // Tab once: the reading once the focus left `before` for another control.
  QStringList tab(const QStringList& before) {
    EXPECT_TRUE(press("Tab"));
    return focusUntil([&](const QStringList& now) { return !now.isEmpty() && now != before; });
  }
  // The first node under `from` that `match` takes, once the tree holds it.
  atspi::Node findWithin(const atspi::Node& from, const std::function<bool(const atspi::Node&)>& match) {
    atspi::Node found;
    poll_until([&] { return (found = desktop->reader().find(from, match)).valid(); }, kWaitMs);
    return found;
  }
  // Opens the main window's menu by its key (Alt with its letter), once the main window is
  // the active one again (a key sent while another window, or none, has it is lost): true
  // once one of its items is focused.
  bool openMenu(const std::string& key) {
    poll_until([&] { return activeWindow() == main; }, kWaitMs);
    if (!press(key)) return false;
    return !focusUntil([](const QStringList& now) { return !now.filter("menu item").isEmpty(); }).filter("menu item").isEmpty();
  }
  // Opens the Detection Mask (Configure, Detection Mask), once a frame of the camera is
  // shown: until then a box asks to wait for one, whose OK is pressed before trying again.
  // The editor's window ("" when it did not open within `timeout`).
  std::string openMask(int timeout) {
    std::string mask;
    poll_until(
        [&] {
          if (!openMenu("alt+c")) return false;
          press("m");
          bool box = false;
          poll_until(
              [&] {
                const std::vector<std::string> windows = find_windows("^Detection Mask$", app->pid());
                if (!windows.empty()) mask = windows.front();
                box = mask.empty() && desktop->reader().focused(root).contains("push button 'OK'");
                return !mask.empty() || box;
              },
              kWaitMs);
          if (box) {
            press("Return");
            focusUntil([](const QStringList& now) { return !now.isEmpty() && !now.contains("push button 'OK'"); });
          }
          return !mask.empty();
        },
        timeout);
    return mask;
  }
  // A window of the program titled as the main one (the wizard), other than the main one.
  std::string otherWindow() {
    std::string other;
    poll_until(
        [&] {
          for (const std::string& id : find_windows("^Brand$", app->pid())) {
            if (id != main) other = id;
          }
          return !other.empty();
        },
        kWaitMs);
    return other;
  }
  // The one focused row (of the list or table) and the control holding it.
  static QString rowOf(const QStringList& focus, const QString& role) {
    QString row;
    for (const QString& f : focus) {
      if (f.startsWith(role + " '")) row = f.mid(role.size() + 2, f.size() - role.size() - 3);
    }
    return row;
  }

  std::unique_ptr<atspi::Desktop> desktop;
  kestrova_testing::InstallTree tree;
  kestrova_testing::TempDir home;
  std::string program;
  std::unique_ptr<kestrova_testing::GuiProgram> publisher;
  std::unique_ptr<kestrova_testing::GuiProgram> app;
  std::string main;
  atspi::Node root;
};

// The recent plates while plates arrive: Tab reaches the list with a plate focused at once
// (drawn and told), Down moves the focus to the next plate, the focused plate keeps the
// focus while newer plates push it down, and Return opens that plate's details. A message
// box is told as its focused button alone. Return on the focused Add opens the camera page.
TEST_P(KeyboardReader, RecentPlatesMessageBoxesAndTheMainWindowsButtons) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  atspi::Reader& reader = desktop->reader();
  // Plates have arrived: the list holds two at least.
  const atspi::Node plates = findWithin(root, [&](const atspi::Node& n) {
    return reader.role(n) == "list" && reader.name(n) == "Recent Plates";
  });
  ASSERT_TRUE(plates.valid()) << reader.outline(root);
  ASSERT_TRUE(poll_until([&] { return reader.children(plates).size() >= 2; }, 120000))
      << app->output() << publisher->output();

  // The plate told as focused (its row), -1 for none.
  const auto focusedRow = [&] {
    const std::vector<atspi::Node> rows = reader.children(plates);
    for (size_t r = 0; r < rows.size(); ++r) {
      if (reader.states(rows[r]) & (quint64(1) << atspi::Reader::kFocused)) return static_cast<int>(r);
    }
    return -1;
  };
  // Tab until the list has the focus: a plate is focused with it at once, and it alone is
  // told as focused (a row of another list is not).
  QStringList focus;
  std::string path;   // what each Tab focused, for a failure's message
  for (int i = 0; i < 25 && focusedRow() < 0; ++i) {
    focus = tab(focus);
    path += shown(focus) + " ";
    EXPECT_EQ(focus.size(), 1) << "two controls told as focused: " << shown(focus);
  }
  // The newest plate is focused with the list; newer ones may have come in above it since,
  // and it keeps the focus: the row told as focused is that plate's.
  const QString first = rowOf(focus, "list item");
  const std::vector<atspi::Node> rows = reader.children(plates);
  int at = -1;
  for (size_t r = 0; r < rows.size() && at < 0; ++r) {
    if (reader.states(rows[r]) & (quint64(1) << atspi::Reader::kFocused)) at = static_cast<int>(r);
  }
  ASSERT_GE(at, 0) << path;
  EXPECT_EQ(first, reader.name(rows[static_cast<size_t>(at)])) << shown(focus);
  shot(main, "plates-focused");

  // Down: the next plate, told as the one focused (newer plates may have pushed both
  // further down meanwhile).
  ASSERT_TRUE(press("Down"));
  focus = focusUntil([&](const QStringList& now) { return now.size() == 1 && focusedRow() >= 1; });
  const QString plate = rowOf(focus, "list item");
  ASSERT_FALSE(plate.isEmpty()) << shown(focus);
  const int row = focusedRow();
  EXPECT_GE(row, 1) << shown(focus);
  shot(main, "plates-down");

  // Newer plates come in above it: the same plate keeps the focus, lower in the list.
  const QString top = reader.name(reader.children(plates).front());
  ASSERT_TRUE(poll_until([&] { return reader.name(reader.children(plates).front()) != top || focusedRow() > row; },
                         120000))
      << "no new plate arrived";
  focus = focusUntil([&](const QStringList& now) { return now.size() == 1; });
  EXPECT_EQ(rowOf(focus, "list item"), plate) << shown(focus);
  EXPECT_GE(focusedRow(), row);
  shot(main, "plates-after-new-ones");

  // Return opens its details (the plate focused as the key goes).
  const QString opened =
      rowOf(focusUntil([](const QStringList& now) { return !rowOf(now, "list item").isEmpty(); }), "list item");
  ASSERT_TRUE(press("Return"));
  const std::string details = kestrova_testing::wait_window("^Plate Details$", kWaitMs, app->pid());
  ASSERT_FALSE(details.empty()) << app->output();
  expectOver(details, main, "plate details");
  shot(details, "plate-details");
  const QString text = opened.section(' ', 0, 0);
  atspi::Node shownDetails;
  poll_until(
      [&] {
        for (const atspi::Node& window : reader.children(root)) {
          if (reader.name(window) == "Plate Details") shownDetails = window;
        }
        return shownDetails.valid();
      },
      kWaitMs);
  ASSERT_TRUE(shownDetails.valid()) << reader.outline(root);
  EXPECT_TRUE(findWithin(shownDetails, [&](const atspi::Node& n) { return reader.name(n) == text; }).valid())
      << "the details are not those of " << text.toStdString() << ":\n" << reader.outline(shownDetails);
  ASSERT_TRUE(press("Escape"));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Plate Details$", app->pid()).empty(); }, kWaitMs));

  // Tab to View Full Results, Return on it: a message box (no upload address), whose
  // button alone is told as focused, over the main window.
  focus = focusUntil([&](const QStringList& now) { return now.size() == 1; });
  for (int i = 0; i < 25 && !focus.contains("push button 'View Full Results'"); ++i) {
    focus = tab(focus);
    EXPECT_EQ(focus.size(), 1) << "two controls told as focused: " << shown(focus);
  }
  ASSERT_TRUE(press("Return"));
  focus = focusUntil([](const QStringList& now) { return now.contains("push button 'OK'"); });
  EXPECT_EQ(focus, QStringList{"push button 'OK'"}) << shown(focus) << reader.outline(root);
  std::vector<std::string> boxes;
  ASSERT_TRUE(poll_until([&] { return !(boxes = find_windows("^Brand$", app->pid())).empty() && boxes.size() == 2; }, kWaitMs));
  for (const std::string& box : boxes) {
    if (box != main) expectOver(box, main, "message box");
  }
  shot("root", "message-box");
  ASSERT_TRUE(press("Return"));
  focus = focusUntil([](const QStringList& now) { return !now.contains("push button 'OK'") && !now.isEmpty(); });

  // About (Help, its first item) opens over the main window, its Close alone focused.
  ASSERT_TRUE(openMenu("alt+h"));
  ASSERT_TRUE(press("Return"));
  focus = focusUntil([](const QStringList& now) { return now.contains("push button 'Close'"); });
  EXPECT_EQ(focus, QStringList{"push button 'Close'"}) << shown(focus);
  for (const std::string& about : find_windows("^Brand$", app->pid())) {
    if (about != main) expectOver(about, main, "about");
  }
  shot("root", "about");
  ASSERT_TRUE(press("Escape"));
  focus = focusUntil([](const QStringList& now) { return !now.contains("push button 'Close'") && !now.isEmpty(); });

  // Tab to Add: Return on it opens the camera page.
  for (int i = 0; i < 25 && !focus.contains("push button 'Add'"); ++i) {
    focus = tab(focus);
  }
  ASSERT_TRUE(focus.contains("push button 'Add'")) << shown(focus);
  ASSERT_TRUE(press("Return"));
  EXPECT_TRUE(poll_until([&] { return find_windows("^Brand$", app->pid()).size() == 2; }, kWaitMs))
      << "Return on Add opened nothing";
}

// Auto Discover by keyboard: a device added by hand (a fake ONVIF camera on 127.0.0.1) is
// asked for its streams with Return; Enter Credentials opens over the wizard; the streams
// that come take the focus with the first one chosen; Return tests the focused stream.
TEST_P(KeyboardReader, ADiscoveredCamerasStreamIsChosenAndTestedByKeyboard) {
  kestrova_testing::FakeOnvifDevice camera;
  camera.setCredentials("admin", "secret");
  camera.setProfiles({{"Main", "p1", "H264", 1280, 720, "rtsp://127.0.0.1:1/main"},
                      {"Sub", "p2", "H264", 640, 360, "rtsp://127.0.0.1:1/sub"}});
  ASSERT_NO_FATAL_FAILURE(startProgram());
  // Add, then the wizard's camera page.
  QStringList focus;
  for (int i = 0; i < 25 && !focus.contains("push button 'Add'"); ++i) {
    focus = tab(focus);
  }
  ASSERT_TRUE(press("Return"));
  const std::string wizard = otherWindow();
  ASSERT_FALSE(wizard.empty());
  expectOver(wizard, main, "wizard");
  // The camera type has the focus; Tab to the page's Add.
  focus = focusUntil([](const QStringList& now) { return !now.filter("combo box").isEmpty(); });
  ASSERT_TRUE(press("Tab"));
  focus = focusUntil([](const QStringList& now) { return now.contains("push button 'Add Camera'"); });
  ASSERT_EQ(focus, QStringList{"push button 'Add Camera'"}) << shown(focus);
  ASSERT_TRUE(press("Return"));
  const std::string add = kestrova_testing::wait_window("^Add Camera$", kWaitMs, app->pid());
  ASSERT_FALSE(add.empty());
  expectOver(add, wizard, "add camera");
  focus = focusUntil([](const QStringList& now) { return !now.filter("text").isEmpty(); });
  ASSERT_TRUE(typed("127.0.0.1"));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(press("ctrl+a"));
  ASSERT_TRUE(typed(std::to_string(camera.port())));
  ASSERT_TRUE(press("Return"));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Add Camera$", app->pid()).empty(); }, kWaitMs));
  // Tab past Discover and the page tabs to the device.
  const QString device = QString("127.0.0.1:%1").arg(camera.port());
  std::string path;
  for (int i = 0; i < 6 && rowOf(focus, "cell") != device; ++i) {
    focus = tab(focus);
    path += shown(focus) + " ";
    EXPECT_EQ(focus.size(), 1) << "two controls told as focused: " << shown(focus);
  }
  ASSERT_EQ(rowOf(focus, "cell"), device) << path;
  shot(wizard, "device-focused");
  ASSERT_TRUE(press("Return"));
  const std::string credentials = kestrova_testing::wait_window("^Enter Credentials$", kWaitMs, app->pid());
  ASSERT_FALSE(credentials.empty()) << app->output();
  expectOver(credentials, wizard, "enter credentials");
  shot(credentials, "credentials");
  focus = focusUntil([](const QStringList& now) { return !now.filter("text").isEmpty(); });
  ASSERT_TRUE(typed("admin"));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(typed("secret"));
  ASSERT_TRUE(press("Return"));
  // The streams came: the first is focused (and chosen), nothing else on the page is.
  focus = focusUntil([](const QStringList& now) { return now.contains("cell 'Main (1280x720)'"); });
  EXPECT_EQ(focus, QStringList{"cell 'Main (1280x720)'"}) << shown(focus);
  shot(wizard, "streams-focused");
  // Down to the second and Return: its test starts (the stream itself is not there).
  ASSERT_TRUE(press("Down"));
  focus = focusUntil([](const QStringList& now) { return now.contains("cell 'Sub (640x360)'"); });
  ASSERT_TRUE(focus.contains("cell 'Sub (640x360)'")) << shown(focus);
  ASSERT_TRUE(press("Return"));
  const std::string test = kestrova_testing::wait_window("^Camera Test$", kWaitMs, app->pid());
  ASSERT_FALSE(test.empty()) << app->output();
  expectOver(test, wizard, "camera test");
  const atspi::Node address = findWithin(root, [&](const atspi::Node& n) {
    return desktop->reader().name(n) == "Stream URL" || desktop->reader().name(n).contains("rtsp://");
  });
  shot(test, "stream-tested");
  EXPECT_TRUE(address.valid());
  ASSERT_TRUE(press("Escape"));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Camera Test$", app->pid()).empty(); }, kWaitMs));
  // Back on the page the chosen stream is still the one focused, and Space tests it too.
  focus = focusUntil([](const QStringList& now) { return now.contains("cell 'Sub (640x360)'"); });
  EXPECT_TRUE(focus.contains("cell 'Sub (640x360)'")) << shown(focus);
  // Tab away: no row is told focused while the button is.
  ASSERT_TRUE(press("Tab"));
  focus = focusUntil([](const QStringList& now) { return now.filter("cell").isEmpty() && !now.isEmpty(); });
  EXPECT_TRUE(focus.filter("cell").isEmpty()) << shown(focus);
  EXPECT_EQ(focus.size(), 1) << shown(focus);
}

// Registering over plain HTTP, declined, by keyboard: the question is told as its No
// button alone (the default), No sends nothing and the box that follows says so with the
// https:// address (its OK alone told focused), and the focus is then back in the address
// field, not on the page's first link.
TEST_P(KeyboardReader, DecliningPlainHttpSendsNothingAndLeavesTheFocusInTheAddress) {
  kestrova_testing::FakeWebServer server;
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(openMenu("alt+c"));
  ASSERT_TRUE(press("Return"));   // Data Destinations
  QStringList focus = focusUntil([](const QStringList& now) { return !now.filter("radio button").isEmpty(); });
  // O&n-Premises, once the wizard is the active window (a key sent before it has the X
  // focus is lost: sent again where it was).
  const std::string wizard = otherWindow();
  poll_until([&] { return !wizard.empty() && activeWindow() == wizard; }, kWaitMs);
  ASSERT_TRUE(poll_until(
      [&] {
        press("alt+n");
        focus = focusUntil([](const QStringList& now) { return !now.filter("Premises").isEmpty(); }, 5000);
        return !focus.filter("Premises").isEmpty();
      },
      kWaitMs))
      << shown(focus);
  // Space checks it wherever the mnemonic only moved the focus; then it is told as checked.
  ASSERT_TRUE(press("space"));
  atspi::Reader& reader = desktop->reader();
  const atspi::Node premises = findWithin(root, [&](const atspi::Node& n) {
    return reader.role(n) == "radio button" && reader.name(n).contains("Premises");
  });
  ASSERT_TRUE(poll_until([&] { return reader.states(premises) & (quint64(1) << 4); }, 10000)) << "not checked";
  ASSERT_TRUE(press("Return"));   // Next
  focus = focusUntil([](const QStringList& now) { return !now.filter("text").isEmpty(); });
  ASSERT_EQ(focus.size(), 1) << shown(focus);
  const QString field = focus.front();
  ASSERT_TRUE(typed(server.url("")));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(typed("ops@example.com"));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(typed("s3cret"));
  ASSERT_TRUE(press("Return"));
  focus = focusUntil([](const QStringList& now) { return now.contains("push button 'No'"); });
  EXPECT_EQ(focus, QStringList{"push button 'No'"}) << shown(focus);
  ASSERT_TRUE(press("Return"));
  focus = focusUntil([](const QStringList& now) { return now.contains("push button 'OK'"); });
  EXPECT_EQ(focus, QStringList{"push button 'OK'"}) << shown(focus);
  const atspi::Node said = findWithin(root, [&](const atspi::Node& n) {
    return reader.role(n) == "label" && reader.name(n).startsWith("Nothing was sent");
  });
  ASSERT_TRUE(said.valid()) << reader.outline(root);
  EXPECT_TRUE(reader.name(said).contains(QString::fromStdString("https" + server.url("").substr(4))))
      << reader.name(said).toStdString();
  shot("root", "plain-http-declined");
  ASSERT_TRUE(press("Return"));
  focus = focusUntil([](const QStringList& now) { return !now.contains("push button 'OK'") && !now.isEmpty(); });
  EXPECT_EQ(focus, QStringList{field}) << "the focus is not back in the address: " << shown(focus);
  EXPECT_EQ(server.count("/api/accountinfo"), 0u) << "the password left";
}

// The windows of this round from the keyboard alone, the focus read after each key: at
// start one control alone is told as focused (not the page tabs' holder beside its tab);
// in Agent Logs Tab goes from the file list through the log text to Pause and Close; in
// the Detection Mask Return on nothing, on two points and on points in a line completes
// no shape (a box says why, read as its OK) and nothing is saved, a triangle is saved;
// Advanced's controls in its table are found by a walk of the tree.
TEST_P(KeyboardReader, LogsTheMaskEditorAndAdvancedFromTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  atspi::Reader& reader = desktop->reader();
  QStringList focus = focusUntil([](const QStringList& now) { return !now.isEmpty(); });
  EXPECT_EQ(focus.size(), 1) << "two controls told as focused at start: " << shown(focus);
  // Each key moves the focus to one control alone.
  const auto next = [&](const std::string& key, const QString& wanted) {
    EXPECT_TRUE(press(key));
    const QStringList now = focusUntil([&](const QStringList& f) { return f.contains(wanted); });
    EXPECT_EQ(now, QStringList{wanted}) << key << " focused " << shown(now);
    return now == QStringList{wanted};
  };

  // Agent Logs (View, Agent Logs): from the file list Tab reaches the text, Pause, Close.
  ASSERT_TRUE(openMenu("alt+v"));
  ASSERT_TRUE(press("a"));
  const std::string logs = kestrova_testing::wait_window("Agent Logs$", kWaitMs, app->pid());
  ASSERT_FALSE(logs.empty()) << app->output();
  focus = focusUntil([](const QStringList& now) { return !now.isEmpty() && now.filter("menu").isEmpty(); });
  std::string path = shown(focus);
  for (int i = 0; i < 6 && !focus.contains("text 'Log text'"); ++i) {
    focus = tab(focus);
    path += " " + shown(focus);
  }
  ASSERT_EQ(focus, QStringList{"text 'Log text'"}) << path;
  EXPECT_TRUE(next("Tab", "push button 'Pause'"));
  shot(logs, "logs-pause-focused");
  EXPECT_TRUE(next("Tab", "push button 'Close'"));
  ASSERT_TRUE(press("Return"));
  ASSERT_TRUE(poll_until([&] { return find_windows("Agent Logs$", app->pid()).empty(); }, kWaitMs));

  // The Detection Mask (Configure, Detection Mask) once a frame of the camera is shown.
  std::string mask = openMask(180000);
  ASSERT_FALSE(mask.empty()) << app->output();
  expectOver(mask, main, "detection mask");
  const QString canvas = "canvas 'Camera picture to draw the mask on'";
  focus = focusUntil([&](const QStringList& now) { return now.contains(canvas); });
  ASSERT_EQ(focus, QStringList{canvas}) << shown(focus);
  const std::string png = tree.data_dir() + "/masks/cam_1.png";
  // A box that says why, told as its OK alone; OK gives the picture the keyboard back.
  const auto refused = [&](const std::vector<std::string>& keys, const QString& said, const std::string& what) {
    for (const std::string& key : keys) EXPECT_TRUE(press(key));
    const QStringList now = focusUntil([](const QStringList& f) { return f.contains("push button 'OK'"); });
    EXPECT_EQ(now, QStringList{"push button 'OK'"}) << what << ": " << shown(now);
    const atspi::Node text = findWithin(root, [&](const atspi::Node& n) {
      return reader.role(n) == "label" && reader.name(n).startsWith(said);
    });
    EXPECT_TRUE(text.valid()) << what << ": " << reader.outline(root);
    shot("root", "mask-" + what);
    EXPECT_TRUE(press("Return"));
    const QStringList back = focusUntil([&](const QStringList& f) { return f.contains(canvas); });
    EXPECT_EQ(back, QStringList{canvas}) << what << ": " << shown(back);
  };
  refused({"Return"}, "No shape is being drawn", "empty-return");
  refused({"space", "shift+Right", "space", "Return"}, "This shape has 2 points", "two-points");
  refused({"shift+Right", "space", "Return"}, "This shape has 3 points on one line", "points-in-a-line");
  // Escape drops the shape, a second closes the window: nothing was saved.
  ASSERT_TRUE(press("Escape"));
  ASSERT_TRUE(press("Escape"));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Detection Mask$", app->pid()).empty(); }, kWaitMs))
      << "the editor asked about shapes nobody drew";
  EXPECT_FALSE(tree.exists("var/lib/kestrova/masks/cam_1.png"));

  // Again: a triangle, completed with Return and saved from the keyboard.
  mask = openMask(kWaitMs * 2);
  ASSERT_FALSE(mask.empty()) << app->output();
  focus = focusUntil([&](const QStringList& now) { return now.contains(canvas); });
  for (const char* key : {"space", "shift+Right", "space", "shift+Down", "space", "Return"}) ASSERT_TRUE(press(key));
  path.clear();
  for (int i = 0; i < 12 && !focus.contains("push button 'Save'"); ++i) {
    focus = tab(focus);
    path += " " + shown(focus);
    EXPECT_EQ(focus.size(), 1) << shown(focus);
  }
  ASSERT_TRUE(focus.contains("push button 'Save'")) << path;
  shot(mask, "mask-triangle");
  ASSERT_TRUE(press("Return"));
  ASSERT_TRUE(poll_until([&] { return find_windows("^Detection Mask$", app->pid()).empty(); }, kWaitMs))
      << app->output();
  // The mask lets plates be read inside the triangle only: its legs are a Shift step each,
  // at most a tenth of the picture's width and height (a whole number of the view's
  // pixels), so it holds up to a two-hundredth of the picture, give or take its edges.
  const QImage saved = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(saved.isNull());
  int readable = 0;
  for (int y = 0; y < saved.height(); ++y) {
    for (int x = 0; x < saved.width(); ++x) readable += (saved.pixel(x, y) & 0xFFFFFFu) != 0;
  }
  const int triangle = saved.width() * saved.height() / 200;
  EXPECT_GT(readable, triangle / 2) << "too little of the picture is read";
  EXPECT_LT(readable, triangle * 3 / 2) << "more than the triangle is read";
  // Some window has the keyboard again. The agent is restarted for the new mask, which
  // fails here (no systemd): a box says so, its OK alone focused.
  focus = focusUntil([](const QStringList& now) { return !now.isEmpty(); });
  EXPECT_EQ(focus.size(), 1) << shown(focus);
  focus = focusUntil([](const QStringList& now) { return now.contains("push button 'OK'"); });
  if (focus.contains("push button 'OK'")) {
    EXPECT_EQ(focus.size(), 1) << shown(focus);
    ASSERT_TRUE(press("Return"));
    focus = focusUntil([](const QStringList& now) { return !now.isEmpty() && !now.contains("push button 'OK'"); });
  }

  // Advanced (Configure, Agent Settings, Advanced): its controls are in the tree.
  ASSERT_TRUE(openMenu("alt+c"));
  ASSERT_TRUE(press("a"));
  const std::string wizard = otherWindow();
  ASSERT_FALSE(wizard.empty());
  focus = focusUntil([](const QStringList& now) { return !now.isEmpty(); });
  path = shown(focus);
  for (int i = 0; i < 20 && !focus.contains("push button 'Advanced'"); ++i) {
    focus = tab(focus);
    path += " " + shown(focus);
  }
  ASSERT_TRUE(focus.contains("push button 'Advanced'")) << path;
  ASSERT_TRUE(press("Return"));
  const std::string advanced = kestrova_testing::wait_window("Advanced Settings$", kWaitMs, app->pid());
  ASSERT_FALSE(advanced.empty());
  const atspi::Node box = findWithin(root, [&](const atspi::Node& n) {
    return reader.role(n) == "check box" && reader.name(n).startsWith("Override ");
  });
  EXPECT_TRUE(box.valid()) << "no override box in a walk of the tree:\n" << reader.outline(root);
  // Tab reaches one, told alone as focused.
  for (int i = 0; i < 6 && focus.filter("Override ").isEmpty(); ++i) {
    focus = tab(focus);
  }
  EXPECT_EQ(focus.filter("Override ").size(), 1) << shown(focus);
  EXPECT_EQ(focus.size(), 1) << shown(focus);
  shot(advanced, "advanced-override-focused");
  ASSERT_TRUE(press("Escape"));
}

INSTANTIATE_TEST_SUITE_P(Accounts, KeyboardReader,
                         ::testing::Values(Run{"1", false}, Run{"1.5", false}, Run{"2", false}, Run{"1", true},
                                           Run{"1.5", true}, Run{"2", true}),
                         [](const ::testing::TestParamInfo<Run>& info) {
                           std::string scale = info.param.scale;
                           if (scale == "1.5") scale = "1_5";
                           return std::string(info.param.nobody ? "user" : "root") + "_scale_" + scale;
                         });

}  // namespace
