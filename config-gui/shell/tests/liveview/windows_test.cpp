// The display settings dialog, the plate details window and the main window's live video
// and recent plates, offscreen, with a real plate store.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <ovrasupport/jpeg.h>

#include <unistd.h>

#include <ringvault/ringvault.h>

#include "agent/work/jobs.h"
#include "appsettings.h"
#include "devicepixels.h"
#include "displaysettings.h"
#include "itemdelegate.h"
#include "kestrova_testing/damaged_jpegs.h"
#include "kestrova_testing/install_tree.h"
#include "kestrova_testing/pictures.h"
#include "kestrova_testing/plate_video.h"
#include "kestrova_testing/qtgui.h"
#include "kestrova_testing/temp_dir.h"
#include "liveview/backgroundservice.h"
#include "mainwindow.h"
#include "platedetails.h"
#include "platepictures.h"
#include "qovrapicturelabel.h"

namespace {

class Windows : public ::testing::Test {
protected:
  void SetUp() override {
    kestrova_testing::qt_app();
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home().path()));
    tree.write_file("usr/share/kestrova/config/ovrad.defaults.conf", "[daemon]\r\nupload_data = 0\r\n");
    tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\nstore_plates = 1\r\n"
                                               "store_plates_location = " + tree.path("var/lib/kestrova/plates") +
                                               "\r\nstore_plates_maxsize_gb = 1\r\n");
    tree.write_file("etc/kestrova/stream.d/cam_1.conf", "stream = x\r\ncamera_id = 1\r\n");
    AppSettings::instance()->settings()->clear();
    // As the program loads it at its start (off the window's thread), before its windows.
    readAgain();
  }
  // The files as changed by a test, read again as the window does when it is next
  // activated; no load of an earlier test's tree is left to come back after it.
  static void readAgain() {
    kestrova_testing::wait_for([] { return !AppSettings::instance()->isConfigurationLoading(); }, 30000);
    AppSettings::instance()->loadConfigurationNow();
    QCoreApplication::processEvents();
  }

  // One for the whole run: the settings hub keeps the first one it was given.
  static kestrova_testing::TempDir& home() {
    static kestrova_testing::TempDir dir;
    return dir;
  }
  kestrova_testing::InstallTree tree;
};

