// The camera test window: verdicts and previews, real tests of a generated clip and of
// the local RTSP server, the name rules of Save, edit mode and a failed save, and no
// password in any line the window prints.
#include <QComboBox>
#include <QInputDialog>
#include <QMessageBox>
#include <QPainter>
#include <QTest>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>

#include <opencv2/imgproc.hpp>
#include <ovrasupport/jpeg.h>

#include "agent/config/atomic_file.h"
#include "agent/config/stream_config.h"
#include "cameras_fixture.h"
#include "cameratest.h"
#include "devicepixels.h"
#include "fittedpicture.h"
#include "kestrova_testing/pictures.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/rtsp_server.h"
#include "kestrova_testing/tcp.h"
#include "kestrova_testing/temp_dir.h"

namespace {

using kestrova_testing::wait_for;

const QString kSuccess = "Success: The above image was captured from your video source.";
const QString kLow =
    "Warning: This image is low resolution.  Unless you are using a strong optical zoom, you may need "
    "to capture at a higher resolution.";
const QString kLarge =
    "Warning: This image is larger than 1080p.  Your machine may struggle to process the high "
    "resolution. We recommend reducing the resolution and using a better zoom to make sure the plates "
    "are still readable.";
const QString kFailed = "Error: Unable to capture from your video source.\n";
const QString kMissing = kFailed + "The video source does not exist.";
constexpr int kTestMs = 60000;   // the window's own limit is 12 s plus the stream's settle time

template <typename T>
T* child(QWidget* w, const char* name) {
  T* found = w->findChild<T*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// The window after a test: the spinner stopped and the verdict shown.
bool waitForVerdict(CameraTest& window) {
  return wait_for([&] { return !child<QLabel>(&window, "labelWarning")->text().isEmpty(); }, kTestMs);
}

// A successful result without a camera, for the save rules.
void fakeSuccess(CameraTest& window) {
  emit window.testComplete(true, "log", kSuccess, QByteArray());
  ASSERT_TRUE(child<QPushButton>(&window, "pushButtonSave")->isEnabled());
}

std::string cameraText(const std::string& stream, int id, const std::string& format,
                       const std::string& mask = "", const std::string& prewarp = "") {
  // Empty optional keys are left out.
  return "stream = " + stream + "\r\ncamera_id = " + std::to_string(id) + "\r\n" +
         (mask.empty() ? "" : "detection_mask_image = " + mask + "\r\n") +
         (prewarp.empty() ? "" : "prewarp = " + prewarp + "\r\n") + "gstreamer_format = " + format + "\r\n";
}

// Every debug line and everything written to standard output while it lives.
class OutputCapture {
public:
  OutputCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    lines() = QStringList();
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
      std::lock_guard<std::mutex> guard(mutex());
      lines() << msg;
    });
  }
  ~OutputCapture() {
    qInstallMessageHandler(previous_);
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  QString debug() {
    std::lock_guard<std::mutex> guard(mutex());
    return lines().join("\n");
  }
  std::string out() {
    std::fflush(stdout);
    FILE* f = std::fopen(file_.c_str(), "rb");
    std::string text;
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (f) std::fclose(f);
    return text;
  }

private:
  static QStringList& lines() {
    static QStringList all;
    return all;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  kestrova_testing::TempDir dir_;
  std::string file_ = dir_ / "stdout";
  int saved_ = -1;
  QtMessageHandler previous_ = nullptr;
};

using CameraTestWindow = CamerasFixture;

TEST(CameraTestRules, VerdictsByWidthAndPreviewSizes) {
  const struct {
    int width, height;
    QString verdict;
  } verdicts[] = {{799, 600, kLow}, {800, 600, kSuccess}, {1280, 720, kSuccess},
                  {1920, 1080, kSuccess}, {1921, 1080, kLarge}, {3840, 2160, kLarge}};
  for (const auto& c : verdicts) {
    EXPECT_EQ(CameraTest::verdictText(c.width, c.height),
              c.verdict + QString("\nResolution: %1x%2 pixels").arg(c.width).arg(c.height))
        << c.width;
  }
  const struct {
    int width, height, previewWidth, previewHeight;
  } previews[] = {{3840, 2160, 1920, 1080}, {2592, 1944, 1920, 1440}, {1920, 1080, 1920, 1080},
                  {704, 576, 704, 576}, {640, 480, 640, 480}, {320, 240, 320, 240}, {1280, 1024, 1280, 1024},
                  {1080, 1920, 1080, 1920}, {2160, 3840, 1080, 1920}, {1000, 16000, 120, 1920}};
  for (const auto& c : previews) {
    const cv::Mat frame(c.height, c.width, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat preview = CameraTest::previewFrame(frame);
    EXPECT_EQ(preview.cols, c.previewWidth) << c.width << "x" << c.height;
    EXPECT_EQ(preview.rows, c.previewHeight) << c.width << "x" << c.height;
  }
  // A frame of one-pixel stripes (black and white columns, rows) three times the preview's
  // size: each preview pixel is the average of the 3 x 3 frame pixels under it, not one
  // picked from them (which shows black and white stripes where the frame averages to 85
  // and 170).
  for (const bool columns : {true, false}) {
    cv::Mat stripes(3240, 5760, CV_8UC3);
    for (int y = 0; y < stripes.rows; ++y) {
      for (int x = 0; x < stripes.cols; ++x) {
        stripes.at<cv::Vec3b>(y, x) = ((columns ? x : y) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
      }
    }
    const cv::Mat preview = CameraTest::previewFrame(stripes);
    ASSERT_EQ(preview.size(), cv::Size(1920, 1080));
    int worst = 0;
    for (int y = 0; y < preview.rows; ++y) {
      for (int x = 0; x < preview.cols; ++x) {
        int sum = 0;
        for (int dy = 0; dy < 3; ++dy) {
          for (int dx = 0; dx < 3; ++dx) sum += stripes.at<cv::Vec3b>(3 * y + dy, 3 * x + dx)[1];
        }
        worst = std::max(worst, std::abs(preview.at<cv::Vec3b>(y, x)[1] - sum / 9));
      }
    }
    EXPECT_LE(worst, 2) << (columns ? "columns" : "rows");
  }
}

TEST_F(CameraTestWindow, AClipIsTestedPreviewedAndSavedAsANewCamera) {
  kestrova_testing::TempDir media;
  const std::string clip = media / "gate.mp4";
  ASSERT_TRUE(writeClip(clip, 1280, 720));
  DialogScript script;
  CameraTest window;
  QSignalSpy saved(&window, &CameraTest::cameraConfigSaved);
  window.startTest(QString::fromStdString(clip), "file", "", "", "");
  window.show();
  EXPECT_EQ(child<QComboBox>(&window, "comboBoxConnectionStrategy")->currentData().toString(), "file");
  EXPECT_FALSE(child<QPushButton>(&window, "pushButtonSave")->isEnabled());
  ASSERT_TRUE(waitForVerdict(window));
  EXPECT_EQ(child<QLabel>(&window, "labelWarning")->text(), CameraTest::verdictText(1280, 720));
  EXPECT_EQ(window.preview().picture().size(), QSize(1280, 720));
  EXPECT_TRUE(child<QPushButton>(&window, "pushButtonSave")->isEnabled());
  EXPECT_FALSE(kestrova_testing::save_screenshot(&window, "camera-test-preview").empty());

  // Details shows the test's log.
  child<QPushButton>(&window, "pushButtonDetails")->click();
  ASSERT_EQ(script.titles, QStringList{"Camera Test Details"});
  EXPECT_FALSE(script.texts.front().isEmpty());

  script.typeName("  Gate_1 ");
  saveAndWait(&window);
  EXPECT_EQ(script.dialogs, QStringList{"Save Camera"});
  ASSERT_EQ(saved.count(), 1);
  EXPECT_EQ(saved.front().front().toString(), "Gate_1");
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(cameraFile("Gate_1"), cameraText(clip, cameraIdFromName("Gate_1"), "file"));
}

// The scale the screen runs at: the test runs at 1 and again at 1.5 and 2 (QT_SCALE_FACTOR).
qreal screenScale() {
  bool ok = false;
  const qreal scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
  return ok && scale > 0 ? scale : 1.0;
}

// The captured frame is shown whole, in its own shape, centred in the room the window has,
// each pixel the average of the frame under it at the device pixels of the screen: for a
// wide and a 4:3 camera's frame of fine detail (a fence, small print), in the window as it
// opens and made taller, what the picture's place shows is within 30.5 dB luma PSNR of the
// frame the test sent area-averaged to that place (put in at 640 pixels wide it was cut
// off, and enlarged at a scale above 1: 20-28 dB). Each is saved beside its reference.
TEST_F(CameraTestWindow, TheFrameIsShownWholeInItsShapeAtTheScreensPixels) {
  const qreal scale = screenScale();
  for (const QSize camera : {QSize(1920, 1080), QSize(800, 600)}) {
    // What the test sends the window: the camera's frame as its preview, as a JPEG.
    cv::Mat preview = CameraTest::previewFrame(kestrova_testing::fineDetailScene({camera.width(), camera.height()}));
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(ovrasupport::FastJpegEncoder().encode(preview, 95, bytes));
    const QByteArray jpeg(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
    const cv::Mat frame = ovrasupport::FastJpegDecoder::decodeWithAlpha(bytes.data(), bytes.size(), true);
    ASSERT_EQ(frame.size(), cv::Size(camera.width(), camera.height()));
    CameraTest window;
    window.show();
    emit window.testComplete(true, "log", CameraTest::verdictText(camera.width(), camera.height()), jpeg);
    QLabel* image = child<QLabel>(&window, "labelImage");
    // Handed over as a JPEG alone, the preview is decoded off the window's thread.
    ASSERT_TRUE(wait_for([&] { return !static_cast<FittedPicture*>(image)->shown().isNull(); }, 20000));
    for (const int height : {500, 600, 700}) {
      window.resize(window.width(), height);
      QCoreApplication::processEvents();
      EXPECT_DOUBLE_EQ(image->devicePixelRatioF(), scale);
      const QSize area = devicePixelSize(image->size(), image->devicePixelRatioF());
      const QRect place = fittedRect(area, QSize(frame.cols, frame.rows));
      SCOPED_TRACE(testing::Message() << "camera " << camera.width() << "x" << camera.height() << ", scale " << scale
                                      << ", area " << area.width() << "x" << area.height() << ", shown at "
                                      << place.width() << "x" << place.height());
      ASSERT_FALSE(place.isEmpty());
      const QImage grabbed = image->grab().toImage();
      ASSERT_EQ(grabbed.size(), area);
      QImage shown = grabbed.copy(place).convertToFormat(QImage::Format_RGB32);
      shown.setDevicePixelRatio(1);
      const cv::Mat reference = kestrova_testing::area_averaged(frame, place.size());
      EXPECT_GE(kestrova_testing::luma_psnr(shown, reference), 30.5);
      EXPECT_TRUE(kestrova_testing::save_beside_reference(
          shown, reference,
          QString("camera-test-%1x%2-scale-%3-shown-%4x%5-beside-reference.png")
              .arg(camera.width())
              .arg(camera.height())
              .arg(scale)
              .arg(place.width())
              .arg(place.height())));
    }
    kestrova_testing::save_screenshot(
        &window, QString("camera-test-%1x%2-scale-%3").arg(camera.width()).arg(camera.height()).arg(scale).toStdString());
  }
}

// The source accepts the connection and never answers, so the test runs to the window's
// own limit (12 s): a window that waited for it would take that long, far beyond what
// tearing a window down takes on a loaded machine.
TEST_F(CameraTestWindow, AWindowDestroyedDuringATestReturnsAtOnceAndTheTestEndsUnseen) {
  auto silent = std::make_unique<kestrova_testing::SilentTcpListener>();
  ASSERT_NE(silent->port(), 0);
  auto window = std::make_unique<CameraTest>();
  window->startTest(QString("rtsp://127.0.0.1:%1/stream").arg(silent->port()), "rtsph264", "", "", "");
  QElapsedTimer clock;
  clock.start();
  window.reset();   // the test still runs; its result has nowhere to go
  EXPECT_LT(clock.elapsed(), 4000);
  silent.reset();   // the connection is refused now: the test ends early, unseen
  EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(kTestMs));
  QCoreApplication::processEvents();
}

// Closed (Cancel) while a good clip is tested, then a wrong address tested: the first
// test's late success is not shown for the second address, and Save stays off.
TEST_F(CameraTestWindow, OnlyTheLatestTestsResultIsShownAndCancelStaysAvailable) {
  kestrova_testing::TempDir media;
  const std::string clip = media / "good.mp4";
  ASSERT_TRUE(writeClip(clip, 1280, 720));
  CameraTest window;
  QSignalSpy saved(&window, &CameraTest::cameraConfigSaved);
  auto* cancel = child<QPushButton>(&window, "pushButtonCancel");
  auto* save = child<QPushButton>(&window, "pushButtonSave");
  auto* verdict = child<QLabel>(&window, "labelWarning");
  window.startTest(QString::fromStdString(clip), "file", "", "", "");
  window.show();
  EXPECT_TRUE(window.isEnabled());
  EXPECT_TRUE(cancel->isEnabled());
  for (const char* name : {"pushButtonTest", "pushButtonSave", "pushButtonDetails"}) {
    EXPECT_FALSE(child<QPushButton>(&window, name)->isEnabled()) << name;
  }
  EXPECT_FALSE(child<QLineEdit>(&window, "lineEditStreamUrl")->isEnabled());
  cancel->click();
  EXPECT_FALSE(window.isVisible());

  window.startTest("/nonexistent/wrong.mp4", "file", "", "", "");
  window.show();
  ASSERT_TRUE(waitForVerdict(window));
  EXPECT_EQ(verdict->text(), kMissing);
  // The first test ends later; its success belongs to the clip, not to this address.
  ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(kTestMs));
  QCoreApplication::processEvents();
  EXPECT_EQ(verdict->text(), kMissing);
  ASSERT_FALSE(save->isEnabled());   // else the click below would open the name dialog
  EXPECT_TRUE(child<QPushButton>(&window, "pushButtonTest")->isEnabled());
  EXPECT_EQ(child<QLineEdit>(&window, "lineEditStreamUrl")->text(), "/nonexistent/wrong.mp4");
  save->click();
  EXPECT_EQ(saved.count(), 0);
}

TEST_F(CameraTestWindow, NamesArePlainUniqueAndAtMostFiftyCharacters) {
  tree.write_file("etc/kestrova/stream.d/taken.conf", "stream = rtsp://10.0.0.1/a\r\n");
  const QString long50(50, 'n');
  // What the rule takes, letters of any script among them, is what the message says.
  const QString invalid =
      "Invalid name.  The camera name may only contain letters, digits and _ (no blanks or other characters).";
  const struct {
    QString typed;
    QString message;   // "" when the camera is saved under the trimmed name
  } cases[] = {
      {long50, ""},
      {"a b", invalid},
      {"a-b", invalid},
      {"", invalid},
      {"../up", invalid},
      {"taken", "Invalid name.  The camera name already exists."},
      {" Ünïcode_名前 ", ""},
      {"CAPS_9", ""},
  };
  DialogScript script;
  for (const auto& c : cases) {
    CameraTest window;
    QSignalSpy saved(&window, &CameraTest::cameraConfigSaved);
    window.show();
    fakeSuccess(window);
    script.texts.clear();
    script.titles.clear();
    script.typeName(c.typed);
    saveAndWait(&window);
    const std::string name = c.typed.trimmed().toStdString();
    if (c.message.isEmpty()) {
      EXPECT_TRUE(script.texts.isEmpty()) << name;
      EXPECT_EQ(saved.count(), 1) << name;
      EXPECT_TRUE(tree.exists("etc/kestrova/stream.d/" + name + ".conf")) << name;
    } else {
      EXPECT_EQ(script.texts, QStringList{c.message}) << name;
      EXPECT_EQ(script.titles, QStringList{"Save Camera"}) << name;
      EXPECT_EQ(saved.count(), 0) << name;
      EXPECT_TRUE(window.isVisible()) << name;
    }
  }
  EXPECT_EQ(cameraFile("taken"), "stream = rtsp://10.0.0.1/a\r\n");
  // Cancelling the name asks nothing more and saves nothing.
  CameraTest window;
  QSignalSpy saved(&window, &CameraTest::cameraConfigSaved);
  window.show();
  fakeSuccess(window);
  script.texts.clear();
  script.cancel();
  saveAndWait(&window);
  EXPECT_TRUE(script.texts.isEmpty());
  EXPECT_EQ(saved.count(), 0);
}

// The name field holds at most 50 characters as one types; a refused name is offered
// again by the next Save, with a warning titled for what it refuses.
TEST_F(CameraTestWindow, TheNameFieldKeepsItsLimitAndARefusedName) {
  CameraTest window;
  window.show();
  fakeSuccess(window);
  QString offered, label;
  int maxLength = 0;
  DialogScript script;
  script.then([&](QDialog* d) {
    auto* field = d->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    maxLength = field->maxLength();
    label = qobject_cast<QInputDialog*>(d)->labelText();
    field->setFocus();
    QTest::keyClicks(field, QString(60, 'k'));
    offered = field->text();
    field->setText("a-b");
    d->accept();
  });
  saveAndWait(&window);
  EXPECT_EQ(maxLength, 50);
  // The stop is said before one meets it.
  EXPECT_EQ(label, "Camera Name (at most 50 letters, digits and _):");
  EXPECT_EQ(offered, QString(50, 'k'));
  ASSERT_EQ(script.titles, QStringList{"Save Camera"});
  EXPECT_EQ(script.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
  script.then([&](QDialog* d) {
    offered = qobject_cast<QInputDialog*>(d)->textValue();
    d->reject();
  });
  saveAndWait(&window);
  EXPECT_EQ(offered, "a-b");
}

TEST_F(CameraTestWindow, EditingKeepsTheCamerasOtherKeysAndAFailedSaveStaysOpen) {
  tree.write_file("etc/kestrova/stream.d/gate.conf",
                  "stream = rtsp://10.0.0.1/old\r\ncamera_id = 7\r\ndetection_mask_image = gate.png\r\n"
                  "prewarp = planar,1,2\r\ngstreamer_format = rtsph264\r\nlocation = north\r\n");
  DialogScript script;
  CameraTest window;
  QSignalSpy saved(&window, &CameraTest::cameraConfigSaved);
  // A missing file fails at once; the name of the camera being edited stays.
  window.startTest(QString::fromStdString(tree.path("missing.mp4")), "", "", "", "gate");
  window.show();
  ASSERT_TRUE(waitForVerdict(window));
  EXPECT_EQ(child<QLabel>(&window, "labelWarning")->text(), kMissing);
  EXPECT_FALSE(child<QPushButton>(&window, "pushButtonSave")->isEnabled());
  // The empty strategy left the combo box on its first item.
  EXPECT_EQ(child<QComboBox>(&window, "comboBoxConnectionStrategy")->currentData().toString(), "generic");
  // ... also after a test that showed another strategy: Save never keeps a previous camera's.
  window.startTest(QString::fromStdString(tree.path("missing.mp4")), "file", "", "", "gate");
  ASSERT_TRUE(waitForVerdict(window));
  EXPECT_EQ(child<QComboBox>(&window, "comboBoxConnectionStrategy")->currentData().toString(), "file");
  window.startTest(QString::fromStdString(tree.path("missing.mp4")), "", "", "", "gate");
  ASSERT_TRUE(waitForVerdict(window));
  EXPECT_EQ(child<QComboBox>(&window, "comboBoxConnectionStrategy")->currentData().toString(), "generic");

  // Editing the address forgets the result and the log.
  child<QLineEdit>(&window, "lineEditStreamUrl")->setText(" rtsp://10.0.0.1/new ");
  child<QPushButton>(&window, "pushButtonDetails")->click();
  EXPECT_EQ(script.texts, QStringList{""});
  child<QComboBox>(&window, "comboBoxConnectionStrategy")->setCurrentIndex(6);
  fakeSuccess(window);

  // The rename fails: a warning with the system's reason, nothing announced, the window
  // stays.
  setAtomicRenameHookForTesting([](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  script.texts.clear();
  script.icons.clear();
  saveAndWait(&window);
  setAtomicRenameHookForTesting(nullptr);
  EXPECT_EQ(script.texts, QStringList{"Failed to save camera gate: Permission denied"});
  EXPECT_EQ(script.icons, QList<QMessageBox::Icon>{QMessageBox::Warning});
  EXPECT_EQ(saved.count(), 0);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(cameraFile("gate").substr(0, 29), "stream = rtsp://10.0.0.1/old\r");

  // Saved without a name being asked: the address as typed, the chosen strategy, the
  // other known keys kept; unknown keys are not carried over.
  script.texts.clear();
  saveAndWait(&window);
  EXPECT_TRUE(script.dialogs.isEmpty());
  EXPECT_TRUE(script.texts.isEmpty());
  ASSERT_EQ(saved.count(), 1);
  EXPECT_EQ(saved.front().front().toString(), "gate");
  EXPECT_EQ(cameraFile("gate"), cameraText(" rtsp://10.0.0.1/new ", 7, "rtsph264alttcp", "gate.png",
                                           "planar,1,2"));
}

TEST_F(CameraTestWindow, AnRtspCameraWithAPasswordIsTestedWithoutShowingThePassword) {
  kestrova_testing::RtspStreamConfig config;
  config.width = 1920;
  config.height = 1080;
  config.user = "viewer";
  config.password = "Pa55word";
  kestrova_testing::RtspServer server(config, "/live");
  ASSERT_TRUE(server.start());
  const QString url = QString("rtsp://viewer:Pa55word@127.0.0.1:%1/live").arg(server.port());

  DialogScript script;
  CameraTest window;
  OutputCapture output;
  window.startTest(url, "rtsph264", "viewer", "Pa55word", "");
  window.show();
  ASSERT_TRUE(waitForVerdict(window));
  EXPECT_EQ(child<QLabel>(&window, "labelWarning")->text(), CameraTest::verdictText(1920, 1080));
  EXPECT_EQ(window.preview().picture().size(), QSize(1920, 1080));
  child<QPushButton>(&window, "pushButtonDetails")->click();
  ASSERT_EQ(script.texts.size(), 1);

  const QString debug = output.debug();
  const std::string out = output.out();
  EXPECT_NE(out.find("Testing camera: rtsp://viewer:***@127.0.0.1"), std::string::npos) << out;
  EXPECT_TRUE(debug.contains("Testing camera: rtsp://viewer:***@127.0.0.1")) << debug.toStdString();
  EXPECT_TRUE(debug.contains("format: rtsph264"));
  EXPECT_TRUE(debug.contains("username: viewer"));
  for (const QString& text : {debug, QString::fromStdString(out), script.texts.front()}) {
    EXPECT_FALSE(text.contains("Pa55word")) << text.toStdString();
  }

  // The field shows the password masked; tested again as shown, the camera still takes
  // the real one, and Save stores it.
  auto* field = child<QLineEdit>(&window, "lineEditStreamUrl");
  const QString shown = QString("rtsp://viewer:***@127.0.0.1:%1/live").arg(server.port());
  EXPECT_EQ(field->text(), shown);
  child<QPushButton>(&window, "pushButtonTest")->click();
  ASSERT_TRUE(waitForVerdict(window));
  EXPECT_EQ(child<QLabel>(&window, "labelWarning")->text(), CameraTest::verdictText(1920, 1080));
  EXPECT_EQ(field->text(), shown);
  script.typeName("Porch");
  saveAndWait(&window);
  EXPECT_EQ(cameraFile("Porch"), cameraText(url.toStdString(), cameraIdFromName("Porch"), "rtsph264"));
}

// A failed test says why, as the stream library knows it, against real peers: a port
// nothing listens on, the RTSP server refusing a wrong password, a listener that never
// answers; the address shown and printed keeps its password masked.
TEST_F(CameraTestWindow, AFailedTestSaysWhyAndMasksThePassword) {
  kestrova_testing::RtspStreamConfig login;
  login.user = "viewer";
  login.password = "r1ght";
  kestrova_testing::RtspServer guarded(login, "/live");
  ASSERT_TRUE(guarded.start());
  kestrova_testing::SilentTcpListener silent;
  ASSERT_NE(silent.port(), 0);
  const QString nothing = QString("127.0.0.1:%1").arg(kestrova_testing::free_tcp_port());
  const QString port = QString::number(guarded.port());
  const struct {
    QString url;
    QString shown;
    QString reason;
  } cases[] = {
      {"rtsp://admin:S3cret@" + nothing + "/live", "rtsp://admin:***@" + nothing + "/live",
       "The camera refused the connection."},
      {"rtsp://viewer:Wr0ng@127.0.0.1:" + port + "/live", "rtsp://viewer:***@127.0.0.1:" + port + "/live",
       "The camera did not accept the user name and password."},
      {QString("rtsp://admin:S3cret@127.0.0.1:%1/live").arg(silent.port()),
       QString("rtsp://admin:***@127.0.0.1:%1/live").arg(silent.port()),
       "The camera took the connection but sent no video within 12 seconds."},
      // Said as what it is, not as a pipeline that cannot open its resource.
      {"rtsp://admin:S3cret@127.0.0.1:1885555/live", "rtsp://admin:***@127.0.0.1:1885555/live",
       "The port 1885555 in the address is out of range: a port is from 1 to 65535."},
  };
  DialogScript script;
  CameraTest window;
  QStringList verdicts, fields, printed;
  {
    // Standard output, where gtest reports too, is captured until the end of this block.
    OutputCapture output;
    for (const auto& c : cases) {
      window.startTest(c.url, "rtsph264", "", "", "");
      window.show();
      if (!waitForVerdict(window)) break;
      verdicts << child<QLabel>(&window, "labelWarning")->text();
      fields << child<QLineEdit>(&window, "lineEditStreamUrl")->text();
      EXPECT_FALSE(child<QPushButton>(&window, "pushButtonSave")->isEnabled());
    }
    printed << output.debug() << QString::fromStdString(output.out());
  }
  ASSERT_EQ(verdicts.size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(verdicts[i].toStdString(), (kFailed + cases[i].reason).toStdString());
    EXPECT_EQ(fields[i].toStdString(), cases[i].shown.toStdString());
  }
  EXPECT_FALSE(kestrova_testing::save_screenshot(&window, "camera-test-failure-reason").empty());
  child<QPushButton>(&window, "pushButtonDetails")->click();
  ASSERT_EQ(script.texts.size(), 1);
  for (const QString& text : printed + script.texts) {
    EXPECT_FALSE(text.contains("S3cret")) << text.toStdString();
    EXPECT_FALSE(text.contains("Wr0ng")) << text.toStdString();
  }
}

}  // namespace
