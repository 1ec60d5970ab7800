// The setup wizard on Qt's offscreen platform: page ranges and their buttons, the data
// destination page, registration against a fake web server (plain and TLS), and the
// local queue and other web server pages with the ovrad.conf bytes they leave.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/webclient/password_cipher.h"
#include "configstepdatadestination.h"
#include "kestrova_testing/tcp.h"
#include "plainmessage.h"
#include "registration.h"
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

// The focus is where the next step is (Return presses the focused button, else the drawn
// default): after a registration told its outcome on Next, and on entering the camera
// page (whose Finish waits for a camera) on the page, not on Back or Cancel where it was
// left while the page waited.
TEST_F(Wizard, TheFocusIsOnTheNextStepAfterARegistrationAndOnTheCameraPage) {
  wizard()->setPageRange(3, 3, "");
  wizard()->show();
  QWidget* focus = wizard()->focusWidget();
  ASSERT_NE(focus, nullptr);
  QWidget* page = wizard()->findChild<QWidget*>("ConfigStepCamera");
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->isAncestorOf(focus) && focus->isEnabled()) << focus->objectName().toStdString();

  wizard()->setPageRange(1, 2, "");
  next()->click();
  ASSERT_EQ(wizard()->currentPage(), 2);
  back()->setFocus();
  // The page registers: the buttons wait, then Next is let through and the outcome said.
  wizard()->onToggleWidgetActions(true, false);
  wizard()->onToggleWidgetActions(false, false);
  emit AppSettings::instance()->enableConfigNextFinish(true);
  showRegistrationOutcome(loginSubPage(), " On-Premises Registration", true, "");
  EXPECT_EQ(wizard()->focusWidget(), next()) << wizard()->focusWidget()->objectName().toStdString();
  wizard()->hide();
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
    // The settings page is saved off the window's thread: the wizard closes after it.
    EXPECT_TRUE(kestrova_testing::wait_for([&] { return !wizard()->isVisible(); }, 20000)) << c.start << "-" << c.end;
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
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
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
  // A page that shows what the agent uses reads it anew, off the window's thread.
  if (auto* apply = wizard->findChild<QWidget*>("pageLocalQueue")->findChild<QPushButton*>("pushButtonApply");
      code == 3 && apply != nullptr) {
    EXPECT_TRUE(kestrova_testing::wait_for([&] { return apply->isEnabled(); }, 20000));
  }
}

// Apply on a destination page, waited for until the file was written (or refused) and the
// configuration read again after it, off the window's thread.
void applyAndWait(QPushButton* apply) {
  QSignalSpy said(AppSettings::instance(), &AppSettings::enableConfigNextFinish);
  apply->click();
  EXPECT_TRUE(kestrova_testing::wait_for(
      [&] { return !said.isEmpty() && !AppSettings::instance()->isConfigurationLoading(); }, 20000));
}

// The configuration as read again after a write of the program's own (a registration, a
// destination saved), off the window's thread.
bool configurationReadAgain() {
  return kestrova_testing::wait_for([] { return !AppSettings::instance()->isConfigurationLoading(); }, 20000);
}

// Where no browser can be started (none installed, none set), a page's link says so and
// names the address to open by hand, instead of leaving the screen as it was.
TEST_F(Registration, ALinkWithoutABrowserNamesItsAddress) {
  const struct {
    int subPage;
    const char *page, *button, *address;
  } links[] = {
      {0, "pageKestrovaCloud", "pushButtonSignUpForAccount", "/account/register"},
      {1, "pagePremisesWebServer", "pushButtonInstallKestrovaWebServer", "https://docs."},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.button);
    openSubPage(l.subPage);
    boxes->clear();
    child<QPushButton>(l.page, l.button)->click();   // no handler: the test's platform opens nothing
    ASSERT_EQ(boxes->count(), 1);
    const QString text = boxes->texts().front();
    EXPECT_TRUE(text.startsWith("No browser could be opened. Open ") && text.contains(l.address) &&
                text.endsWith(" in your browser."))
        << text.toStdString();
    EXPECT_EQ(boxes->formats().front(), Qt::PlainText);
  }
  wizard()->hide();
}

