// The main window and the windows it opens on a real X server whose screen is 1600 x 1000
// (with-xvfb.sh): the services tab with a slow systemctl stand-in, the live video when its
// source or its camera goes away, and where windows open on the screen.
#include <gtest/gtest.h>

#include <QProcess>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QScreen>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolTip>
#include <QWindow>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <ringvault/ringvault.h>

#include "about.h"
#include "displaysettings.h"
#include "appsettings.h"
#include "cameras_fixture.h"
#include "cameratest.h"
#include "itemdelegate.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview/backgroundservice.h"
#include "liveview/basestream.h"
#include "main_window_ground.h"
#include "mainwindow.h"
#include "maskwindow.h"
#include "ovraconfiguration.h"
#include "ovralogs.h"
#include "ovrasettings.h"
#include "platedetails.h"
#include "qovrapicturelabel.h"
#include "shapes.h"
#include "shapesview.h"
#include "spinnscreen.h"
#include "window_openers.h"
#include "windowplacement.h"

namespace {

using kestrova_testing::ModalAnswerer;
using kestrova_testing::wait_for;

QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Every pixel of the window, frame included, lies on the screen's available area.
::testing::AssertionResult onScreen(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  if (available().contains(frame)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << window.windowTitle().toStdString() << " at " << frame.x() << ","
                                       << frame.y() << " " << frame.width() << "x" << frame.height()
                                       << " is not within " << available().width() << "x"
                                       << available().height();
}

// The longest time the window's thread did not answer while `act` ran on it and `done`
// was awaited afterwards.
int stallWhile(const std::function<void()>& act, const std::function<bool()>& done, int timeoutMs) {
  QTimer::singleShot(50, act);
  bool finished = false;
  const int stall = kestrova_testing::longest_stall_ms(done, timeoutMs, &finished);
  EXPECT_TRUE(finished);
  return stall;
}

class Desktop : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "runs on an X server (with-xvfb.sh)";
    kestrova_testing::qt_app();
    ASSERT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1600, 1000));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home().path()));
    stageMainWindow(tree, units);
    OvraConfiguration::instance()->hide();
  }
  void TearDown() override {
    OvraConfiguration::instance()->hide();
    MaskWindow::instance()->hide();
    window.reset();
    // Reads a closed window left running still use the fake units.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
  }

  // One for the whole run: the settings hub keeps the first one it was given.
  static kestrova_testing::TempDir& home() {
    static kestrova_testing::TempDir dir;
    return dir;
  }

  void open() {
    window = std::make_unique<MainWindow>();
    ASSERT_TRUE(showLoaded(window.get()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 10000));
  }
  template <typename T>
  T* child(const char* name) {
    T* found = window->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QStringList rows(int role) {
    auto* list = child<QListView>("listViewServices");
    QStringList out;
    for (int i = 0; i < list->model()->rowCount(); ++i) out << list->model()->index(i, 0).data(role).toString();
    return out;
  }
  void clickService(int row) {
    auto* list = child<QListView>("listViewServices");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(row, 0)).center());
  }
  QString text(const char* name) { return child<QLabel>(name)->text(); }
  // FPS, motion, recognized and resolution.
  std::string figures() {
    return QStringList({text("labelFpsValue"), text("labelMotionValue"), text("labelRecognizedValue"),
                        text("labelResolutionValue")})
        .join(' ')
        .toStdString();
  }
  std::string caption() { return picture()->captionText().toStdString(); }
  QOvraPictureLabel* picture() { return child<QOvraPictureLabel>("labelImage"); }

  kestrova_testing::InstallTree tree;
  FakeUnits units;
  std::unique_ptr<MainWindow> window;
};

// systemctl can take seconds while systemd is busy: choosing the tab, starting a service
// and finishing the wizard read the states on a worker, and what they read still shows.
TEST_F(Desktop, ServiceStateReadsAfterAPersonsActionNeverHoldTheWindow) {
  open();
  ASSERT_TRUE(wait_for([&] { return rows(RunningRole) == QStringList({"true", "true", "false"}); }, 10000));
  // A read on the window's thread would hold it for the stall's 4 s; the ceilings leave a
  // loaded machine its pauses.
  units.stallStateReads(4000);
  QSignalSpy reads(window.get(), &MainWindow::servicesRead);

  // The tab, clicked on its tab bar.
  auto* tabs = child<QTabWidget>("tabWidget");
  QTabBar* bar = tabs->tabBar();
  units.set(kLink, false);
  EXPECT_LT(stallWhile([&] { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center()); },
                       [&] { return rows(RunningRole) == QStringList({"true", "false", "false"}); }, 20000),
            2000)
      << "the tab waited for systemctl";
  EXPECT_EQ(tabs->currentIndex(), 1);

  // Start the queue: the spinner shows at once, and the states read after the start show.
  clickService(2);
  auto* button = child<QPushButton>("pushButtonStartStopService");
  ASSERT_EQ(button->text(), "Start Service");
  QSignalSpy started(window.get(), &MainWindow::serviceStarted);
  reads.clear();
  EXPECT_LT(stallWhile([&] { QTest::mouseClick(button, Qt::LeftButton); },
                       [&] { return started.count() == 1 && !reads.isEmpty() && window->isEnabled(); }, 30000),
            2000)
      << "the start waited for systemctl";
  EXPECT_TRUE(started.front().at(1).toBool());
  EXPECT_EQ(rows(RunningRole), (QStringList{"true", "false", "true"}));
  EXPECT_EQ(rows(SelectedRole), (QStringList{"false", "false", "true"}));
  EXPECT_EQ(button->text(), "Stop Service");
  EXPECT_EQ(units.calls(), (std::vector<std::vector<std::string>>{{"systemctl", "start", kQueue}}));

  // The wizard finished with a change while the link is stopped: the question comes once
  // the states are in.
  AppSettings::instance()->setConfigurationChanged(true);
  ModalAnswerer boxes(QMessageBox::No);
  EXPECT_LT(stallWhile([&] { emit OvraConfiguration::instance()->configurationFinished(); },
                       [&] { return boxes.count() == 1; }, 20000),
            2000)
      << "the wizard's finish waited for systemctl";
  EXPECT_EQ(boxes.titles().front(), "Start Services");
  units.stallStateReads(0);
}

