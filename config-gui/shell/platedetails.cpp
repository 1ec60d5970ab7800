#include "platedetails.h"

#include <QBuffer>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPixmap>
#include <QSaveFile>
#include <QSpacerItem>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <memory>

#include "agent/work/agent_work.h"
#include "backgroundtask.h"
#include "devicepixels.h"
#include "dialogkeys.h"
#include "ovrasupport/ovrasupport.h"
#include "plainmessage.h"
#include "qovrapicturelabel.h"
#include "sharedimage.h"
#include "ui_platedetails.h"
#include "windowplacement.h"

namespace {

// The size the vehicle's picture is shown at.
const QSize kVehicleSize(660, 350);

// Plate text and uuid of a stored result; empty for anything else, also for JSON that
// does not parse or holds other types.
std::pair<QString, QString> plateAndUuid(const std::string& metadata) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(metadata));
  const QJsonObject obj = doc.object();
  const QString type = obj.value("data_type").toString();
  if (type == "ovra_results") {
    const QJsonArray results = obj.value("results").toArray();
    const QString plate = results.isEmpty() ? QString() : results.first().toObject().value("plate").toString();
    return {plate, obj.value("uuid").toString()};
  }
  if (type == "ovra_group") {
    return {obj.value("best_plate_number").toString(), obj.value("best_uuid").toString()};
  }
  return {};
}

QString askFileName(QWidget* parent, const QString& caption, const QString& proposed) {
  return QFileDialog::getSaveFileName(parent, caption, proposed, PlateDetails::tr("All Files (*)"));
}

// A path that names no folder would be offered as a file name of its own ("Downloads"):
// the download folder only when it is there, else the home folder.
QString saveFolder() {
  const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

// The plate text comes from the daemon: as a file name it may name no other folder.
QString proposedFile(const QString& folder, const QString& plate, const QString& suffix) {
  QString name = QString::fromStdString(ovrasupport::withoutControlCharacters(plate.toStdString())).trimmed();
  name.replace('/', '_');
  if (name.isEmpty() || name == "." || name == "..") name = "vehicle";
  return folder + "/" + name + suffix;
}

}  // namespace

std::function<QString(QWidget*, const QString&, const QString&)>& PlateDetails::fileChooser() {
  static std::function<QString(QWidget*, const QString&, const QString&)> chooser = askFileName;
  return chooser;
}

void PlateDetails::resetFileChooser() { fileChooser() = askFileName; }

PlateDetails::PlateDetails(QWidget* parent) : QWidget(parent), ui(new Ui::PlateDetails) {
  ui->setupUi(this);
  keepWithinScreen(this);
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_DeleteOnClose);
  // A window to look at: Return closes it, as Escape does; Tab leads to the saves.
  DialogKeys::install(this, {ui->pushButtonCancel}, ui->pushButtonCancel);
  ui->pushButtonCancel->setFocus();
  // Words in place of the picture (loading, refused) wrap within it.
  ui->labelVehicleImage->setWordWrap(true);
  // Where a saved file is offered: looked at on a worker within a bound (the folder may be
  // on a mount that does not answer); the home folder until then.
  offeredFolder = QDir::homePath();
  runInBackground<QString>(
      this,
      []() {
        auto found = std::make_shared<QString>();
        std::string why;
        return agentwork::waitWithin("download-folder", 5000, [found]() { *found = saveFolder(); }, why) ? *found
                                                                                                        : QString();
      },
      [this](QString folder) {
        if (!folder.isEmpty()) offeredFolder = folder;
        folderLooked = true;
      });
}

PlateDetails::~PlateDetails() {
  clearOverlay();
  delete ui;
}

void PlateDetails::clearOverlay() {
  // The layout owns nothing it deletes itself: the labels go with their parent widget,
  // the layouts here.
  delete overlayText;
  delete overlayTime;
  delete overlayRow;
  delete overlayLayout;
  overlayText = overlayTime = nullptr;
  overlayRow = nullptr;
  overlayLayout = nullptr;
}

void PlateDetails::setContent(const std::vector<unsigned char>& vehicleImageBytes, const std::string& metadata_,
                              QIcon plateIcon, QString cameraName, qint64 captureEpochMs, QString overlay) {
  metadata = metadata_;
  const auto [plateText, uuid] = plateAndUuid(metadata);
  plate = plateText;
  ui->labelPlateNumberDetail->setText(plate);
  ui->labelPlateNumber->setText(plate);
  ui->labelCameraName->setText(cameraName);
  imageUuid = uuid;
  ui->labelImageUUID->setText(imageUuid);
  ui->labelPlateImage->setPixmap(plateIcon.pixmap(QSize(200, 93), QIcon::Normal, QIcon::Off));
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(captureEpochMs, Qt::LocalTime);
  ui->labelCaptureTime->setText(time.toString("MMM, dd, yyyy, hh:mm:ss"));

  vehicleImage.clear();
  vehicleImage.append(reinterpret_cast<const char*>(vehicleImageBytes.data()), static_cast<int>(vehicleImageBytes.size()));
  showVehiclePicture();

  clearOverlay();
  overlayLayout = new QVBoxLayout();
  overlayRow = new QHBoxLayout();
  const QString style = "color: red; font-size: 14px; font-weight: bold;";
  overlayText = new QLabel(overlay);
  overlayText->setTextFormat(Qt::PlainText);   // the plate text comes from the daemon
  overlayText->setStyleSheet(style);
  overlayRow->addWidget(overlayText);
  overlayTime = new QLabel(time.toString("MM/dd/yyyy hh:mm:ss"));
  overlayTime->setAlignment(Qt::AlignRight);
  overlayTime->setStyleSheet(style);
  overlayRow->addWidget(overlayTime);
  overlayLayout->addLayout(overlayRow);
  overlayLayout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Expanding));
  ui->labelVehicleImage->setLayout(overlayLayout);
  ui->labelVehicleImage->setContentsMargins(0, 0, 0, 0);
}

