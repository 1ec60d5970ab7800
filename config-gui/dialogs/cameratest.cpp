#include "cameratest.h"

#include <sys/stat.h>

#include <QUrl>

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>

#include <cstdio>
#include <vector>

#include "agent/config/stream_config.h"
#include "agent/work/jobs.h"
#include "labelbuddies.h"
#include "backgroundtask.h"
#include "configstepcamera.h"
#include "dialogkeys.h"
#include "ovrasupport/url_mask.h"
#include "ovrasupport/ovrasupport.h"
#include "ovrastream/ovra_video_check.h"
#include "passworddialog.h"
#include "plainmessage.h"
#include "spinnscreen.h"
#include "fittedpicture.h"
#include "ui_cameratest.h"
#include "windowplacement.h"
#include "sharedimage.h"

namespace {

constexpr int kMaxCameraName = 50;
// The strategy box's entry for a pipeline a camera file names itself.
const char kCustomPipeline[] = "Custom pipeline";

const struct {
  const char* text;
  const char* strategy;
} kStrategies[] = {
    {"Generic", "generic"},
    {"Generic Alternative", "genericalt"},
    {"MJPEG over HTTP", "httpmjpeg"},
    {"MJPEG over RTSP", "rtspmjpeg"},
    {"H264 over RTSP", "rtsph264"},
    {"H264 over RTSP Alternative", "rtsph264alt"},
    {"H264 over RTSP use TCP", "rtsph264alttcp"},
    {"H265 over RTSP", "rtsph265"},
    {"Webcam by path", "webcam"},
    {"Webcam by index", "webcamidx"},
    {"Video File", "file"},
};

// A URL as it may appear in output: its password replaced by "***".
QString masked(const QString& url) {
  return QString::fromStdString(ovrasupport::mask_url_passwords(url.toStdString()));
}

}  // namespace

CameraTest::CameraTest(QWidget* parent) : QWidget(parent), ui(new Ui::CameraTest) {
  ui->setupUi(this);
  adoptLabelBuddies(this);
  keepWithinScreen(this);
  setWindowTitle("Camera Test");
  setWindowModality(Qt::ApplicationModal);
  for (const auto& s : kStrategies) {
    ui->comboBoxConnectionStrategy->addItem(QIcon(), s.text, QString(s.strategy));
  }
  // The spinner leaves the window enabled: Cancel must stay available (setTesting).
  spinner = new SpinnScreen(this, true, false);
  spinner->applyWindowStyle();
  connect(this, &CameraTest::testComplete, this, &CameraTest::onTestComplete);
  ui->pushButtonSave->setEnabled(false);
  // Return saves a tested camera, or tests what was typed.
  DialogKeys::install(this, {ui->pushButtonSave, ui->pushButtonTest}, ui->pushButtonCancel);
}

CameraTest::~CameraTest() { delete ui; }

const DevicePixelPicture& CameraTest::preview() const { return ui->labelImage->shown(); }

void CameraTest::setTesting(bool testing) {
  ui->lineEditStreamUrl->setEnabled(!testing);
  ui->comboBoxConnectionStrategy->setEnabled(!testing);
  ui->pushButtonTest->setEnabled(!testing);
  ui->pushButtonDetails->setEnabled(!testing);
  if (testing) {
    ui->pushButtonSave->setEnabled(false);
    spinner->start();
  } else {
    spinner->stop();
  }
}

void CameraTest::closeEvent(QCloseEvent* event) {
  // A test still running belongs to what the window showed: its result is dropped.
  ++currentTest;
  setTesting(false);
  QWidget::closeEvent(event);
}

QString CameraTest::streamFolder() {
  return QString::fromStdString(ovrasupport::install_folder(ovrasupport::InstallFolder::Config)) +
         "/stream.d";
}

void CameraTest::clearResult() {
  ui->pushButtonSave->setEnabled(false);
  ui->labelImage->setPicture(QImage());
  ui->labelWarning->clear();
  testLog.clear();
}

