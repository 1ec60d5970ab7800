// The agent settings page finished from the main window on an X display: after Finish the
// main window asks whether to start the stopped services while the page sets their start
// type on a worker. A refused start type is told after the question is answered, one box
// at a time, and only once however often Finish is pressed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>

#include "appsettings.h"
#include "fake_units.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "mainwindow.h"
#include "ovraconfiguration.h"
#include "ovrasettings.h"

namespace {

const char kStartTypeLog[] = "Setting the services' start type failed:";

int startTypeLogLines() {
  const QStringList& lines = kestrova_testing::MessageCapture::lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [](const QString& l) { return l.startsWith(kStartTypeLog); }));
}

// The disk is full while it lives: files cannot grow past a few bytes.
class FullDisk {
public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &old);
    oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit full = old;
    full.rlim_cur = 16;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }

private:
  struct rlimit old {};
  void (*oldHandler)(int) = nullptr;
};

void clickBox(QCheckBox* box) {
  QStyleOptionButton option;
  option.initFrom(box);
  QTest::mouseClick(box, Qt::LeftButton, {}, box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center());
}

// Answers boxes as a person does, one at a time: the services question only once the page
// has heard back from its start-type commands `heldFor` times (so anything the page would
// show meanwhile shows over the question), with No; any other box with OK. Records the
// titles in answering order and the most boxes open at once.
class Person : public QObject {
public:
  Person() {
    connect(&timer, &QTimer::timeout, this, [this] { look(); });
    timer.start(10);
  }
  QStringList titles;
  QStringList texts;
  int mostOpen = 0;
  int heldFor = 1;
  int restartRefusals = 0;

private:
  void look() {
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(w) && w->isVisible()) ++open;
    }
    mostOpen = std::max(mostOpen, open);
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    const bool question = box->windowTitle() == "Start Services";
    if (question && startTypeLogLines() < heldFor) return;
    // The running agent is restarted to take the change whatever the answer; its refusal
    // (the same dismissed authentication) is counted apart.
    if (box->text().startsWith("Failed to restart services.")) {
      ++restartRefusals;
    } else {
      titles << box->windowTitle();
      texts << box->text();
    }
    box->button(question ? QMessageBox::No : QMessageBox::Ok)->click();
  }

  QTimer timer;
};

TEST(SettingsFinish, ARefusedStartTypeIsToldAfterTheServicesQuestionAndOnlyOnce) {
  ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::qt_app();
  kestrova_testing::InstallTree tree;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\n");
  FakeUnits units;
  units.add("kestrova-agent.service", true);
  units.add("kestrova-link.service", false);   // a stopped service: the question comes
  units.add("kestrova-queue.service", true);
  units.setEnabled("kestrova-agent.service", false);
  units.setEnabled("kestrova-link.service", false);
  units.refuse(126);                          // the authentication is dismissed
  OvraSettings::setCapacityQueryForTesting([](const std::string&) { return uint64_t(100) << 30; });

  kestrova_testing::MessageCapture log;
  // As the program loads it at its start (off the window's thread), before its window.
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  auto window = std::make_unique<MainWindow>();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  OvraConfiguration* wizard = OvraConfiguration::instance();
  QAction* agentSettings = window->findChild<QAction*>("actionAgent_Settings");
  ASSERT_NE(agentSettings, nullptr);
  auto* finish = wizard->findChild<QPushButton*>("pushButtonNextFinish", Qt::FindDirectChildrenOnly);
  ASSERT_NE(finish, nullptr);

  Person person;
  for (int round = 1; round <= 2; ++round) {
    agentSettings->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return wizard->findChild<OvraSettings*>()->isFilled(); }, 20000));
    ASSERT_EQ(finish->text(), "Finish");
    if (round == 1) {
      // Storing is off on a fresh tree; the sizes still show as the defaults give them.
      EXPECT_EQ(wizard->findChild<QSlider*>("horizontalSliderMaxImageStorage")->value(), 12);
      EXPECT_FALSE(kestrova_testing::save_screenshot(wizard, "agent-settings-finish").empty());
    }
    // The person ticks "Auto-start on boot" (off, as the units are) each time.
    auto* autoStart = wizard->findChild<QCheckBox*>("checkBoxAutoStartOnBoot");
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return autoStart->isEnabled(); }, 10000));
    EXPECT_FALSE(autoStart->isChecked());
    autoStart->click();
    // A change to save, so the services are to be restarted.
    auto* motion = wizard->findChild<QCheckBox*>("checkBoxMotion");
    QStyleOptionButton option;
    option.initFrom(motion);
    QTest::mouseClick(motion, Qt::LeftButton, {},
                      motion->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, motion).center());
    person.heldFor = round;
    QTest::mouseClick(finish, Qt::LeftButton);
    // The question was answered inside the click; the page's box comes after it.
    if (round == 1) {
      ASSERT_TRUE(kestrova_testing::wait_for([&] { return person.titles.size() == 2; }, 20000))
          << person.titles.join(" | ").toStdString();
    } else {
      ASSERT_TRUE(kestrova_testing::wait_for([&] { return person.titles.size() >= 3; }, 20000));
      // Whatever the page would still show comes on the next turns of the event loop.
      ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
      for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    }
    EXPECT_FALSE(wizard->isVisible());
  }
  ASSERT_EQ(person.titles.size(), 3) << person.titles.join(" | ").toStdString();
  EXPECT_EQ(person.titles[0].toStdString(), "Start Services");
  EXPECT_EQ(person.texts[1].toStdString(),
            "The services could not be set to start on boot.\n"
            "Kestrova Agent: the authentication was dismissed\n"
            "Kestrova Link: the authentication was dismissed");
  EXPECT_EQ(person.titles[2].toStdString(), "Start Services");
  EXPECT_EQ(person.mostOpen, 1) << "a box opened over another";
  EXPECT_EQ(person.restartRefusals, 2);
  // Each Finish with the box ticked tried to set the start type: only the telling is once.
  EXPECT_EQ(startTypeLogLines(), 2);

  window.reset();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
  OvraSettings::setCapacityQueryForTesting(nullptr);
}