// Start/Stop acts on the selected service: with none selected there is nothing to press.
TEST_F(Desktop, StartStopIsOnlyOfferedForASelectedService) {
  open();
  auto* button = child<QPushButton>("pushButtonStartStopService");
  EXPECT_FALSE(button->isEnabled()) << "before the states are read";
  child<QTabWidget>("tabWidget")->setCurrentIndex(1);
  ASSERT_TRUE(wait_for([&] { return rows(RunningRole) == QStringList({"true", "true", "false"}); }, 10000));
  EXPECT_FALSE(button->isEnabled()) << "three services, none selected";
  {
    ModalAnswerer boxes;
    QTest::mouseClick(button, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.count(), 0);
  }
  kestrova_testing::save_screenshot(window.get(), "main-window-services-none-selected");

  const struct {
    int row;
    const char* text;
  } cases[] = {{0, "Stop Service"}, {2, "Start Service"}, {1, "Stop Service"}};
  for (const auto& c : cases) {
    clickService(c.row);
    EXPECT_TRUE(button->isEnabled()) << c.row;
    EXPECT_EQ(button->text(), c.text) << c.row;
  }
  // A read after an outside change keeps the selection and the button.
  units.set(kLink, false);
  ASSERT_TRUE(wait_for([&] { return rows(RunningRole)[1] == "false"; }, 5000));
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "Start Service");
  kestrova_testing::save_screenshot(window.get(), "main-window-services-link-selected");
}

// Bright pixels (the spinner's disc) among the spinner's own on the window's picture.
int brightUnder(QWidget* window, QWidget* spinner) {
  const QImage shot = window->grab().toImage();
  const QRect area(spinner->mapTo(window, QPoint(0, 0)), spinner->size());
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) n += qGray(shot.pixel(x, y)) > 170 ? 1 : 0;
  }
  return n;
}

// systemd answers a state read only after 5.5 s while the stopped queue is started after
// the wizard: the read is "unknown" (not "stopped"), the start is no failure, and the
// window is back within one read of the start instead of ten reads per service. The
// spinner shows over the black picture of a camera without signal.
TEST_F(Desktop, SlowStateReadsAreUnknownAndTheStartAfterTheWizardEndsSoon) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  emit BackgroundService::instance()->dropVideoToBlack();
  ASSERT_TRUE(wait_for([&] { return rows(RunningRole) == QStringList({"true", "true", "false"}); }, 10000));
  child<QTabWidget>("tabWidget")->setCurrentIndex(1);

  // The question runs a loop of its own: it is answered from a timer, once systemd has
  // become slow.
  QString asked;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    answer.stop();
    asked = box->windowTitle();
    units.stallStateReads(5500);
    units.clear();
    box->button(QMessageBox::Yes)->click();
  });
  answer.start(20);
  AppSettings::instance()->setConfigurationChanged(true);
  emit OvraConfiguration::instance()->configurationFinished();
  ASSERT_TRUE(wait_for([&] { return !asked.isEmpty(); }, 20000));
  EXPECT_EQ(asked, "Start Services");
  ModalAnswerer failures;

  auto* spinner = window->findChild<SpinnScreen*>();
  ASSERT_NE(spinner, nullptr);
  ASSERT_TRUE(wait_for([&] { return spinner->isVisible(); }, 5000));
  const QImage canvas = picture()->picture();
  ASSERT_EQ(canvas.pixelColor(5, 5), QColor(Qt::black));
  const QImage shot = window->grab().toImage();
  const QPoint corner = spinner->mapTo(window.get(), QPoint(1, 1));
  ASSERT_LT(qGray(shot.pixel(corner)), 30) << "the spinner is over the picture without signal";
  EXPECT_GT(brightUnder(window.get(), spinner), 200) << "the spinner shows on the black picture";
  kestrova_testing::save_screenshot(window.get(), "main-window-starting-services-over-no-signal");

  QElapsedTimer took;
  took.start();
  // One read of 5 s after the start; ten reads would hold the window for 50 s.
  ASSERT_TRUE(wait_for([&] { return window->isEnabled() && !spinner->isVisible(); }, 30000));
  EXPECT_LT(took.elapsed(), 25000);
  QCoreApplication::processEvents();
  EXPECT_EQ(failures.count(), 0) << "no failed start is reported: " << failures.texts().join("; ").toStdString();
  // The agent and the link, whose states are unknown now, are restarted if they run; the
  // queue is started.
  EXPECT_EQ(units.calls(), (std::vector<std::vector<std::string>>{{"systemctl", "try-restart", "--no-block", kAgent},
                                                                  {"systemctl", "try-restart", "--no-block", kLink},
                                                                  {"systemctl", "start", kQueue}}));
  // The list, read again, says what is known: nothing.
  const QString unknown = QString::number(static_cast<int>(ServiceState::Unknown));
  ASSERT_TRUE(wait_for([&] { return rows(ServiceStateRole) == QStringList({unknown, unknown, unknown}); }, 20000));
  EXPECT_EQ(rows(RunningRole), (QStringList{"false", "false", "false"}));
  kestrova_testing::save_screenshot(window.get(), "main-window-services-state-unknown");
  units.stallStateReads(0);
}

