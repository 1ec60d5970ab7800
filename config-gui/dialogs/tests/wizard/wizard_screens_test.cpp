// The wizard on a real X server: a first run from the destination page through an
// on-premises registration against the fake web server to the last page, with a
// screenshot of every page and sub-page in <build>/test-artifacts.
#include <gtest/gtest.h>

#include <QRadioButton>
#include <QTest>

#include <string>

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
  ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
  EXPECT_EQ(boxes->texts(), QStringList{"Registration Successful"});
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
  shoot("wizard-4-agent-settings");
  next()->click();
  EXPECT_FALSE(w->isVisible());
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

}  // namespace
