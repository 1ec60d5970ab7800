// The window a click on a recent plate opens: the stored vehicle image, the plate crop,
// number, image uuid, camera and capture time, with saving of the image and of the
// stored result JSON. It reads no files itself; the main window hands everything over.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace Ui {
class PlateDetails;
}

class PlateDetails : public QWidget {
  Q_OBJECT

public:
  explicit PlateDetails(QWidget* parent = nullptr);
  ~PlateDetails() override;

  void setContent(const std::vector<unsigned char>& vehicleImageBytes, const std::string& metadata, QIcon plateIcon,
                  QString cameraName, qint64 captureEpochMs, QString overlayText);

  Ui::PlateDetails* form() const { return ui; }

  // The vehicle's picture is decoded off the window's thread: loading until it is shown or
  // refused (the label then says why); pictureSettled tells when.
  enum class PictureState { Loading, Shown, Refused };
  PictureState pictureState() const { return pictureState_; }
  // Save Image codes the picture off the window's thread: true until the file is written
  // or a box said why not (imageSaveEnded).
  bool savingImage() const { return imageSaving; }
  // Whether the look for the folder a save offers (the download folder, off the window's
  // thread) came back; until then the home folder is offered.
  bool saveFolderLooked() const { return folderLooked; }

  // The save dialogs, replaceable in tests: (parent, caption, proposed path) -> chosen
  // file name. The proposal is the plate text with the file's suffix, in the download
  // folder when it exists, else in the home folder.
  static std::function<QString(QWidget*, const QString&, const QString&)>& fileChooser();
  // Back to the save dialog.
  static void resetFileChooser();

signals:
  void pictureSettled();
  void imageSaveEnded();

private slots:
  void on_pushButtonSaveImage_clicked();
  void on_pushButtonSaveMetadata_clicked();
  void on_pushButtonCancel_clicked();

private:
  void showVehiclePicture();
  void clearOverlay();
  // Writes `bytes` as `name` whole, or says in a box why not (titled `title`).
  bool saveFile(const QString& title, const QString& name, const QByteArray& bytes);
  void saveFailed(const QString& title, const QString& name, const QString& why);

  Ui::PlateDetails* ui;
  QVBoxLayout* overlayLayout = nullptr;
  QHBoxLayout* overlayRow = nullptr;
  QLabel* overlayText = nullptr;
  QLabel* overlayTime = nullptr;
  QByteArray vehicleImage;
  QString imageUuid;
  QString plate;
  // The folder a save offers (the download folder once a worker found it there).
  QString offeredFolder;
  bool folderLooked = false;
  std::string metadata;
  PictureState pictureState_ = PictureState::Loading;
  quint64 pictureGeneration = 0;
  bool imageSaving = false;
};