// No kestrova-agent.service on this install: the tab says the agent is not installed and
// offers nothing for it; after the wizard it is neither asked about nor started, and no
// failure is reported for it.
TEST_F(Desktop, AServiceThatIsNotInstalledIsShownSoAndLeftOut) {
  units.remove(kAgent);
  units.set(kQueue, true);
  FakeUnits& bare = units;
  open();
  child<QTabWidget>("tabWidget")->setCurrentIndex(1);
  const QString notInstalled = QString::number(static_cast<int>(ServiceState::NotInstalled));
  const QString running = QString::number(static_cast<int>(ServiceState::Running));
  ASSERT_TRUE(wait_for([&] { return rows(ServiceStateRole) == QStringList({notInstalled, running, running}); }, 10000));
  clickService(0);
  auto* button = child<QPushButton>("pushButtonStartStopService");
  EXPECT_FALSE(button->isEnabled()) << "nothing to start";
  EXPECT_EQ(child<QListView>("listViewServices")->model()->index(0, 0).data(Qt::ToolTipRole).toString(),
            "Brand Agent: not installed");
  kestrova_testing::save_screenshot(window.get(), "main-window-services-agent-not-installed");
  clickService(2);
  EXPECT_TRUE(button->isEnabled());

  // Link and queue run: the change restarts the link only, and nothing is asked.
  {
    ModalAnswerer boxes(QMessageBox::Yes);
    AppSettings::instance()->setConfigurationChanged(true);
    emit OvraConfiguration::instance()->configurationFinished();
    ASSERT_TRUE(wait_for([&] { return !AppSettings::instance()->isConfigurationChanged(); }, 20000));
    EXPECT_EQ(boxes.count(), 0) << boxes.texts().join("; ").toStdString();
    EXPECT_EQ(bare.calls(), (std::vector<std::vector<std::string>>{{"systemctl", "restart", "--no-block", kLink}}));
  }
  // The queue stopped: the question, and Yes starts the queue without a failure, the link
  // restarted to take the change.
  bare.set(kQueue, false);
  bare.clear();
  {
    ModalAnswerer boxes(QMessageBox::Yes);
    AppSettings::instance()->setConfigurationChanged(true);
    emit OvraConfiguration::instance()->configurationFinished();
    ASSERT_TRUE(wait_for([&] { return boxes.count() == 1 && !bare.calls().empty(); }, 20000));
    ASSERT_TRUE(wait_for([&] { return window->isEnabled(); }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.titles(), QStringList{"Start Services"});
    EXPECT_EQ(bare.calls(), (std::vector<std::vector<std::string>>{{"systemctl", "restart", "--no-block", kLink},
                                                                   {"systemctl", "start", kQueue}}));
  }
}

// A unit on its way up, on its way down or failed is shown as it is, never as stopped:
// the link waiting out its restart after a failure is not offered a start (the button
// stops it), a failed queue is, with systemd's reason in the row.
TEST_F(Desktop, StartingStoppingAndFailedServicesAreShownAsTheyAre) {
  units.setActiveState(kAgent, "deactivating", "");
  units.setActiveState(kLink, "activating", "exit-code");
  units.setActiveState(kQueue, "failed", "core-dump");
  open();
  child<QTabWidget>("tabWidget")->setCurrentIndex(1);
  const auto number = [](ServiceState state) { return QString::number(static_cast<int>(state)); };
  ASSERT_TRUE(wait_for([&] {
    return rows(ServiceStateRole) ==
           QStringList({number(ServiceState::Stopping), number(ServiceState::Starting), number(ServiceState::Failed)});
  }, 10000));
  EXPECT_EQ(rows(Qt::ToolTipRole),
            (QStringList{"Brand Agent: stopping\u2026",
                         "Brand Link: restarting: exited with an error (exit-code)",
                         "Brand Queue: failed: crashed (core-dump)"}));
  auto* list = child<QListView>("listViewServices");
  const QImage shown = list->grab().toImage();
  // The lamps: amber while it changes, red when failed.
  const auto lamp = [&](int row) {
    const QRect r = list->visualRect(list->model()->index(row, 0));
    return shown.pixelColor(r.x() + static_cast<int>(r.width() * 0.75) + 33, r.y() + 20);
  };
  EXPECT_EQ(lamp(0), QColor(255, 191, 0));
  EXPECT_EQ(lamp(1), QColor(255, 191, 0));
  EXPECT_EQ(lamp(2), QColor(255, 79, 73));
  kestrova_testing::save_screenshot(window.get(), "main-window-services-starting-stopping-failed");
  auto* button = child<QPushButton>("pushButtonStartStopService");
  clickService(1);
  EXPECT_EQ(button->text(), "Stop Service");
  clickService(2);
  EXPECT_EQ(button->text(), "Start Service");

  // After the wizard: the failed queue is offered a start, the starting link is not (it is
  // restarted if it runs, to take the change); the stopping agent is left alone.
  ModalAnswerer boxes(QMessageBox::Yes);
  AppSettings::instance()->setConfigurationChanged(true);
  emit OvraConfiguration::instance()->configurationFinished();
  ASSERT_TRUE(wait_for([&] { return !AppSettings::instance()->isConfigurationChanged(); }, 20000));
  ASSERT_TRUE(wait_for([&] { return window->isEnabled(); }, 20000));
  EXPECT_EQ(boxes.titles(), QStringList{"Start Services"});
  EXPECT_EQ(boxes.texts(), QStringList{"Brand Queue is not running.  Would you like to start it now?"});
  EXPECT_EQ(units.calls(), (std::vector<std::vector<std::string>>{{"systemctl", "try-restart", "--no-block", kLink},
                                                                  {"systemctl", "start", kQueue}}));
}

// Edit and Delete act on the selected camera: without one they are not offered.
TEST_F(Desktop, EditAndDeleteAreOfferedOnlyWithACamera) {
  open();
  auto* edit = child<QPushButton>("pushButtonEditCamera");
  auto* remove = child<QPushButton>("pushButtonDeleteCamera");
  EXPECT_FALSE(edit->isEnabled());
  EXPECT_FALSE(remove->isEnabled());
  kestrova_testing::save_screenshot(window.get(), "main-window-no-camera-no-edit");

  tree.write_file("etc/kestrova/stream.d/gate.conf", "stream = x\r\ncamera_id = 1\r\n");
  emit AppSettings::instance()->refreshCamerasListView();
  // The files are read again off the window's thread; the list and its commands follow.
  EXPECT_TRUE(wait_for([&] { return edit->isEnabled() && remove->isEnabled(); }, 10000));
  {
    ModalAnswerer boxes(QMessageBox::Yes);
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_EQ(boxes.titles(), QStringList{"Delete Camera"});
  }
  EXPECT_TRUE(wait_for([&] { return !edit->isEnabled() && !remove->isEnabled() && !tree.exists("etc/kestrova/stream.d/gate.conf"); }, 10000));
}

// A camera name wider than the list ends in "..." and shows whole as the row's tooltip.
TEST_F(Desktop, ALongCameraNameIsCutWithAnEllipsisAndShownWholeAsATooltip) {
  const std::string name = "Einfahrt_Sued_Tor_Nummer_Zwei_WWWWWWWWWWWWWWWWWWW";
  tree.write_file("etc/kestrova/stream.d/" + name + ".conf", "stream = x\r\ncamera_id = 1\r\n");
  open();
  auto* list = child<QListView>("listViewCameras");
  const QModelIndex row = list->model()->index(0, 0);
  const QRect rect = list->visualRect(row);
  ASSERT_LT(QFontMetrics(list->font()).horizontalAdvance(QString::fromStdString(name)), rect.width() * 2);
  ASSERT_GT(QFontMetrics(list->font()).horizontalAdvance(QString::fromStdString(name)), rect.width());
  // The text stops short of the row's right edge: nothing is cut off mid-letter there.
  window->setFocus();
  const QImage shot = list->viewport()->grab().toImage();
  int dark = 0;
  for (int y = rect.top() + 2; y < rect.bottom() - 2; ++y) {
    for (int x = rect.right() - 4; x < rect.right(); ++x) dark += qGray(shot.pixel(x, y)) < 100 ? 1 : 0;
  }
  EXPECT_EQ(dark, 0);
  kestrova_testing::save_screenshot(window.get(), "main-window-long-camera-name");

  QHelpEvent help(QEvent::ToolTip, rect.center(), list->viewport()->mapToGlobal(rect.center()));
  QApplication::sendEvent(list->viewport(), &help);
  ASSERT_TRUE(wait_for([&] { return QToolTip::isVisible(); }, 5000));
  EXPECT_EQ(QToolTip::text().toStdString(), name);
  QToolTip::hideText();
}

// A frame of a 1280 x 720 camera; `sent` is the size of the picture it comes as.
VideoInfo frameOf(const QString& camera, QSize sent = QSize(1280, 720)) {
  VideoInfo v;
  v.valid = true;
  v.cameraId = camera;
  v.jpeg = kestrova_testing::plain_jpeg(sent);
  v.fps = 29;
  v.motionFraction = 1;
  v.recognizedFraction = 1;
  v.width = 1280;
  v.height = 720;
  return v;
}

const char kNoFigures[] = "0.0 0% 0% ";

// Pixels brighter than the background in the middle band of the picture (the notice).
int brightPixelsInTheMiddle(const QImage& image) {
  int n = 0;
  for (int y = image.height() / 2 - 12; y < image.height() / 2 + 12; ++y) {
    for (int x = 0; x < image.width(); ++x) n += qGray(image.pixel(x, y)) > 128 ? 1 : 0;
  }
  return n;
}

// The source stops sending: the picture turns black and says so, and the figures of the
// last frame go with it.
TEST_F(Desktop, FiguresOfASourceThatWentAwayAreCleared) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  emit BackgroundService::instance()->receivedVideoInfo(frameOf("cam_1"));
  EXPECT_EQ(figures(), "29.0 100% 100% 1280x720");
  // No daemon sends anything: the service's own check drops the picture to black.
  ASSERT_TRUE(wait_for([&] { return figures() == kNoFigures; }, 10000)) << figures();
  const QImage black = picture()->picture();
  EXPECT_EQ(black.pixelColor(5, 5), QColor(Qt::black));
  EXPECT_GT(brightPixelsInTheMiddle(black), 20) << "the black picture says there is no signal";
  EXPECT_EQ(caption(), "cam_1");
  kestrova_testing::save_screenshot(window.get(), "main-window-no-signal");
}

