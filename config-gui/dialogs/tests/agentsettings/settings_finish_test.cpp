// The agent settings page finished from the main window on an X display: after Finish the
// main window asks whether to start the stopped services while the page sets their start
// type on a worker. A refused start type is told after the question is answered, one box
// at a time, and only once however often Finish is pressed.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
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
    titles << box->windowTitle();
    texts << box->text();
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
  units.refuse(126);                          // the authentication is dismissed
  OvraSettings::setCapacityQueryForTesting([](const std::string&) { return uint64_t(100) << 30; });

  kestrova_testing::MessageCapture log;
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
    ASSERT_EQ(finish->text(), "Finish");
    if (round == 1) {
      // Storing is off on a fresh tree; the sizes still show as the defaults give them.
      EXPECT_EQ(wizard->findChild<QSlider*>("horizontalSliderMaxImageStorage")->value(), 12);
      EXPECT_FALSE(kestrova_testing::save_screenshot(wizard, "agent-settings-finish").empty());
    }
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
  // Each Finish still tried to set the start type: only the telling is once.
  EXPECT_EQ(startTypeLogLines(), 2);

  window.reset();
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(20000));
  OvraSettings::setCapacityQueryForTesting(nullptr);
}

}  // namespace
