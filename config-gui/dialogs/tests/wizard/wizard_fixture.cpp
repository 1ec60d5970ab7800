#include "wizard_fixture.h"

#include <QSignalSpy>

#include "agent/config/deployment.h"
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
  boxes = std::make_unique<kestrova_testing::ModalAnswerer>(QMessageBox::Ok);
}

void WizardFixture::TearDown() {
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