// At the smallest size the window can be given, each figure below the video shows whole,
// also the widest a camera sends: the smallest size leaves room for it from the start, so
// a window manager that keeps the window as it is (maximised, tiled) never cuts it.
TEST_F(Desktop, TheFiguresShowWholeAtTheSmallestWindowSize) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  const char* const names[] = {"labelFps",        "labelFpsValue",        "labelMotion",     "labelMotionValue",
                               "labelRecognized", "labelRecognizedValue", "labelResolution", "labelResolutionValue"};
  auto cut = [&] {
    QStringList out;
    for (const char* name : names) {
      auto* label = child<QLabel>(name);
      if (label->contentsRect().width() < label->fontMetrics().horizontalAdvance(label->text())) {
        out << QString("%1 \"%2\" (%3 of %4)")
                   .arg(name, label->text())
                   .arg(label->contentsRect().width())
                   .arg(label->fontMetrics().horizontalAdvance(label->text()));
      }
    }
    return out.join(", ").toStdString();
  };
  window->resize(1, 1);   // as small as it goes: its minimum size holds
  ASSERT_TRUE(wait_for([&] { return window->size() == window->minimumSize() && cut().empty(); }, 5000)) << cut();
  const QSize smallest = window->minimumSize();
  VideoInfo wide = frameOf("cam_1");
  wide.fps = 120.5;
  wide.width = 10000;
  wide.height = 10000;
  emit BackgroundService::instance()->receivedVideoInfo(wide);
  ASSERT_EQ(text("labelResolutionValue"), "10000x10000");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  EXPECT_EQ(window->minimumSize(), smallest) << "the smallest size grew with the figures";
  EXPECT_EQ(cut(), "");
  kestrova_testing::save_screenshot(window.get(), "main-window-smallest");
}

// Two camera files with one camera ID stop the configuration from loading. On a registered
// install that is no first run: the window names both files instead of opening the
// wizard, and Yes gives the later camera a free ID, after which the configuration loads.
TEST_F(Desktop, TwoCamerasWithOneIdAreNamedAndOneIsRenumbered) {
  for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(answer == QMessageBox::Yes ? "yes" : "no");
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
    tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
    const std::string scene = "stream = y\r\ncamera_id = 1\r\ngstreamer_format = file\r\n";
    tree.write_file("etc/kestrova/stream.d/scene.conf", scene);
    // cam_1 came first: scene, the file added later, is the one offered a new ID, also
    // where it comes first by name.
    const struct timespec older[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.path("etc/kestrova/stream.d/cam_1.conf").c_str(), older, 0), 0);
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    ASSERT_FALSE(AppSettings::instance()->getDaemonConfig().loaded);
    ModalAnswerer boxes(answer);
    boxes.setScreenshotName(answer == QMessageBox::Yes ? "camera-id-clash" : "camera-id-clash-no");
    open();
    ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 10000));
    const QString said = boxes.details()[0].isEmpty() ? boxes.texts()[0] : boxes.details()[0];
    for (const std::string& path : {tree.path("etc/kestrova/stream.d/cam_1.conf"), tree.path("etc/kestrova/stream.d/scene.conf")}) {
      EXPECT_TRUE(said.contains(QString::fromStdString(path))) << said.toStdString();
    }
    EXPECT_TRUE(said.contains("both use camera ID 1")) << said.toStdString();
    EXPECT_TRUE(said.endsWith("Give scene the camera ID 2?")) << said.toStdString();
    EXPECT_FALSE(OvraConfiguration::instance()->isVisible()) << "the wizard opened on a registered install";
    if (answer == QMessageBox::Yes) {
      // Renumbered off the window's thread, then read again.
      ASSERT_TRUE(wait_for([] { return AppSettings::instance()->getDaemonConfig().loaded; }, 10000));
      const DaemonConfig config = AppSettings::instance()->getDaemonConfig();
      EXPECT_TRUE(config.loaded);
      EXPECT_EQ(config.company_id, "12");
      const std::string renumbered = tree.read_file("etc/kestrova/stream.d/scene.conf");
      EXPECT_NE(renumbered.find("camera_id = 2\r\n"), std::string::npos) << renumbered;
      EXPECT_NE(renumbered.find("gstreamer_format = file\r\n"), std::string::npos) << renumbered;
    } else {
      EXPECT_EQ(tree.read_file("etc/kestrova/stream.d/scene.conf"), scene);
    }
    // After No the window keeps saying what the agent cannot do; after Yes nothing.
    auto* problem = window->findChild<QLabel*>("labelConfigurationProblem");
    if (answer == QMessageBox::No) {
      ASSERT_NE(problem, nullptr);
      EXPECT_TRUE(problem->isVisible());
      EXPECT_EQ(problem->text(), "The agent cannot load its configuration: the cameras cam_1 and scene both use camera ID 1.");
      kestrova_testing::save_screenshot(window.get(), "camera-id-clash-told");
    } else {
      EXPECT_TRUE(problem == nullptr || !problem->isVisible());
    }
    EXPECT_EQ(boxes.count(), 1);
    window.reset();
  }
  // The file added later comes first by name: it is still the one renumbered.
  tree.write_file("etc/kestrova/stream.d/scene.conf", "stream = y\r\ncamera_id = 2\r\n");
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 3\r\n");
  tree.write_file("etc/kestrova/stream.d/acam.conf", "stream = z\r\ncamera_id = 3\r\n");
  const struct timespec older[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tree.path("etc/kestrova/stream.d/cam_1.conf").c_str(), older, 0), 0);
  ModalAnswerer boxes(QMessageBox::Yes);
  open();
  ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 10000));
  const QString said = boxes.details()[0].isEmpty() ? boxes.texts()[0] : boxes.details()[0];
  EXPECT_TRUE(said.endsWith("Give acam the camera ID 4?")) << said.toStdString();
  ASSERT_TRUE(wait_for([] { return AppSettings::instance()->getDaemonConfig().loaded; }, 10000));
  EXPECT_NE(tree.read_file("etc/kestrova/stream.d/acam.conf").find("camera_id = 4\r\n"), std::string::npos);
  EXPECT_NE(tree.read_file("etc/kestrova/stream.d/cam_1.conf").find("camera_id = 3\r\n"), std::string::npos);
}