TEST_F(Windows, DisplaySettingsStoreAndEmit) {
  const DisplayParams defaults = DisplaySettings::loadParams();
  EXPECT_TRUE(defaults.show_video);
  EXPECT_EQ(defaults.video_buffer_ms, 1500);
  EXPECT_TRUE(defaults.show_motion);
  EXPECT_TRUE(defaults.highlight_plates);
  EXPECT_TRUE(defaults.show_platenumber);
  EXPECT_FALSE(defaults.show_province);
  EXPECT_FALSE(defaults.show_detection_mask);
  EXPECT_FALSE(defaults.show_vehicles);

  AppSettings::instance()->settings()->setValue("display_video_buffer_ms", 5000);
  DisplaySettings dialog(nullptr);
  auto* slider = dialog.findChild<QSlider*>("displayBufferSlider");
  auto* label = dialog.findChild<QLabel*>("displayBufferLabel");
  EXPECT_EQ(slider->value(), 3000);
  EXPECT_EQ(label->text(), "3 s");
  for (auto [value, text] : {std::pair{1500, "1.5 s"}, {100, "0.1 s"}, {0, "0 s"}}) {
    slider->setValue(value);
    EXPECT_EQ(label->text(), text);
  }
  slider->setValue(1500);
  slider->setFocus();
  QTest::keyClick(slider, Qt::Key_Right);
  EXPECT_EQ(slider->value(), 1600);
  QTest::keyClick(slider, Qt::Key_PageUp);
  EXPECT_EQ(slider->value(), 2600);
  QTest::keyClick(slider, Qt::Key_PageUp);
  EXPECT_EQ(slider->value(), 3000);

  // Unchecking Show Video disables five controls and unchecks mask and vehicles.
  auto* video = dialog.findChild<QCheckBox*>("showVideoCheckBox");
  auto* mask = dialog.findChild<QCheckBox*>("showDetectionMaskCheckBox");
  auto* vehicles = dialog.findChild<QCheckBox*>("showVehiclesCheckBox");
  video->click();
  EXPECT_FALSE(slider->isEnabled());
  for (const char* name : {"showMotionCheckBox", "highlightPlatesCheckBox", "showPlateNumberCheckBox",
                           "showProvinceCheckBox"}) {
    EXPECT_FALSE(dialog.findChild<QCheckBox*>(name)->isEnabled()) << name;
  }
  EXPECT_FALSE(mask->isChecked());
  video->click();
  EXPECT_TRUE(slider->isEnabled());
  EXPECT_TRUE(mask->isChecked());
  EXPECT_TRUE(vehicles->isChecked());
  dialog.show();
  kestrova_testing::save_screenshot(&dialog, "display-settings");

  QSignalSpy changed(&dialog, &DisplaySettings::displaySettingsChanged);
  dialog.findChild<QPushButton*>("pushButtonOK")->click();
  ASSERT_EQ(changed.count(), 1);
  const DisplayParams sent = changed[0][0].value<DisplayParams>();
  EXPECT_EQ(sent.video_buffer_ms, 3000);
  EXPECT_TRUE(sent.show_detection_mask);
  EXPECT_EQ(AppSettings::instance()->settings()->value("display_video_buffer_ms").toInt(), 3000);
  EXPECT_TRUE(AppSettings::instance()->settings()->value("show_detection_mask").toBool());

  // Cancel shows the stored values again and emits nothing.
  vehicles->setChecked(false);
  dialog.findChild<QPushButton*>("pushButtonCancel")->click();
  EXPECT_TRUE(vehicles->isChecked());
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(Windows, PlateDetailsShowsAndSaves) {
  struct Case {
    const char* meta;
    QString plate;
    QString uuid;
  };
  const Case cases[] = {
      {R"({"data_type":"ovra_results","uuid":"u-1","results":[{"plate":"AB12CD"},{"plate":"X"}]})", "AB12CD", "u-1"},
      {R"({"data_type":"ovra_group","best_plate_number":"ZZ9","best_uuid":"g-2"})", "ZZ9", "g-2"},
      {R"({"data_type":"other","uuid":"u-3"})", "", ""},
      {R"({"data_type":"ovra_results","uuid":5,"results":"nope"})", "", ""},
      {"not json {", "", ""},
  };
  const QByteArray vehicle = kestrova_testing::plain_jpeg(QSize(400, 300));
  const std::vector<unsigned char> bytes(vehicle.begin(), vehicle.end());
  QPixmap crop(200, 80);
  crop.fill(Qt::yellow);
  for (const Case& c : cases) {
    auto* details = new PlateDetails(nullptr);
    details->setContent(bytes, c.meta, QIcon(crop), "cam_1", 0, "vehicle text");
    // The window shows at once; the picture follows, decoded on the pool.
    EXPECT_EQ(details->pictureState(), PlateDetails::PictureState::Loading);
    ASSERT_TRUE(kestrova_testing::wait_for(
        [&] { return details->pictureState() != PlateDetails::PictureState::Loading; }, 20000));
    EXPECT_EQ(details->pictureState(), PlateDetails::PictureState::Shown);
    auto text = [&](const char* name) { return details->findChild<QLabel*>(name)->text(); };
    EXPECT_EQ(text("labelPlateNumber"), c.plate) << c.meta;
    EXPECT_EQ(text("labelPlateNumberDetail"), c.plate);
    EXPECT_EQ(text("labelImageUUID"), c.uuid);
    EXPECT_EQ(text("labelCameraName"), "cam_1");
    // Plate, image id and camera name come from the daemon's segment: never rich text.
    for (const char* name : {"labelPlateNumber", "labelPlateNumberDetail", "labelImageUUID", "labelCameraName"}) {
      EXPECT_EQ(details->findChild<QLabel*>(name)->textFormat(), Qt::PlainText) << name;
    }
    EXPECT_EQ(text("labelCaptureTime"),
              QDateTime::fromMSecsSinceEpoch(0, Qt::LocalTime).toString("MMM, dd, yyyy, hh:mm:ss"));
    // Made at the device pixels the label covers (the test runs at scale 1, 1.5 and 2).
    const QPixmap shown = details->findChild<QLabel*>("labelVehicleImage")->pixmap(Qt::ReturnByValue);
    EXPECT_EQ(shown.size(), devicePixelSize(QSize(660, 350), details->devicePixelRatioF()));
    EXPECT_DOUBLE_EQ(shown.devicePixelRatioF(), details->devicePixelRatioF());
    EXPECT_TRUE(details->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(details->windowModality(), Qt::ApplicationModal);
    if (c.plate == "AB12CD") {
      details->show();
      QCoreApplication::processEvents();
      kestrova_testing::save_screenshot(details, "plate-details");
    }
    delete details;
  }

  // A picture the bounds refuse: the window says so where the picture would be.
  {
    const std::vector<unsigned char> claiming = kestrova_testing::jpegClaiming(bytes, 9000, 9000);
    auto* refused = new PlateDetails(nullptr);
    refused->setContent(claiming, cases[0].meta, QIcon(crop), "cam_1", 0, "vehicle text");
    ASSERT_TRUE(kestrova_testing::wait_for(
        [&] { return refused->pictureState() != PlateDetails::PictureState::Loading; }, 20000));
    EXPECT_EQ(refused->pictureState(), PlateDetails::PictureState::Refused);
    EXPECT_EQ(refused->findChild<QLabel*>("labelVehicleImage")->text(),
              "The vehicle picture was refused: it is not a JPEG picture within 8192 x 8192 pixels that decodes in "
              "time.");
    refused->show();
    QCoreApplication::processEvents();
    kestrova_testing::save_screenshot(refused, "plate-details-picture-refused");
    delete refused;
  }

  // Saving: the suffix is added unless the lower-cased name has it.
  kestrova_testing::TempDir out;
  auto* details = new PlateDetails(nullptr);
  details->setContent(bytes, R"({"data_type":"ovra_group"})", QIcon(), "c", 1, "t");
  QString answer;
  PlateDetails::fileChooser() = [&](QWidget*, const QString&, const QString&) { return answer; };
  struct Save {
    const char* button;
    QString chosen;
    QString written;
  };
  const Save saves[] = {
      {"pushButtonSaveMetadata", "a.json", "a.json"},
      {"pushButtonSaveMetadata", "b.JSON", "b.JSON"},
      {"pushButtonSaveMetadata", "c.txt", "c.txt.json"},
      {"pushButtonSaveImage", "d.JPG", "d.JPG"},
      {"pushButtonSaveImage", "e.jpeg", "e.jpeg"},
      {"pushButtonSaveImage", "f.png", "f.png.jpeg"},
  };
  for (const Save& s : saves) {
    answer = QString::fromStdString(out.path()) + "/" + s.chosen;
    details->findChild<QPushButton*>(s.button)->click();
    // The image is coded anew off the window's thread, then written.
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return !details->savingImage(); }, 20000));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(out.path()) + "/" + s.written)) << s.written.toStdString();
  }
  QFile json(QString::fromStdString(out.path()) + "/a.json");
  ASSERT_TRUE(json.open(QIODevice::ReadOnly));
  EXPECT_EQ(json.readAll(), R"({"data_type":"ovra_group"})");
  EXPECT_FALSE(QImage(QString::fromStdString(out.path()) + "/e.jpeg").isNull());
  // A save that cannot be written is said in a box naming the file and why; nothing is
  // left under the name.
  const QString readOnly = QString::fromStdString(out.path()) + "/read-only";
  ASSERT_TRUE(QDir().mkdir(readOnly));
  ASSERT_TRUE(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));
  const bool rootWritesAnyway = ::geteuid() == 0;
  struct Failure {
    const char* button;
    QString chosen;
    const char* title;
  };
  const Failure failures[] = {
      {"pushButtonSaveImage", QString::fromStdString(out.path()) + "/no-such-folder/g.jpg", "Save Image"},
      {"pushButtonSaveMetadata", QString::fromStdString(out.path()) + "/no-such-folder/h.json", "Save Metadata"},
      {"pushButtonSaveImage", readOnly + "/i.jpg", "Save Image"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.chosen.toStdString());
    if (f.chosen.startsWith(readOnly) && rootWritesAnyway) continue;
    kestrova_testing::ModalAnswerer boxes;
    boxes.setScreenshotName("plate-details-save-failed");
    answer = f.chosen;
    details->findChild<QPushButton*>(f.button)->click();
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return boxes.count() == 1 && !details->savingImage(); }, 20000));
    ASSERT_EQ(boxes.count(), 1);
    EXPECT_EQ(boxes.titles().front(), f.title);
    EXPECT_TRUE(boxes.texts().front().startsWith(f.chosen + " was not saved: ")) << boxes.texts().front().toStdString();
    EXPECT_EQ(boxes.formats().front(), Qt::PlainText);
    EXPECT_FALSE(QFile::exists(f.chosen));
  }
  kestrova_testing::MessageCapture debug;
  answer.clear();
  details->findChild<QPushButton*>("pushButtonSaveMetadata")->click();
  EXPECT_TRUE(debug.lines().contains("Metadata path is empty."));
  PlateDetails::resetFileChooser();
  delete details;
}

