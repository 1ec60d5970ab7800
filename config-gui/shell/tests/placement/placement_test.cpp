// Every window of the program opens whole on the screen, its window manager's frame
// included, at scale 1.5 and 2: the test runs on an X server of its own (1024x768,
// 1366x768, 1600x1000 or 800x600) with openbox drawing the frames, and starts itself once
// per scale (Qt reads the scale when it starts). Each window is photographed with the
// whole screen, and a window opened again opens over its opener again. A first run of the
// real program, started while busy programs share its two cores, shows the wizard above a
// whole main window; a window the window manager frames only after it showed is placed
// again with its frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QLabel>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <QStackedWidget>
#include <QLayout>
#include <QThreadPool>

#include <sched.h>
#include <thread>
#include <atomic>
#include <chrono>
#include "ovrasettings.h"
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>
#include <functional>
#include <memory>
#include <string>

#include "about.h"
#include "advancedconfiguration.h"
#include "cameratest.h"
#include "displaysettings.h"
#include "kestrova_testing/gui_program.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/process.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "main_window_ground.h"
#include "mainwindow.h"
#include "messageboxclipboard.h"
#include "ovraconfiguration.h"
#include "ovralogs.h"
#include "maskwindow.h"
#include "passworddialog.h"
#include "shapesview.h"
#include "platedetails.h"
#include "window_openers.h"
#include "windowplacement.h"

namespace {

using kestrova_testing::wait_for;

const char kChild[] = "KESTROVA_PLACEMENT_SCALE";

// A number xwininfo prints after `key` ("Width: 640", "Parent window id: 0x40000a").
std::string field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  size_t from = at + key.size();
  while (from < text.size() && text[from] == ' ') ++from;
  size_t to = from;
  while (to < text.size() && std::isalnum(static_cast<unsigned char>(text[to]))) ++to;
  return text.substr(from, to - from);
}

// The window as X has it, in the screen's own pixels: the window manager's frame (the
// child of the root holding the window), or the window itself while it has none. Asked of
// the X server, not of the toolkit that placed it.
QRect frameOnX(WId id, bool* framed) {
  std::string current = std::to_string(id);
  *framed = false;
  for (int level = 0; level < 8; ++level) {
    std::string tree;
    if (kestrova_testing::run_program({"xwininfo", "-id", current, "-tree"}, &tree, 10000) != 0) return {};
    const std::string root = field(tree, "Root window id:");
    const std::string parent = field(tree, "Parent window id:");
    if (parent.empty() || parent == root) break;
    current = parent;
    *framed = true;
  }
  std::string info;
  if (kestrova_testing::run_program({"xwininfo", "-id", current}, &info, 10000) != 0) return {};
  return QRect(std::stoi("0" + field(info, "Absolute upper-left X:")), std::stoi("0" + field(info, "Absolute upper-left Y:")),
               std::stoi("0" + field(info, "Width:")), std::stoi("0" + field(info, "Height:")));
}

std::string rect(const QRect& r) {
  return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
         std::to_string(r.y());
}

// Every text of a window is whole: a label that does not wrap is as wide as its text (and
// lies within the window), wherever it is not in a scrolling area.
void expectLabelsWhole(QWidget* window, const std::string& what) {
  for (const QLabel* label : window->findChildren<QLabel*>()) {
    if (label->wordWrap() || !label->isVisibleTo(window) || label->text().isEmpty() || label->pixmap() != nullptr) continue;
    bool scrolls = false;
    for (const QWidget* up = label->parentWidget(); up && up != window; up = up->parentWidget()) {
      scrolls = scrolls || qobject_cast<const QAbstractScrollArea*>(up) != nullptr;
    }
    if (scrolls) continue;
    EXPECT_GE(label->width(), label->sizeHint().width())
        << what << ": " << label->objectName().toStdString() << " \"" << label->text().toStdString() << "\" cut";
    const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
    EXPECT_TRUE(window->rect().contains(inWindow)) << what << ": " << label->objectName().toStdString() << " outside";
  }
}