// Deleting a camera: its figures go; when it was the last one, its name, picture and
// figures leave the video, and no later drop brings the name back.
TEST_F(Desktop, ADeletedCameraLeavesNothingOnTheVideo) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  tree.write_file("etc/kestrova/stream.d/cam_2.conf", "stream = y\r\ncamera_id = 2\r\n");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  auto* cameras = child<QListView>("listViewCameras");
  auto deleteSelected = [&] {
    const int before = cameras->model()->rowCount();
    ModalAnswerer boxes(QMessageBox::Yes);
    child<QPushButton>("pushButtonDeleteCamera")->click();
    EXPECT_EQ(boxes.count(), 1);
    // Removed off the window's thread; the list and the video follow the files read again.
    EXPECT_TRUE(wait_for([&] { return cameras->model()->rowCount() == before - 1; }, 10000));
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
  };
  // Another camera is left: it is watched, and the deleted one's figures are gone.
  emit BackgroundService::instance()->receivedVideoInfo(frameOf("cam_1"));
  deleteSelected();
  EXPECT_EQ(BackgroundService::instance()->watchedCamera().toStdString(), "cam_2");
  EXPECT_EQ(caption(), "cam_2");
  EXPECT_EQ(figures(), kNoFigures);

  // The last camera.
  // Deleted while the frame may still be decoding: it must not come back afterwards.
  emit BackgroundService::instance()->receivedVideoInfo(frameOf("cam_2"));
  ASSERT_TRUE(picture()->hasImage());
  deleteSelected();
  EXPECT_EQ(BackgroundService::instance()->watchedCamera().toStdString(), "");
  EXPECT_EQ(caption(), "");
  EXPECT_FALSE(picture()->hasImage());
  EXPECT_EQ(figures(), kNoFigures);
  const QImage shown = picture()->canvasWidget()->grab().toImage();
  int lit = 0;
  for (int y = 0; y < shown.height(); ++y) {
    for (int x = 0; x < shown.width(); ++x) lit += qGray(shown.pixel(x, y)) > 40 ? 1 : 0;
  }
  EXPECT_EQ(lit, 0) << "nothing is drawn on the video";
  kestrova_testing::save_screenshot(window.get(), "main-window-no-camera");
  // The service watches nothing: no drop to black (which comes once a second while a
  // camera is watched), nor any caption, follows.
  QSignalSpy drops(BackgroundService::instance(), &BackgroundService::dropVideoToBlack);
  EXPECT_FALSE(wait_for([&] { return !drops.isEmpty(); }, 1500));
  EXPECT_EQ(caption(), "");
  EXPECT_FALSE(picture()->hasImage()) << "the frame given before the deletion stays away";
}

// The camera test and the mask editor are opened again and again; left partly below the
// screen (moved there, or on a taller screen before), each opens on the screen again.
TEST_F(Desktop, TheCameraTestAndTheDetectionMaskOpenWithinTheScreen) {
  open();
  kestrova_testing::TempDir media;
  const std::string clip = media / "gate.mp4";
  ASSERT_TRUE(writeClip(clip, 1280, 720));
  CameraTest test(nullptr);
  kestrova_testing::TempDir masks;
  QPixmap frame(1920, 1080);
  frame.fill(QColor(90, 120, 150));
  MaskWindow* editor = MaskWindow::instance();

  const std::vector<std::pair<QWidget*, std::function<void()>>> windows{
      {&test, [&] { test.startTest(QString::fromStdString(clip), "file", "", "", ""); }},
      {editor, [&] { editor->setup(QString::fromStdString(masks.path()), "gate", frame); }},
  };
  for (const auto& window : windows) {
    QWidget* shown = window.first;   // named apart: a lambda may not capture a structured binding in C++17
    const auto& prepare = window.second;
    prepare();
    shown->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown, 10000));
    EXPECT_TRUE(wait_for([&] { return onScreen(*shown); }, 5000)) << onScreen(*shown).message();
    shown->move(300, 700);
    ASSERT_TRUE(wait_for([&] { return shown->frameGeometry().topLeft() == QPoint(300, 700); }, 5000));
    shown->hide();
    prepare();
    shown->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown, 10000));
    EXPECT_TRUE(wait_for([&] { return onScreen(*shown); }, 5000)) << onScreen(*shown).message();
    EXPECT_EQ(shown->frameGeometry().x(), 300) << "only moved as far as needed";
  }
  ASSERT_TRUE(wait_for([&] { return !test.findChild<QLabel*>("labelWarning")->text().isEmpty(); }, 60000));
  kestrova_testing::save_screenshot(&test, "camera-test-on-a-1600x1000-screen");
  kestrova_testing::save_screenshot(editor, "detection-mask-on-a-1600x1000-screen");
}