// The save dialog itself, answered by accepting what it proposes: the plate text with the
// file's suffix, in the download folder when there is one, else in the home folder (a
// download folder that is missing was once offered as a file name of its own).
// The vehicle's picture in the plate details is made at the device pixels its label
// covers, each the average of the picture under it (the test runs at scale 1, 1.5 and 2):
// within 30.5 dB luma PSNR of the picture area-averaged to those pixels.
TEST_F(Windows, ThePlateDetailsPictureIsMadeAtTheScreensPixels) {
  const cv::Mat scene = kestrova_testing::fineDetailScene({1920, 1080});
  const QByteArray jpeg = kestrova_testing::jpeg_of(
      QImage(scene.data, scene.cols, scene.rows, static_cast<int>(scene.step), QImage::Format_BGR888), 90);
  const std::vector<unsigned char> bytes(jpeg.begin(), jpeg.end());
  const cv::Mat whole = ovrasupport::FastJpegDecoder::decodeWithAlpha(bytes.data(), bytes.size(), true);
  auto* details = new PlateDetails(nullptr);
  details->setContent(bytes, R"({"data_type":"ovra_results","uuid":"u-1","results":[{"plate":"AB12CD"}]})", QIcon(),
                      "cam_1", 0, "vehicle text");
  ASSERT_TRUE(kestrova_testing::wait_for(
      [&] { return details->pictureState() == PlateDetails::PictureState::Shown; }, 20000));
  const qreal ratio = details->devicePixelRatioF();
  QPixmap shown = details->findChild<QLabel*>("labelVehicleImage")->pixmap(Qt::ReturnByValue);
  ASSERT_EQ(shown.size(), devicePixelSize(QSize(660, 350), ratio));
  EXPECT_DOUBLE_EQ(shown.devicePixelRatioF(), ratio);
  QImage picture = shown.toImage().convertToFormat(QImage::Format_RGB32);
  const cv::Mat reference = kestrova_testing::area_averaged(whole, picture.size());
  EXPECT_GE(kestrova_testing::luma_psnr(picture, reference), 30.5) << "scale " << ratio;
  details->close();
}

