// The camera test window: runs the stream library's camera test for one address and
// connection strategy on a pool thread, shows the captured frame with a verdict on its
// resolution, and saves the camera file on request. Only the result of the latest test
// is shown: a new test, closing or Cancel drop the one running, which finishes unseen.
// Cancel stays available while a test runs.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>

#include <opencv2/core.hpp>

#include "devicepixels.h"

class SpinnScreen;

namespace Ui {
class CameraTest;
}

class CameraTest : public QWidget {
  Q_OBJECT

public:
  explicit CameraTest(QWidget* parent = nullptr);
  ~CameraTest() override;

  // Shows the address and strategy and starts a test; the caller then shows the window.
  // `cameraConfigFile` names the camera Save overwrites ("" asks for a name). The user
  // name and password only go into the debug output (masked).
  void startTest(QString url, QString strategy, QString username, QString password,
                 QString cameraConfigFile);

  struct Result {
    bool success = false;
    QString log;
    QString warning;
    QByteArray jpeg;
    QImage picture;   // the JPEG decoded (off the window's thread)
    bool asksForCredentials = false;   // the camera wants a user name and password the address lacks
  };
  // The test body, run on the global thread pool; it touches no window.
  static Result runTest(QString url, QString strategy, QString username, QString password);

  // The verdict on a captured frame of this size, with its resolution line.
  static QString verdictText(int width, int height);
  // The frame the window gets to show: within 1920 x 1920 pixels (the window is at most 640
  // wide, at scales up to 3), in its own shape.
  static cv::Mat previewFrame(const cv::Mat& frame);
  // The captured frame shown: whole, in its own shape, at the device pixels of the area.
  const DevicePixelPicture& preview() const;
  // <etc>/stream.d
  static QString streamFolder();

signals:
  void testComplete(bool success, QString log, QString warning_text, QByteArray jpeg_bytes);
  void cameraConfigSaved(QString stream_config_file);

private slots:
  void onTestComplete(bool success, QString log, QString warning_text, QByteArray jpeg_bytes);
  void on_pushButtonSave_clicked();
  void on_pushButtonCancel_clicked();
  void on_pushButtonDetails_clicked();
  void on_pushButtonTest_clicked();
  void on_lineEditStreamUrl_textChanged(QString text);
  void on_comboBoxConnectionStrategy_currentIndexChanged(int index);

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void clearResult();
  // While a test runs everything but Cancel waits.
  void setTesting(bool testing);
  // The address in the field with every secret still shown as "***" given back.
  QString typedUrl() const;
  // Writes the camera file of `name` on a worker (`added`: a new camera, whose name must be
  // free); cameraConfigSaved and the window closing follow, or a box says why not.
  void saveCamera(const QString& name, bool added);

  Ui::CameraTest* ui;
  QString cameraConfigFile;
  // The address last tested, passwords included; never shown.
  QString testedUrl;
  // The name last typed and refused, offered again by the next Save.
  QString typedName;
  QString testLog;
  SpinnScreen* spinner;
  // The latest test's frame, decoded with its result, for the result's signal.
  QImage decodedPreview;
  // The latest test failed for want of a user name and password: Test asks for them.
  bool asksForCredentials = false;
  bool latestAsksForCredentials = false;
  // Which test the window waits for; a result of any other is dropped.
  quint64 currentTest = 0;
};