// The placement itself: centred over the window it opens from, moved in where it would
// stick out, shrunk where it is larger than the screen (a minimum size larger than the
// screen giving way to it while it is there).
TEST_F(Desktop, WindowsOpenWithinTheScreenOfTheirParent) {
  open();
  const struct {
    QPoint parentAt;
    QSize size;
    QSize minimum;
    bool parented;
    QSize expected;   // empty: the size it asked for
  } cases[] = {
      {{200, 150}, {400, 300}, {0, 0}, true, {}},
      // The parent partly off the bottom right: the window stays on the screen.
      {{900, 500}, {400, 300}, {0, 0}, true, {}},
      {{900, 500}, {800, 700}, {0, 0}, true, {}},
      {{900, 500}, {800, 700}, {0, 0}, false, {}},
      {{900, 500}, {2400, 1500}, {200, 200}, false, {1600, 1000}},
      {{900, 500}, {2400, 1500}, {1700, 1100}, true, {1600, 1000}},
  };
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) +
                             (c.parented ? " over the window" : " alone");
    window->move(c.parentAt);
    ASSERT_TRUE(wait_for([&] { return window->frameGeometry().topLeft() == c.parentAt; }, 5000));
    QWidget placed(c.parented ? window.get() : nullptr, Qt::Window);
    placed.setWindowTitle("Placed");
    placed.setMinimumSize(c.minimum);
    placed.resize(c.size);
    keepWithinScreen(&placed);
    placed.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&placed, 10000));
    const QSize expected = c.expected.isEmpty() ? c.size : c.expected;
    const bool fits = expected.width() <= 1600 && expected.height() <= 1000;
    EXPECT_EQ(placed.size(), expected) << name;
    if (fits) {
      EXPECT_TRUE(onScreen(placed)) << name;
    } else {
      EXPECT_EQ(placed.frameGeometry().topLeft(), available().topLeft()) << name << ": its top left stays on the screen";
    }
    if (c.parentAt == QPoint(200, 150)) {
      const QPoint offset = placed.frameGeometry().center() - window->frameGeometry().center();
      EXPECT_LE(offset.manhattanLength(), 2) << name << ": centred over its parent";
    }
    // Shown again after it was moved off the screen: back on it.
    placed.hide();
    placed.move(-500, 900);
    placed.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&placed, 10000));
    if (fits) {
      EXPECT_TRUE(onScreen(placed)) << name << " shown again";
    }
  }
}

// Agent Logs and About, chosen from the menu, open as dialogs of the main window (kept
// above it) and centred over it, wherever the main window is; not where the screen's
// corner or centre is.
TEST_F(Desktop, AgentLogsAndAboutOpenOverTheMainWindowAsItsDialogs) {
  open();
  const QPoint centre = available().center() + QPoint(150, 100);
  window->move(centre - QPoint(window->frameGeometry().width() / 2, window->frameGeometry().height() / 2));
  ASSERT_TRUE(wait_for([&] { return (window->frameGeometry().center() - centre).manhattanLength() <= 2; }, 5000));
  const std::pair<const char*, QWidget*> windows[] = {{"actionAgent_Logs", OvraLogs::instance()},
                                                      {"actionAbout", About::instance()}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.first);
    auto* action = window->findChild<QAction*>(w.first);
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), action));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.second, 10000));
    ASSERT_NE(w.second->windowHandle(), nullptr);
    EXPECT_EQ(w.second->windowHandle()->transientParent(), window->windowHandle());
    const QPoint offset = w.second->frameGeometry().center() - window->frameGeometry().center();
    EXPECT_LE(offset.manhattanLength(), 2) << offset.x() << "," << offset.y();
    w.second->close();
  }
}

// Every window the main window opens is its dialog for the X server too: the window
// manager is told whose it is (WM_TRANSIENT_FOR) and that it is a dialog, not a normal
// window of its own.
TEST_F(Desktop, EveryWindowOpensAsADialogOfTheMainWindowOnX) {
  open();
  CameraTest cameraTest(nullptr);
  auto* details = new PlateDetails(nullptr);
  details->setAttribute(Qt::WA_DeleteOnClose);
  kestrova_testing::TempDir masks;
  const WindowOpener windows[] = {
      {"wizard", [] { return wizardPages(3, 3); }},
      {"camera test", [&] { return &cameraTest; }},
      {"advanced", [] { return advancedWith({{"analysis_threads", "half", false, "", "", ""}}); }},
      {"mask editor", [&] { return maskEditorFor(QString::fromStdString(masks.path())); }},
      {"display settings", [] { return DisplaySettings::instance(); }},
      {"agent logs", [] { return OvraLogs::instance(); }},
      {"about", [] { return About::instance(); }},
      {"plate details", [&] { return plateDetailsWithPictures(details); }},
  };
  const auto xprop = [](QWidget* w) {
    QProcess run;
    run.start("xprop", {"-id", QString::number(w->winId()), "WM_TRANSIENT_FOR", "_NET_WM_WINDOW_TYPE"});
    return run.waitForFinished(10000) ? QString::fromUtf8(run.readAllStandardOutput()) : QString();
  };
  const QString mainId = QString::number(window->winId(), 16);
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    window->activateWindow();
    ASSERT_TRUE(wait_for([&] { return window->isActiveWindow(); }, 5000));
    QWidget* shown = w.open();
    shown->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown, 10000));
    const QString said = xprop(shown);
    EXPECT_TRUE(said.contains("WM_TRANSIENT_FOR(WINDOW): window id # 0x" + mainId)) << said.toStdString();
    EXPECT_TRUE(said.contains("_NET_WM_WINDOW_TYPE_DIALOG")) << said.toStdString();
    shown->close();
  }
}