TEST_F(Windows, SaveDialogsProposeThePlateInAFolderThatExists) {
  const QByteArray vehicle = kestrova_testing::plain_jpeg(QSize(400, 300));
  const std::vector<unsigned char> bytes(vehicle.begin(), vehicle.end());
  const QByteArray oldHome = qgetenv("HOME");
  const struct {
    const char* name;
    bool downloads;   // ~/Downloads exists
    const char* meta;
    const char* button;
    QString folder;   // under the home folder
    QString file;
  } cases[] = {
      {"no download folder", false, R"({"data_type":"ovra_group","best_plate_number":"AB12CD"})",
       "pushButtonSaveImage", "", "AB12CD.jpg"},
      {"download folder", true, R"({"data_type":"ovra_group","best_plate_number":"AB12CD"})",
       "pushButtonSaveImage", "/Downloads", "AB12CD.jpg"},
      {"metadata", false, R"({"data_type":"ovra_group","best_plate_number":"ZZ9"})", "pushButtonSaveMetadata", "",
       "ZZ9.json"},
      // Text from the daemon names no other folder.
      {"a slash in the plate", true, R"({"data_type":"ovra_group","best_plate_number":"..\/x\u0007"})",
       "pushButtonSaveImage", "/Downloads", ".._x.jpg"},
  };
  for (const auto& c : cases) {
    kestrova_testing::TempDir userHome;
    const QString homePath = QString::fromStdString(userHome.path());
    qputenv("HOME", homePath.toUtf8());
    if (c.downloads) {
      ASSERT_TRUE(QDir().mkdir(homePath + "/Downloads"));
    }
    auto* details = new PlateDetails(nullptr);
    details->setContent(bytes, c.meta, QIcon(), "cam_1", 0, "t");
    details->show();
    // Where to offer the files is looked at off the window's thread.
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return details->saveFolderLooked(); }, 10000));
    QString folder, proposed;
    QTimer person;
    QElapsedTimer waiting;
    waiting.start();
    QObject::connect(&person, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      if (name == nullptr) return;
      folder = dialog->directory().absolutePath();
      proposed = name->text();
      // Save, as a person presses it; a dialog that proposes nothing is cancelled.
      auto* buttons = dialog->findChild<QDialogButtonBox*>();
      QPushButton* save = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
      if (save != nullptr && save->isEnabled()) {
        save->click();
      } else if (waiting.elapsed() > 10000) {
        dialog->reject();
      }
    });
    person.start(10);
    details->findChild<QPushButton*>(c.button)->click();
    person.stop();
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return !details->savingImage(); }, 20000));
    EXPECT_EQ(folder.toStdString(), (homePath + c.folder).toStdString()) << c.name;
    EXPECT_EQ(proposed.toStdString(), c.file.toStdString()) << c.name;
    const QString written = homePath + c.folder + "/" + c.file;
    EXPECT_TRUE(QFileInfo(written).isFile()) << c.name << ": " << written.toStdString();
    if (written.endsWith(".jpg")) {
      EXPECT_FALSE(QImage(written).isNull()) << c.name;
    }
    EXPECT_EQ(QDir(homePath).entryList(QDir::Files).join('|').toStdString(),
              c.folder.isEmpty() ? c.file.toStdString() : "")
        << c.name;
    delete details;
  }
  qputenv("HOME", oldHome);
}

class LiveWindow : public Windows {
protected:
  void SetUp() override {
    Windows::SetUp();
    window = std::make_unique<MainWindow>();
    window->show();
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return picture()->isReady(); }, 5000));
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<PlateDetails*>(w)) delete w;
    }
    window.reset();
  }
  BackgroundService* service() { return BackgroundService::instance(); }
  QOvraPictureLabel* picture() { return window->findChild<QOvraPictureLabel*>("labelImage"); }
  QString text(const char* name) { return window->findChild<QLabel*>(name)->text(); }
  QPushButton* pause() { return window->findChild<QPushButton*>("pushButtonPauseResume"); }
  QStandardItemModel* plates() { return qobject_cast<QStandardItemModel*>(window->findChild<QListView*>("listViewPlates")->model()); }

  PlateInfo plate(const QString& text, qint64 epoch, const QByteArray& crop = kestrova_testing::plain_jpeg(QSize(120, 40))) {
    PlateInfo p;
    p.valid = true;
    p.plateText = text;
    p.region = "us-la";
    p.epochMs = epoch;
    p.cropJpeg = crop;
    p.cameraId = "cam_1";
    p.resultKey = "cam_1-" + QString::number(epoch);
    p.vehicleText1 = "vehicle";
    p.vehicleText2 = "car " + text;
    return p;
  }

  std::unique_ptr<MainWindow> window;
};