// What follows a No to plain HTTP names the address over TLS: the same host and path, no
// user part (a password typed into the address is not shown back), and no port that is
// plain HTTP's own.
TEST(PlainHttp, TheDeclinedBoxSuggestsTheHttpsAddress) {
  const struct {
    const char* typed;
    const char* suggested;
  } cases[] = {
      {"http://10.1.2.3:8080/", "https://10.1.2.3:8080/"},
      {"http://server.example/vantor/", "https://server.example/vantor/"},
      {"http://server.example:80/", "https://server.example/"},
      {"HTTP://ops:s3cret@server.example/", "https://server.example/"},
      {"http://[fd00::5]:8080/", "https://[fd00::5]:8080/"},
  };
  for (const auto& c : cases) {
    const QString text = plainHttpDeclined(c.typed);
    EXPECT_TRUE(text.startsWith("Nothing was sent: you chose not to send")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString(" such as ") + c.suggested + ", and register again.")) << text.toStdString();
    EXPECT_FALSE(text.contains("s3cret")) << text.toStdString();
  }
}

// The desktop's opener (xdg-open) is found on the system yet finds no browser (none
// installed, or none it knows): the link's address is said all the same, once the opener
// has said so. An opener that took the link says nothing more.
TEST_F(Registration, ALinkTheOpenerFindsNoBrowserForNamesItsAddress) {
  kestrova_testing::TempDir bin;
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(bin.path()) + ":" + path);
  watchBrowserOpener();
  struct Restore {
    QByteArray path;
    ~Restore() {
      watchBrowserOpener(false);
      qputenv("PATH", path);
    }
  } restore{path};
  const struct {
    const char* opener;   // the fake xdg-open's body
    bool said;
  } cases[] = {
      {"exit 3", true},                 // no method available for opening the link
      {"kill -KILL $$", true},          // ended by a signal
      {"exit 0", false},                // a browser took it
  };
  openSubPage(1);
  auto* link = child<QPushButton>("pagePremisesWebServer", "pushButtonInstallKestrovaWebServer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener);
    const std::string record = bin / "opened";
    std::remove(record.c_str());
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record << "'\n" << c.opener << "\n";
    ASSERT_EQ(chmod((bin / "xdg-open").c_str(), 0755), 0);
    boxes->clear();
    link->click();
    EXPECT_EQ(boxes->count(), 0) << "said before the opener answered";
    // The opener ended (its object goes), and a box it calls for is on its way.
    ASSERT_TRUE(kestrova_testing::wait_for([] { return qApp->findChildren<QProcess*>().isEmpty(); }, 20000));
    if (c.said) {
      ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes->count() == 1; }, 10000));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes->count(), c.said ? 1 : 0);
    std::ifstream opened(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(opened), {}), "https://docs.kestrova.com/vantor/web-server/self-hosted");
    if (c.said) {
      EXPECT_EQ(boxes->texts().front().toStdString(),
                "No browser could be opened. Open https://docs.kestrova.com/vantor/web-server/self-hosted in your browser.");
      EXPECT_EQ(boxes->titles().front(), wizard()->windowTitle());
    }
  }
  wizard()->hide();
}

