// The program's windows as the window tests bring them up, one way each, so that a table
// of windows reads as the list it is: a name for messages and screenshots, and what makes
// the window ready (showing it is left to the test).
#pragma once

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QWidget>

#include <functional>

#include "advancedconfiguration.h"
#include "cameratest.h"
#include "fittedpicture.h"
#include "kestrova_testing/qtgui.h"
#include "maskwindow.h"
#include "messageboxclipboard.h"
#include "ovraconfiguration.h"
#include "platedetails.h"

struct WindowOpener {
  const char* name;
  std::function<QWidget*()> open;
};

// The wizard from page `first` to page `last` (1 destination, 2 registration, 3 camera,
// 4 agent settings), for a new camera.
inline QWidget* wizardPages(int first, int last) {
  OvraConfiguration::instance()->setPageRange(first, last, "");
  return OvraConfiguration::instance();
}

// Advanced Settings holding these rows only.
inline QWidget* advancedWith(const QList<AdvancedSetting>& rows) {
  AdvancedConfiguration::instance()->reset();
  AdvancedConfiguration::instance()->setSettings(rows);
  return AdvancedConfiguration::instance();
}

// The box that offers a sign-up address to copy.
inline QWidget* clipboardBoxFor(MessageBoxClipboard* box) {
  box->setUrl("https://example.com/sign-up");
  return box;
}

// Plate Details with a vehicle picture and a plate crop.
inline QWidget* plateDetailsWithPictures(PlateDetails* details) {
  const QByteArray jpeg = kestrova_testing::plain_jpeg(QSize(640, 360));
  QPixmap crop(200, 93);
  crop.fill(Qt::white);
  details->setContent(std::vector<unsigned char>(jpeg.begin(), jpeg.end()), R"({"best_plate_number":"KEY123"})",
                      QIcon(crop), "cam_1", 1700000000000, "");
  // The picture is decoded off the window's thread: shown once it is in.
  kestrova_testing::wait_for([details] { return details->pictureState() != PlateDetails::PictureState::Loading; },
                             20000);
  return details;
}

// The camera test after a test that showed a picture.
inline QWidget* cameraTestWithPicture(CameraTest* test) {
  emit test->testComplete(true, "log", CameraTest::verdictText(640, 360), kestrova_testing::plain_jpeg(QSize(640, 360)));
  // The preview is decoded off the window's thread: shown once it is in.
  kestrova_testing::wait_for(
      [test] {
        auto* picture = test->findChild<FittedPicture*>("labelImage");
        return picture != nullptr && !picture->shown().isNull();
      },
      20000);
  return test;
}

// The detection mask editor over a grey 1280 x 720 frame of cam_1, its files in `masks`.
inline QWidget* maskEditorFor(const QString& masks) {
  QPixmap frame(1280, 720);
  frame.fill(Qt::darkGray);
  MaskWindow::instance()->setup(masks, "cam_1", frame);
  return MaskWindow::instance();
}