TEST_F(LiveWindow, FramesStatisticsAndPause) {
  VideoInfo v;
  v.valid = true;
  v.cameraId = "cam_1";
  v.jpeg = kestrova_testing::plain_jpeg(QSize(1920, 1080));
  v.fps = 29.97;
  v.motionFraction = 0.456;
  v.recognizedFraction = 0.1;
  v.width = 1920;
  v.height = 1080;
  ovra::OvraPlateResult p;
  p.bestPlate.characters = "KST4821";
  p.bestPlate.overall_confidence = 92;
  p.plate_points[0] = {800, 600};
  p.plate_points[1] = {1100, 590};
  p.plate_points[2] = {1100, 670};
  p.plate_points[3] = {800, 680};
  v.results.plates.push_back(p);
  v.results.vehicle_regions.push_back({650, 200, 750, 700});
  emit service()->receivedVideoInfo(v);
  EXPECT_EQ(text("labelFpsValue"), "30.0");
  EXPECT_EQ(text("labelMotionValue"), "46%");
  EXPECT_EQ(text("labelRecognizedValue"), "10%");
  EXPECT_EQ(text("labelResolutionValue"), "1920x1080");
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return picture()->framesShown() == 1; }, 10000));
  EXPECT_TRUE(picture()->hasImage());

  pause()->click();
  EXPECT_EQ(pause()->text(), "Resume");
  v.fps = 10;
  emit service()->receivedVideoInfo(v);
  EXPECT_EQ(text("labelFpsValue"), "30.0") << "paused: nothing changes";
  emit service()->receivedPlateInfo({plate("AB1", 1000)});
  EXPECT_EQ(plates()->rowCount(), 1) << "plates still arrive while paused";
  pause()->click();
  EXPECT_EQ(pause()->text(), "Pause");
  emit service()->receivedVideoInfo(v);
  EXPECT_EQ(text("labelFpsValue"), "10.0");
  // The picture says why no frame can be shown (run as root, the helper failed): no frame
  // is counted (the view's side is tested as root, where a helper can fail).
  emit picture()->failureShownChanged(true);
  EXPECT_EQ(text("labelFpsValue"), "0.0");

  // Clicking the watched camera again keeps plates and the pause state.
  pause()->click();
  QMetaObject::invokeMethod(window.get(), "on_listViewCameras_clicked",
                            Q_ARG(QModelIndex, window->findChild<QListView*>("listViewCameras")->model()->index(0, 0)));
  EXPECT_EQ(plates()->rowCount(), 1);
  EXPECT_EQ(pause()->text(), "Resume");
}

TEST_F(LiveWindow, RecentPlatesFollowTheLists) {
  auto rows = [&] {
    QStringList out;
    for (int i = 0; i < plates()->rowCount(); ++i) out << plates()->index(i, 0).data(PrimaryTextRole).toString();
    return out;
  };
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  QList<PlateInfo> list{plate("B2", now - 2000), plate("A1", now - 5000)};
  emit service()->receivedPlateInfo(list);
  EXPECT_EQ(rows(), (QStringList{"B2", "A1"}));
  EXPECT_FALSE(plates()->index(0, 0).data(AgeTextRole).isValid()) << "built rows have no age yet";
  const QModelIndex first = plates()->index(0, 0);
  EXPECT_EQ(first.data(RowKeyRole).toString(), "B2-cam_1-" + QString::number(now - 2000) + "-" + QString::number(now - 2000));
  EXPECT_EQ(first.data(EpochRole).toString(), QString::number(now - 2000));

  // The same list again only refreshes ages.
  QStandardItem* kept = plates()->item(0);
  emit service()->receivedPlateInfo(list);
  EXPECT_EQ(plates()->item(0), kept);
  EXPECT_TRUE(plates()->index(0, 0).data(AgeTextRole).isValid());

  // A new plate in front: row i shows entry i again.
  list.prepend(plate("C3", now - 1000));
  emit service()->receivedPlateInfo(list);
  EXPECT_EQ(rows(), (QStringList{"C3", "B2", "A1"}));

  // An entry with no time leaves its row alone.
  QList<PlateInfo> withZero = list;
  withZero[1] = plate("ZERO", 0);
  emit service()->receivedPlateInfo(withZero);
  EXPECT_EQ(rows(), (QStringList{"C3", "B2", "A1"}));

  // Crop missing: the vehicle image makes the icon and the vehicle texts the lines.
  struct IconCase {
    int w, h;
    QSize icon;
  };
  int n = 0;
  for (const IconCase& c : {IconCase{400, 300, QSize(106, 80)}, IconCase{1000, 200, QSize(200, 80)}}) {
    PlateInfo noCrop = plate("V", now - 100 + ++n, QByteArray());
    noCrop.vehicleJpeg = kestrova_testing::plain_jpeg(QSize(c.w, c.h));
    emit service()->receivedPlateInfo({noCrop});
    const QModelIndex row = plates()->index(0, 0);
    EXPECT_EQ(row.data(PrimaryTextRole).toString(), "car V");
    EXPECT_EQ(row.data(SecondaryTextRole).toString(), "vehicle");
    // The picture follows the row, decoded on the pool.
    ASSERT_TRUE(kestrova_testing::wait_for([&] { return !row.data(ImageRole).value<QIcon>().isNull(); }, 20000));
    EXPECT_EQ(row.data(ImageRole).value<QIcon>().availableSizes().value(0), c.icon);
  }
  emit service()->receivedPlateInfo({});
  EXPECT_EQ(plates()->rowCount(), 0);
}

