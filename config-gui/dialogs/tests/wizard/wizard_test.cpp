// The setup wizard on Qt's offscreen platform: page ranges and their buttons, the data
// destination page, registration against a fake web server (plain and TLS), and the
// local queue and other web server pages with the ovrad.conf bytes they leave.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTimer>

#include <string>
#include <vector>

#include "agent/webclient/password_cipher.h"
#include "configstepdatadestination.h"
#include "plainmessage.h"
#include "wizard_fixture.h"

namespace {

using kestrova_testing::WebReply;
using kestrova_testing::WebRequest;

std::string formBody(const std::string& user, const std::string& password, const std::string& base) {
  return kestrova_testing::registration_form(user, encryptPassword(password), base);
}

struct Buttons {
  QString caption;
  bool backVisible;
  bool backEnabled;
};

Buttons buttonsNow() {
  auto* next = OvraConfiguration::instance()->findChild<QPushButton*>("pushButtonNextFinish");
  auto* back = OvraConfiguration::instance()->findChild<QPushButton*>("pushButtonBack");
  return {next->text(), back->isVisible(), back->isEnabled()};
}

// ---- wizard ------------------------------------------------------------------------

using Wizard = WizardFixture;

TEST_F(Wizard, OneWizardKeepsWhatWasTypedBetweenOpenings) {
  OvraConfiguration* first = OvraConfiguration::instance();
  EXPECT_EQ(first, OvraConfiguration::instance());
  EXPECT_EQ(first->windowTitle(), "Acme");
  EXPECT_EQ(first->windowModality(), Qt::ApplicationModal);
  first->setPageRange(1, 2, "");
  first->show();
  child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->setText("typed.example");
  button("pushButtonCancel")->click();
  EXPECT_FALSE(first->isVisible());
  first->setPageRange(1, 2, "");
  first->show();
  EXPECT_EQ(child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->text(), "typed.example");
}

TEST_F(Wizard, TheButtonsFollowTheRangeAndThePage) {
  wizard()->show();
  const struct {
    int start, end;
    std::vector<Buttons> pages;   // from the start page on, one entry per Next
  } cases[] = {
      {1, 4,
       {{"Next->", false, false}, {"Next->", true, true}, {"Next->", true, true}, {"Finish", true, true}}},
      {1, 2, {{"Next->", false, false}, {"Finish", true, true}}},
      {2, 4, {{"Next->", false, false}, {"Next->", true, true}, {"Finish", true, true}}},
      {4, 4, {{"Finish", false, false}}},
      {3, 3, {{"Finish", false, false}}},
      // Opened again on the page already on show: the buttons are reset all the same.
      {3, 3, {{"Finish", false, false}}},
      {1, 1, {{"Finish", false, false}}},
  };
  for (const auto& c : cases) {
    wizard()->setPageRange(c.start, c.end, "");
    for (size_t i = 0; i < c.pages.size(); ++i) {
      const std::string where = std::to_string(c.start) + "-" + std::to_string(c.end) + " page " +
                                std::to_string(c.start + static_cast<int>(i));
      EXPECT_EQ(wizard()->currentPage(), c.start + static_cast<int>(i)) << where;
      const Buttons now = buttonsNow();
      EXPECT_EQ(now.caption, c.pages[i].caption) << where;
      EXPECT_EQ(now.backVisible, c.pages[i].backVisible) << where;
      EXPECT_EQ(now.backEnabled, c.pages[i].backEnabled) << where;
      EXPECT_TRUE(next()->isVisible() && button("pushButtonCancel")->isVisible()) << where;
      if (i + 1 < c.pages.size()) {
        // Registration pages hold Next until a registration; let it through here.
        emit AppSettings::instance()->enableConfigNextFinish(true);
        next()->click();
      }
    }
  }
  // Back from a middle page, also while a registration page holds Next.
  wizard()->setPageRange(1, 4, "");
  next()->click();
  ASSERT_EQ(wizard()->currentPage(), 2);
  EXPECT_FALSE(next()->isEnabled());
  back()->click();
  EXPECT_EQ(wizard()->currentPage(), 1);
  EXPECT_TRUE(next()->isEnabled());
}

TEST_F(Wizard, FinishClosesAndAnnouncesCancelDoesNot) {
  QSignalSpy finished(wizard(), &OvraConfiguration::configurationFinished);
  const struct {
    int start, end;
    int nexts;   // Next presses before Finish
  } cases[] = {{4, 4, 0}, {3, 3, 0}, {1, 2, 1}, {1, 4, 3}};
  for (const auto& c : cases) {
    finished.clear();
    wizard()->setPageRange(c.start, c.end, "");
    wizard()->show();
    for (int i = 0; i < c.nexts; ++i) {
      emit AppSettings::instance()->enableConfigNextFinish(true);
      next()->click();
    }
    ASSERT_EQ(next()->text(), "Finish") << c.start << "-" << c.end;
    emit AppSettings::instance()->enableConfigNextFinish(true);
    next()->click();
    EXPECT_FALSE(wizard()->isVisible()) << c.start << "-" << c.end;
    EXPECT_EQ(finished.count(), 1) << c.start << "-" << c.end;
  }
  finished.clear();
  wizard()->setPageRange(1, 4, "");
  wizard()->show();
  button("pushButtonCancel")->click();
  EXPECT_FALSE(wizard()->isVisible());
  EXPECT_EQ(finished.count(), 0);
}

TEST_F(Wizard, NextOnTheDestinationPageShowsItsSubPage) {
  const struct {
    const char* radio;
    const char* subPage;
  } cases[] = {
      {"radioButtonKestorvaCloud", "pageKestrovaCloud"},
      {"radioButtonOnPremises", "pagePremisesWebServer"},
      {"radioButtonOtherHTTP", "pageHttpWebServer"},
      {"radioButtonLocalQueue", "pageLocalQueue"},
  };
  for (const auto& c : cases) {
    wizard()->setPageRange(1, 2, "");
    wizard()->show();
    EXPECT_TRUE(next()->isEnabled()) << c.radio;
    child<QRadioButton>("ConfigStepDataDestination", c.radio)->click();
    next()->click();
    ASSERT_NE(loginSubPage(), nullptr);
    EXPECT_EQ(loginSubPage()->objectName(), c.subPage);
    EXPECT_EQ(next()->text(), "Finish");
    // Every sub-page waits for its registration or Apply.
    EXPECT_FALSE(next()->isEnabled()) << c.subPage;
    wizard()->close();
  }
}

// ---- data destination page ---------------------------------------------------------

using DataDestinationPage = WizardFixture;

TEST_F(DataDestinationPage, OpensOnTheConfiguredDestinationAndStoresEveryChoice) {
  const std::string cloud = server.url("");
  const struct {
    std::string conf;
    const char* checked;
    int code;
    const char* stored;
    std::string describes;   // a piece of the description
  } cases[] = {
      {"", "radioButtonKestorvaCloud", 0, "KestorvaCloud",
       "Send license plate data to the Acme Vantor Cloud. All results are searchable on "},
      {"[daemon]\r\nupload_data = 1\r\nwebsockets_enabled = 1\r\nupload_address = https://web.example/push/\r\n",
       "radioButtonOnPremises", 1, "PremisesWebServer", "operates the same as the Acme Cloud"},
      {"[daemon]\r\nupload_data = 1\r\nwebsockets_enabled = 0\r\nupload_address = http://mine/\r\n",
       "radioButtonOtherHTTP", 2, "OtherHTTPWebServer", "Choose this option to use Acme as a"},
      {"[daemon]\r\nupload_data = 0\r\n", "radioButtonLocalQueue", 3, "LocalQueue",
       "JSON data is sent to a local beanstalkd queue"},
      {"[daemon]\r\nupload_data = 1\r\nwebsockets_enabled = 0\r\n", "radioButtonKestorvaCloud", 0,
       "KestorvaCloud", "searchable on " + cloud + ". The images are stored locally"},
  };
  QSettings* store = AppSettings::instance()->settings();
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", c.conf);
    store->remove("active_data_destination");
    ConfigStepDataDestination page;
    auto* radio = page.findChild<QRadioButton*>(c.checked);
    EXPECT_TRUE(radio->isChecked()) << c.conf;
    EXPECT_EQ(page.selectedDestination(), c.code) << c.conf;
    EXPECT_EQ(store->value("active_data_destination").toString(), c.stored) << c.conf;
    EXPECT_NE(page.findChild<QTextEdit*>("textEditDescription")->toPlainText().indexOf(
                  QString::fromStdString(c.describes)),
              -1)
        << c.conf;
  }

