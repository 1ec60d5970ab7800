#include "wizard_fixture.h"

#include <QSignalSpy>
#include <QCoreApplication>
#include <QThreadPool>

#include "agent/config/deployment.h"
#include "appsettings.h"
#include "agent/webclient/http.h"

const char kCameraFile[] = "stream = rtsp://user:pass@10.1.2.3/live\r\ncamera_id = 7\r\n";

void WizardFixture::SetUpTestSuite() {
  // The settings store is opened once per process, by the first AppSettings::instance().
  static kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::qt_app();
}

void WizardFixture::SetUp() {
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  tree.write_file("etc/kestrova/stream.d/cam1.conf", kCameraFile);
  setCloudUrlsForTesting(server.url("/"), "");
  AppSettings::instance()->setConfigurationChanged(false);
  // The units exist, so setting their start type works.
  units.add("kestrova-agent.service", true);
  units.add("kestrova-link.service", true);
  boxes = std::make_unique<kestrova_testing::ModalAnswerer>(QMessageBox::Ok);
  // As the program loads it at its start (off the window's thread), before its windows.
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
}

void WizardFixture::TearDown() {
  // Service commands started on Finish end while the recording stand-in still answers.
  QThreadPool::globalInstance()->waitForDone(30000);
  QCoreApplication::processEvents();
  boxes.reset();
  wizard()->close();
  setCloudUrlsForTesting("", "");
  setTlsOptions(TlsOptions{});
}

bool WizardFixture::registerAndWait(const char* pageName, const char* buttonName) {
  QWidget* page = wizard()->findChild<QWidget*>(pageName);
  QPushButton* button = child<QPushButton>(pageName, buttonName);
  if (page == nullptr || button == nullptr) return false;
  QSignalSpy done(page, SIGNAL(registerComplete(bool, QString)));
  button->click();
  return done.count() > 0 || done.wait(60000);
}

QWidget* WizardFixture::loginSubPage() {
  auto* login = wizard()->findChild<QWidget*>("ConfigStepLogin");
  auto* stack = login ? login->findChild<QStackedWidget*>("stackedWidget") : nullptr;
  return stack ? stack->currentWidget() : nullptr;
}