// A flat picture of 8192 x 8192 pixels as a JPEG: about 400 KB that decode whole to 256 MiB.
QByteArray flatPictureOf8192() {
  static const QByteArray bytes = [] {
    cv::Mat flat(8192, 8192, CV_8UC3, cv::Scalar(60, 140, 200));
    std::vector<unsigned char> jpeg;
    EXPECT_TRUE(ovrasupport::FastJpegEncoder().encode(flat, 90, jpeg));
    return QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<int>(jpeg.size()));
  }();
  return bytes;
}

QByteArray bytesOf(const std::vector<unsigned char>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}

// A plate row shows at once with its words; its picture is decoded off the window's thread
// at the size the row shows it and filled in, or the row is marked refused (to the eye, in
// its tooltip and to a screen reader). Large and hostile pictures leave the window
// answering keys meanwhile.
TEST_F(LiveWindow, PlateRowsShowAtOnceAndTheirPicturesFollowOffTheWindowsThread) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const std::vector<unsigned char> small = [] {
    const QByteArray jpeg = kestrova_testing::plain_jpeg(QSize(160, 48));
    return std::vector<unsigned char>(jpeg.begin(), jpeg.end());
  }();
  const struct {
    const char* what;
    QByteArray crop;
    QByteArray vehicle;
    bool refused;
  } cases[] = {
      {"a crop", kestrova_testing::plain_jpeg(QSize(160, 48)), QByteArray(), false},
      {"a flat 8192 x 8192 crop", flatPictureOf8192(), QByteArray(), false},
      // Its rows cut short: grey where the data is missing, as every decoder gives it.
      {"a small JPEG claiming 8192 x 8192", bytesOf(kestrova_testing::jpegClaiming(small, 8192, 8192)), QByteArray(),
       false},
      {"a small JPEG claiming 9000 x 9000", bytesOf(kestrova_testing::jpegClaiming(small, 9000, 9000)), QByteArray(),
       true},
      {"2000 empty scans", bytesOf(kestrova_testing::hostilePicture("2000-empty-scans.jpg")), QByteArray(), true},
      {"not a JPEG", QByteArray("GIF89a not a picture"), QByteArray(), true},
      {"a refused crop, a vehicle", QByteArray("no JPEG"), kestrova_testing::plain_jpeg(QSize(400, 300)), false},
  };
  auto* loader = window->findChild<PlatePictures*>();
  ASSERT_NE(loader, nullptr);
  const qreal ratio = qGuiApp->devicePixelRatio();
  QList<PlateInfo> list;
  for (const auto& c : cases) {
    PlateInfo p = plate(c.what, now - 1000 * (list.size() + 1), c.crop);
    p.vehicleJpeg = c.vehicle;
    list << p;
  }
  emit service()->receivedPlateInfo(list);
  // Every row at once, with its words; pictures come later.
  ASSERT_EQ(plates()->rowCount(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(plates()->index(1, 0).data(PrimaryTextRole).toString(), "a flat 8192 x 8192 crop");
  EXPECT_FALSE(loader->idle()) << "the pictures are decoded after the rows are shown";
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return loader->idle(); }, 60000));
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].what);
    const QModelIndex row = plates()->index(i, 0);
    const QIcon icon = row.data(ImageRole).value<QIcon>();
    ASSERT_FALSE(icon.isNull());
    const QString said = row.data(Qt::AccessibleTextRole).toString();
    EXPECT_EQ(said.endsWith(", picture refused"), cases[i].refused) << said.toStdString();
    EXPECT_EQ(row.data(Qt::ToolTipRole).toString().startsWith("The picture was refused: "), cases[i].refused);
    const QSize logical = cases[i].vehicle.isEmpty() ? QSize(200, 80) : QSize(106, 80);
    // At the device pixels the row shows it at: never the whole picture.
    EXPECT_EQ(icon.availableSizes().value(0), devicePixelSize(logical, ratio));
  }
  EXPECT_TRUE(plates()->index(0, 0).data(Qt::ToolTipRole).toString().isEmpty());
  window->findChild<QListView*>("listViewPlates")->scrollTo(plates()->index(4, 0), QAbstractItemView::PositionAtCenter);
  QCoreApplication::processEvents();
  kestrova_testing::save_screenshot(window.get(), "recent-plates-pictures-refused");

  // Thirteen such pictures (what a 5 MiB plate segment holds) while a key is pressed: the
  // window answers it before the last picture is in.
  QList<PlateInfo> large;
  for (int i = 0; i < 13; ++i) large << plate(QString("L%1").arg(i), now + 1000 * (i + 1), flatPictureOf8192());
  QPushButton* pauseButton = pause();
  const QString before = pauseButton->text();
  bool answeredWhileDecoding = false;
  QTimer::singleShot(0, [&] {
    pauseButton->setFocus();
    QTest::keyClick(pauseButton, Qt::Key_Space);
    answeredWhileDecoding = pauseButton->text() != before && !loader->idle();
  });
  emit service()->receivedPlateInfo(large);
  ASSERT_EQ(plates()->rowCount(), 13);
  bool finished = false;
  const int stall = kestrova_testing::longest_stall_ms([&] { return loader->idle(); }, 120000, &finished);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(answeredWhileDecoding);
  RecordProperty("longest_stall_ms_13_flat_8192_rows", stall);
  std::printf("Longest stall of the window's thread while 13 rows of 8192 x 8192 pictures decoded: %d ms\n", stall);
  pauseButton->click();
}