  // A choice is stored at once, and the description follows the checked button.
  ConfigStepDataDestination page;
  const struct {
    const char* radio;
    int code;
    const char* stored;
    const char* describes;
  } choices[] = {
      {"radioButtonLocalQueue", 3, "LocalQueue", "local beanstalkd queue"},
      {"radioButtonOnPremises", 1, "PremisesWebServer", "Vantor On-Premises Web Server"},
      {"radioButtonOtherHTTP", 2, "OtherHTTPWebServer", "HTTP POST to your web server"},
      {"radioButtonKestorvaCloud", 0, "KestorvaCloud", "the Acme Vantor Cloud"},
  };
  QSignalSpy enabled(AppSettings::instance(), &AppSettings::enableConfigNextFinish);
  page.show();
  ASSERT_EQ(enabled.count(), 1);
  EXPECT_TRUE(enabled.at(0).at(0).toBool());
  for (const auto& c : choices) {
    page.findChild<QRadioButton*>(c.radio)->click();
    EXPECT_EQ(page.selectedDestination(), c.code);
    EXPECT_EQ(store->value("active_data_destination").toString(), c.stored);
    EXPECT_NE(page.findChild<QTextEdit*>("textEditDescription")->toPlainText().indexOf(c.describes), -1)
        << c.radio;
  }
  // Nothing of it reached the agent's configuration.
  EXPECT_EQ(conf(), "[daemon]\r\nupload_data = 1\r\nwebsockets_enabled = 0\r\n");
}

