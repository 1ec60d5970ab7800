// The main window on a staged install tree (offscreen): the first-run wizard, View
// Results for every destination, the documentation link, the camera list and its
// commands, and the services tab with the recording stand-in for systemctl.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <functional>
#include <unistd.h>

#include <QAction>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QThreadPool>
#include <QTimer>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QStatusBar>
#include <QTest>

#include <functional>
#include <memory>

#include "appsettings.h"
#include "cameratest.h"
#include "configstepcamera.h"
#include "itemdelegate.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "main_window_ground.h"
#include "mainwindow.h"
#include "ovraconfiguration.h"

namespace {

using kestrova_testing::ModalAnswerer;
using kestrova_testing::wait_for;

class Window : public ::testing::Test {
protected:
  void SetUp() override {
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
    stageMainWindow(tree, units);
    OvraConfiguration::instance()->hide();
  }
  void TearDown() override {
    OvraConfiguration::instance()->hide();
    // Service reads a closed window left running still use the fake units.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  }

  std::unique_ptr<MainWindow> open() {
    auto window = std::make_unique<MainWindow>();
    EXPECT_TRUE(showLoaded(window.get()));
    QCoreApplication::processEvents();
    return window;
  }
  template <typename T>
  static T* child(MainWindow& window, const char* name) {
    T* found = window.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static QStringList names(QListView* view, int role = NameRole) {
    QStringList out;
    for (int i = 0; i < view->model()->rowCount(); ++i) {
      out << view->model()->index(i, 0).data(role).toString();
    }
    return out;
  }

  kestrova_testing::TempDir home;
  kestrova_testing::InstallTree tree;
  FakeUnits units;
};

TEST_F(Window, TitleIconLogoAndTheFirstRunWizard) {
  {
    auto window = open();
    EXPECT_EQ(window->windowTitle(), "Brand");
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_FALSE(child<QLabel>(*window, "labelLogo")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_FALSE(OvraConfiguration::instance()->isVisible());
    EXPECT_EQ(child<QTabWidget>(*window, "tabWidget")->tabText(1), "Services");
    // No camera yet: one can be added, none edited or deleted.
    EXPECT_TRUE(child<QPushButton>(*window, "pushButtonAddCamera")->isEnabled());
    for (const char* name : {"pushButtonEditCamera", "pushButtonDeleteCamera"}) {
      EXPECT_FALSE(child<QPushButton>(*window, name)->isEnabled()) << name;
    }
    // The mask is drawn for a camera: the menu says to add one.
    ModalAnswerer boxes;
    child<QAction>(*window, "actionDetection_Mask")->trigger();
    EXPECT_EQ(boxes.texts(),
              QStringList{"There is no camera yet: add one (Add, under Cameras), then draw its detection mask."});
  }
  // No company yet: the wizard opens on all four pages.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncountry = us\r\n");
  readAgain();
  auto window = open();
  OvraConfiguration* wizard = OvraConfiguration::instance();
  EXPECT_TRUE(wait_for([&] { return wizard->isVisible(); }, 10000));
  EXPECT_EQ(wizard->rangeStart(), 1);
  EXPECT_EQ(wizard->rangeEnd(), 4);
  // At least that (more where its pages need more).
  EXPECT_EQ(wizard->minimumSize().expandedTo(QSize(550, 370)), wizard->minimumSize());

  // The configuration menu opens the wizard on its pages.
  child<QAction>(*window, "actionAgent_Settings")->trigger();
  EXPECT_EQ(wizard->rangeStart(), 4);
  EXPECT_EQ(wizard->rangeEnd(), 4);
  EXPECT_EQ(wizard->minimumSize().expandedTo(QSize(500, 300)), wizard->minimumSize());
  child<QAction>(*window, "actionData_Destionations")->trigger();
  EXPECT_EQ(wizard->rangeEnd(), 2);
}

// A store the link's service cannot see is said in the status bar, as plain text, while it
// is configured so.
TEST_F(Window, StoresTheLinksServiceCannotSeeAreSaidInTheStatusBar) {
  const struct {
    const char* name;
    std::string keys;
    std::vector<std::string> said;   // parts of the notice; none: no notice shown
  } cases[] = {
      {"the installed stores", "", {}},
      {"plates in /tmp", "store_plates_location = /tmp/\r\n",
       {"store_plates_location /tmp/ is in a system temporary folder", "/var/lib/kestrova/plates instead."}},
      {"clips in a home folder, plates in /srv",
       "store_plates_location = /srv/plates\r\nstore_video_location = /home/<b>alice</b>/video\r\n",
       {"store_video_location /home/<b>alice</b>/video is in a home folder"}},
  };
  auto window = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n" + c.keys);
    readAgain();
    // The stores are looked at off the window's thread.
    QSignalSpy looked(window.get(), &MainWindow::storesLookedAt);
    window->hide();
    window->show();
    // An earlier look may come back first: the notice is waited for.
    ASSERT_TRUE(wait_for(
        [&] {
          auto* shown = window->findChild<QLabel*>("labelStoreNotice");
          return looked.count() > 0 && (c.said.empty() || (shown != nullptr && shown->isVisible() &&
                                                            shown->text().contains(QString::fromStdString(c.said[0]))));
        },
        40000));
    auto* notice = window->findChild<QLabel*>("labelStoreNotice");
    if (c.said.empty()) {
      EXPECT_TRUE(notice == nullptr || !notice->isVisible());
      continue;
    }
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->textFormat(), Qt::PlainText);
    for (const std::string& part : c.said) {
      EXPECT_NE(notice->text().toStdString().find(part), std::string::npos) << notice->text().toStdString();
    }
    kestrova_testing::save_screenshot(window.get(), std::string("main-window-store-notice-") +
                                                        (c.keys.find("home") != std::string::npos ? "home" : "tmp"));
    const QSize size = window->size();
    // One line however narrow the window: cut, the whole as its tooltip and name.
    EXPECT_EQ(notice->toolTip(), notice->text());
    EXPECT_EQ(notice->accessibleName(), notice->text());
    window->resize(window->minimumSizeHint().width(), window->height());
    QCoreApplication::processEvents();
    EXPECT_LT(notice->width(), notice->fontMetrics().horizontalAdvance(notice->text()));
    auto* bar = window->findChild<QStatusBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_LE(bar->height(), notice->fontMetrics().height() * 2 + 8) << "the status bar grew";
    window->resize(size);
  }
}

// Run as root on a tree whose data folder is root's while another account may change the
// configuration, the agent's work is done with root's rights: the window says so in its
// status bar, as plain text, not only on the console; where no one else may change the
// configuration nothing is said.
TEST_F(Window, RootsOwnAgentWorkIsSaidInTheStatusBar) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(chown(tree.data_dir().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(tree.config_dir().c_str(), 02770), 0);
  auto window = open();
  auto* notice = window->findChild<QLabel*>("labelRootWorkNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->textFormat(), Qt::PlainText);
  const std::string text = notice->text().toStdString();
  EXPECT_EQ(text.rfind("Run as root without a service account (the data folder ", 0), 0u) << text;
  EXPECT_NE(text.find("belongs to root, so there is no service account): the agent's work is done with root's rights."),
            std::string::npos)
      << text;
  ASSERT_EQ(chmod(tree.config_dir().c_str(), 0755), 0);
  window->hide();
  window->show();
  QCoreApplication::processEvents();
  EXPECT_FALSE(notice->isVisible());
}

TEST_F(Window, ViewResultsForEveryDestination) {
  const struct {
    std::string conf;
    QString message;   // "" when a web address is opened
    QString opened;
  } cases[] = {
      {"upload_data = 1\r\nwebsockets_enabled = 1\r\nupload_address = https://10.2.2.2:8443/push/",
       "", "https://10.2.2.2:8443"},
      {"upload_data = 1\r\nwebsockets_enabled = 1\r\nupload_address = http://web.local/a/b/", "",
       "http://web.local"},
      {"upload_data = 1\r\nwebsockets_enabled = 1\r\nupload_address = https://web.local",
       "Invalid Upload URL https://web.local", ""},
      {"upload_data = 1\r\nwebsockets_enabled = 1\r\nupload_address = webserver",
       "Invalid Upload URL webserver", ""},
      // Only web addresses reach the browser.
      {"upload_data = 1\r\nwebsockets_enabled = 1\r\nupload_address = file:///etc/passwd/x",
       "Invalid Upload URL file:///etc/passwd/x", ""},
      {"upload_data = 1\r\nwebsockets_enabled = 0\r\nupload_address = http://h:81/in",
       "Results are being sent to your upload endpoint: http://h:81/in", ""},
      // The web server can push the address: it is shown as text, never as a link.
      {"upload_data = 1\r\nwebsockets_enabled = 0\r\nupload_address = <a href=\"file:///etc/passwd\">click here</a>",
       "Results are being sent to your upload endpoint: <a href=\"file:///etc/passwd\">click here</a>", ""},
      {"upload_data = 1\r\nwebsockets_enabled = 1\r\nupload_address = <b>x</b>", "Invalid Upload URL <b>x</b>", ""},
      {"upload_data = 0",
       "Results are available on the local beanstalkd queue using the 'ovrad' tube name on port "
       "11300.",
       ""},
      {"upload_data = 1\r\nwebsockets_enabled = 0",
       "Brand Data Destinations is in an unknown configuration", ""},
  };
  auto window = open();
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n" + c.conf + "\r\n");
    readAgain();
    kestrova_testing::UrlCapture urls;
    ModalAnswerer boxes;
    child<QPushButton>(*window, "pushButtonViewFullResults")->click();
    if (c.message.isEmpty()) {
      EXPECT_EQ(boxes.count(), 0) << c.conf;
      ASSERT_EQ(urls.urls().size(), 1) << c.conf;
      EXPECT_EQ(urls.urls().front().toString(), c.opened);
    } else {
      ASSERT_EQ(boxes.count(), 1) << c.conf;
      EXPECT_EQ(boxes.texts().front(), c.message);
      EXPECT_EQ(boxes.titles().front(), "Brand");
      EXPECT_EQ(boxes.buttons().front(), QMessageBox::StandardButtons(QMessageBox::Ok));
      EXPECT_EQ(boxes.formats().front(), Qt::PlainText) << c.conf;
      EXPECT_TRUE(urls.urls().isEmpty());
    }
  }
}

TEST_F(Window, DocumentationOpensOnlyWebAddresses) {
  auto window = open();
  const struct {
    const char* link;
    bool opened;
  } cases[] = {{"https://docs.example.test/guide", true},
               {"http://10.0.0.1:8080/docs", true},
               {"file:///etc/shadow", false},
               {"javascript:alert(1)", false},
               {"docs", false}};
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovradconfig.conf", std::string("documentation_link = ") + c.link + "\r\n");
    readAgain();
    kestrova_testing::UrlCapture urls({"http", "https", "file", "javascript"});
    child<QAction>(*window, "actionDocumentation")->trigger();
    EXPECT_EQ(urls.urls().size(), c.opened ? 1 : 0) << c.link;
  }
}

// Run as root on an install (its data folder another account's), an address the group's
// files name opens no browser, which would run as root: the address is shown to open.
TEST_F(Window, RunAsRootTheGroupsAddressesOpenNoBrowser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(tree.data_dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto window = open();
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\nupload_data = 1\r\nwebsockets_enabled = 1"
                                             "\r\nupload_address = https://10.2.2.2:8443/push/\r\n");
  readAgain();
  tree.write_file("etc/kestrova/ovradconfig.conf", "documentation_link = https://docs.example.test/guide\r\n");
  readAgain();
  const struct {
    const char* what;
    std::function<void()> ask;
    QString address;
  } cases[] = {
      {"View Full Results", [&] { child<QPushButton>(*window, "pushButtonViewFullResults")->click(); },
       "https://10.2.2.2:8443"},
      {"Documentation", [&] { child<QAction>(*window, "actionDocumentation")->trigger(); },
       "https://docs.example.test/guide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kestrova_testing::UrlCapture urls;
    ModalAnswerer boxes;
    c.ask();
    EXPECT_TRUE(urls.urls().isEmpty());
    ASSERT_EQ(boxes.count(), 1);
    EXPECT_EQ(boxes.texts().front(), "Run as root, this program opens no browser at an address the agent's files name. "
                                     "Open " + c.address + " in your browser.");
    EXPECT_EQ(boxes.formats().front(), Qt::PlainText);
  }
}

TEST_F(Window, CamerasSortCaseSensitivelyAndTheCommandsActOnTheFirst) {
  for (const char* camera : {"gate", "acam", "Zcam"}) {
    tree.write_file(std::string("etc/kestrova/stream.d/") + camera + ".conf",
                    std::string("stream = rtsp://10.0.0.9/") + camera + "\r\n");
  }
  auto window = open();
  auto* list = child<QListView>(*window, "listViewCameras");
  EXPECT_EQ(names(list), (QStringList{"Zcam", "acam", "gate"}));
  EXPECT_EQ(names(list, SelectedRole), (QStringList{"true", "false", "false"}));

  child<QPushButton>(*window, "pushButtonEditCamera")->click();
  EXPECT_EQ(OvraConfiguration::instance()->camera(), "Zcam");
  EXPECT_EQ(OvraConfiguration::instance()->rangeStart(), 3);

  // Cancel keeps the camera; Yes deletes it, restarts only the running agent and selects
  // the next first camera.
  {
    ModalAnswerer boxes(QMessageBox::Cancel);
    child<QPushButton>(*window, "pushButtonDeleteCamera")->click();
    ASSERT_EQ(boxes.count(), 1);
    EXPECT_EQ(boxes.titles().front(), "Delete Camera");
    EXPECT_EQ(boxes.texts().front(), "Are you sure you wish to delete the camera \"Zcam\"?");
    EXPECT_EQ(boxes.formats().front(), Qt::PlainText);
    EXPECT_TRUE(tree.exists("etc/kestrova/stream.d/Zcam.conf"));
  }
  units.clear();
  {
    ModalAnswerer boxes(QMessageBox::Yes);
    child<QPushButton>(*window, "pushButtonDeleteCamera")->click();
    EXPECT_EQ(boxes.count(), 1);
  }
  // Removed off the window's thread; the list follows the files read again after it.
  EXPECT_TRUE(wait_for([&] { return names(list) == QStringList{"acam", "gate"}; }, 10000)) << names(list).join(" ").toStdString();
  EXPECT_FALSE(tree.exists("etc/kestrova/stream.d/Zcam.conf"));
  ASSERT_TRUE(wait_for([&] { return !units.calls().empty(); }, 5000));
  EXPECT_EQ(units.calls(), (std::vector<std::vector<std::string>>{
                               {"systemctl", "restart", "--no-block", kAgent}}));

  // No camera selected: the commands say so and do nothing.
  list->model()->setData(list->model()->index(0, 0), false, SelectedRole);
  ModalAnswerer boxes;
  child<QPushButton>(*window, "pushButtonEditCamera")->click();
  child<QPushButton>(*window, "pushButtonDeleteCamera")->click();
  child<QAction>(*window, "actionDetection_Mask")->trigger();
  EXPECT_EQ(boxes.texts(), (QStringList{"Select camera to edit.", "Select camera to delete.",
                                        "Select camera to update the detection mask."}));
}

// A camera the test window saved is on disk, and the agent loads it at its next start: the
// list shows it at once, also when the wizard is then cancelled or closed with Escape.
TEST_F(Window, ACameraSavedFromTheWizardIsListedAlsoWhenTheWizardIsCancelled) {
  auto window = open();
  auto* list = child<QListView>(*window, "listViewCameras");
  EXPECT_TRUE(names(list).isEmpty());
  OvraConfiguration* wizard = OvraConfiguration::instance();
  const struct {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"porch", [&] { wizard->findChild<QPushButton*>("pushButtonCancel")->click(); }},
      {"yard", [&] { QTest::keyClick(wizard, Qt::Key_Escape); }},
  };
  QStringList listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    child<QPushButton>(*window, "pushButtonAddCamera")->click();
    ASSERT_TRUE(wizard->isVisible());
    auto* step = wizard->findChild<ConfigStepCamera*>();
    ASSERT_NE(step, nullptr);
    // The test window as the page opens it; its quick failure (no such clip) is then taken
    // for a success, so that Save is offered.
    CameraTest* test = step->testWindow();
    test->startTest(QString("/nonexistent/%1.mp4").arg(c.name), "file", "", "", "");
    test->show();
    auto* verdict = test->findChild<QLabel*>("labelWarning");
    ASSERT_TRUE(wait_for([&] { return !verdict->text().isEmpty(); }, 60000));
    emit test->testComplete(true, "log", CameraTest::verdictText(1280, 720), QByteArray());
    // The name box is answered once it is up.
    QTimer answer;
    const QString name = c.name;
    QObject::connect(&answer, &QTimer::timeout, [&answer, name] {
      if (auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
        answer.stop();
        input->setTextValue(name);
        input->accept();
      }
    });
    answer.start(10);
    test->findChild<QPushButton*>("pushButtonSave")->click();
    // Written off the window's thread: the window closes once it is on disk.
    EXPECT_TRUE(wait_for([&] { return !test->isVisible(); }, 10000));
    EXPECT_TRUE(tree.exists(std::string("etc/kestrova/stream.d/") + c.name + ".conf"));
    c.leave();
    EXPECT_FALSE(wizard->isVisible());
    listed << c.name;
    EXPECT_TRUE(wait_for([&] { return names(list) == listed; }, 10000)) << names(list).join(" ").toStdString();
  }
}

