// Every window of the program opens whole on the screen, its window manager's frame
// included, at scale 1.5 and 2: the test runs on an X server of its own (1024x768 or
// 1600x1000) with openbox drawing the frames, and starts itself once per scale (Qt reads
// the scale when it starts). Each window is photographed with the whole screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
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

// Started once per scale by the test below.
TEST(PlacementAtOneScale, EveryWindowOpensWholeOnTheScreen) {
  const char* scale = std::getenv(kChild);
  if (scale == nullptr) GTEST_SKIP() << "run by Placement.EveryWindowOpensWholeAtScaleOneAndAHalfAndTwo";
  ASSERT_NE(getenv("DISPLAY"), nullptr);
  kestrova_testing::qt_app();
  kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::InstallTree tree;
  FakeUnits units;
  stageMainWindow(tree, units);
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  std::string rootInfo;
  ASSERT_EQ(kestrova_testing::run_program({"xwininfo", "-root"}, &rootInfo, 10000), 0);
  const QRect screenOnX(0, 0, std::stoi("0" + field(rootInfo, "Width:")), std::stoi("0" + field(rootInfo, "Height:")));
  const std::string screen = std::to_string(QGuiApplication::primaryScreen()->size().width()) + "x" +
                             std::to_string(QGuiApplication::primaryScreen()->size().height());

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
  PasswordDialog password(nullptr);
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
      const QSize least = content->minimumSizeHint();
      EXPECT_GE(content->width(), least.width());
      EXPECT_GE(content->height(), least.height());
      // (The scroll bars follow the area's size a moment later.)
      EXPECT_TRUE(wait_for([&] {
        return (content->width() <= scroller->viewport()->width() || scroller->horizontalScrollBar()->isVisible()) &&
               (content->height() <= scroller->viewport()->height() || scroller->verticalScrollBar()->isVisible());
      }, 5000));
      // The keyboard scrolls it too, content without controls included, and a screen
      // reader names it.
      if (scroller->verticalScrollBar()->isVisible()) {
        EXPECT_TRUE(scroller->focusPolicy() & Qt::TabFocus);
        EXPECT_FALSE(scroller->accessibleName().isEmpty());
        auto* target = const_cast<ShrinkingScrollArea*>(scroller);
        const int before = target->verticalScrollBar()->value();
        QTest::keyClick(target, Qt::Key_PageDown);
        EXPECT_GT(target->verticalScrollBar()->value(), before);
        QTest::keyClick(target, Qt::Key_Home, Qt::ControlModifier);
        target->verticalScrollBar()->setValue(before);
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
    QCoreApplication::processEvents();
    window->repaint();
    QCoreApplication::processEvents();
    kestrova_testing::screenshot_window(
        "root", std::string("placement-") + screen + "-scale-" + scale + "-" + w.name);
    EXPECT_TRUE(whole) << w.name << " framed at " << rect(onX) << " on a screen of " << rect(screenOnX)
                       << "; the toolkit has it at " << rect(window->frameGeometry()) << " (inside "
                       << rect(window->geometry()) << "), screen area " << rect(area);
    window->hide();
    QCoreApplication::processEvents();
  }
  main.reset();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
}

TEST(Placement, EveryWindowOpensWholeAtScaleOneAndAHalfAndTwo) {
  if (std::getenv(kChild) != nullptr) GTEST_SKIP();
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::TempDir dir;
  kestrova_testing::BackgroundProgram openbox({"openbox", "--sm-disable"}, dir / "openbox.log");
  ASSERT_TRUE(openbox.start());
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  for (const char* scale : {"1.5", "2"}) {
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