// ---- registration ------------------------------------------------------------------

using Registration = WizardFixture;

// Opens the wizard on the registration sub-page of a destination code.
void openSubPage(int code) {
  static const char* radios[] = {"radioButtonKestorvaCloud", "radioButtonOnPremises",
                                 "radioButtonOtherHTTP", "radioButtonLocalQueue"};
  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(1, 2, "");
  wizard->show();
  wizard->findChild<QWidget*>("ConfigStepDataDestination")->findChild<QRadioButton*>(radios[code])->click();
  wizard->findChild<QPushButton*>("pushButtonNextFinish")->click();
}

TEST_F(Registration, CloudSendsTheCredentialsAsTypedAndWritesTheUploadSettings) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-cloud"})");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncountry = eu\r\n");
  openSubPage(0);
  auto* user = child<QLineEdit>("pageKestrovaCloud", "lineEditUsername");
  auto* password = child<QLineEdit>("pageKestrovaCloud", "lineEditPassword");
  auto* registerButton = child<QPushButton>("pageKestrovaCloud", "pbRegister");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  const QString signUp = child<QLabel>("pageKestrovaCloud", "labelSignUpForAccount")->text();
  EXPECT_TRUE(signUp.contains("account/register\">Sign Up For an Account</a>")) << signUp.toStdString();
  QSignalSpy spinner(wizard()->findChild<ConfigStepLogin*>(), &ConfigStepLogin::toggleWidgetActions);

  // Missing input: a hint, nothing sent, no spinner.
  const struct {
    QString user, password;
  } missing[] = {{"   ", "pw"}, {"", "pw"}, {"a@b", ""}};
  for (const auto& m : missing) {
    user->setText(m.user);
    password->setText(m.password);
    registerButton->click();
  }
  const QString hint = "You must enter your e-mail address and password to register.";
  EXPECT_EQ(boxes->texts(), (QStringList{hint, hint, hint}));
  EXPECT_EQ(boxes->titles(), (QStringList{"Form", "Form", "Form"}));
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(spinner.count(), 0);
  boxes->clear();

  user->setText(" ops@example.com ");
  password->setText(" pw ");
  EXPECT_FALSE(next()->isEnabled());
  registerButton->click();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, formBody(" ops@example.com ", " pw ", server.url("/")));
  EXPECT_EQ(boxes->titles(), QStringList{"Acme Cloud Registration"});
  EXPECT_EQ(boxes->texts(), QStringList{"Registration Successful"});
  EXPECT_EQ(boxes->icons(), QList<QMessageBox::Icon>{QMessageBox::Information});
  EXPECT_TRUE(next()->isEnabled());
  EXPECT_TRUE(AppSettings::instance()->isConfigurationChanged());
  ASSERT_EQ(spinner.count(), 2);
  EXPECT_TRUE(spinner.at(0).at(0).toBool());
  EXPECT_FALSE(spinner.at(1).at(0).toBool());
  EXPECT_EQ(conf(), "[daemon]\r\ncountry = eu\r\ncompany_id = c-cloud\r\nwebsockets_enabled = 1\r\n"
                    "upload_data = 1\r\nupload_address = " + server.url("/") + "push/\r\n");
  EXPECT_EQ(camera(), kCameraFile);
  EXPECT_EQ(AppSettings::instance()->getDataDestination(), DataDestination::CloudWebService);

  // Shown again, the page holds Next until the next registration.
  wizard()->close();
  openSubPage(0);
  EXPECT_FALSE(next()->isEnabled());
}

