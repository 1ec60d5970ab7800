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

  // The save dialogs, replaceable in tests: (parent, caption, proposed path) -> chosen
  // file name. The proposal is the plate text with the file's suffix, in the download
  // folder when it exists, else in the home folder.
  static std::function<QString(QWidget*, const QString&, const QString&)>& fileChooser();
  // Back to the save dialog.
  static void resetFileChooser();

private slots:
  void on_pushButtonSaveImage_clicked();
  void on_pushButtonSaveMetadata_clicked();
  void on_pushButtonCancel_clicked();

private:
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
  std::string metadata;
};