TEST_F(Window, ServicesListStartStopAndOutsideChanges) {
  auto window = open();
  child<QTabWidget>(*window, "tabWidget")->setCurrentIndex(1);
  auto* list = child<QListView>(*window, "listViewServices");
  auto* button = child<QPushButton>(*window, "pushButtonStartStopService");
  ASSERT_TRUE(wait_for([&] { return names(list).size() == 3; }, 5000));
  EXPECT_EQ(names(list), (QStringList{"Brand Agent", "Brand Link", "Brand Queue"}));
  EXPECT_EQ(names(list, ServiceNameRole),
            (QStringList{"Kestrova Agent", "Kestrova Link", "Kestrova Queue"}));
  EXPECT_EQ(names(list, RunningRole), (QStringList{"true", "true", "false"}));
  kestrova_testing::save_screenshot(window.get(), "main-window-services-offscreen");

  // Nothing selected yet: nothing to press, and the command itself says so.
  {
    ModalAnswerer boxes;
    EXPECT_FALSE(button->isEnabled());
    QMetaObject::invokeMethod(window.get(), "on_pushButtonStartStopService_clicked");
    EXPECT_EQ(boxes.texts(), QStringList{"Select a service."});
    EXPECT_FALSE(button->isEnabled());
  }

  // Select the queue by a click, then start it on the worker.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(2, 0)).center());
  EXPECT_EQ(button->text(), "Start Service");
  QSignalSpy started(window.get(), &MainWindow::serviceStarted);
  units.clear();
  button->click();
  ASSERT_TRUE(wait_for([&] { return started.count() == 1; }, 10000));
  EXPECT_EQ(started.front().at(0).toString(), "Kestrova Queue");
  EXPECT_TRUE(started.front().at(1).toBool());
  ASSERT_TRUE(wait_for([&] { return button->text() == "Stop Service"; }, 5000));
  EXPECT_TRUE(window->isEnabled());
  EXPECT_TRUE(wait_for([&] { return names(list, RunningRole) == QStringList({"true", "true", "true"}); }, 5000));
  // The selection stays on the service, and the button names what it needs.
  EXPECT_EQ(names(list, SelectedRole), (QStringList{"false", "false", "true"}));
  EXPECT_EQ(units.calls(), (std::vector<std::vector<std::string>>{{"systemctl", "start", kQueue}}));

  // A change made outside shows within about a second.
  units.set(kLink, false);
  EXPECT_TRUE(wait_for([&] { return names(list, RunningRole)[1] == "false"; }, 4000));
  // The selected service stopped outside: the button reads Start.
  units.set(kQueue, false);
  EXPECT_TRUE(wait_for([&] { return names(list, RunningRole)[2] == "false"; }, 4000));
  EXPECT_EQ(button->text(), "Start Service");
  EXPECT_EQ(names(list, SelectedRole), (QStringList{"false", "false", "true"}));

  // A refused start names the service and what pkexec said.
  units.refuse(126, "Error executing command as another user: Request dismissed");
  ModalAnswerer boxes;
  button->click();
  ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 10000));
  EXPECT_EQ(boxes.texts().front(),
            "Failed to start service.\nKestrova Queue: Error executing command as another user: Request dismissed");
  EXPECT_EQ(button->text(), "Start Service");
}