TEST_F(Registration, AFailureWarnsKeepsNextDisabledAndLeavesTheFiles) {
  int status = 200;
  std::string body;
  server.route("/api/accountinfo", [&](const WebRequest&) { return WebReply{status, body, ""}; });
  const std::string before = "[daemon]\r\ncompany_id = old\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", before);
  const struct {
    int status;
    std::string body;
    QString text;
  } cases[] = {
      {401, R"({"error":"Invalid user name or password"})",
       "Registration Failed. Server responded with error: Invalid user name or password"},
      {500, "<b>down</b>", "Registration Failed. Server responded with error code: 500, <b>down</b>"},
      {200, "<html>hello</html>", "Registration Failed. Registration data is not in the proper format."},
  };
  openSubPage(1);
  child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->setText(QString::fromStdString(server.url("")));
  child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText("u@example.com");
  child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText("pw");
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    boxes->clear();
    child<QPushButton>("pagePremisesWebServer", "pushButtonRegister")->click();
    EXPECT_EQ(boxes->texts(), QStringList{c.text});
    EXPECT_EQ(boxes->titles(), QStringList{"Acme On-Premises Registration"});
    EXPECT_EQ(boxes->icons(), QList<QMessageBox::Icon>{QMessageBox::Warning});
    EXPECT_FALSE(next()->isEnabled()) << c.body;
    EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());
    EXPECT_EQ(conf(), before);
  }
  EXPECT_EQ(camera(), kCameraFile);
}