// A save that fails (the disk is full) keeps the wizard open with what the user set and
// says why; the file stays as it was, and Finish can be pressed again.
TEST(SettingsFinish, AFailedSaveKeepsTheWizardOpenWithTheEdits) {
  ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::qt_app();
  kestrova_testing::InstallTree tree;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  const std::string stored = "[daemon]\r\ncompany_id = 12\r\nmotion_detection = 1\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", stored);
  FakeUnits units;
  for (const char* unit : {"kestrova-agent.service", "kestrova-link.service", "kestrova-queue.service"}) {
    units.add(unit, true);
  }
  OvraSettings::setCapacityQueryForTesting([](const std::string&) { return uint64_t(100) << 30; });

  // As the program loads it at its start (off the window's thread), before its window.
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  auto window = std::make_unique<MainWindow>();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  OvraConfiguration* wizard = OvraConfiguration::instance();
  ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), window->findChild<QAction*>("actionAgent_Settings")));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return wizard->findChild<OvraSettings*>()->isFilled(); }, 20000));
  auto* motion = wizard->findChild<QCheckBox*>("checkBoxMotion");
  ASSERT_TRUE(motion->isChecked());
  QStyleOptionButton option;
  option.initFrom(motion);
  QTest::mouseClick(motion, Qt::LeftButton, {}, motion->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, motion).center());
  ASSERT_FALSE(motion->isChecked());
  auto* finish = wizard->findChild<QPushButton*>("pushButtonNextFinish", Qt::FindDirectChildrenOnly);

  {
    kestrova_testing::ModalAnswerer boxes;
    {
      // The save is written on a worker: the disk stays full until it said how it went.
      FullDisk full;
      QTest::mouseClick(finish, Qt::LeftButton);
      ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() >= 1; }, 20000));
    }
    ASSERT_EQ(boxes.count(), 1);
    const QString conf = QString::fromStdString(tree.path("etc/kestrova/ovrad.conf"));
    // A long line is cut in the box; the whole text is under Details.
    const QString said = boxes.details()[0].isEmpty() ? boxes.texts()[0] : boxes.details()[0];
    EXPECT_EQ(said.toStdString(),
              ("Failed to save the agent settings to " + conf + ": cannot write " + conf + " (write: File too large)")
                  .toStdString());
  }
  EXPECT_TRUE(wizard->isVisible()) << "closed after a failed save";
  EXPECT_FALSE(motion->isChecked()) << "the edit is kept";
  EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), stored);
  EXPECT_FALSE(kestrova_testing::save_screenshot(wizard, "agent-settings-after-a-failed-save").empty());

  // Room again: Finish saves and closes.
  {
    kestrova_testing::ModalAnswerer boxes;
    QTest::mouseClick(finish, Qt::LeftButton);
    EXPECT_TRUE(kestrova_testing::wait_for([&] { return !wizard->isVisible(); }, 20000));
    EXPECT_EQ(boxes.count(), 0) << boxes.texts().join("|").toStdString();
  }
  EXPECT_NE(tree.read_file("etc/kestrova/ovrad.conf").find("motion_detection = 0\r\n"), std::string::npos);

  window.reset();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
  OvraSettings::setCapacityQueryForTesting(nullptr);
}