// The ground of the tests started once per scale by the test below: the application, the
// program's settings and install tree, and the screen as X has it.
class PlacementAtOneScale : public ::testing::Test {
protected:
  void SetUp() override {
    scale = std::getenv(kChild);
    if (scale == nullptr) GTEST_SKIP() << "run by Placement.EveryWindowOpensWholeAtScaleOneAndAHalfAndTwo";
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
    stageMainWindow(tree, units);
    std::string rootInfo;
    ASSERT_EQ(kestrova_testing::run_program({"xwininfo", "-root"}, &rootInfo, 10000), 0);
    screenOnX = QRect(0, 0, std::stoi("0" + field(rootInfo, "Width:")), std::stoi("0" + field(rootInfo, "Height:")));
    screen = std::to_string(QGuiApplication::primaryScreen()->size().width()) + "x" +
             std::to_string(QGuiApplication::primaryScreen()->size().height());
  }
  void TearDown() override { EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000)); }
  // A picture of the whole screen, named by its size, the scale and `what`.
  void shot(const std::string& what) {
    kestrova_testing::screenshot_window("root", "placement-" + screen + "-scale-" + scale + "-" + what);
  }

  const char* scale = nullptr;
  kestrova_testing::TempDir home;
  kestrova_testing::InstallTree tree;
  FakeUnits units;
  QRect screenOnX;     // the screen in its own pixels
  std::string screen;  // its size in the toolkit's
};