TEST_F(Registration, OnPremisesCompletesTheAddressTrimsAndVerifiesTls) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-prem"})");
  ASSERT_TRUE(server.start_tls()) << server.error();
  const std::string ca = "tls_ca_file = " + server.ca_file() + "\r\n";
  const std::string tlsHost = "127.0.0.1:" + std::to_string(server.tls_port());
  const std::string plain = server.url("");   // http://127.0.0.1:<port>
  const struct {
    std::string typed;
    std::string conf;       // ovrad.conf before
    std::string shown;      // the field afterwards
    std::string base;       // the address registered with ("" when it fails)
    std::string failure;    // start of the failure text
  } cases[] = {
      {"  " + tlsHost + " ", "[daemon]\r\n" + ca, "https://" + tlsHost, "https://" + tlsHost + "/", ""},
      {"HTTP" + plain.substr(4), "[daemon]\r\n", "HTTP" + plain.substr(4), "HTTP" + plain.substr(4) + "/", ""},
      // Without the test CA the server's certificate is refused.
      {tlsHost, "[daemon]\r\n", "https://" + tlsHost, "",
       "Registration Failed. Failed to connect to Zandrel Vantor Web Server to register. "},
  };
  openSubPage(1);
  auto* field = child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver");
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", c.conf);
    server.clear_requests();
    boxes->clear();
    field->setText(QString::fromStdString(c.typed));
    child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText(" ops@example.com ");
    child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText(" pw ");
    child<QPushButton>("pagePremisesWebServer", "pushButtonRegister")->click();
    EXPECT_EQ(field->text().toStdString(), c.shown);
    ASSERT_EQ(boxes->count(), 1) << c.typed;
    if (c.failure.empty()) {
      EXPECT_EQ(boxes->texts(), QStringList{"Registration Successful"}) << c.typed;
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, formBody("ops@example.com", "pw", c.base));
      EXPECT_EQ(conf(), "[daemon]\r\n" + std::string(c.conf == "[daemon]\r\n" ? "" : ca) +
                            "company_id = c-prem\r\nwebsockets_enabled = 1\r\nupload_data = 1\r\n"
                            "upload_address = " + c.base + "push/\r\n");
      EXPECT_TRUE(next()->isEnabled());
    } else {
      EXPECT_EQ(boxes->texts().value(0).left(static_cast<int>(c.failure.size())).toStdString(), c.failure);
      EXPECT_EQ(conf(), c.conf);
      EXPECT_FALSE(next()->isEnabled());
    }
  }
  // Nothing sent without all three fields.
  server.clear_requests();
  boxes->clear();
  field->setText("   ");
  child<QPushButton>("pagePremisesWebServer", "pushButtonRegister")->click();
  EXPECT_EQ(boxes->texts(), QStringList{"You must enter web server, e-mail address and password to register."});
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(camera(), kCameraFile);
}

TEST(PlainMessage, OutsideTextIsNeverRichText) {
  kestrova_testing::qt_app();
  Qt::TextFormat format = Qt::RichText;
  QString text;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    format = box->textFormat();
    text = box->text();
    box->accept();
  });
  showPlainMessage(nullptr, QMessageBox::Warning, "t", "Registration Failed. <b>x</b>");
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(text, "Registration Failed. <b>x</b>");
}

// ---- local queue and other web server ----------------------------------------------

using ApplyPages = WizardFixture;

TEST_F(ApplyPages, LocalQueueChecksThePortAndWritesItsKeysInOrder) {
  const std::string before = "[other]\r\nkeep = yes\r\n[daemon]\r\nweb_server_port = 9001\r\n"
                             "web_server_debug = 1\r\ncountry = de\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", before);
  openSubPage(3);
  auto* port = child<QLineEdit>("pageLocalQueue", "lineEditWebservicePort");
  auto* debug = child<QCheckBox>("pageLocalQueue", "checkBoxWebserviceDebug");
  auto* apply = child<QPushButton>("pageLocalQueue", "pushButtonApply");
  // The page shows what the agent uses now.
  EXPECT_EQ(port->text(), "9001");
  EXPECT_TRUE(debug->isChecked());
  EXPECT_FALSE(next()->isEnabled());

  for (const char* bad : {"0", "65536", "", "abc", "-1", "80a"}) {
    boxes->clear();
    port->setText(bad);
    apply->click();
    EXPECT_EQ(boxes->texts(), QStringList{"Configuration failed.  Webservice port number is invalid "}) << bad;
    EXPECT_EQ(boxes->titles(), QStringList{"Acme Local Queue"});
    EXPECT_EQ(conf(), before) << bad;
    EXPECT_FALSE(next()->isEnabled()) << bad;
  }
  EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());

  boxes->clear();
  port->setText("65535");
  debug->setChecked(false);
  // The other section stays as it was; the page's keys change in place or follow.
  const std::string after = "[other]\r\nkeep = yes\r\n[daemon]\r\nweb_server_port = 65535\r\n"
                            "web_server_debug = 0\r\ncountry = de\r\ncompany_id = unspecified\r\n"
                            "upload_data = 0\r\nweb_server_enabled = 1\r\nwebsockets_enabled = 0\r\n";
  for (int times = 0; times < 2; ++times) {
    apply->click();
    EXPECT_EQ(boxes->count(), 0);
    EXPECT_EQ(conf(), after);
    EXPECT_TRUE(next()->isEnabled());
    EXPECT_TRUE(AppSettings::instance()->isConfigurationChanged());
  }
  EXPECT_EQ(AppSettings::instance()->getDataDestination(), DataDestination::LocalQueue);

  // A fresh file gets the six keys in their order.
  tree.write_file("etc/kestrova/ovrad.conf", "");
  debug->setChecked(true);
  port->setText("8355");
  apply->click();
  EXPECT_EQ(conf(), "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 0\r\nweb_server_enabled = 1\r\n"
                    "websockets_enabled = 0\r\nweb_server_debug = 1\r\nweb_server_port = 8355\r\n");
  EXPECT_EQ(camera(), kCameraFile);
}

