// The camera page: the strategy and credential rules, the page chosen for an edited
// camera, hand-entered devices, the missing-input messages, the ONVIF route against the
// fake device and responder, and a video file saved through the test window.
#include <QAccessible>
#include <QComboBox>
#include <QElapsedTimer>
#include <QTest>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "appsettings.h"
#include "cameras_fixture.h"
#include "configstepcamera.h"
#include "keyboardrows.h"
#include "kestrova_testing/fake_onvif.h"
#include "kestrova_testing/rtsp_server.h"
#include "kestrova_testing/temp_dir.h"
#include "onvif/onvifclient.h"
#include "ovraconfiguration.h"

namespace {

using kestrova_testing::wait_for;

template <typename T>
T* child(QWidget* w, const char* name) {
  T* found = w->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

QStringList rows(QTableWidget* table) {
  QStringList texts;
  for (int i = 0; i < table->rowCount(); ++i) texts << table->item(i, 0)->text();
  return texts;
}

using CameraStep = CamerasFixture;

TEST(CameraStepRules, StrategyFromADiscoveredStreamOrATypedAddress) {
  const struct {
    const char* uri;
    const char* text;
    int encoding;
    const char* strategy;
  } discovered[] = {
      {"rtsp://10.0.0.5/main", "MainStream (1920x1080)", 2, "rtsph264"},
      {"RTSP://10.0.0.5/main", "MainStream (1920x1080)", 2, "rtsph264"},
      {"http://10.0.0.5/main", "MainStream (1920x1080)", 2, "generic"},
      {"rtsp://10.0.0.5/sub", "SubStream JPEG (640x360)", 2, "rtspmjpeg"},   // text lower-cased
      {"rtsp://10.0.0.5/sub", "Sub (640x360)", 0, "rtspmjpeg"},
      {"rtsp://10.0.0.5/x", "H.265 and JPG (1x1)", 2, "rtsph265"},             // H.265 wins
      {"rtsp://10.0.0.5/x", "h.264 (1x1)", -1, "rtsph264"},
      {"rtsp://10.0.0.5/x", "Other (1x1)", 3, "rtsph265"},
      {"rtsp://10.0.0.5/x", "Other (1x1)", 1, "generic"},
  };
  for (const auto& c : discovered) {
    EXPECT_EQ(ConfigStepCamera::discoveredStreamStrategy(c.uri, c.text, c.encoding), c.strategy)
        << c.uri << " " << c.text << " " << c.encoding;
  }
  const struct {
    const char* url;
    const char* strategy;
  } typed[] = {
      {"rtsp://10.0.0.5/H264", ""},   // searched as typed: capitals do not match
      {"rtsp://10.0.0.5/h264", "rtsph264"},
      {"RTSP://10.0.0.5/h265", "rtsph265"},
      {"rtsp://10.0.0.5/mjpeg/h264", "rtspmjpeg"},
      {"http://10.0.0.5/video.mjpeg", ""},
      {"/videos/h264.mp4", ""},
  };
  for (const auto& c : typed) {
    EXPECT_EQ(ConfigStepCamera::typedUrlStrategy(c.url), c.strategy) << c.url;
  }
}

TEST(CameraStepRules, CredentialsArePercentEncodedIntoTheAddress) {
  const struct {
    const char* url;
    const char* user;
    const char* password;
    const char* result;
  } cases[] = {
      {"rtsp://10.0.0.5/live", "admin", "p@ss:w", "rtsp://admin:p%40ss%3Aw@10.0.0.5/live"},
      {"rtsp://10.0.0.5/live", "admin", "a-b.c_d~e", "rtsp://admin:a-b.c_d~e@10.0.0.5/live"},
      {"rtsp://10.0.0.5/live", "ad@min/x", "pw", "rtsp://ad%40min%2Fx:pw@10.0.0.5/live"},
      {"rtsp://10.0.0.5/live", "", "pw", "rtsp://10.0.0.5/live"},
      {"rtsp://10.0.0.5/live", "admin", "", "rtsp://10.0.0.5/live"},
      {"http://h/a://b", "u", "p w", "http://u:p%20w@h/a://b"},
      {"10.0.0.5/live", "admin", "pw", "10.0.0.5/live"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigStepCamera::buildStreamUrlWithCredentials(c.url, c.user, c.password), c.result)
        << c.url << " " << c.user << " " << c.password;
  }
}

TEST_F(CameraStep, AnEditedCameraOpensOnThePageOfItsKind) {
  const std::string clip = tree.write_file("media/lobby.mp4", "not really a clip");
  const struct {
    const char* name;
    std::string file;
    int type;
    const char* urlField;   // "stream" or "file"
  } cases[] = {
      {"usb", "stream = /dev/video0\r\ngstreamer_format = webcam\r\n", 2, "file"},
      {"loop", "stream = /nowhere/x.mp4\r\ngstreamer_format = file\r\n", 3, "file"},
      {"lobby", "stream = " + clip + "\r\n", 3, "file"},
      {"gate", "stream = rtsp://10.0.0.5/live\r\ngstreamer_format = rtsph264\r\n", 1, "stream"},
  };
  ConfigStepCamera step;
  auto* type = child<QComboBox>(&step, "comboBoxCameraType");
  auto* pages = child<QStackedWidget>(&step, "stackedCameraType");
  for (const auto& c : cases) {
    tree.write_file(std::string("etc/kestrova/stream.d/") + c.name + ".conf", c.file);
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    step.setCameraConfigFile(c.name);
    EXPECT_EQ(child<QLabel>(&step, "labelAddCamera")->text(), "Edit Camera") << c.name;
    EXPECT_EQ(type->currentIndex(), c.type) << c.name;
    EXPECT_EQ(pages->currentIndex(), c.type) << c.name;
    const QString url = AppSettings::instance()->loadCamera(c.name).streamUrl;
    const bool inFile = std::string(c.urlField) == "file";
    EXPECT_EQ(child<QLineEdit>(&step, "lineEditVideoFilepath")->text(), inFile ? url : "") << c.name;
    EXPECT_EQ(child<QLineEdit>(&step, "lineEditVideoStreamUrl")->text(), inFile ? "" : url) << c.name;
  }
  step.setCameraConfigFile("");
  EXPECT_EQ(child<QLabel>(&step, "labelAddCamera")->text(), "Add a Camera");
  EXPECT_EQ(type->currentIndex(), 0);
  EXPECT_TRUE(child<QLineEdit>(&step, "lineEditVideoStreamUrl")->text().isEmpty());
}

// An edited camera's address is shown with its password masked, and the saved password
// goes only to the peer it was saved for: tested as shown the camera takes it; with the
// port or host edited (a second server that would take the same password), in the page or
// in the test window, the "***" stays as shown and that server refuses it.
TEST_F(CameraStep, AnEditedCamerasPasswordIsMaskedAndGoesOnlyWhereItWasSaved) {
  kestrova_testing::RtspStreamConfig login;
  login.user = "viewer";
  login.password = "Pa55word";
  kestrova_testing::RtspServer saved(login, "/live");
  kestrova_testing::RtspServer other(login, "/live");
  ASSERT_TRUE(saved.start());
  ASSERT_TRUE(other.start());
  const std::string ours = "127.0.0.1:" + std::to_string(saved.port());
  const std::string theirs = "127.0.0.1:" + std::to_string(other.port());
  tree.write_file("etc/kestrova/stream.d/gate.conf",
                  "stream = rtsp://viewer:Pa55word@" + ours + "/live\r\ngstreamer_format = rtsph264\r\n");
  ConfigStepCamera step;
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  step.setCameraConfigFile("gate");
  step.show();
  auto* field = child<QLineEdit>(&step, "lineEditVideoStreamUrl");
  EXPECT_EQ(field->text().toStdString(), "rtsp://viewer:***@" + ours + "/live");
  EXPECT_FALSE(kestrova_testing::save_screenshot(&step, "camera-step-edit-masked").empty());

  CameraTest* window = step.testWindow();
  auto* verdict = child<QLabel>(window, "labelWarning");
  auto* shown = child<QLineEdit>(window, "lineEditStreamUrl");
  const QString refused = "Error: Unable to capture from your video source.\n"
                          "The camera did not accept the user name and password.";
  const auto test = [&](QPushButton* button) {
    verdict->clear();
    button->click();
    EXPECT_TRUE(wait_for([&] { return !verdict->text().isEmpty(); }, 60000));
    return verdict->text();
  };
  auto* pageTest = child<QPushButton>(&step, "pushButtonManuelCameraTest");
  EXPECT_EQ(test(pageTest), CameraTest::verdictText(640, 480));
  EXPECT_EQ(shown->text().toStdString(), "rtsp://viewer:***@" + ours + "/live");
  window->close();

  // Another host or port: the saved password is not sent there and "***" is not sent as
  // one; the person is asked for that camera's credentials and told why. Cancelled, nothing
  // is tested.
  DialogScript script;
  QStringList reasons;
  const auto answer = [&](const QString& password) {
    script.then([&reasons, password](QDialog* d) {
      auto* reason = d->findChild<QLabel*>("labelReason");
      auto* user = d->findChild<QLineEdit*>("lineEditUsername");
      ASSERT_TRUE(reason && user);
      reasons << reason->text();
      EXPECT_EQ(user->text(), "viewer");
      if (password.isEmpty()) {
        d->reject();
        return;
      }
      d->findChild<QLineEdit*>("lineEditPassword")->setText(password);
      d->accept();
    });
  };
  answer("Pa55word");
  field->setText(QString::fromStdString("rtsp://viewer:***@" + theirs + "/live"));
  EXPECT_EQ(test(pageTest), CameraTest::verdictText(640, 480));
  EXPECT_EQ(shown->text().toStdString(), "rtsp://viewer:***@" + theirs + "/live");
  window->close();
  ASSERT_EQ(reasons.size(), 1);
  EXPECT_EQ(reasons.front().toStdString(), "The saved password stays with " + ours +
                                               ", the camera it was saved for, and is not sent to " + theirs +
                                               ". Enter the user name and password for " + theirs + ".");
  answer("");
  field->setText(QString::fromStdString("rtsp://viewer:***@localhost:" + std::to_string(saved.port()) + "/live"));
  verdict->clear();
  pageTest->click();
  EXPECT_EQ(reasons.size(), 2);
  EXPECT_FALSE(window->isVisible()) << "tested after the credentials were not given";
  EXPECT_TRUE(verdict->text().isEmpty());

  // In the test window too: the saved camera tested, then its port edited there; a wrong
  // password typed for it is the camera's to refuse.
  field->setText(QString::fromStdString("rtsp://viewer:***@" + ours + "/live"));
  EXPECT_EQ(test(pageTest), CameraTest::verdictText(640, 480));
  answer("wrong");
  shown->setText(QString::fromStdString("rtsp://viewer:***@" + theirs + "/live"));
  EXPECT_EQ(test(child<QPushButton>(window, "pushButtonTest")), refused);
  EXPECT_EQ(reasons.size(), 3);
  EXPECT_EQ(script.pending(), 0u);
  window->close();
}

// An address without a user name and password: Cancel (or Escape) in Enter Credentials
// tests nothing; OK with the fields empty tests without them, and where the camera asks for
// them the failure says how to give them: Test in the test window asks (Cancel there tests
// nothing either), and the test with them plays, the password masked.
TEST_F(CameraStep, CancellingTheCredentialsTestsNothingAndAFailureForWantOfThemAsksForThem) {
  kestrova_testing::RtspStreamConfig login;
  login.user = "viewer";
  login.password = "r1ght";
  kestrova_testing::RtspServer guarded(login, "/live");
  ASSERT_TRUE(guarded.start());
  const QString address = QString("rtsp://127.0.0.1:%1/live").arg(guarded.port());
  ConfigStepCamera step;
  step.show();
  child<QComboBox>(&step, "comboBoxCameraType")->setCurrentIndex(1);
  child<QLineEdit>(&step, "lineEditVideoStreamUrl")->setText(address);
  CameraTest* window = step.testWindow();
  auto* verdict = child<QLabel>(window, "labelWarning");
  auto* shown = child<QLineEdit>(window, "lineEditStreamUrl");
  auto* pageTest = child<QPushButton>(&step, "pushButtonManuelCameraTest");
  auto* windowTest = child<QPushButton>(window, "pushButtonTest");
  DialogScript script;

  script.cancel();
  pageTest->click();
  EXPECT_EQ(script.dialogs, QStringList{"Enter Credentials"});
  EXPECT_FALSE(window->isVisible()) << "tested after Cancel";
  EXPECT_TRUE(verdict->text().isEmpty());

  script.typeCredentials("", "");
  pageTest->click();
  ASSERT_TRUE(wait_for([&] { return !verdict->text().isEmpty(); }, 60000));
  EXPECT_EQ(verdict->text().toStdString(),
            "Error: Unable to capture from your video source.\nThe camera asks for a user name and password.\n"
            "Press Test to enter them.");
  kestrova_testing::save_screenshot(window, "camera-test-asks-for-credentials");

  // Test asks; Cancel there tests nothing.
  const QString said = verdict->text();
  script.cancel();
  windowTest->click();
  EXPECT_EQ(script.dialogs.size(), 3);
  EXPECT_EQ(verdict->text(), said);
  EXPECT_EQ(script.pending(), 0u);

  script.typeCredentials("viewer", "r1ght");
  verdict->clear();
  windowTest->click();
  ASSERT_TRUE(wait_for([&] { return !verdict->text().isEmpty(); }, 60000));
  EXPECT_EQ(verdict->text(), CameraTest::verdictText(640, 480));
  EXPECT_EQ(shown->text().toStdString(), "rtsp://viewer:***@127.0.0.1:" + std::to_string(guarded.port()) + "/live");
  // A test that worked asks nothing more.
  verdict->clear();
  windowTest->click();
  ASSERT_TRUE(wait_for([&] { return !verdict->text().isEmpty(); }, 60000));
  EXPECT_EQ(verdict->text(), CameraTest::verdictText(640, 480));
  EXPECT_EQ(script.dialogs.size(), 4);
  window->close();
}

TEST_F(CameraStep, HandEnteredDevicesAndMissingInput) {
  ConfigStepCamera step;
  step.show();
  auto* devices = child<QTableWidget>(&step, "tableWidgetAutoIPCameras");
  const struct {
    const char* host;
    const char* port;
    const char* message;   // "" adds the row "<host>:<port>" trimmed
  } cases[] = {
      {"10.0.0.5", "80", ""},
      {" cam.local ", " 8080 ", ""},
      {"10.0.0.6", "0", "The port number must be a number from 1 to 65535."},
      {"10.0.0.6", "65536", "The port number must be a number from 1 to 65535."},
      {"10.0.0.6", "http", "The port number must be a number from 1 to 65535."},
      {"10.0.0.6", "65535", ""},
      {"", "80", "Enter the camera's host name or IP address."},
      {"10.0.0.7", "", "Enter the camera's host name or IP address."},
  };
  DialogScript script;
  QStringList expected;
  for (const auto& c : cases) {
    script.texts.clear();
    script.typeDevice(c.host, c.port);
    child<QPushButton>(&step, "pushButtonAutoConfigureAddCamera")->click();
    if (std::string(c.message).empty()) {
      expected << QString(c.host).trimmed() + ":" + QString(c.port).trimmed();
      EXPECT_TRUE(script.texts.isEmpty()) << c.host << ":" << c.port;
    } else {
      EXPECT_EQ(script.texts, QStringList{c.message}) << c.host << ":" << c.port;
      EXPECT_EQ(script.titles.last(), "Acme Configuration");
    }
  }
  EXPECT_EQ(rows(devices), expected);
  EXPECT_EQ(script.dialogs.first(), "Add Camera");

  // Tests without their input say so, titled with the product name.
  script.texts.clear();
  script.titles.clear();
  child<QPushButton>(&step, "pushButtonAutoDiscoverTest")->click();
  child<QPushButton>(&step, "pushButtonManuelCameraTest")->click();
  child<QComboBox>(&step, "comboBoxUsbWebcam")->clear();
  child<QPushButton>(&step, "pushButtonWebcamTest")->click();
  EXPECT_EQ(script.texts, (QStringList{"Select a device stream for testing.", "Type in an RTSP stream to test.",
                                       "Select a webcam to test."}));
  EXPECT_EQ(script.titles, (QStringList{"Acme Configuration", "Acme Configuration", "Acme Configuration"}));
  EXPECT_FALSE(step.testWindow()->isVisible());
}

// Discovery, the device query and a test of a discovered stream, all on loopback: the
// fake device names streams of the local RTSP server.
TEST_F(CameraStep, AnOnvifCameraIsDiscoveredQueriedAndTested) {
  // The stream plays only for the credentials typed below, carried in the address.
  kestrova_testing::RtspStreamConfig login;
  login.user = "admin";
  login.password = "p@ss:w";
  kestrova_testing::RtspServer rtsp(login, "/main");
  ASSERT_TRUE(rtsp.start());
  kestrova_testing::FakeOnvifDevice device;
  device.setCredentials("admin", "p@ss:w");
  device.setAuth(kestrova_testing::FakeOnvifDevice::Op::Any, kestrova_testing::FakeOnvifDevice::Auth::Digest);
  std::vector<kestrova_testing::FakeOnvifDevice::Profile> profiles = {
      {"MainStream", "main", "H264", 640, 480, rtsp.url()},
      {"Elsewhere", "other", "JPEG", 640, 480, "rtsp://localhost:" + std::to_string(rtsp.port()) + "/main"},
  };
  device.setProfiles(profiles);
  kestrova_testing::FakeDiscoveryResponder responder;
  ASSERT_TRUE(responder.ok());
  const QString row = QString("127.0.0.1:%1").arg(device.port());
  responder.addMessage(kestrova_testing::FakeDiscoveryResponder::probeMatch(
      "http://" + row.toStdString() + "/onvif/device_service"));
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
  OnvifDiscoveryWorker::setDiscoverySeconds(1);

  ConfigStepCamera step;
  QSignalSpy busy(&step, &ConfigStepCamera::toggleWidgetActions);
  step.show();
  auto* devices = child<QTableWidget>(&step, "tableWidgetAutoIPCameras");
  auto* streams = child<QTableWidget>(&step, "tableWidgetCameraStreams");
  DialogScript script;
  script.typeDevice("10.9.9.9", "80");
  child<QPushButton>(&step, "pushButtonAutoConfigureAddCamera")->click();
  busy.clear();
  child<QPushButton>(&step, "pushButtonAutoConfigureDiscoverDevices")->click();
  ASSERT_TRUE(wait_for([&] { return !busy.isEmpty() && !busy.last().first().toBool(); }, 20000));
  // The discovery replaced the hand-entered row, and the devices that came have the
  // keyboard, the first one chosen (Return asks it for its streams).
  EXPECT_EQ(rows(devices), QStringList{row});
  EXPECT_EQ(step.focusWidget(), devices);
  EXPECT_EQ(chosenRow(devices).row(), 0);

  busy.clear();
  script.typeCredentials("admin", "p@ss:w");
  QMetaObject::invokeMethod(&step, "on_tableWidgetAutoIPCameras_clicked", Q_ARG(QModelIndex, devices->model()->index(0, 0)));
  ASSERT_TRUE(wait_for([&] { return busy.size() >= 2; }, 20000)) << script.texts.join("|").toStdString();
  EXPECT_EQ(busy.last(), (QList<QVariant>{false, true}));
  EXPECT_EQ(rows(streams), (QStringList{"MainStream (640x480)", "Elsewhere (640x480)"}));
  EXPECT_EQ(child<QTabWidget>(&step, "tabWidget")->currentIndex(), 1);
  EXPECT_EQ(streams->item(0, 0)->data(Qt::UserRole).toString().toStdString(), rtsp.url());
  EXPECT_EQ(streams->item(0, 0)->data(Qt::UserRole + 1).toInt(), 2);
  EXPECT_FALSE(kestrova_testing::save_screenshot(&step, "camera-step-onvif-streams").empty());

  // A stream on another host gets the address as the device gave it.
  CameraTest* window = step.testWindow();
  auto* url = child<QLineEdit>(window, "lineEditStreamUrl");
  auto* strategy = child<QComboBox>(window, "comboBoxConnectionStrategy");
  auto* verdict = child<QLabel>(window, "labelWarning");
  streams->setCurrentCell(1, 0);
  child<QPushButton>(&step, "pushButtonAutoDiscoverTest")->click();
  EXPECT_EQ(url->text().toStdString(), "rtsp://localhost:" + std::to_string(rtsp.port()) + "/main");
  EXPECT_EQ(strategy->currentData().toString(), "rtspmjpeg");
  ASSERT_TRUE(wait_for([&] { return !verdict->text().isEmpty(); }, 60000));
  window->close();

  streams->setCurrentCell(0, 0);
  child<QPushButton>(&step, "pushButtonAutoDiscoverTest")->click();
  // The window shows the address with the password masked.
  EXPECT_EQ(url->text().toStdString(), "rtsp://admin:***@" + rtsp.url().substr(7));
  EXPECT_EQ(strategy->currentData().toString(), "rtsph264");
  EXPECT_TRUE(window->isVisible());
  ASSERT_TRUE(wait_for([&] { return !verdict->text().isEmpty(); }, 60000));
  EXPECT_EQ(verdict->text(), CameraTest::verdictText(640, 480));
  window->close();

  // Wrong credentials: the query's error in a box, no streams, the page idle again.
  busy.clear();
  script.texts.clear();
  script.titles.clear();
  script.typeCredentials("admin", "wrong");
  QMetaObject::invokeMethod(&step, "on_tableWidgetAutoIPCameras_clicked", Q_ARG(QModelIndex, devices->model()->index(0, 0)));
  ASSERT_TRUE(wait_for([&] { return busy.size() >= 2; }, 20000));
  EXPECT_EQ(busy.last(), (QList<QVariant>{false, false}));
  ASSERT_EQ(script.texts.size(), 1);
  EXPECT_TRUE(script.texts.front().contains("Invalid credentials")) << script.texts.front().toStdString();
  EXPECT_EQ(script.icons.last(), QMessageBox::Warning);
  EXPECT_EQ(script.titles.front(), "Acme Configuration");
  EXPECT_EQ(streams->rowCount(), 0);
  onvif::setProbeTargets({});
  OnvifDiscoveryWorker::setDiscoverySeconds(12);
}

// A camera known only by its IPv6 address: the row shows it in brackets and keeps host and
// port apart, so the query reaches it; names the device gives lose their control and
// bidirectional characters before they are listed.
TEST_F(CameraStep, AnIpv6CameraIsQueriedAndItsStreamNamesAreListedAsPlainLines) {
  kestrova_testing::FakeOnvifDevice device(0, true);
  ASSERT_NE(device.port(), 0);
  device.setProfiles({{"Main&#10;  - stream forged", "main", "H264", 640, 480, "rtsp://[::1]:8554/main"},
                      {"Sub\xc2\x9b" "2J&#x9b;", "sub", "JPEG", 640, 480, "rtsp://[::1]:8554/sub"},
                      {"Gate\xe2\x80\xae" "tuo&#x2066;", "gate", "H264", 640, 480, "rtsp://[::1]:8554/gate"}});
  kestrova_testing::FakeDiscoveryResponder responder;
  ASSERT_TRUE(responder.ok());
  const QString port = QString::number(device.port());
  responder.addMessage(kestrova_testing::FakeDiscoveryResponder::probeMatch(
      "http://[::1]:" + port.toStdString() + "/onvif/device_service"));
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
  OnvifDiscoveryWorker::setDiscoverySeconds(1);

  ConfigStepCamera step;
  QSignalSpy busy(&step, &ConfigStepCamera::toggleWidgetActions);
  step.show();
  auto* devices = child<QTableWidget>(&step, "tableWidgetAutoIPCameras");
  auto* streams = child<QTableWidget>(&step, "tableWidgetCameraStreams");
  busy.clear();
  child<QPushButton>(&step, "pushButtonAutoConfigureDiscoverDevices")->click();
  ASSERT_TRUE(wait_for([&] { return !busy.isEmpty() && !busy.last().first().toBool(); }, 20000));
  DialogScript script;
  script.typeDevice("[::1]", port);   // typed as in a URL
  child<QPushButton>(&step, "pushButtonAutoConfigureAddCamera")->click();
  EXPECT_EQ(rows(devices), (QStringList{"[::1]:" + port, "[::1]:" + port}));

  for (int row = 0; row < 2; ++row) {
    busy.clear();
    streams->setRowCount(0);
    script.typeCredentials("admin", "secret");
    QMetaObject::invokeMethod(&step, "on_tableWidgetAutoIPCameras_clicked",
                              Q_ARG(QModelIndex, devices->model()->index(row, 0)));
    ASSERT_TRUE(wait_for([&] { return busy.size() >= 2; }, 20000)) << script.texts.join("|").toStdString();
    EXPECT_EQ(busy.last(), (QList<QVariant>{false, true})) << script.texts.join("|").toStdString();
    EXPECT_EQ(rows(streams), (QStringList{"Main  - stream forged (640x480)", "Sub2J (640x480)", "Gatetuo (640x480)"})) << row;
  }
  EXPECT_EQ(device.count(kestrova_testing::FakeOnvifDevice::Op::Capabilities), 2u);
  onvif::setProbeTargets({});
  OnvifDiscoveryWorker::setDiscoverySeconds(12);
}

// Closing the page while a device stalls a query does not wait for it.
TEST_F(CameraStep, ClosingThePageDuringAStalledQueryDoesNotWait) {
  kestrova_testing::FakeOnvifDevice device;
  device.setBehaviour(kestrova_testing::FakeOnvifDevice::Op::Any,
                      kestrova_testing::FakeOnvifDevice::Behaviour::Silence);
  auto* step = new ConfigStepCamera;
  step->show();
  auto* devices = child<QTableWidget>(step, "tableWidgetAutoIPCameras");
  DialogScript script;
  script.typeDevice("127.0.0.1", QString::number(device.port()));
  child<QPushButton>(step, "pushButtonAutoConfigureAddCamera")->click();
  script.typeCredentials("admin", "secret");
  QMetaObject::invokeMethod(step, "on_tableWidgetAutoIPCameras_clicked",
                            Q_ARG(QModelIndex, devices->model()->index(0, 0)));
  ASSERT_TRUE(wait_for([&] { return device.count(kestrova_testing::FakeOnvifDevice::Op::Any) > 0; }, 10000));
  QElapsedTimer clock;
  clock.start();
  delete step;
  EXPECT_LT(clock.elapsed(), 2000);   // it waited for the device's 10 s before
  QTest::qWait(1500);                  // the worker ends unseen meanwhile
}

// A camera file's own pipeline is shown whole as plain text on the page, the test says it
// tests one, and Save keeps it; a camera with a strategy shows none.
TEST_F(CameraStep, ACustomPipelineIsShownWholeTestedAsOneAndKept) {
  const std::string pipeline =
      "videotestsrc ! video/x-raw,width=800,height=600 ! videoconvert ! appsink name=sink <b>caps</b>";
  const std::string working = "videotestsrc ! video/x-raw,width=800,height=600 ! videoconvert ! appsink name=sink";
  ConfigStepCamera step;
  step.show();
  auto* shown = child<QPlainTextEdit>(&step, "plainTextEditCustomPipeline");
  auto* label = child<QLabel>(&step, "labelCustomPipeline");
  for (const std::string& text : {pipeline, working}) {
    tree.write_file("etc/kestrova/stream.d/gate.conf",
                    "stream = rtsp://u:p@10.0.0.5/live\r\ngstreamer_format = " + text + "\r\n");
    ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
    step.setCameraConfigFile("gate");
    EXPECT_EQ(child<QComboBox>(&step, "comboBoxCameraType")->currentIndex(), 1);
    EXPECT_TRUE(shown->isVisibleTo(&step));
    EXPECT_TRUE(label->isVisibleTo(&step));
    EXPECT_EQ(shown->toPlainText().toStdString(), text);
    EXPECT_TRUE(shown->isReadOnly());
  }
  EXPECT_FALSE(kestrova_testing::save_screenshot(&step, "camera-step-custom-pipeline").empty());

  child<QPushButton>(&step, "pushButtonManuelCameraTest")->click();
  CameraTest* window = step.testWindow();
  ASSERT_TRUE(window->isVisible());
  auto* strategy = child<QComboBox>(window, "comboBoxConnectionStrategy");
  EXPECT_EQ(strategy->currentText(), "Custom pipeline");
  EXPECT_EQ(strategy->currentData().toString().toStdString(), working);
  auto* save = child<QPushButton>(window, "pushButtonSave");
  ASSERT_TRUE(wait_for([&] { return save->isEnabled(); }, 60000));
  EXPECT_EQ(child<QLabel>(window, "labelWarning")->text(), "Custom pipeline: " + CameraTest::verdictText(800, 600));
  EXPECT_FALSE(kestrova_testing::save_screenshot(window, "camera-test-custom-pipeline").empty());
  saveAndWait(window);
  EXPECT_NE(cameraFile("gate").find("gstreamer_format = " + working + "\r\n"), std::string::npos) << cameraFile("gate");

  // A camera with a strategy: no pipeline shown, and its test offers no custom one.
  tree.write_file("etc/kestrova/stream.d/door.conf", "stream = rtsp://u:p@10.0.0.6/live\r\ngstreamer_format = rtsph264\r\n");
  ASSERT_TRUE(AppSettings::instance()->loadConfigurationNow());
  step.setCameraConfigFile("door");
  EXPECT_FALSE(shown->isVisibleTo(&step));
  EXPECT_FALSE(label->isVisibleTo(&step));
  window->startTest("rtsp://u:p@127.0.0.1:9/live", "rtsph264", "", "", "door");
  EXPECT_EQ(strategy->findText("Custom pipeline"), -1);
  EXPECT_EQ(strategy->currentData().toString(), "rtsph264");
  window->close();
}

TEST_F(CameraStep, AVideoFileIsTestedAndSavedAndTheWizardMayFinish) {
  kestrova_testing::TempDir media;
  const std::string clip = media / "yard.mp4";
  ASSERT_TRUE(writeClip(clip, 800, 600));
  ConfigStepCamera step;
  QSignalSpy added(&step, &ConfigStepCamera::cameraAdded);
  QSignalSpy next(AppSettings::instance(), &AppSettings::enableConfigNextFinish);
  step.setCameraConfigFile("");
  step.show();
  ASSERT_FALSE(next.isEmpty());
  EXPECT_EQ(next.last(), QList<QVariant>{false});

  child<QComboBox>(&step, "comboBoxCameraType")->setCurrentIndex(3);
  EXPECT_EQ(child<QStackedWidget>(&step, "stackedCameraType")->currentIndex(), 3);
  child<QLineEdit>(&step, "lineEditVideoFilepath")->setText(QString::fromStdString(clip));
  EXPECT_FALSE(kestrova_testing::save_screenshot(&step, "camera-step-video-file").empty());
  child<QPushButton>(&step, "pushButtonVideoFileTest")->click();
  CameraTest* window = step.testWindow();
  ASSERT_TRUE(window->isVisible());
  auto* save = child<QPushButton>(window, "pushButtonSave");
  ASSERT_TRUE(wait_for([&] { return save->isEnabled(); }, 60000));
  EXPECT_EQ(child<QLabel>(window, "labelWarning")->text(), CameraTest::verdictText(800, 600));

  DialogScript script;
  script.typeName("yard");
  saveAndWait(window);
  ASSERT_EQ(added.count(), 1);
  EXPECT_EQ(added.front().front().toString(), "yard");
  EXPECT_EQ(next.last(), QList<QVariant>{true});
  EXPECT_TRUE(AppSettings::instance()->isConfigurationChanged());
  EXPECT_EQ(cameraFile("yard"), "stream = " + clip + "\r\ncamera_id = " +
                                    std::to_string(cameraIdFromName("yard")) + "\r\ngstreamer_format = file\r\n");
}

// A discovery leaves the wizard's Cancel available; Cancel closes the wizard at once and
// the discovery ends unseen.
TEST_F(CameraStep, DiscoveryKeepsCancelAvailableAndCancelLeavesItUnseen) {
  kestrova_testing::FakeDiscoveryResponder responder;
  ASSERT_TRUE(responder.ok());
  responder.addMessage(
      kestrova_testing::FakeDiscoveryResponder::probeMatch("http://127.0.0.1:9/onvif/device_service"));
  onvif::setProbeTargets({{"127.0.0.1", responder.port()}});
  // A Cancel that waited for the discovery would take its 5 s; the ceiling below leaves
  // a loaded machine its pauses.
  OnvifDiscoveryWorker::setDiscoverySeconds(5);

  OvraConfiguration* wizard = OvraConfiguration::instance();
  wizard->setPageRange(3, 3, "");
  wizard->show();
  auto* page = wizard->findChild<ConfigStepCamera*>();
  ASSERT_NE(page, nullptr);
  auto* devices = child<QTableWidget>(page, "tableWidgetAutoIPCameras");
  auto* cancel = wizard->findChild<QPushButton*>("pushButtonCancel", Qt::FindDirectChildrenOnly);
  auto* pages = wizard->findChild<QStackedWidget*>("stackedWidget");
  ASSERT_NE(cancel, nullptr);
  ASSERT_NE(pages, nullptr);
  devices->setRowCount(0);
  child<QPushButton>(page, "pushButtonAutoConfigureDiscoverDevices")->click();
  EXPECT_TRUE(wizard->isEnabled());
  EXPECT_TRUE(cancel->isEnabled());
  EXPECT_FALSE(pages->isEnabled());
  // The keyboard waits on the spinner, told as busy (not on nothing, nor on Cancel).
  ASSERT_NE(wizard->focusWidget(), nullptr);
  EXPECT_STREQ(wizard->focusWidget()->metaObject()->className(), "SpinnScreen");
  QAccessibleInterface* busy = QAccessible::queryAccessibleInterface(wizard->focusWidget());
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->role(), QAccessible::ProgressBar);
  EXPECT_TRUE(busy->state().busy);
  EXPECT_FALSE(busy->text(QAccessible::Name).isEmpty());

  QElapsedTimer clock;
  clock.start();
  cancel->click();
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_FALSE(wizard->isVisible());
  EXPECT_TRUE(pages->isEnabled());
  // The discovery finds the responder's device, but nothing reaches the closed page.
  QTest::qWait(6500);
  EXPECT_EQ(devices->rowCount(), 0);

  // Opened again, the page is idle and a new discovery works.
  wizard->show();
  EXPECT_TRUE(pages->isEnabled());
  child<QPushButton>(page, "pushButtonAutoConfigureDiscoverDevices")->click();
  EXPECT_TRUE(wait_for([&] { return devices->rowCount() == 1 && pages->isEnabled(); }, 20000));
  wizard->close();
  onvif::setProbeTargets({});
  OnvifDiscoveryWorker::setDiscoverySeconds(12);
}

}  // namespace
