// The wizard on a real X server: a first run from the destination page through an
// on-premises registration against the fake web server to the last page, with a
// screenshot of every page and sub-page in <build>/test-artifacts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QRadioButton>
#include <QTimer>
#include <QTest>

#include <string>

#include "ovrasettings.h"
#include "plainmessage.h"
#include "registration.h"
#include "wizard_fixture.h"

namespace {

using Screens = WizardFixture;

std::string shoot(const std::string& name) {
  QTest::qWait(50);
  const std::string path = kestrova_testing::save_screenshot(OvraConfiguration::instance(), name);
  EXPECT_FALSE(path.empty()) << name;
  return path;
}

void choose(const char* radio) {
  OvraConfiguration::instance()
      ->findChild<QWidget*>("ConfigStepDataDestination")
      ->findChild<QRadioButton*>(radio)
      ->click();
}

// On a 1280-pixel screen a line of 160 characters without a blank (an address, a token)
// is wider than a box may grow: it ends in an ellipsis within the box, never broken or cut
// mid-letter, and the whole text is under Details.
TEST(PlainMessageOnScreen, AnUnbrokenRunWiderThanTheBoxEndsInAnEllipsisWithinIt) {
  kestrova_testing::qt_app();
  ASSERT_EQ(QGuiApplication::primaryScreen()->size().width(), 1280);
  for (const QChar letter : {QChar('W'), QChar('i')}) {
    const QString text = "Registration Failed. " + QString(kShownLineLength, letter) + " (see the log)";
    QString shown, details;
    int widest = 0, room = 0;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      QTimer::singleShot(100, box, [&, box] {
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        if (label != nullptr) {
          shown = label->text();
          details = box->detailedText();
          for (const QString& word : shown.split(QRegularExpression("\\s+"))) {
            widest = std::max(widest, label->fontMetrics().horizontalAdvance(word));
          }
          room = label->contentsRect().width();
        }
        if (letter == 'W') kestrova_testing::save_screenshot(box, "message-box-unbroken-run");
        box->accept();
      });
    });
    showPlainMessage(nullptr, QMessageBox::Warning, "Acme Registration", text);
    SCOPED_TRACE(shown.toStdString());
    EXPECT_TRUE(shown.contains(QChar(0x2026)) == (letter == 'W'));
    // Each word fits a line of the box, which then never breaks one.
    EXPECT_LE(widest, room);
    EXPECT_EQ(details, letter == 'W' ? text : QString());
  }
}

TEST_F(Screens, AFirstRunRegistersOnPremisesAndReachesTheLastPage) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-first"})");
  const std::string base = server.url("/");
  OvraConfiguration* w = wizard();
  w->setPageRange(1, 4, "");
  w->setMinimumSize(550, 370);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  EXPECT_GE(w->width(), 550);
  EXPECT_GE(w->height(), 370);
  choose("radioButtonOnPremises");
  shoot("wizard-1-data-destination");

  next()->click();
  ASSERT_EQ(loginSubPage()->objectName(), "pagePremisesWebServer");
  child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->setText(QString::fromStdString(server.url("")));
  child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText("ops@example.com");
  child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText("secret");
  shoot("wizard-2-on-premises");
  EXPECT_FALSE(next()->isEnabled());
  boxes->setAnswer(QMessageBox::Yes);   // to plain HTTP
  ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
  EXPECT_EQ(boxes->texts(), (QStringList{plainHttpQuestion(base), "Registration Successful"}));
  EXPECT_TRUE(next()->isEnabled());
  EXPECT_EQ(conf(), "[daemon]\r\ncompany_id = c-first\r\nwebsockets_enabled = 1\r\nupload_data = 1\r\n"
                    "upload_address = " + base + "push/\r\n");
  EXPECT_EQ(camera(), kCameraFile);

  next()->click();
  EXPECT_EQ(w->currentPage(), 3);
  shoot("wizard-3-camera");
  // The camera page holds Next until a camera is saved; let it through here.
  EXPECT_FALSE(next()->isEnabled());
  emit AppSettings::instance()->enableConfigNextFinish(true);
  next()->click();
  EXPECT_EQ(w->currentPage(), 4);
  EXPECT_EQ(next()->text(), "Finish");
  // The page shows the configuration read anew for it, off the window's thread.
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return w->findChild<OvraSettings*>()->isFilled(); }, 20000));
  shoot("wizard-4-agent-settings");
  next()->click();
  EXPECT_TRUE(kestrova_testing::wait_for([&] { return !w->isVisible(); }, 20000));
}

TEST_F(Screens, EverySubPageAtTheDataDestinationsSize) {
  const struct {
    const char* radio;
    const char* shot;
  } pages[] = {
      {"radioButtonKestorvaCloud", "wizard-2-cloud"},
      {"radioButtonOtherHTTP", "wizard-2-other-http"},
      {"radioButtonLocalQueue", "wizard-2-local-queue"},
      {"radioButtonOnPremises", "wizard-2-on-premises-small"},
  };
  OvraConfiguration* w = wizard();
  for (const auto& p : pages) {
    w->setPageRange(1, 2, "");
    w->setMinimumSize(500, 300);
    w->resize(500, 300);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
    choose(p.radio);
    next()->click();
    shoot(p.shot);
    w->close();
  }
  w->setPageRange(1, 2, "");
  w->show();
  choose("radioButtonKestorvaCloud");
  shoot("wizard-1-data-destination-small");
}

// The question before registering with certificate checks off, as the person sees it;
// answered No, nothing leaves for the unverified server.
TEST_F(Screens, TheUncheckedServerQuestion) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-q"})");
  ASSERT_TRUE(server.start_tls()) << server.error();
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ntls_verify_peer = 0\r\n");
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  OvraConfiguration* w = wizard();
  w->setPageRange(1, 2, "");
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  choose("radioButtonOnPremises");
  next()->click();
  child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->setText(QString::fromStdString(server.tls_url("")));
  child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText("ops@example.com");
  child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText("secret");

  boxes.reset();   // this box is looked at and answered here
  std::string shot;
  QString text;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible() || !shot.empty()) return;
    text = box->text();
    shot = kestrova_testing::save_screenshot(box, "wizard-unchecked-server-question");
    box->button(QMessageBox::No)->click();
  });
  answer.start(50);
  child<QPushButton>("pagePremisesWebServer", "pushButtonRegister")->click();   // returns once answered
  answer.stop();
  boxes = std::make_unique<kestrova_testing::ModalAnswerer>(QMessageBox::Ok);
  EXPECT_FALSE(shot.empty());
  EXPECT_EQ(text, QString(kUnverifiedTlsQuestion));
  // Registered with the check, which the test CA does not pass.
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxes->count() == 1; }, 60000));
  EXPECT_TRUE(boxes->texts().front().startsWith("Registration Failed. Failed to connect"));
  EXPECT_EQ(server.count("/api/accountinfo"), 0u);
}

}  // namespace