TEST_F(Registration, CloudSendsTheCredentialsAsTypedAndWritesTheUploadSettings) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-cloud"})");
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncountry = eu\r\n");
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  openSubPage(0);
  auto* user = child<QLineEdit>("pageKestrovaCloud", "lineEditUsername");
  auto* password = child<QLineEdit>("pageKestrovaCloud", "lineEditPassword");
  auto* registerButton = child<QPushButton>("pageKestrovaCloud", "pbRegister");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  // Sign-up (the page's step 1, at its top) is one Tab stop, right before the e-mail field,
  // and opens the sign-up page.
  auto* signUp = child<QPushButton>("pageKestrovaCloud", "pushButtonSignUpForAccount");
  ASSERT_NE(signUp, nullptr);
  EXPECT_EQ(signUp->text(), "Sign Up For an Account");
  EXPECT_TRUE(signUp->isVisible() && (signUp->focusPolicy() & Qt::TabFocus));
  QWidget* afterSignUp = signUp->nextInFocusChain();
  while (afterSignUp != signUp && (!(afterSignUp->focusPolicy() & Qt::TabFocus) || !afterSignUp->isVisible())) {
    afterSignUp = afterSignUp->nextInFocusChain();
  }
  EXPECT_EQ(afterSignUp, user) << afterSignUp->objectName().toStdString();
  {
    kestrova_testing::UrlCapture urls;
    signUp->click();
    ASSERT_EQ(urls.urls().size(), 1);
    EXPECT_TRUE(urls.urls().front().toString().endsWith("/account/register")) << urls.urls().front().toString().toStdString();
  }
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
  // Titled as the wizard is, not by the page's form.
  const QString title = wizard()->windowTitle();
  EXPECT_EQ(boxes->titles(), (QStringList{title, title, title}));
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(spinner.count(), 0);
  boxes->clear();

  user->setText(" ops@example.com ");
  password->setText(" pw ");
  EXPECT_FALSE(next()->isEnabled());
  // The fake cloud speaks plain HTTP: the person is asked first and says yes.
  boxes->setAnswer(QMessageBox::Yes);
  ASSERT_TRUE(registerAndWait("pageKestrovaCloud", "pbRegister"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, formBody(" ops@example.com ", " pw ", server.url("/")));
  EXPECT_EQ(boxes->titles(), (QStringList{"Acme Registration", "Acme Cloud Registration"}));
  EXPECT_EQ(boxes->texts(), (QStringList{plainHttpQuestion(server.url("/")), "Registration Successful"}));
  EXPECT_EQ(boxes->icons(), (QList<QMessageBox::Icon>{QMessageBox::Warning, QMessageBox::Information}));
  EXPECT_TRUE(next()->isEnabled());
  EXPECT_TRUE(AppSettings::instance()->isConfigurationChanged());
  ASSERT_EQ(spinner.count(), 2);
  EXPECT_TRUE(spinner.at(0).at(0).toBool());
  EXPECT_FALSE(spinner.at(1).at(0).toBool());
  EXPECT_EQ(conf(), "[daemon]\r\ncountry = eu\r\ncompany_id = c-cloud\r\nwebsockets_enabled = 1\r\n"
                    "upload_data = 1\r\nupload_address = " + server.url("/") + "push/\r\n");
  EXPECT_EQ(camera(), kCameraFile);
  ASSERT_TRUE(configurationReadAgain());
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
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  const struct {
    int status;
    std::string body;
    QString text;
  } cases[] = {
      {401, R"({"error":"Invalid user name or password"})",
       "Registration Failed. Server responded with error: Invalid user name or password"},
      // An error page: its status line, not its markup.
      {500, "<b>down</b>", "Registration Failed. Server responded with error code: 500, HTTP/1.1 500 Fake"},
      {200, "<html>hello</html>", "Registration Failed. Registration data is not in the proper format."},
      // A 200 reply without a usable company id is a failure, not a registration.
      {200, R"({"error":"Invalid password"})", "Registration Failed. Server responded with error: Invalid password"},
      {200, "null", "Registration Failed. The web server's reply holds no company id."},
      {200, R"({"company_id":""})", "Registration Failed. The web server's reply holds no company id."},
      // More than is read of a reply.
      {200, std::string(600 * 1024, ' '), "Registration Failed. The web server's reply is larger than 512 KiB."},
  };
  openSubPage(1);
  child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->setText(QString::fromStdString(server.url("")));
  child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText("u@example.com");
  child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText("pw");
  boxes->setAnswer(QMessageBox::Yes);   // to plain HTTP
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    boxes->clear();
    ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
    EXPECT_EQ(boxes->texts(), (QStringList{plainHttpQuestion(server.url("")), c.text}));
    EXPECT_EQ(boxes->formats(), (QList<Qt::TextFormat>{Qt::PlainText, Qt::PlainText}));
    EXPECT_EQ(boxes->titles(), (QStringList{"Acme Registration", "Acme On-Premises Registration"}));
    EXPECT_EQ(boxes->icons(), (QList<QMessageBox::Icon>{QMessageBox::Warning, QMessageBox::Warning}));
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
    QMessageBox::StandardButton answer;   // to the plain HTTP question, when one is asked
  } cases[] = {
      {"  " + tlsHost + " ", "[daemon]\r\n" + ca, "https://" + tlsHost, "https://" + tlsHost + "/", "",
       QMessageBox::Ok},
      // A typed http:// address is kept as typed; it is used once the person says yes.
      {"HTTP" + plain.substr(4), "[daemon]\r\n", "HTTP" + plain.substr(4), "HTTP" + plain.substr(4) + "/", "",
       QMessageBox::Yes},
      // No: nothing is sent, and the second box says so as the person's choice (no failure)
      // with the https:// form of the address; the focus is back in the address field.
      {plain, "[daemon]\r\n", plain, "", "declined", QMessageBox::No},
      // Without the test CA the server's certificate is refused.
      {tlsHost, "[daemon]\r\n", "https://" + tlsHost, "",
       "Registration Failed. Failed to connect to Zandrel Vantor Web Server to register. ", QMessageBox::Ok},
  };
  openSubPage(1);
  auto* field = child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver");
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", c.conf);
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    server.clear_requests();
    boxes->clear();
    boxes->setAnswer(c.answer);
    field->setText(QString::fromStdString(c.typed));
    child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText(" ops@example.com ");
    child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText(" pw ");
    if (c.failure == "declined") {
      child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setFocus();
      child<QPushButton>("pagePremisesWebServer", "pushButtonRegister")->click();
      ASSERT_EQ(boxes->count(), 2);
      EXPECT_EQ(boxes->texts().back().toStdString(),
                "Nothing was sent: you chose not to send your e-mail address and password over plain HTTP.\n\n"
                "To register over an encrypted connection, enter the web server's https:// address, such as https" +
                    plain.substr(4) + ", and register again.");
      EXPECT_EQ(boxes->icons().back(), QMessageBox::Information);
      EXPECT_EQ(wizard()->focusWidget(), field);
      EXPECT_EQ(server.requests().size(), 0u) << "the password left";
      EXPECT_EQ(conf(), c.conf);
      continue;
    }
    ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
    EXPECT_EQ(field->text().toStdString(), c.shown);
    const bool asked = c.answer != QMessageBox::Ok;
    ASSERT_EQ(boxes->count(), asked ? 2 : 1) << c.typed;
    if (asked) {
      EXPECT_EQ(boxes->texts().front(), plainHttpQuestion(c.shown));
      EXPECT_TRUE(boxes->texts().front().contains("will travel unencrypted to 127.0.0.1"));
      EXPECT_EQ(boxes->buttons().front(), QMessageBox::Yes | QMessageBox::No);
      EXPECT_EQ(boxes->icons().front(), QMessageBox::Warning);
    }
    if (c.failure.empty()) {
      EXPECT_EQ(boxes->texts().back(), "Registration Successful") << c.typed;
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].body, formBody("ops@example.com", "pw", c.base));
      EXPECT_EQ(conf(), "[daemon]\r\n" + std::string(c.conf == "[daemon]\r\n" ? "" : ca) +
                            "company_id = c-prem\r\nwebsockets_enabled = 1\r\nupload_data = 1\r\n"
                            "upload_address = " + c.base + "push/\r\n");
      EXPECT_TRUE(next()->isEnabled());
    } else {
      EXPECT_EQ(boxes->texts().back().left(static_cast<int>(c.failure.size())).toStdString(), c.failure);
      EXPECT_EQ(server.requests().size(), 0u) << "the password left";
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

// tls_verify_peer = 0, which any member of the group may write, does not send the
// password to an unverified server by itself: the person registering is asked, with the
// risk named, and "No" registers with the check.
TEST_F(Registration, AnUncheckedServerNeedsThePersonsConfirmation) {
  server.route("/api/accountinfo", 200, R"({"company_id":"c-unchecked"})");
  ASSERT_TRUE(server.start_tls()) << server.error();
  const std::string conf0 = "[daemon]\r\ntls_verify_peer = 0\r\n";
  const struct {
    QMessageBox::StandardButton answer;
    bool sent;
  } cases[] = {{QMessageBox::No, false}, {QMessageBox::Yes, true}};
  openSubPage(1);
  for (const auto& c : cases) {
    tree.write_file("etc/kestrova/ovrad.conf", conf0);
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    server.clear_requests();
    boxes->clear();
    boxes->setAnswer(c.answer);
    child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->setText(QString::fromStdString(server.tls_url("")));
    child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText("u@example.com");
    child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText("pw");
    ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
    ASSERT_EQ(boxes->count(), 2) << boxes->texts().join("\n").toStdString();
    EXPECT_EQ(boxes->texts().front(), QString(kUnverifiedTlsQuestion));
    EXPECT_TRUE(boxes->texts().front().contains("receives your e-mail address and password"));
    EXPECT_EQ(boxes->buttons().front(), QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(boxes->icons().front(), QMessageBox::Warning);
    EXPECT_EQ(server.count("/api/accountinfo"), c.sent ? 1u : 0u) << "the password left for an unverified server";
    if (c.sent) {
      EXPECT_EQ(boxes->texts().back(), "Registration Successful");
      EXPECT_NE(conf().find("company_id = c-unchecked"), std::string::npos);
    } else {
      EXPECT_TRUE(boxes->texts().back().startsWith("Registration Failed. Failed to connect"));
      EXPECT_EQ(conf(), conf0);
    }
  }
  // A checked server asks nothing.
  boxes->clear();
  boxes->setAnswer(QMessageBox::Ok);
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ntls_ca_file = " + server.ca_file() + "\r\n");
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
  EXPECT_EQ(boxes->texts(), QStringList{"Registration Successful"});

  // The same CA in a file every member of the group may write (as ovrad.conf, which names
  // it) is not trusted: the password stays here, and the failure says why.
  boxes->clear();
  server.clear_requests();
  std::ifstream in(server.ca_file(), std::ios::binary);
  const std::string shared = tree.write_file(
      "etc/kestrova/shared-ca.pem", std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
      0664);
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ntls_ca_file = " + shared + "\r\n");
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  const std::string registered = conf();
  ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
  EXPECT_EQ(server.count("/api/accountinfo"), 0u) << "the password left for a server verified with that CA";
  ASSERT_EQ(boxes->count(), 1);
  EXPECT_TRUE(boxes->texts().back().startsWith("Registration Failed. Failed to connect")) << boxes->texts().back().toStdString();
  EXPECT_TRUE(boxes->texts().back().contains(QString::fromStdString("tls_ca_file " + shared +
                                                                    " is not used: it may be written by another account")))
      << boxes->texts().back().toStdString();
  EXPECT_EQ(conf(), registered);
}

TEST_F(Registration, AStalledServerLeavesTheWindowAnsweringCancelWorksAndTheWaitIsBounded) {
  kestrova_testing::SilentTcpListener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string before = "[daemon]\r\ncompany_id = old\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", before);
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  openSubPage(1);
  child<QLineEdit>("pagePremisesWebServer", "lineEditWebserver")->setText(QString::fromStdString(silent.url("")));
  child<QLineEdit>("pagePremisesWebServer", "lineEditUsername")->setText("u@example.com");
  child<QLineEdit>("pagePremisesWebServer", "lineEditPassword")->setText("pw");
  boxes->setAnswer(QMessageBox::Yes);   // to plain HTTP
  QSignalSpy spinner(wizard()->findChild<ConfigStepLogin*>(), &ConfigStepLogin::toggleWidgetActions);
  auto* stack = wizard()->findChild<QStackedWidget*>("stackedWidget");
  ASSERT_NE(stack, nullptr);

  // The window's thread keeps turning while the server says nothing.
  QElapsedTimer clock;
  qint64 last = 0, longestGap = 0;
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longestGap = std::max(longestGap, clock.elapsed() - last);
    last = clock.elapsed();
    ++ticks;
  });
  clock.start();
  ticker.start(20);
  child<QPushButton>("pagePremisesWebServer", "pushButtonRegister")->click();
  // Ceilings that catch a blocked thread (the old wait was 120 s), not a slow machine.
  EXPECT_LT(clock.elapsed(), 5000);
  QTest::qWait(5000);
  EXPECT_GE(ticks, 10);
  EXPECT_LT(longestGap, 2500);
  ASSERT_EQ(spinner.count(), 1);
  EXPECT_TRUE(spinner.at(0).at(0).toBool());
  EXPECT_TRUE(button("pushButtonCancel")->isEnabled());
  EXPECT_FALSE(next()->isEnabled());
  EXPECT_FALSE(stack->isEnabled());

  // Cancel closes the wizard; the registration ends unseen and writes nothing.
  button("pushButtonCancel")->click();
  EXPECT_FALSE(wizard()->isVisible());
  ASSERT_EQ(spinner.count(), 2);
  EXPECT_FALSE(spinner.at(1).at(0).toBool());
  QTest::qWait(2500);
  EXPECT_EQ(boxes->texts(), QStringList{plainHttpQuestion(silent.url(""))});
  boxes->clear();
  EXPECT_EQ(conf(), before);
  EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());

  // Waited out, the registration gives up after about 30 s and says why.
  openSubPage(1);
  EXPECT_TRUE(stack->isEnabled());
  QElapsedTimer waited;
  waited.start();
  ASSERT_TRUE(registerAndWait("pagePremisesWebServer", "pushButtonRegister"));
  EXPECT_GE(waited.elapsed(), 25000);
  ASSERT_EQ(boxes->count(), 2);
  // The server took the connection and never answered: that is what the box says.
  EXPECT_TRUE(boxes->texts().back().startsWith(
      "Registration Failed. The Zandrel Vantor Web Server accepted the connection but did not answer within "))
      << boxes->texts().back().toStdString();
  EXPECT_EQ(conf(), before);
  EXPECT_TRUE(button("pushButtonCancel")->isEnabled());
  EXPECT_TRUE(stack->isEnabled());
}