// Closing the window while a start runs: the worker finishes unseen, nothing reaches the
// freed window (the test's allocator fills freed memory, so a late signal would crash).
TEST_F(Window, ClosingDuringAServiceStartLetsItFinishUnseen) {
  units.stall(1500);
  {
    auto window = open();
    child<QTabWidget>(*window, "tabWidget")->setCurrentIndex(1);
    auto* list = child<QListView>(*window, "listViewServices");
    ASSERT_TRUE(wait_for([&] { return names(list).size() == 3; }, 5000));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(2, 0)).center());
    child<QPushButton>(*window, "pushButtonStartStopService")->click();
    QTest::qWait(100);
    ASSERT_GE(QThreadPool::globalInstance()->activeThreadCount(), 1);
  }
  // The window is gone before the start ends; its end and the events after it find nothing.
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(10000));
  QCoreApplication::processEvents();
  QTest::qWait(100);
  EXPECT_EQ(units.calls(), (std::vector<std::vector<std::string>>{{"systemctl", "start", kQueue}}));
}

// The longest time the window's thread did not answer while `done` was awaited.
int longestStallMs(const std::function<bool()>& done, int timeoutMs) {
  bool finished = false;
  const int stall = kestrova_testing::longest_stall_ms(done, timeoutMs, &finished);
  EXPECT_TRUE(finished);
  return stall;
}