void CameraTest::startTest(QString url, QString strategy, QString username, QString password,
                           QString cameraConfigFile) {
  clearResult();
  testedUrl = url;
  ui->lineEditStreamUrl->setText(masked(url));
  // A camera file's own pipeline is a choice of the box of its own, so that the window
  // says what is tested and Save keeps it; it goes with the next camera.
  QComboBox* box = ui->comboBoxConnectionStrategy;
  const int previous = box->findText(kCustomPipeline, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (previous >= 0) box->removeItem(previous);
  if (agentwork::isCustomPipeline(strategy.toStdString())) {
    box->addItem(kCustomPipeline, strategy);
    box->setItemData(box->count() - 1, masked(strategy), Qt::ToolTipRole);
  }
  // An empty strategy lets the stream library pick the pipeline; the box then shows
  // "Generic" rather than the previous camera's strategy, which Save would otherwise store.
  const int index =
      strategy.isEmpty() ? 0 : box->findData(strategy, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (index >= 0) box->setCurrentIndex(index);
  setTesting(true);
  this->cameraConfigFile = cameraConfigFile;
  const quint64 test = ++currentTest;
  runInBackground<Result>(
      this, [url, strategy, username, password]() { return runTest(url, strategy, username, password); },
      [this, test](Result result) {
        if (test != currentTest) return;   // an earlier test's result: not for what is shown
        decodedPreview = result.picture;
        latestAsksForCredentials = result.asksForCredentials;
        emit testComplete(result.success, result.log, result.warning, result.jpeg);
      });
}

QString CameraTest::verdictText(int width, int height) {
  QString text;
  if (width > 1920) {
    text = "Warning: This image is larger than 1080p.  Your machine may struggle to process the "
           "high resolution. We recommend reducing the resolution and using a better zoom to make "
           "sure the plates are still readable.";
  } else if (width >= 800) {
    text = "Success: The above image was captured from your video source.";
  } else {
    text = "Warning: This image is low resolution.  Unless you are using a strong optical zoom, you "
           "may need to capture at a higher resolution.";
  }
  return text + QString("\nResolution: %1x%2 pixels").arg(width).arg(height);
}

cv::Mat CameraTest::previewFrame(const cv::Mat& frame) { return agentwork::cameraPreview(frame); }

CameraTest::Result CameraTest::runTest(QString url, QString strategy, QString username,
                                      QString password) {
  url = url.trimmed();
  const bool custom = agentwork::isCustomPipeline(strategy.toStdString());
  // Addresses may carry credentials: only masked forms are ever printed, and a camera
  // file's text without control characters.
  const auto printable = [](const QString& text) {
    return ovrasupport::withoutControlCharacters(masked(text).toStdString());
  };
  std::printf("Testing camera: %s\n", printable(url).c_str());
  if (custom) std::printf("Testing a custom pipeline: %s\n", printable(strategy).c_str());
  std::fflush(stdout);
  qDebug().noquote() << "Testing camera: " + masked(url);
  qDebug().noquote() << "format: " + masked(strategy);
  qDebug().noquote() << "username: " + username;
  qDebug().noquote() << "password: " + QString(password.isEmpty() ? "" : "***");

  // Run as root, the camera (and a pipeline a camera file names) is played by the helper
  // with the service account's rights.
  const agentwork::CameraCheck check =
      agentwork::checkCamera(url.toUtf8().toStdString(), strategy.toUtf8().toStdString(), 12.0f);
  // The helper's own output goes nowhere: the outcome is said here as the stream library
  // says it in-process.
  if (!check.success && agentwork::handedToHelper()) {
    std::printf("Camera test failed: %s\n", ovrasupport::withoutControlCharacters(check.reason).c_str());
    std::fflush(stdout);
  }
  Result result;
  result.success = check.success;
  result.log = QString::fromUtf8(check.log.c_str());
  const QString source = custom ? "the custom pipeline" : "your video source";
  if (check.success) {
    result.warning = verdictText(check.width, check.height);
    if (custom) result.warning = "Custom pipeline: " + result.warning;
    result.jpeg = QByteArray(reinterpret_cast<const char*>(check.preview.data()), static_cast<int>(check.preview.size()));
    // Decoded here, not on the window's thread (run as root, by the helper).
    result.picture = decodePicture(result.jpeg);
  } else if (check.notRun) {
    // Nothing was asked of the camera: what stopped the test (the helper, with what to do)
    // and not the camera is said.
    result.warning = "Error: " + QString::fromStdString(check.reason);
  } else {
    // The stream library's reason, one plain line, passwords masked.
    result.warning = "Error: Unable to capture from " + source + ".\n" + QString::fromStdString(check.reason);
    if (check.reason == kCameraAsksForCredentials && !custom) {
      result.asksForCredentials = true;
      result.warning += "\nPress Test to enter them.";
    }
  }
  return result;
}

void CameraTest::onTestComplete(bool success, QString log, QString warning_text,
                                QByteArray jpeg_bytes) {
  testLog = log;
  asksForCredentials = !success && latestAsksForCredentials;
  latestAsksForCredentials = false;
  const QImage decoded = std::move(decodedPreview);
  decodedPreview = QImage();
  if (success) {
    // Fitted to the room the window has (fittedpicture.h), not a pixmap at its own size.
    if (!decoded.isNull() || jpeg_bytes.isEmpty()) {
      ui->labelImage->setPicture(decoded);
    } else {
      // A preview handed over without its pixels is decoded on the pool, never here.
      ui->labelImage->setPicture(QImage());
      const quint64 test = currentTest;
      runInBackground<QImage>(
          this, [jpeg_bytes]() { return decodePicture(jpeg_bytes); },
          [this, test](QImage picture) {
            if (test == currentTest) ui->labelImage->setPicture(picture);
          });
    }
    ui->pushButtonSave->setEnabled(true);
  }
  ui->labelWarning->setText(warning_text);
  setTesting(false);
  // During the test only Cancel could hold the focus: it goes where the next step is, so
  // Return saves a camera that works and tests again an address that needs mending.
  QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr || focus == ui->pushButtonCancel || focus->window() != this) {
    if (success) {
      ui->pushButtonSave->setFocus(Qt::OtherFocusReason);
    } else {
      ui->lineEditStreamUrl->setFocus(Qt::OtherFocusReason);
    }
  }
}

QString CameraTest::typedUrl() const {
  return QString::fromStdString(
      ovrasupport::unmask_url_passwords(ui->lineEditStreamUrl->text().toStdString(), testedUrl.toStdString()));
}

void CameraTest::on_pushButtonTest_clicked() {
  // An address edited to another camera is asked the credentials for it.
  QString url = addressToUse(this, ui->lineEditStreamUrl->text(), testedUrl);
  if (url.isEmpty() && !ui->lineEditStreamUrl->text().isEmpty()) return;
  QString username;
  // The camera asked for a user name and password the address does not carry: asked for
  // here; Cancel tests nothing.
  if (asksForCredentials && QUrl(url).userName().isEmpty()) {
    PasswordDialog credentials("The camera asks for a user name and password. Enter those of an account on it.", this);
    if (credentials.exec() != QDialog::Accepted) return;
    username = credentials.username();
    url = ConfigStepCamera::buildStreamUrlWithCredentials(url, username, credentials.password());
  }
  startTest(url, ui->comboBoxConnectionStrategy->currentData().toString(), username, "", cameraConfigFile);
}

void CameraTest::on_lineEditStreamUrl_textChanged(QString) { clearResult(); }

void CameraTest::on_comboBoxConnectionStrategy_currentIndexChanged(int) { clearResult(); }

void CameraTest::on_pushButtonDetails_clicked() {
  // The log quotes the camera and the stream library: plain text, elided, the rest under Details.
  // A box of this window: the window manager keeps it over the window and places it there.
  QMessageBox box(QMessageBox::NoIcon, "Camera Test Details", QString(), QMessageBox::Close, this);
  setPlainMessageText(box, testLog);
  box.setDefaultButton(QMessageBox::Close);
  box.exec();
}

void CameraTest::on_pushButtonCancel_clicked() { close(); }

void CameraTest::on_pushButtonSave_clicked() {
  const QString folder = streamFolder();
  if (cameraConfigFile.isEmpty()) {
    QInputDialog input(this);
    input.setWindowTitle("Save Camera");
    // The field stops at the limit as one types: the label says so beforehand.
    input.setLabelText(QString("Camera Name (at most %1 letters, digits and _):").arg(kMaxCameraName));
    input.setTextEchoMode(QLineEdit::Normal);
    input.setTextValue(typedName);
    // The length is limited as one types.
    if (auto* field = input.findChild<QLineEdit*>()) field->setMaxLength(kMaxCameraName);
    if (input.exec() != QDialog::Accepted) return;
    QString name = input.textValue().trimmed();
    typedName = name;
    const auto refuse = [this](const QString& text) {
      showPlainMessage(this, QMessageBox::Warning, "Save Camera", text);
    };
    static const QRegularExpression rule("^\\w+$", QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = rule.match(name);
    qDebug().noquote() << name + ": " + QString::number(match.capturedStart()) + " : " +
                              (match.hasMatch() ? "true" : "false");
    if (name.size() > kMaxCameraName) {
      refuse("The camera name is very long. Please enter max 50 characters.");
      return;
    }
    // \w takes letters and digits of every script (names stored cameras may carry), marks
    // and "_": the message says so.
    if (!match.hasMatch()) {
      refuse("Invalid name.  The camera name may only contain letters, digits and _ (no blanks or "
             "other characters).");
      return;
    }
    saveCamera(name, true);
    return;
  }
  saveCamera(cameraConfigFile, false);
}

void CameraTest::saveCamera(const QString& name, bool added) {
  // The camera folder is the group's (its files many, or a link a member put in its place):
  // it is read and written on a worker, the window waiting with Save off meanwhile.
  const std::string folder = streamFolder().toUtf8().toStdString();
  const std::string file = (name + ".conf").toUtf8().toStdString();
  const std::string stream = typedUrl().toStdString();
  const std::string strategy = ui->comboBoxConnectionStrategy->currentData().toString().toUtf8().toStdString();
  struct Saved {
    bool exists = false;   // a new camera's name is taken
    bool saved = false;
    QString why;
  };
  ui->pushButtonSave->setEnabled(false);
  setCursor(Qt::BusyCursor);
  const quint64 test = currentTest;
  runInBackground<Saved>(
      this,
      [folder, file, name, stream, strategy, added]() {
        Saved out;
        if (added && !findCameraFile(folder, name.toUtf8().toStdString()).empty()) {
          out.exists = true;
          return out;
        }
        // Made where nothing is (mkdir makes nothing through a link in its place).
        ::mkdir(folder.c_str(), 0777);
        StreamConfig camera(folder, file);
        camera.stream = stream;
        if (!strategy.empty()) camera.gstreamer_format = strategy;
        std::string why;
        out.saved = camera.save(&why);
        out.why = QString::fromStdString(why);
        return out;
      },
      [this, name, added, test](Saved saved) {
        unsetCursor();
        if (test == currentTest) ui->pushButtonSave->setEnabled(true);
        if (saved.exists) {
          showPlainMessage(this, QMessageBox::Warning, "Save Camera", "Invalid name.  The camera name already exists.");
          return;
        }
        // A camera that was not written must not be reported as added.
        if (!saved.saved) {
          showPlainMessage(this, QMessageBox::Warning, windowTitle(),
                           "Failed to save camera " + name + ": " + saved.why);
          return;
        }
        if (added) {
          cameraConfigFile = name;
          typedName.clear();
        }
        emit cameraConfigSaved(name);
        close();
      });
}