// The editor draws on the camera's own frame: the black "No signal" picture (the window's
// size) does not open it, and the mask is saved at the size of the camera's frames even
// when the picture came smaller.
TEST_F(Desktop, TheDetectionMaskOpensOnlyOverAFrameOfTheCameraAndKeepsItsSize) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  QSignalSpy drops(BackgroundService::instance(), &BackgroundService::dropVideoToBlack);
  ASSERT_TRUE(wait_for([&] { return !drops.isEmpty() && picture()->hasImage(); }, 15000));
  auto* mask = child<QAction>("actionDetection_Mask");
  MaskWindow* editor = MaskWindow::instance();
  {
    ModalAnswerer boxes;
    boxes.setScreenshotName("detection-mask-waits-for-an-image");
    ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), mask));
    ASSERT_TRUE(wait_for([&] { return boxes.count() == 1 || editor->isVisible(); }, 10000));
    EXPECT_FALSE(editor->isVisible()) << "opened over the black picture";
    ASSERT_EQ(boxes.count(), 1);
    EXPECT_EQ(boxes.texts()[0], "You must wait for an image from the camera before editing the detection mask.");
  }
  kestrova_testing::save_screenshot(window.get(), "main-window-no-signal-before-the-mask");

  // The camera sends: its frame stays on show (the service's own check for a source that
  // went away is stopped, as these frames do not come through it).
  BackgroundService::instance()->detach();
  emit BackgroundService::instance()->receivedVideoInfo(frameOf("cam_1", QSize(960, 540)));
  ASSERT_TRUE(wait_for([&] { return picture()->showsFrameOf("cam_1"); }, 10000));
  ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), mask));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(editor, 10000));
  ASSERT_TRUE(wait_for([&] { return !editor->isLoadingShapes(); }, 10000));
  ShapesMainView* view = editor->mainView();
  const QSize v = view->getViewSize();
  for (const QPoint& p : {QPoint(v.width() / 4, v.height() / 4), QPoint(v.width() * 3 / 4, v.height() / 4),
                          QPoint(v.width() / 2, v.height() * 3 / 4)}) {
    QTest::mouseClick(view, Qt::LeftButton, {}, p);
  }
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_EQ(editor->shapeModel()->shapes.size(), 1);
  kestrova_testing::save_screenshot(editor, "detection-mask-over-a-camera-frame");
  ModalAnswerer boxes(QMessageBox::No);   // the services question after a change
  QTest::mouseClick(editor->findChild<QPushButton*>("btnSaveMask"), Qt::LeftButton);
  EXPECT_TRUE(wait_for([&] { return !editor->isVisible(); }, 10000));
  const QString masks = QString::fromStdString(AppSettings::instance()->dataFolder().toStdString() + "/masks");
  EXPECT_EQ(QImage(masks + "/cam_1.png").size(), QSize(1280, 720));
  EXPECT_TRUE(wait_for([&] { return boxes.count() == 1; }, 10000));
}

// Where the live view's files were refused no frame can come: the Detection Mask says so,
// and what to do, rather than asking the person to wait for an image.
TEST_F(Desktop, TheDetectionMaskSaysWhyNoFrameComesWhereTheLiveViewWasRefused) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  std::filesystem::remove_all(tree.path("var/lib/kestrova/interprocess"));
  const std::string planted = tree.write_file("var/lib/kestrova/interprocess", "not a folder");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  ASSERT_TRUE(wait_for([&] { return !liveViewRefusal().empty(); }, 15000));
  ModalAnswerer boxes;
  boxes.setScreenshotName("detection-mask-live-view-refused");
  ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), child<QAction>("actionDetection_Mask")));
  ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 10000));
  EXPECT_FALSE(MaskWindow::instance()->isVisible());
  const std::string said = boxes.texts()[0].toStdString();
  EXPECT_EQ(said.find("wait for an image"), std::string::npos) << said;
  EXPECT_NE(said.find("the live view's files were refused: " + planted + " is not a folder"), std::string::npos)
      << said;
  EXPECT_NE(said.find("As root, remove " + planted + " (it is made anew)"), std::string::npos) << said;
  EXPECT_EQ(boxes.icons()[0], QMessageBox::Warning);
  kestrova_testing::save_screenshot(window.get(), "main-window-live-view-refused");
  std::filesystem::remove(planted);
}

// The Detection Mask makes its masks folder in the data folder ovrad.conf names, off the
// window's thread; a link put in place of that masks folder is refused with the reason and
// the editor stays closed, nothing made where the link leads.
TEST_F(Desktop, TheDetectionMaskMakesItsFolderInTheNamedDataFolderAndRefusesALinkThere) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  BackgroundService::instance()->detach();
  emit BackgroundService::instance()->receivedVideoInfo(frameOf("cam_1", QSize(960, 540)));
  ASSERT_TRUE(wait_for([&] { return picture()->showsFrameOf("cam_1"); }, 10000));
  auto* mask = child<QAction>("actionDetection_Mask");
  MaskWindow* editor = MaskWindow::instance();
  const std::string elsewhere = tree.path("srv/elsewhere");
  ASSERT_EQ(::mkdir(tree.path("srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  const struct {
    const char* what;
    std::string dataFolder;
    bool linked;
  } cases[] = {
      {"a named folder without masks", tree.path("srv/named"), false},
      {"a link in place of its masks", tree.path("srv/linked"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The group may write in the data folder: a link it put there is never followed.
    ASSERT_EQ(::mkdir(c.dataFolder.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(c.dataFolder.c_str(), 0775), 0);
    if (c.linked) {
      ASSERT_EQ(::symlink(elsewhere.c_str(), (c.dataFolder + "/masks").c_str()), 0);
    }
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\novra_data_dir = " + c.dataFolder + "\r\n");
    readAgain();
    ModalAnswerer boxes;
    ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), mask));
    ASSERT_TRUE(wait_for([&] { return boxes.count() == 1 || editor->isVisible(); }, 30000));
    if (c.linked) {
      EXPECT_FALSE(editor->isVisible());
      ASSERT_EQ(boxes.count(), 1);
      EXPECT_EQ(boxes.texts()[0].toStdString(),
                "Unable to create masks folder " + c.dataFolder + "/masks: is a symbolic link.");
      EXPECT_EQ(::rmdir(elsewhere.c_str()), 0) << "something was made where the link leads";
    } else {
      ASSERT_TRUE(QTest::qWaitForWindowExposed(editor, 10000));
      EXPECT_EQ(boxes.count(), 0);
      struct stat made {};
      ASSERT_EQ(::lstat((c.dataFolder + "/masks").c_str(), &made), 0);
      EXPECT_TRUE(S_ISDIR(made.st_mode));
      editor->close();
    }
  }
}

// Agent Settings -> Finish rereads the cameras: the camera watched stays on the video,
// selected, with its recent plates.
TEST_F(Desktop, FinishingTheAgentSettingsKeepsTheWatchedCamera) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  tree.write_file("etc/kestrova/stream.d/cam_2.conf", "stream = y\r\ncamera_id = 2\r\n");
  open();
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  auto* cameras = child<QListView>("listViewCameras");
  QTest::mouseClick(cameras->viewport(), Qt::LeftButton, {}, cameras->visualRect(cameras->model()->index(1, 0)).center());
  ASSERT_EQ(BackgroundService::instance()->watchedCamera().toStdString(), "cam_2");
  PlateInfo plate;
  plate.valid = true;
  plate.plateText = "KST4821";
  plate.epochMs = QDateTime::currentMSecsSinceEpoch() - 2000;
  plate.cameraId = "cam_2";
  plate.resultKey = "cam_2-1";
  plate.cropJpeg = kestrova_testing::plain_jpeg(QSize(120, 40));
  emit BackgroundService::instance()->receivedPlateInfo({plate});
  auto* plates = child<QListView>("listViewPlates");
  ASSERT_EQ(plates->model()->rowCount(), 1);

  OvraConfiguration* wizard = OvraConfiguration::instance();
  ModalAnswerer boxes(QMessageBox::No);   // the services question after a change
  ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), child<QAction>("actionAgent_Settings")));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard, 10000));
  ASSERT_TRUE(wait_for([&] { return wizard->findChild<OvraSettings*>()->isFilled(); }, 20000));
  // A setting changed, so that Finish writes the settings and asks about the services
  // (unchanged, nothing is written and nothing asked).
  auto* threads = wizard->findChild<QSlider*>("horizontalSliderCPUCores");
  ASSERT_NE(threads, nullptr);
  ASSERT_LT(threads->minimum(), threads->maximum());
  threads->setValue(threads->value() == threads->minimum() ? threads->maximum() : threads->minimum());
  QTest::mouseClick(wizard->findChild<QPushButton*>("pushButtonNextFinish", Qt::FindDirectChildrenOnly), Qt::LeftButton);
  // Saved off the window's thread, then the wizard closes.
  ASSERT_TRUE(wait_for([&] { return !wizard->isVisible(); }, 20000));
  EXPECT_TRUE(wait_for([&] { return boxes.count() == 1; }, 10000));
  EXPECT_EQ(BackgroundService::instance()->watchedCamera().toStdString(), "cam_2");
  EXPECT_EQ(caption(), "cam_2");
  QStringList selected;
  for (int i = 0; i < cameras->model()->rowCount(); ++i) {
    if (cameras->model()->index(i, 0).data(SelectedRole).toBool()) selected << cameras->model()->index(i, 0).data(NameRole).toString();
  }
  EXPECT_EQ(selected, QStringList{"cam_2"});
  EXPECT_EQ(plates->model()->rowCount(), 1) << "the recent plates stay";
  kestrova_testing::save_screenshot(window.get(), "main-window-after-agent-settings-finish");
}