// Reading the services' states starts systemctl, which a busy systemd can hold: neither
// the window's start-up nor its once-a-second check waits for it, and what it reads still
// shows.
TEST_F(Window, SlowServiceStateReadsNeverHoldTheWindow) {
  // A read on the window's thread would hold it for the stall's 4 s (just inside a read's
  // 5 s limit); the ceilings leave a loaded machine its pauses.
  units.stallStateReads(4000);
  QElapsedTimer opening;
  opening.start();
  auto window = open();
  EXPECT_LT(opening.elapsed(), 3000);
  auto* list = child<QListView>(*window, "listViewServices");
  QElapsedTimer clock;
  clock.start();
  EXPECT_LT(longestStallMs([&] { return clock.elapsed() > 4000; }, 8000), 2000);
  ASSERT_TRUE(wait_for([&] { return names(list, RunningRole).size() == 3; }, 10000));
  EXPECT_EQ(names(list, RunningRole), (QStringList{"true", "true", "false"}));
  units.set(kLink, false);
  EXPECT_TRUE(wait_for([&] { return names(list, RunningRole) == QStringList{"true", "false", "false"}; }, 10000));
  units.stallStateReads(0);
}

TEST_F(Window, StartingServicesAfterTheWizardKeepsTheWindowAnsweringAndNamesEachFailure) {
  auto window = open();
  units.set(kAgent, false);
  units.set(kLink, false);
  units.stall(2500);   // each start takes seconds, as slow units do
  units.refuse(1, "Job for kestrova-agent.service failed because the control process exited with error code.");
  AppSettings::instance()->setConfigurationChanged(true);
  ModalAnswerer boxes(QMessageBox::Yes);
  emit OvraConfiguration::instance()->configurationFinished();
  const int stall = longestStallMs([&] { return boxes.count() == 2; }, 40000);
  EXPECT_LT(stall, 1500) << "the window's thread waited for the starts";
  EXPECT_EQ(units.calls().size(), 3u);
  ASSERT_EQ(boxes.count(), 2);
  EXPECT_EQ(boxes.titles().front(), "Start Services");
  // One message for all of them, each service with its reason.
  const QString reason =
      ": Job for kestrova-agent.service failed because the control process exited with error code.";
  EXPECT_EQ(boxes.texts()[1], "Failed to start services.\nKestrova Agent" + reason + "\nKestrova Link" + reason +
                                  "\nKestrova Queue" + reason);
  EXPECT_TRUE(window->isEnabled());
}