TEST_F(LiveWindow, RowsAreFoundByTheirPlatesKeys) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const QByteArray crop = kestrova_testing::plain_jpeg(QSize(120, 40));
  QList<PlateInfo> list;
  for (int i = 0; i < 181; ++i) list << plate(QString("P%1").arg(i), now - 1000 * (i + 1), crop);
  emit service()->receivedPlateInfo(list);
  ASSERT_EQ(plates()->rowCount(), 181);
  QHash<QString, QStandardItem*> built;
  for (int i = 0; i < 181; ++i) built.insert(plates()->item(i)->data(RowKeyRole).toString(), plates()->item(i));

  // The writer's next list: a new plate in front, the oldest gone, two swapped. Every
  // plate that stays keeps its row (with its decoded icon); only the new one is built.
  list.prepend(plate("NEW", now, crop));
  list.removeLast();
  list.swapItemsAt(50, 60);
  emit service()->receivedPlateInfo(list);
  ASSERT_EQ(plates()->rowCount(), 181);
  int reused = 0;
  for (int i = 0; i < 181; ++i) {
    QStandardItem* item = plates()->item(i);
    ASSERT_NE(item, nullptr) << i;
    EXPECT_EQ(item->data(PrimaryTextRole).toString(), list[i].plateText) << i;
    if (built.value(item->data(RowKeyRole).toString()) == item) {
      ++reused;
      EXPECT_TRUE(item->data(AgeTextRole).isValid()) << "a kept row's age is refreshed";
    }
  }
  EXPECT_EQ(reused, 180);

  // Lists now come only when they change: the ages move on by themselves.
  EXPECT_FALSE(plates()->item(0)->data(AgeTextRole).isValid());
  EXPECT_TRUE(kestrova_testing::wait_for([&] { return plates()->item(0)->data(AgeTextRole).isValid(); }, 5000));
}

TEST_F(LiveWindow, ClickedPlateOpensItsStoredDetails) {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const std::string store = tree.path("var/lib/kestrova/plates");
  {
    RingVault writer(store, 1, false);
    const QByteArray vehicle = kestrova_testing::plain_jpeg(QSize(1280, 720), QColor(40, 90, 60));
    writer.write_blob_at("cam_1-" + std::to_string(now - 3000), std::vector<unsigned char>(vehicle.begin(), vehicle.end()),
                         R"({"data_type":"ovra_results","uuid":"cam_1-x","results":[{"plate":"KST4821"}]})", now);
  }
  // The window opened its reader before the store existed; a new window finds it.
  window.reset();
  window = std::make_unique<MainWindow>();
  window->show();
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return picture()->isReady(); }, 5000));
  emit service()->receivedPlateInfo({plate("KST4821", now - 3000), plate("MISSING", now - 9000)});
  ASSERT_EQ(plates()->rowCount(), 2);

  kestrova_testing::MessageCapture debug;
  kestrova_testing::ModalAnswerer boxes;
  // The store is read on a worker: each click's answer is waited for.
  QSignalSpy read(window.get(), &MainWindow::plateRead);
  const auto click = [&](int row) {
    const int before = read.count();
    QMetaObject::invokeMethod(window.get(), "onCroppedPlateImageClicked", Q_ARG(QModelIndex, plates()->index(row, 0)));
    return kestrova_testing::wait_for([&] { return read.count() > before; }, 40000);
  };
  ASSERT_TRUE(click(1));
  EXPECT_TRUE(debug.lines().contains("The plate is not in the plate store."));
  ASSERT_EQ(boxes.count(), 1);
  EXPECT_TRUE(boxes.texts()[0].startsWith("The details of this plate are not in the plate store")) << boxes.texts()[0].toStdString();
  ASSERT_TRUE(click(0));
  PlateDetails* details = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<PlateDetails*>(w)) details = d;
  }
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->findChild<QLabel*>("labelPlateNumber")->text(), "KST4821");
  EXPECT_EQ(details->findChild<QLabel*>("labelCameraName")->text(), "cam_1");
  kestrova_testing::save_screenshot(window.get(), "main-window-recent-plates");
  kestrova_testing::save_screenshot(details, "plate-details-from-store");
  // Reading never changed the store.
  RingVault check(store, 1, true);
  EXPECT_EQ(check.list_meta(0, UINT64_MAX, "").size(), 1u);

  // Plate storing off (and the store elsewhere): nothing opens, and the user is told why.
  tree.write_file("etc/kestrova/ovrad.conf", "[daemon]\r\ncompany_id = 12\r\nstore_plates = 0\r\n");
  readAgain();
  delete details;
  boxes.clear();
  ASSERT_TRUE(click(0));
  EXPECT_TRUE(debug.lines().contains("Store plates is false."));
  ASSERT_EQ(boxes.count(), 1);
  EXPECT_TRUE(boxes.texts()[0].startsWith("The details of this plate are not stored")) << boxes.texts()[0].toStdString();
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<PlateDetails*>(w), nullptr);
}