TEST(PlainMessage, OutsideTextIsNeverRichTextAndALongTextKeepsTheBoxOnTheScreen) {
  kestrova_testing::qt_app();
  struct Seen {
    Qt::TextFormat format = Qt::RichText;
    QString text, details;
    QSize size;
    bool okOnScreen = false;
  };
  const auto show = [](const QString& text) {
    Seen seen;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      seen.format = box->textFormat();
      seen.text = box->text();
      seen.details = box->detailedText();
      seen.size = box->size();
      const QRect screen = box->screen()->availableGeometry();
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      seen.okOnScreen = ok != nullptr && screen.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size()));
      box->accept();
    });
    showPlainMessage(nullptr, QMessageBox::Warning, "t", text);
    return seen;
  };
  const QRect screen = QApplication::primaryScreen()->availableGeometry();

  Seen seen = show("Registration Failed. <b>x</b> <a href=\"file:///etc/passwd\">click here</a>");
  EXPECT_EQ(seen.format, Qt::PlainText);
  EXPECT_EQ(seen.text, "Registration Failed. <b>x</b> <a href=\"file:///etc/passwd\">click here</a>");
  EXPECT_EQ(seen.details, "");

  // A web server's 50 KB error page, and one line without a blank: the box shows the
  // start, the rest is under Details, and OK stays on the screen.
  QString page = "Registration Failed. Server responded with error code: 500, <html><body>\n";
  while (page.size() < 50 * 1024) page += "<p>Internal error, please try again later.</p>\n";
  const QString longLine = "Registration Failed. " + QString(20000, 'x');
  for (const QString& text : {page, longLine}) {
    seen = show(text);
    EXPECT_EQ(seen.format, Qt::PlainText);
    EXPECT_LE(seen.text.size(), kShownChars + 3);
    EXPECT_LE(seen.text.count('\n'), kShownLines);
    EXPECT_TRUE(text.startsWith(seen.text.left(seen.text.size() - 3)));
    EXPECT_EQ(seen.details, text);
    EXPECT_LE(seen.size.height(), screen.height()) << text.left(30).toStdString();
    EXPECT_LE(seen.size.width(), screen.width()) << text.left(30).toStdString();
    EXPECT_TRUE(seen.okOnScreen) << text.left(30).toStdString();
  }
}