// Finish with nothing changed needs no write: on a full disk it closes the wizard without
// a word, also when a box was changed and changed back, and the file stays as it was.
TEST(SettingsFinish, NothingChangedWritesNothingAndFinishesOnAFullDisk) {
  ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::qt_app();
  kestrova_testing::InstallTree tree;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  const std::string stored = "[daemon]\r\ncompany_id = 12\r\nmotion_detection = 1\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", stored);
  FakeUnits units;
  for (const char* unit : {"kestrova-agent.service", "kestrova-link.service", "kestrova-queue.service"}) {
    units.add(unit, true);
  }
  OvraSettings::setCapacityQueryForTesting([](const std::string&) { return uint64_t(100) << 30; });
  // As the program loads it at its start (off the window's thread), before its window.
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  auto window = std::make_unique<MainWindow>();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  OvraConfiguration* wizard = OvraConfiguration::instance();

  for (const int clicks : {0, 2}) {
    SCOPED_TRACE(clicks);
    AppSettings::instance()->setConfigurationChanged(false);
    ASSERT_TRUE(kestrova_testing::choose_from_menu(window.get(), window->findChild<QAction*>("actionAgent_Settings")));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return wizard->findChild<OvraSettings*>()->isFilled(); }, 20000));
    auto* motion = wizard->findChild<QCheckBox*>("checkBoxMotion");
    for (int i = 0; i < clicks; ++i) {
      QStyleOptionButton option;
      option.initFrom(motion);
      QTest::mouseClick(motion, Qt::LeftButton, {},
                        motion->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, motion).center());
    }
    ASSERT_TRUE(motion->isChecked());
    auto* finish = wizard->findChild<QPushButton*>("pushButtonNextFinish", Qt::FindDirectChildrenOnly);
    kestrova_testing::ModalAnswerer boxes;
    {
      // The save is looked at on a worker: the disk stays full until the wizard closed.
      FullDisk full;
      QTest::mouseClick(finish, Qt::LeftButton);
      ASSERT_TRUE(kestrova_testing::wait_for([&] { return !wizard->isVisible() || boxes.count() > 0; }, 20000));
    }
    EXPECT_EQ(boxes.count(), 0) << boxes.texts().join("|").toStdString() << boxes.details().join("|").toStdString();
    EXPECT_FALSE(wizard->isVisible()) << "kept open by a write that was not needed";
    EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged()) << "nothing changed, nothing to restart";
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), stored);
  }

  window.reset();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
  OvraSettings::setCapacityQueryForTesting(nullptr);
}