TEST_F(ApplyPages, OtherWebServerWritesItsKeysAndAnEmptyAddressLeavesNoDestination) {
  openSubPage(2);
  auto* url = child<QLineEdit>("pageHttpWebServer", "lineEditUrl");
  auto* apply = child<QPushButton>("pageHttpWebServer", "pushButtonApply");
  EXPECT_FALSE(next()->isEnabled());
  const struct {
    QString typed;
    DataDestination derived;
  } cases[] = {
      {"https://mine.example/plates?key=a b", DataDestination::OtherHttpServer},
      {"", DataDestination::NotConfigured},
  };
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", "");
    url->setText(c.typed);
    apply->click();
    EXPECT_EQ(boxes->count(), 0);
    EXPECT_EQ(conf(), "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 1\r\nupload_address = " +
                          c.typed.toStdString() + "\r\nweb_server_enabled = 1\r\nwebsockets_enabled = 0\r\n");
    EXPECT_TRUE(next()->isEnabled());
    EXPECT_EQ(AppSettings::instance()->getDataDestination(), c.derived) << c.typed.toStdString();
  }
}

TEST_F(ApplyPages, AFailedSaveWarnsAndKeepsNextDisabled) {
  // ovrad.conf cannot be replaced when a folder stands in its place (also for root).
  ASSERT_EQ(::remove(tree.path("etc/kestrova/ovrad.conf").c_str()), 0);
  ASSERT_EQ(::mkdir(tree.path("etc/kestrova/ovrad.conf").c_str(), 0755), 0);
  const QString configFile = AppSettings::configFile();
  const struct {
    int code;
    const char* page;
    QString title;
  } cases[] = {{3, "pageLocalQueue", "Acme Local Queue"}, {2, "pageHttpWebServer", "Acme Other HTTP Web Server"}};
  for (const auto& c : cases) {
    openSubPage(c.code);
    if (c.code == 3) child<QLineEdit>(c.page, "lineEditWebservicePort")->setText("8355");
    boxes->clear();
    child<QPushButton>(c.page, "pushButtonApply")->click();
    EXPECT_EQ(boxes->texts(), QStringList{"Configuration failed.  Unable to write " + configFile});
    EXPECT_EQ(boxes->titles(), QStringList{c.title});
    EXPECT_FALSE(next()->isEnabled()) << c.page;
    EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged()) << c.page;
    wizard()->close();
  }

  // An account the server accepted but that could not be stored is no registration.
  server.route("/api/accountinfo", 200, R"({"company_id":"c-lost"})");
  openSubPage(0);
  child<QLineEdit>("pageKestrovaCloud", "lineEditUsername")->setText("u@example.com");
  child<QLineEdit>("pageKestrovaCloud", "lineEditPassword")->setText("pw");
  boxes->clear();
  child<QPushButton>("pageKestrovaCloud", "pbRegister")->click();
  EXPECT_EQ(server.count("/api/accountinfo"), 1u);
  EXPECT_EQ(boxes->texts(),
            QStringList{"Registration Failed. Unable to write the agent configuration " + configFile});
  EXPECT_FALSE(next()->isEnabled());
  EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());
  EXPECT_EQ(camera(), kCameraFile);
}

}  // namespace