TEST_F(PlacementAtOneScale, EveryWindowOpensWholeOnTheScreen) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();

  // The window manager is there once a window gets a frame.
  {
    QWidget probe;
    probe.resize(100, 100);
    probe.show();
    ASSERT_TRUE(wait_for([&] { return probe.frameGeometry() != probe.geometry(); }, 20000))
        << "no window manager draws frames";
  }

  std::unique_ptr<MainWindow> main;
  CameraTest cameraTest(nullptr);
  MessageBoxClipboard clipboardBox(nullptr);
  // A device's reason with a long address (its port edited), which wraps to three lines.
  PasswordDialog password("The device at [fd12:3456:789a:1::2]:65535 is asked for its streams with a user name and "
                          "password of an account on it.");
  std::unique_ptr<PlateDetails> details;
  const WindowOpener windows[] = {
      {"main-window",
       [&] {
         main = std::make_unique<MainWindow>();
         return main.get();
       }},
      // With the minimum size the main window gives it on a first run.
      {"wizard",
       [] {
         QWidget* wizard = wizardPages(1, 4);
         wizard->setMinimumSize(550, 370);
         return wizard;
       }},
      {"agent-settings", [] { return wizardPages(4, 4); }},
      {"camera-page", [] { return wizardPages(3, 3); }},
      {"display-settings", [] { return DisplaySettings::instance(); }},
      {"advanced", [] { return advancedWith({{"analysis_threads", "half", true, "2", "", "help"}}); }},
      {"camera-test", [&] { return &cameraTest; }},
      {"plate-details",
       [&] {
         details = std::make_unique<PlateDetails>(nullptr);
         details->setContent({}, "{}", QIcon(), "cam_1", 0, "");
         return details.get();
       }},
      {"log-window", [] { return OvraLogs::instance(); }},
      {"about", [] { return About::instance(); }},
      {"clipboard-box", [&] { return clipboardBoxFor(&clipboardBox); }},
      {"password", [&] { return &password; }},
      {"detection-mask",
       [&] {
         QPixmap frame(1280, 720);
         frame.fill(Qt::darkGray);
         MaskWindow::instance()->setup(QString::fromStdString(home / "masks"), "cam_1", frame);
         return MaskWindow::instance();
       }},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    QWidget* window = w.open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000));
    // The frame arrives from the window manager after the window shows; the window is
    // placed again once it is known.
    bool framed = false;
    QRect onX;
    ASSERT_TRUE(wait_for([&] { return onX = frameOnX(window->winId(), &framed), framed; }, 20000));
    const bool whole = wait_for([&] { return onX = frameOnX(window->winId(), &framed), screenOnX.contains(onX); }, 20000);
    // Nothing is cut: content too large for its area scrolls, and is laid out at no less
    // than its minimum size; the buttons outside scrolling content are whole in the window.
    for (const ShrinkingScrollArea* scroller : window->findChildren<ShrinkingScrollArea*>()) {
      SCOPED_TRACE(scroller->objectName().toStdString());
      const QWidget* content = scroller->widget();
      // (A content that grew as it showed, a note set then, is laid out a turn of the event
      // loop later, its window after it.)
      EXPECT_TRUE(wait_for([&] {
        const QSize least = content->minimumSizeHint();
        return content->width() >= least.width() && content->height() >= least.height();
      }, 5000)) << content->width() << "x" << content->height() << " below its least "
                << content->minimumSizeHint().width() << "x" << content->minimumSizeHint().height();
      // (The scroll bars follow the area's size a moment later.)
      EXPECT_TRUE(wait_for([&] {
        return (content->width() <= scroller->viewport()->width() || scroller->horizontalScrollBar()->isVisible()) &&
               (content->height() <= scroller->viewport()->height() || scroller->verticalScrollBar()->isVisible());
      }, 5000));
      // The keyboard scrolls it too, content without controls included, and a screen
      // reader names it.
      // The toolkit shows or hides a scroll bar a turn of the event loop after its range
      // changed (the window may still be settling on the screen): the two agree first.
      const QScrollBar* bar = scroller->verticalScrollBar();
      EXPECT_TRUE(wait_for([&] { return bar->isVisible() == (bar->maximum() > bar->minimum()); }, 5000))
          << "range " << bar->minimum() << ".." << bar->maximum();
      if (bar->isVisible() && bar->maximum() > bar->minimum()) {
        EXPECT_TRUE(scroller->focusPolicy() & Qt::TabFocus);
        EXPECT_FALSE(scroller->accessibleName().isEmpty());
        auto* target = const_cast<ShrinkingScrollArea*>(scroller);
        // From the top (the area may have scrolled to the control with the focus).
        const int shown = target->verticalScrollBar()->value();
        target->verticalScrollBar()->setValue(target->verticalScrollBar()->minimum());
        const int before = target->verticalScrollBar()->value();
        QTest::keyClick(target, Qt::Key_PageDown);
        EXPECT_GT(target->verticalScrollBar()->value(), before);
        QTest::keyClick(target, Qt::Key_Home, Qt::ControlModifier);
        target->verticalScrollBar()->setValue(shown);
      }
    }
    // The mask editor's picture keeps the frame's shape and lies within its view; the
    // Advanced table's default and value columns keep the room their cells need.
    if (window == MaskWindow::instance()) {
      const QSize shown = MaskWindow::instance()->mainView()->getViewSize();
      EXPECT_NEAR(shown.width() * 720.0 / 1280.0, shown.height(), 1.0) << "mask picture " << shown.width() << "x"
                                                                       << shown.height();
      EXPECT_LE(shown.width(), MaskWindow::instance()->mainView()->width());
      EXPECT_LE(shown.height(), MaskWindow::instance()->mainView()->height());
      // Drawn centred in its view, as a grab shows it: the frame's grey between black bands
      // of equal size.
      ShapesMainView* view = MaskWindow::instance()->mainView();
      const QPixmap grab = view->grab();
      const QImage shot = grab.toImage();
      QRect box;
      for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
          if (qGray(shot.pixel(x, y)) > 40) box |= QRect(x, y, 1, 1);
        }
      }
      const qreal ratio = grab.devicePixelRatio();
      const QRectF drawn(box.x() / ratio, box.y() / ratio, box.width() / ratio, box.height() / ratio);
      const QRectF centred((view->width() - shown.width()) / 2.0, (view->height() - shown.height()) / 2.0,
                           shown.width(), shown.height());
      EXPECT_NEAR(drawn.left(), centred.left(), 1.5) << "mask picture at " << rect(drawn.toRect()) << " in a view of "
                                                     << view->width() << "x" << view->height();
      EXPECT_NEAR(drawn.top(), centred.top(), 1.5);
      EXPECT_NEAR(drawn.right(), centred.right(), 1.5);
      EXPECT_NEAR(drawn.bottom(), centred.bottom(), 1.5);
    }
    if (auto* table = window->findChild<QTableWidget*>("tableWidgetSettings")) {
      for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 1; column < 3; ++column) {
          const QWidget* cell = table->cellWidget(row, column);
          if (cell == nullptr) continue;
          EXPECT_GE(table->columnWidth(column), cell->minimumSizeHint().width()) << "Advanced column " << column;
        }
      }
    }
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
      if (!button->isVisibleTo(window) || button->parentWidget()->inherits("QScrollArea")) continue;
      bool scrolls = false;
      for (const QWidget* up = button->parentWidget(); up && up != window; up = up->parentWidget()) {
        scrolls = scrolls || qobject_cast<const QScrollArea*>(up) != nullptr;
      }
      if (scrolls) continue;
      const QRect inWindow(button->mapTo(window, QPoint(0, 0)), button->size());
      EXPECT_TRUE(window->rect().contains(inWindow)) << button->objectName().toStdString() << " cut";
    }
    // A wrapped text has the height its lines need at its width (else its first and last
    // lines are cut), wherever it is not in a scrolling area.
    for (const QLabel* label : window->findChildren<QLabel*>()) {
      if (!label->wordWrap() || !label->isVisibleTo(window) || label->text().isEmpty()) continue;
      bool scrolls = false;
      for (const QWidget* up = label->parentWidget(); up && up != window; up = up->parentWidget()) {
        scrolls = scrolls || qobject_cast<const QScrollArea*>(up) != nullptr;
      }
      if (scrolls) continue;
      EXPECT_GE(label->height(), label->heightForWidth(label->width()))
          << w.name << ": " << label->objectName().toStdString() << " " << label->width() << "x" << label->height();
    }
    expectLabelsWhole(window, w.name);
    QCoreApplication::processEvents();
    window->repaint();
    QCoreApplication::processEvents();
    shot(w.name);
    EXPECT_TRUE(whole) << w.name << " framed at " << rect(onX) << " on a screen of " << rect(screenOnX)
                       << "; the toolkit has it at " << rect(window->frameGeometry()) << " (inside "
                       << rect(window->geometry()) << "), screen area " << rect(area);
    window->hide();
    QCoreApplication::processEvents();
  }
  main.reset();
}