TEST(PlainMessage, ElisionKeepsShortTextsWholeAndCutsLinesCharactersAndDetails) {
  const QString line(kShownLineLength, 'a');
  const struct {
    QString text;
    QString shown;
    bool details;
  } cases[] = {
      {"", "", false},
      {"one\ntwo", "one\ntwo", false},
      {line, line, false},
      {line + "b", line + "...", true},
      // A long sentence wraps in the box: whole, however long its line.
      {QString("words that wrap ").repeated(20), QString("words that wrap ").repeated(20), false},
      {"see " + line + "bc then", "see " + line + "...", true},
      {QString("l\n").repeated(kShownLines - 1) + "l", QString("l\n").repeated(kShownLines - 1) + "l", false},
      {QString("l\n").repeated(kShownLines + 5), QString("l\n").repeated(kShownLines - 1) + "l...", true},
      {QString(line + "\n").repeated(10), QString(line + "\n").repeated(10).left(kShownChars) + "...", true},
  };
  for (const auto& c : cases) {
    const MessageText parts = elideMessage(c.text);
    EXPECT_EQ(parts.shown, c.shown) << c.text.left(40).toStdString();
    EXPECT_EQ(parts.details, c.details ? c.text : QString()) << c.text.left(40).toStdString();
  }
  const QString huge(kDetailChars * 2, 'z');
  EXPECT_EQ(elideMessage(huge).details, huge.left(kDetailChars) + "...");
}