// A clicked plate is read from the store on a worker: a store that does not answer (on a
// hung mount) holds no window. The list shows a wait meanwhile, a later click is read after
// the one being read, and then the details show, or a box says why they could not be read.
TEST_F(LiveWindow, AStoreThatDoesNotAnswerHoldsNoWindow) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::vector<std::string> asked;
  };
  auto gate = std::make_shared<Gate>();
  const QByteArray vehicle = kestrova_testing::plain_jpeg(QSize(640, 360), QColor(40, 90, 60));
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const std::string unread = plate("UNREAD", now - 9000).resultKey.toStdString();
  MainWindow::setPlateReaderForTesting([gate, vehicle, unread](const std::string&, int, const std::string& key) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->asked.push_back(key);
    gate->changed.notify_all();
    // A ceiling only: a window that read on its own thread fails here instead of hanging.
    gate->changed.wait_for(lock, std::chrono::seconds(15), [&gate] { return gate->open; });
    agentwork::StoredPlate plate;
    if (key == unread) {
      plate.failure = "the plate store gave no answer within 35 s";
      return plate;
    }
    plate.opened = plate.found = true;
    plate.picture.assign(vehicle.begin(), vehicle.end());
    plate.meta = R"({"data_type":"ovra_results","uuid":"cam_1-x","results":[{"plate":"KST4821"}]})";
    return plate;
  });
  struct Restore {
    ~Restore() { MainWindow::setPlateReaderForTesting(nullptr); }
  } restore;
  emit service()->receivedPlateInfo({plate("KST4821", now - 3000), plate("OTHER", now - 6000), plate("UNREAD", now - 9000)});
  ASSERT_EQ(plates()->rowCount(), 3);
  const auto asked = [&] {
    std::lock_guard<std::mutex> lock(gate->mutex);
    return gate->asked;
  };
  kestrova_testing::ModalAnswerer boxes;
  QSignalSpy read(window.get(), &MainWindow::plateRead);
  auto* list = window->findChild<QListView*>("listViewPlates");
  ASSERT_NE(list, nullptr);

  QElapsedTimer clicked;
  clicked.start();
  QMetaObject::invokeMethod(window.get(), "onCroppedPlateImageClicked", Q_ARG(QModelIndex, plates()->index(1, 0)));
  EXPECT_LT(clicked.elapsed(), 5000) << "the click waited for the store";
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return asked().size() == 1; }, 10000));
  EXPECT_EQ(list->viewport()->cursor().shape(), Qt::BusyCursor);
  EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Reading the plate's details"))
      << window->statusBar()->currentMessage().toStdString();
  // The window answers meanwhile, and the person's later click is the one that opens.
  pause()->click();
  EXPECT_EQ(pause()->text(), "Resume");
  QMetaObject::invokeMethod(window.get(), "onCroppedPlateImageClicked", Q_ARG(QModelIndex, plates()->index(0, 0)));
  EXPECT_EQ(asked().size(), 1u) << "one read at a time";
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return read.count() == 1; }, 40000));
  EXPECT_EQ(asked(), (std::vector<std::string>{plates()->index(1, 0).data(ResultKeyRole).toString().toStdString(),
                                               plates()->index(0, 0).data(ResultKeyRole).toString().toStdString()}));
  EXPECT_EQ(boxes.count(), 0);
  PlateDetails* details = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<PlateDetails*>(w)) details = d;
  }
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->findChild<QLabel*>("labelPlateNumber")->text(), "KST4821");
  delete details;
  EXPECT_EQ(list->viewport()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());

  // A store that gave no answer in time: a box says so, and nothing opens.
  QMetaObject::invokeMethod(window.get(), "onCroppedPlateImageClicked", Q_ARG(QModelIndex, plates()->index(2, 0)));
  ASSERT_TRUE(kestrova_testing::wait_for([&] { return read.count() == 2; }, 40000));
  ASSERT_EQ(boxes.count(), 1);
  EXPECT_EQ(boxes.texts()[0], "Plate details are not shown: the plate store gave no answer within 35 s.");
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<PlateDetails*>(w), nullptr);
}

}  // namespace