// A window opened again opens over the window it opens from again, as it did the first
// time (the camera test from the wizard's camera page, twice), wherever it was left hidden.
TEST_F(PlacementAtOneScale, AWindowOpenedAgainOpensOverItsOpenerAgain) {
  QWidget* wizard = wizardPages(3, 3);
  wizard->show();
  wizard->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard, 10000));
  bool framed = false;
  ASSERT_TRUE(wait_for([&] { return frameOnX(wizard->winId(), &framed), framed; }, 20000));
  ASSERT_TRUE(wait_for([&] { return QApplication::activeWindow() == wizard; }, 10000));
  CameraTest test(nullptr);
  for (int time = 1; time <= 3; ++time) {
    SCOPED_TRACE(time);
    test.show();
    test.raise();
    test.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&test, 10000));
    QRect over, at;
    // Over the wizard: centred on it, or as near as the screen lets it (within a tenth of
    // its size: the frame may come after the window was placed).
    const auto nearest = [&](int centre, int size, int screenSize) {
      return std::max(0, std::min(centre - size / 2, screenSize - size));
    };
    const bool placed = wait_for(
        [&] {
          bool f1 = false, f2 = false;
          over = frameOnX(wizard->winId(), &f1);
          at = frameOnX(test.winId(), &f2);
          return f2 && std::abs(at.x() - nearest(over.center().x(), at.width(), screenOnX.width())) <= at.width() / 10 &&
                 std::abs(at.y() - nearest(over.center().y(), at.height(), screenOnX.height())) <= at.height() / 10;
        },
        10000);
    shot("camera-test-opened-" + std::to_string(time));
    EXPECT_TRUE(placed) << "camera test at " << rect(at) << ", the wizard at " << rect(over);
    test.close();
    ASSERT_TRUE(wait_for([&] { return !test.isVisible(); }, 5000));
    QTest::qWait(100);
  }
  wizard->hide();
}