TEST_F(Window, ARefusedRestartAfterTheWizardIsReportedAndKeepsTheChangePending) {
  auto window = open();
  units.set(kQueue, true);
  const struct {
    int status;
    bool timedOut;
    QString reason;
  } cases[] = {{126, false, "the authentication was dismissed"},
               {127, false, "not authorized"},
               {-1, true, "pkexec did not finish within 30000 ms"}};
  for (const auto& c : cases) {
    units.refuse(c.status, "", c.timedOut);
    units.stall(2500);
    AppSettings::instance()->setConfigurationChanged(true);
    ModalAnswerer boxes;
    emit OvraConfiguration::instance()->configurationFinished();
    const int stall = longestStallMs([&] { return boxes.count() == 1; }, 30000);
    EXPECT_LT(stall, 1500) << "the window's thread waited for the restart";
    ASSERT_EQ(boxes.count(), 1);
    EXPECT_EQ(boxes.texts().front(), "Failed to restart services.\nKestrova Agent: " + c.reason +
                                         "\nKestrova Link: " + c.reason);
    EXPECT_TRUE(AppSettings::instance()->isConfigurationChanged());
  }
}

TEST_F(Window, AfterTheWizardServicesRestartOrAreOffered) {
  auto window = open();
  // No change: nothing runs.
  AppSettings::instance()->setConfigurationChanged(false);
  units.clear();
  emit OvraConfiguration::instance()->configurationFinished();
  EXPECT_TRUE(units.calls().empty());

  // A change while only the queue is stopped: the question names it; either answer
  // restarts the agent and the link that run, so they take the change, and Yes starts the
  // queue too.
  for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
    SCOPED_TRACE(answer == QMessageBox::Yes ? "yes" : "no");
    units.clear();
    units.add(kAgent, true);
    units.add(kLink, true);
    units.add(kQueue, false);
    AppSettings::instance()->setConfigurationChanged(true);
    {
      ModalAnswerer boxes(answer);
      emit OvraConfiguration::instance()->configurationFinished();
      ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 5000));
      EXPECT_EQ(boxes.titles().front(), "Start Services");
      EXPECT_EQ(boxes.texts().front(), "Brand Queue is not running.  Would you like to start it now?");
    }
    ASSERT_TRUE(wait_for([&] { return !AppSettings::instance()->isConfigurationChanged(); }, 5000));
    ASSERT_TRUE(wait_for([&] { return window->isEnabled(); }, 5000));
    std::vector<std::vector<std::string>> expected{{"systemctl", "restart", "--no-block", kAgent},
                                                   {"systemctl", "restart", "--no-block", kLink}};
    if (answer == QMessageBox::Yes) expected.push_back({"systemctl", "start", kQueue});
    EXPECT_EQ(units.calls(), expected);
  }
  // Two stopped: both named.
  units.clear();
  units.add(kAgent, false);
  units.add(kLink, true);
  units.add(kQueue, false);
  AppSettings::instance()->setConfigurationChanged(true);
  {
    ModalAnswerer boxes(QMessageBox::No);
    emit OvraConfiguration::instance()->configurationFinished();
    ASSERT_TRUE(wait_for([&] { return boxes.count() == 1; }, 5000));
    EXPECT_EQ(boxes.texts().front(), "Brand Agent and Brand Queue are not running.  Would you like to start them now?");
  }
  ASSERT_TRUE(wait_for([&] { return !AppSettings::instance()->isConfigurationChanged(); }, 5000));
  units.clear();
  units.add(kAgent, true);
  units.add(kLink, true);
  units.add(kQueue, true);
  AppSettings::instance()->setConfigurationChanged(true);

  // All running: agent and link restart, the flag clears.
  units.clear();
  emit OvraConfiguration::instance()->configurationFinished();
  ASSERT_TRUE(wait_for([&] { return !AppSettings::instance()->isConfigurationChanged(); }, 5000));
  EXPECT_EQ(units.calls(), (std::vector<std::vector<std::string>>{
                               {"systemctl", "restart", "--no-block", kAgent},
                               {"systemctl", "restart", "--no-block", kLink}}));
  EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());
}

}  // namespace