// ---- local queue and other web server ----------------------------------------------

using ApplyPages = WizardFixture;

TEST_F(ApplyPages, LocalQueueChecksThePortAndWritesItsKeysInOrder) {
  const std::string before = "[other]\r\nkeep = yes\r\n[daemon]\r\nweb_server_port = 9001\r\n"
                             "web_server_debug = 1\r\ncountry = de\r\n";
  tree.write_file("etc/kestrova/ovrad.conf", before);
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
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
    applyAndWait(apply);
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
    applyAndWait(apply);
    EXPECT_EQ(boxes->count(), 0);
    EXPECT_EQ(conf(), after);
    EXPECT_TRUE(next()->isEnabled());
    EXPECT_TRUE(AppSettings::instance()->isConfigurationChanged());
  }
  ASSERT_TRUE(configurationReadAgain());
  EXPECT_EQ(AppSettings::instance()->getDataDestination(), DataDestination::LocalQueue);

  // A fresh file gets the six keys in their order.
  tree.write_file("etc/kestrova/ovrad.conf", "");
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  debug->setChecked(true);
  port->setText("8355");
  applyAndWait(apply);
  EXPECT_EQ(conf(), "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 0\r\nweb_server_enabled = 1\r\n"
                    "websockets_enabled = 0\r\nweb_server_debug = 1\r\nweb_server_port = 8355\r\n");
  EXPECT_EQ(camera(), kCameraFile);
}