// Agent Settings opened in a wizard another page sized first (Data Destinations, with the
// least size the main window gives it), while the volumes' sizes are read and once they
// turned out unknown: every label is whole, the notes beside the sliders too.
TEST_F(PlacementAtOneScale, AgentSettingsAreWholeWhileTheirVolumesAreReadAndOnceUnknown) {
  // A store that does not answer until let go, then turns out unreadable.
  auto answer = std::make_shared<std::atomic<bool>>(false);
  OvraSettings::setCapacityQueryForTesting([answer](const std::string&) {
    for (int i = 0; i < 1500 && !*answer; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return uint64_t(0);
  });
  QWidget* wizard = wizardPages(1, 2);
  wizard->setMinimumSize(500, 300);
  wizard->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard, 10000));
  wizard->hide();
  wizardPages(4, 4);
  wizard->setMinimumSize(500, 300);
  wizard->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard, 10000));
  auto* note = wizard->findChild<QLabel*>("labelImageVolumeNote");
  ASSERT_NE(note, nullptr);
  ASSERT_TRUE(wait_for([&] { return note->text() == "Reading the volume size..." && note->width() >= note->sizeHint().width(); }, 5000))
      << note->text().toStdString() << " " << note->width();
  expectLabelsWhole(wizard, "while reading");
  shot("agent-settings-reading");
  *answer = true;
  ASSERT_TRUE(wait_for([&] { return note->text() == "Volume size unknown"; }, 20000)) << note->text().toStdString();
  ASSERT_TRUE(wait_for([&] { return note->width() >= note->sizeHint().width(); }, 5000));
  expectLabelsWhole(wizard, "once unknown");
  shot("agent-settings-unknown");
  wizard->hide();
  OvraSettings::setCapacityQueryForTesting(nullptr);
}

// The program's windows from the bottom of the window manager's stack to its top.
std::vector<unsigned long> stackingOrder() {
  std::string out;
  if (kestrova_testing::run_program({"xprop", "-root", "-notype", "_NET_CLIENT_LIST_STACKING"}, &out, 10000) != 0) {
    return {};
  }
  std::vector<unsigned long> ids;
  for (size_t at = out.find("0x"); at != std::string::npos; at = out.find("0x", at + 2)) {
    ids.push_back(std::stoul(out.substr(at), nullptr, 16));
  }
  return ids;
}

bool isModal(unsigned long id) {
  std::string out;
  return kestrova_testing::run_program({"xprop", "-id", std::to_string(id), "_NET_WM_STATE"}, &out, 10000) == 0 &&
         out.find("_NET_WM_STATE_MODAL") != std::string::npos;
}

// The window manager has taken the screen over (it names its check window on the root):
// a window mapped before that is placed and framed by nobody until it maps again.
bool windowManagerRunning() {
  return kestrova_testing::poll_until(
      [] {
        std::string out;
        kestrova_testing::run_program({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out, 10000);
        return out.find("window id #") != std::string::npos;
      },
      60000);
}

// The first two processors this test may run on, as taskset takes them ("0,1").
std::string twoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  std::string cores;
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    cores += (taken++ ? "," : "") + std::to_string(cpu);
  }
  return cores;
}

