#include "cameras_fixture.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "appsettings.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/temp_dir.h"

DialogScript::DialogScript() {
  connect(&timer, &QTimer::timeout, this, &DialogScript::poll);
  timer.start(20);
}

DialogScript::~DialogScript() = default;

void DialogScript::poll() {
  auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  if (dialog == nullptr || !dialog->isVisible()) return;
  if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
    titles << box->windowTitle();
    texts << box->text();
    icons << box->icon();
    QAbstractButton* button = box->defaultButton();
    if (button == nullptr) button = box->escapeButton();
    if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().first();
    if (button != nullptr) {
      button->click();
    } else {
      box->done(0);
    }
    return;
  }
  dialogs << dialog->windowTitle();
  if (handlers.empty()) {
    dialog->reject();
    return;
  }
  auto handler = handlers.front();
  handlers.pop_front();
  handler(dialog);
}

void DialogScript::typeName(const QString& name) {
  then([name](QDialog* d) {
    auto* input = qobject_cast<QInputDialog*>(d);
    ASSERT_NE(input, nullptr);
    input->setTextValue(name);
    input->accept();
  });
}

void DialogScript::typeCredentials(const QString& user, const QString& password) {
  then([user, password](QDialog* d) {
    auto* userEdit = d->findChild<QLineEdit*>("lineEditUsername");
    auto* passwordEdit = d->findChild<QLineEdit*>("lineEditPassword");
    ASSERT_TRUE(userEdit && passwordEdit);
    // Earlier credentials are never offered again.
    EXPECT_TRUE(userEdit->text().isEmpty() && passwordEdit->text().isEmpty());
    userEdit->setText(user);
    passwordEdit->setText(password);
    d->accept();
  });
}

void DialogScript::typeDevice(const QString& host, const QString& port) {
  then([host, port](QDialog* d) {
    auto* hostEdit = d->findChild<QLineEdit*>("lineEditHost");
    auto* portEdit = d->findChild<QLineEdit*>("lineEditPort");
    ASSERT_TRUE(hostEdit && portEdit);
    EXPECT_EQ(portEdit->text(), "80");
    hostEdit->setText(host);
    portEdit->setText(port);
    d->accept();
  });
}

void DialogScript::cancel() {
  then([](QDialog* d) { d->reject(); });
}

void CamerasFixture::SetUpTestSuite() {
  static kestrova_testing::TempDir home;
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
  kestrova_testing::qt_app();
}

void CamerasFixture::SetUp() {
  tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\n");
  tree.write_file("etc/kestrova/ovrad.conf", "");
  tree.write_file("etc/kestrova/ovradconfig.conf", "product_name = Acme\r\n");
  AppSettings::instance()->setConfigurationChanged(false);
  // As the program loads it at its start (off the window's thread), before its windows.
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
}

void saveAndWait(QWidget* testWindow) {
  auto* save = testWindow->findChild<QPushButton*>("pushButtonSave");
  ASSERT_NE(save, nullptr);
  save->click();
  EXPECT_TRUE(kestrova_testing::wait_for([&] { return !testWindow->isVisible() || save->isEnabled(); }, 30000));
}

bool writeClip(const std::string& path, int width, int height) {
  kestrova_testing::PlateVideo video;
  video.size = cv::Size(width, height);
  // Ten seconds: the camera test lets a source settle for up to two seconds before it
  // takes a picture, and a file that ended by then (a loaded machine stretches the
  // settling) leaves none to take.
  video.frames = 250;
  video.plates.push_back({"CAM123", 0, 49, cv::Point(40, 40), cv::Point(4, 2)});
  return kestrova_testing::writePlateVideo(path, video);
}