void PlateDetails::showVehiclePicture() {
  // The stored picture is the group's file: decoded on the pool at the device pixels the
  // label covers (enlarged from its logical size it would be soft), bounded in size and
  // time. The window shows at once; the picture follows, or why there is none.
  const quint64 shown = ++pictureGeneration;
  pictureState_ = PictureState::Loading;
  ui->labelVehicleImage->clear();
  ui->labelVehicleImage->setText(vehicleImage.isEmpty() ? QString() : tr("Loading the picture..."));
  if (vehicleImage.isEmpty()) {
    pictureState_ = PictureState::Refused;
    return;
  }
  struct Shown {
    QImage picture;
    std::string why;
  };
  const QSize device = devicePixelSize(kVehicleSize, devicePixelRatioF());
  const qreal ratio = devicePixelRatioF();
  runInBackground<Shown>(
      this,
      [bytes = vehicleImage, device]() {
        Shown out;
        out.picture = averagedTo(decodeShown(bytes, [device](QSize) { return device; }, &out.why), device);
        return out;
      },
      [this, shown, ratio](Shown out) {
        if (shown != pictureGeneration) return;   // another plate's content came meanwhile
        if (out.picture.isNull()) {
          pictureState_ = PictureState::Refused;
          // A helper that cannot work is said as what it is, not as a bad picture.
          ui->labelVehicleImage->setText(
              out.why.empty()
                  ? tr("The vehicle picture was refused: it is not a JPEG picture within 8192 x 8192 pixels that "
                       "decodes in time.")
                  : tr("The vehicle picture is not shown: %1").arg(QString::fromStdString(agentwork::asClause(out.why))));
        } else {
          pictureState_ = PictureState::Shown;
          QPixmap pixmap = QPixmap::fromImage(std::move(out.picture));
          pixmap.setDevicePixelRatio(ratio);
          ui->labelVehicleImage->setPixmap(pixmap);
        }
        emit pictureSettled();
      });
}

void PlateDetails::on_pushButtonSaveImage_clicked() {
  if (imageSaving) return;
  QString name = fileChooser()(this, tr("Save Image"), proposedFile(offeredFolder, plate, ".jpg"));
  if (name.isEmpty()) {
    qDebug() << "Image path is empty.";
    return;
  }
  const QString lower = name.toLower();
  if (!lower.endsWith(".jpeg") && !lower.endsWith(".jpg")) name += ".jpeg";
  // The whole picture is decoded and coded anew on the pool (bounded as every picture of
  // the group's is); the file is written once that is done. Save Image waits meanwhile.
  imageSaving = true;
  ui->pushButtonSaveImage->setEnabled(false);
  runInBackground<QByteArray>(
      this,
      [bytes = vehicleImage]() {
        const QImage picture = decodePicture(bytes);
        QByteArray coded;
        QBuffer buffer(&coded);
        buffer.open(QIODevice::WriteOnly);
        if (picture.isNull() || !picture.save(&buffer, "JPEG")) coded.clear();
        return coded;
      },
      [this, name](QByteArray coded) {
        imageSaving = false;
        ui->pushButtonSaveImage->setEnabled(true);
        if (coded.isEmpty()) {
          saveFailed(tr("Save Image"), name, tr("the picture could not be made"));
        } else {
          saveFile(tr("Save Image"), name, coded);
        }
        emit imageSaveEnded();
      });
}

void PlateDetails::on_pushButtonSaveMetadata_clicked() {
  QString name = fileChooser()(this, tr("Save Metadata"), proposedFile(offeredFolder, plate, ".json"));
  if (name.isEmpty()) {
    qDebug() << "Metadata path is empty.";
    return;
  }
  if (!name.toLower().endsWith(".json")) name += ".json";
  saveFile(tr("Save Metadata"), name, QByteArray::fromStdString(metadata));
}

// Whole or not at all (a new file renamed into place), and a failure said in a box: the
// person chose the file and looks at this window, not at a log.
bool PlateDetails::saveFile(const QString& title, const QString& name, const QByteArray& bytes) {
  QSaveFile file(name);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    saveFailed(title, name, file.errorString());
    return false;
  }
  qDebug() << title << "saved at:" << name;
  return true;
}

void PlateDetails::saveFailed(const QString& title, const QString& name, const QString& why) {
  qWarning().noquote() << title << "failed:" << name << why;
  showPlainMessage(this, QMessageBox::Warning, title, tr("%1 was not saved: %2.").arg(name, why));
}

void PlateDetails::on_pushButtonCancel_clicked() { close(); }