// An unregistered install opens the wizard over the main window. Started while two busy
// programs take the same two cores (where the window manager may map the two windows late
// and in either order), every launch at scale 1.5 and 2 shows the modal wizard above the
// main window, both whole on the screen, and keeps them so.
TEST(Placement, AFirstRunShowsTheWizardAboveAWholeMainWindowUnderLoad) {
  if (std::getenv(kChild) != nullptr) GTEST_SKIP();
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::TempDir dir;
  const std::string cores = twoCores();
  // The X server (started beside this test by with-xvfb.sh) and the window manager share
  // the two busy cores too, as on a small machine.
  std::string siblings;
  kestrova_testing::run_program({"pgrep", "-P", std::to_string(getppid()), "Xvfb"}, &siblings, 10000);
  for (std::istringstream in(siblings); in >> siblings;) {
    kestrova_testing::run_program({"taskset", "-a", "-p", "-c", cores, siblings}, nullptr, 10000);
  }
  kestrova_testing::BackgroundProgram openbox({"taskset", "-c", cores, "openbox", "--sm-disable"}, dir / "openbox.log");
  ASSERT_TRUE(openbox.start());
  ASSERT_TRUE(windowManagerRunning());
  kestrova_testing::InstallTree tree;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Brand\r\n");
  const std::string program = tree.install_program("ovradconfig");
  std::string rootInfo;
  ASSERT_EQ(kestrova_testing::run_program({"xwininfo", "-root"}, &rootInfo, 10000), 0);
  const QRect screen(0, 0, std::stoi("0" + field(rootInfo, "Width:")), std::stoi("0" + field(rootInfo, "Height:")));
  const std::string size = std::to_string(screen.width()) + "x" + std::to_string(screen.height());

  std::vector<std::unique_ptr<kestrova_testing::BackgroundProgram>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<kestrova_testing::BackgroundProgram>(
        std::vector<std::string>{"taskset", "-c", cores, "sh", "-c", "while :; do :; done"},
        dir / ("busy-" + std::to_string(i) + ".log")));
    ASSERT_TRUE(busy.back()->start());
  }
  for (const char* scale : {"1.5", "2"}) {
    for (int launch = 1; launch <= 3; ++launch) {
      const std::string name = size + "-scale-" + scale + "-launch-" + std::to_string(launch);
      SCOPED_TRACE(name);
      kestrova_testing::TempDir home;
      kestrova_testing::GuiProgram app(
          "/usr/bin/taskset",
          {"XDG_CONFIG_HOME=" + home.path(), "QT_QPA_PLATFORM=xcb", std::string("QT_SCALE_FACTOR=") + scale},
          {"-c", cores, program});
      ASSERT_TRUE(app.start());
      unsigned long wizard = 0, main = 0;
      const bool both = kestrova_testing::poll_until(
          [&] {
            const std::vector<std::string> shown = kestrova_testing::find_windows(".*", app.pid());
            if (shown.size() < 2) return false;
            wizard = main = 0;
            for (const std::string& id : shown) (isModal(std::stoul(id)) ? wizard : main) = std::stoul(id);
            return wizard != 0 && main != 0;
          },
          90000);
      if (!both) {
        std::ostringstream shown;
        for (const std::string& id : kestrova_testing::find_windows(".*", app.pid())) {
          std::string state;
          kestrova_testing::run_program({"xprop", "-id", id, "_NET_WM_STATE", "WM_NAME", "WM_TRANSIENT_FOR"}, &state, 10000);
          shown << "window " << id << ": " << state << "\n";
        }
        kestrova_testing::screenshot_window("root", "first-run-" + name + "-not-both");
        FAIL() << "the main window and the modal wizard not both shown; shown:\n" << shown.str() << app.output();
      }
      // Seen right for three seconds on end: a window raised or moved late is caught.
      std::string seen;
      const auto right = [&] {
        const std::vector<unsigned long> order = stackingOrder();
        const auto below = std::find(order.begin(), order.end(), main);
        const auto above = std::find(order.begin(), order.end(), wizard);
        bool framed = false;
        const QRect mainOnX = frameOnX(main, &framed);
        const bool mainFramed = framed;
        const QRect wizardOnX = frameOnX(wizard, &framed);
        std::ostringstream text;
        text << "main " << rect(mainOnX) << (mainFramed ? "" : " (no frame)") << ", wizard " << rect(wizardOnX)
             << (framed ? "" : " (no frame)") << ", wizard "
             << (below == order.end() || above == order.end() ? "unlisted" : above > below ? "above" : "BELOW")
             << " the main window";
        seen = text.str();
        return below != order.end() && above != order.end() && above > below && mainFramed && framed &&
               screen.contains(mainOnX) && screen.contains(wizardOnX);
      };
      QElapsedTimer steady;
      const bool held = kestrova_testing::poll_until(
          [&] {
            if (!right()) {
              steady.invalidate();
              return false;
            }
            if (!steady.isValid()) steady.start();
            return steady.hasExpired(3000);
          },
          60000);
      kestrova_testing::screenshot_window("root", "first-run-" + name);
      EXPECT_TRUE(held) << seen;
      app.stop();
    }
  }
  for (auto& program : busy) program->stop();
  EXPECT_TRUE(openbox.running());
}