TEST_F(ApplyPages, OtherWebServerWritesItsKeysAndRefusesAnAddressWithoutAScheme) {
  openSubPage(2);
  auto* url = child<QLineEdit>("pageHttpWebServer", "lineEditUrl");
  auto* apply = child<QPushButton>("pageHttpWebServer", "pushButtonApply");
  EXPECT_FALSE(next()->isEnabled());
  const QString refused = "Configuration failed.  Enter the web server's address, starting with http:// or https://";
  const struct {
    QString typed;
    std::string stored;   // "" when the address is refused
  } cases[] = {
      {"https://mine.example/plates?key=a b", "https://mine.example/plates?key=a b"},
      {"  HTTP://10.0.0.7:81/in ", "HTTP://10.0.0.7:81/in"},
      {"", ""},
      {"   ", ""},
      {"mine.example/plates", ""},
      {"httpd-01.corp.example:8443/in", ""},
      {"https://", ""},
      {"ftp://mine.example/", ""},
  };
  for (const auto& c : cases) {
    const std::string before = "[daemon]\r\ncompany_id = old\r\nupload_data = 0\r\n";
    tree.write_file("etc/kestrova/ovrad.conf", before);
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    AppSettings::instance()->setConfigurationChanged(false);
    boxes->clear();
    url->setText(c.typed);
    applyAndWait(apply);
    if (c.stored.empty()) {
      EXPECT_EQ(boxes->texts(), QStringList{refused}) << c.typed.toStdString();
      EXPECT_EQ(boxes->titles(), QStringList{"Acme Other HTTP Web Server"});
      EXPECT_EQ(conf(), before) << c.typed.toStdString();
      EXPECT_FALSE(next()->isEnabled()) << c.typed.toStdString();
      EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());
    } else {
      EXPECT_EQ(boxes->count(), 0);
      EXPECT_EQ(conf(), "[daemon]\r\ncompany_id = unspecified\r\nupload_data = 1\r\nupload_address = " + c.stored +
                            "\r\nweb_server_enabled = 1\r\nwebsockets_enabled = 0\r\n");
      EXPECT_TRUE(next()->isEnabled());
      EXPECT_EQ(AppSettings::instance()->getDataDestination(), DataDestination::OtherHttpServer);
    }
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
    if (c.code == 2) child<QLineEdit>(c.page, "lineEditUrl")->setText("https://mine.example/in");
    boxes->clear();
    applyAndWait(child<QPushButton>(c.page, "pushButtonApply"));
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
  boxes->setAnswer(QMessageBox::Yes);   // to plain HTTP
  ASSERT_TRUE(registerAndWait("pageKestrovaCloud", "pbRegister"));
  EXPECT_EQ(server.count("/api/accountinfo"), 1u);
  EXPECT_EQ(boxes->texts(), (QStringList{plainHttpQuestion(server.url("/")),
                                         "Registration Failed. Unable to write the agent configuration " + configFile}));
  EXPECT_FALSE(next()->isEnabled());
  EXPECT_FALSE(AppSettings::instance()->isConfigurationChanged());
  EXPECT_EQ(camera(), kCameraFile);
}

}  // namespace