// A click on a recent plate opens its details from the plate store, also when storing was
// switched on while the program ran; when there is nothing to show it says why.
TEST_F(Desktop, APlateClickOpensItsDetailsOrSaysWhyNot) {
  tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
  open();   // storing is off
  ASSERT_TRUE(wait_for([&] { return picture()->isReady(); }, 5000));
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const std::string store = tree.path("var/lib/kestrova/plates");
  QList<PlateInfo> list;
  for (const char* text : {"KST4821", "GONE77"}) {
    PlateInfo p;
    p.valid = true;
    p.plateText = text;
    p.epochMs = now - 1000 * (list.size() + 1);
    p.cameraId = "cam_1";
    p.resultKey = QString("cam_1-") + text;
    p.cropJpeg = kestrova_testing::plain_jpeg(QSize(120, 40));
    list << p;
  }
  emit BackgroundService::instance()->receivedPlateInfo(list);
  auto* plates = child<QListView>("listViewPlates");
  ASSERT_EQ(plates->model()->rowCount(), 2);
  auto details = [] {
    PlateDetails* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<PlateDetails*>(w); d && d->isVisible()) found = d;
    }
    return found;
  };
  const std::string storingOn = "[daemon]\r\ncompany_id = 12\r\nstore_plates = 1\r\nstore_plates_location = " + store +
                                "\r\nstore_plates_maxsize_gb = 1\r\n";
  std::string storingOff = storingOn;
  storingOff.replace(storingOff.find("store_plates = 1"), 16, "store_plates = 0");
  // Said in the program's words: no key of the configuration file.
  const QString kStoringOff =
      "The details of this plate are not stored: storing plate pictures is switched off in the agent's settings.";
  const struct {
    std::string name;
    std::function<void()> before;
    int row;
    QString told;   // "" when the details open
    bool toldInPart = false;  // the text is part of what is told (the words around it name the helper)
  } steps[] = {
      {"storing off", [] {}, 0, kStoringOff},
      {"switched on, no store yet", [&] {
         tree.write_file("etc/kestrova/ovrad.conf", storingOn);
         readAgain();
       }, 0,
       QString::fromStdString("Plate details are not stored yet: there is no plate store in " + store + ".")},
      {"the daemon stored the plate",
       [&] {
         RingVault writer(store, 1, false);
         const QByteArray vehicle = kestrova_testing::plain_jpeg(QSize(1280, 720), QColor(40, 90, 60));
         writer.write_blob_at("cam_1-KST4821", std::vector<unsigned char>(vehicle.begin(), vehicle.end()),
                              R"({"data_type":"ovra_results","uuid":"u-1","results":[{"plate":"KST4821"}]})", now);
       },
       0, ""},
      {"a plate not in the store", [] {}, 1,
       "The details of this plate are not in the plate store: they were not stored, or newer plates took their "
       "place."},
      // Switched off again: what was stored before still opens.
      {"switched off, stored earlier", [&] {
         tree.write_file("etc/kestrova/ovrad.conf", storingOff);
         readAgain();
       }, 0, ""},
      {"switched off, not stored", [] {}, 1, kStoringOff},
      // A store it could not read whole is said, never taken for a plate not stored.
      {"the stored plate's file gone",
       [&] {
         for (const auto& blob : std::filesystem::directory_iterator(store + "/blobs")) std::filesystem::remove(blob.path());
       },
       0, "the plate store could not be read: the item's file is missing.", true},
  };
  int shot = 0;
  for (const auto& step : steps) {
    step.before();
    ModalAnswerer boxes;
    boxes.setScreenshotName("plate-click-box-" + std::to_string(++shot));
    QTest::mouseClick(plates->viewport(), Qt::LeftButton, {}, plates->visualRect(plates->model()->index(step.row, 0)).center());
    if (step.told.isEmpty()) {
      ASSERT_TRUE(wait_for([&] { return details() != nullptr; }, 10000)) << step.name;
      EXPECT_EQ(details()->findChild<QLabel*>("labelPlateNumber")->text(), "KST4821");
      EXPECT_EQ(boxes.count(), 0) << step.name;
      kestrova_testing::save_screenshot(details(), "plate-details-" + QString::fromStdString(step.name).replace(' ', '-').replace(",", "").toStdString());
      details()->close();
      ASSERT_TRUE(wait_for([&] { return details() == nullptr; }, 10000));
    } else {
      ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 10000)) << step.name;
      if (step.toldInPart) {
        EXPECT_TRUE(boxes.texts()[0].startsWith("Plate details are not shown: ")) << boxes.texts()[0].toStdString();
        EXPECT_TRUE(boxes.texts()[0].endsWith(step.told)) << boxes.texts()[0].toStdString();
      } else {
        EXPECT_EQ(boxes.texts()[0], step.told) << step.name;
      }
      EXPECT_EQ(details(), nullptr) << step.name;
    }
  }
}

}  // namespace