// Auto-start is the units' start type; ovrad.conf keeps a copy. Changed alone on a full
// disk, the units still follow it, the wizard closes as with nothing else to save, and one
// box names the file and why it was not written, then what the units do now; the page
// opened again shows that. Changed with another setting, nothing is done and the wizard
// stays open, as for any failed save.
TEST(SettingsFinish, OnlyAutoStartChangedOnAFullDiskStillSetsTheStartTypeAndSaysWhatWasNotDone) {
  ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs on an X server (with-xvfb.sh)";
  kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::qt_app();
  kestrova_testing::InstallTree tree;
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  const std::string stored = "[daemon]\r\ncompany_id = 12\r\nmotion_detection = 1\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", stored);
  const std::string conf = tree.path("etc/kestrova/ovrad.conf");
  const std::string failure =
      "Failed to save the agent settings to " + conf + ": cannot write " + conf + " (write: File too large)";
  FakeUnits units;
  for (const char* unit : {"kestrova-agent.service", "kestrova-link.service", "kestrova-queue.service"}) {
    units.add(unit, true);
  }
  OvraSettings::setCapacityQueryForTesting([](const std::string&) { return uint64_t(100) << 30; });
  // As the program loads it at its start (off the window's thread), before its window.
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  auto window = std::make_unique<MainWindow>();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  OvraConfiguration* wizard = OvraConfiguration::instance();
  auto* finish = wizard->findChild<QPushButton*>("pushButtonNextFinish", Qt::FindDirectChildrenOnly);
  auto* autoStart = wizard->findChild<QCheckBox*>("checkBoxAutoStartOnBoot");
  const auto openPage = [&] {
    EXPECT_TRUE(kestrova_testing::choose_from_menu(window.get(), window->findChild<QAction*>("actionAgent_Settings")));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard));
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return wizard->findChild<OvraSettings*>()->isFilled(); }, 20000));
    EXPECT_TRUE(kestrova_testing::wait_for([&] { return autoStart->isEnabled(); }, 10000));
  };
  const auto setAutoStartCalls = [&] {
    int n = 0;
    for (const auto& argv : units.calls()) {
      n += std::find(argv.begin(), argv.end(), "enable") != argv.end() ||
           std::find(argv.begin(), argv.end(), "disable") != argv.end();
    }
    return n;
  };

  const struct {
    const char* name;
    bool startsOnBoot;   // before: the box shows it
    bool refused;        // the authentication is dismissed
    bool motionToo;
    std::string said;    // "" for the failed save's own box
    bool startsOnBootAfter;
  } cases[] = {
      {"ticked", false, false, false, failure + "\nThe services' start type was set all the same: they now start on boot.",
       true},
      {"unticked, refused", true, true, false,
       failure + "\nThe services' start type could not be set either:\n"
                 "Kestrova Agent: the authentication was dismissed\n"
                 "Kestrova Link: the authentication was dismissed\n"
                 "They start on boot.",
       true},
      {"ticked with motion", false, false, true, failure, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* unit : {"kestrova-agent.service", "kestrova-link.service"}) units.setEnabled(unit, c.startsOnBoot);
    if (c.refused) units.refuse(126);
    units.clear();
    AppSettings::instance()->setConfigurationChanged(false);
    openPage();
    ASSERT_EQ(autoStart->isChecked(), c.startsOnBoot);
    clickBox(autoStart);
    if (c.motionToo) clickBox(wizard->findChild<QCheckBox*>("checkBoxMotion"));
    kestrova_testing::ModalAnswerer boxes;
    boxes.setScreenshotName(std::string("agent-settings-full-disk-") + (c.refused ? "refused" : c.motionToo ? "motion" : "ticked"));
    {
      // The save is written on a worker: the disk stays full until it said how it went.
      FullDisk full;
      QTest::mouseClick(finish, Qt::LeftButton);
      ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() >= 1; }, 20000));
    }
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
    ASSERT_EQ(boxes.count(), 1) << boxes.texts().join(" | ").toStdString();
    EXPECT_EQ(boxes.icons()[0], QMessageBox::Warning);
    EXPECT_EQ(boxes.formats()[0], Qt::PlainText);
    const QString said = boxes.details()[0].isEmpty() ? boxes.texts()[0] : boxes.details()[0];
    EXPECT_EQ(said.toStdString(), c.said);
    EXPECT_EQ(tree.read_file("etc/kestrova/ovrad.conf"), stored);
    EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged()) << "nothing written, nothing to restart";
    for (const char* unit : {"kestrova-agent.service", "kestrova-link.service"}) {
      EXPECT_EQ(units.enabled(unit), c.startsOnBootAfter) << unit;
    }
    if (c.motionToo) {
      EXPECT_TRUE(wizard->isVisible()) << "closed after a failed save";
      EXPECT_EQ(setAutoStartCalls(), 0) << "a start type set for settings that were not saved";
      QTest::mouseClick(wizard->findChild<QPushButton*>("pushButtonCancel", Qt::FindDirectChildrenOnly), Qt::LeftButton);
    } else {
      EXPECT_FALSE(wizard->isVisible());
      EXPECT_GT(setAutoStartCalls(), 0);
    }
    units.accept();
    // Opened again, the page shows what the units do.
    openPage();
    EXPECT_EQ(autoStart->isChecked(), c.startsOnBootAfter);
    QTest::mouseClick(wizard->findChild<QPushButton*>("pushButtonCancel", Qt::FindDirectChildrenOnly), Qt::LeftButton);
    ASSERT_FALSE(wizard->isVisible());
  }

  window.reset();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
  OvraSettings::setCapacityQueryForTesting(nullptr);
}

}  // namespace