// A window manager that frames a window late (here one started only after the window
// showed, as large as the screen and without a frame): the window is placed again with the
// frame, and the frame ends whole on the screen.
TEST(Placement, AWindowFramedLateEndsWholeOnTheScreenWithItsFrame) {
  if (std::getenv(kChild) != nullptr) GTEST_SKIP();
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::qt_app();
  std::string rootInfo;
  ASSERT_EQ(kestrova_testing::run_program({"xwininfo", "-root"}, &rootInfo, 10000), 0);
  const QRect screen(0, 0, std::stoi("0" + field(rootInfo, "Width:")), std::stoi("0" + field(rootInfo, "Height:")));
  QWidget window(nullptr, Qt::Window);
  window.setWindowTitle("Framed late");
  window.resize(screen.size() * 2);
  keepWithinScreen(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
  bool framed = true;
  QRect onX = frameOnX(window.winId(), &framed);
  ASSERT_FALSE(framed) << "a window manager is running already";
  ASSERT_EQ(onX, screen) << "placed as a window without a frame";

  kestrova_testing::TempDir dir;
  kestrova_testing::BackgroundProgram openbox({"openbox", "--sm-disable"}, dir / "openbox.log");
  ASSERT_TRUE(openbox.start());
  ASSERT_TRUE(windowManagerRunning());
  ASSERT_TRUE(wait_for([&] { return onX = frameOnX(window.winId(), &framed), framed; }, 20000)) << "never framed";
  EXPECT_TRUE(wait_for([&] { return onX = frameOnX(window.winId(), &framed), screen.contains(onX); }, 20000))
      << "framed at " << rect(onX) << " on a screen of " << rect(screen) << "; the toolkit has the window at "
      << rect(window.geometry()) << " in a frame at " << rect(window.frameGeometry());
  window.hide();
  EXPECT_TRUE(openbox.running());
}

TEST(Placement, EveryWindowOpensWholeAtScaleOneAndAHalfAndTwo) {
  if (std::getenv(kChild) != nullptr) GTEST_SKIP();
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::TempDir dir;
  kestrova_testing::BackgroundProgram openbox({"openbox", "--sm-disable"}, dir / "openbox.log");
  ASSERT_TRUE(openbox.start());
  ASSERT_TRUE(windowManagerRunning());
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const char* scale : {"1", "1.5", "2"}) {
    std::string output;
    const int code = kestrova_testing::run_program(
        {"env", std::string(kChild) + "=" + scale, std::string("QT_SCALE_FACTOR=") + scale, self,
         "--gtest_filter=PlacementAtOneScale.*"},
        &output, 130000, true);
    EXPECT_EQ(code, 0) << "scale " << scale << "\n" << output.substr(output.size() > 8000 ? output.size() - 8000 : 0);
  }
  EXPECT_TRUE(openbox.running());
}

}  // namespace
