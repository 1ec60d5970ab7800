#include "ovrasettings.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <memory>

#include <algorithm>
#include <string>
#include <vector>

#include <SimpleIni.h>

#include "advancedconfiguration.h"
#include "agent/config/daemon_config.h"
#include "agent/work/jobs.h"
#include "agent/config/ovrad_conf.h"
#include "appsettings.h"
#include "backgroundtask.h"
#include "plainmessage.h"
#include "servicemanager.h"
#include "ovrasupport/ovrasupport.h"
#include "ui_ovrasettings.h"

namespace {

// The keys this page owns; the advanced table leaves them out.
const char* const kOwnKeys[] = {"analysis_threads",       "store_plates_maxsize_mb",
                                "store_plates_maxsize_gb", "store_video_maxsize_mb",
                                "store_video_maxsize_gb",  "country",
                                "motion_detection",        "classify_vehicles",
                                "auto_start_on_boot"};

std::function<uint64_t(const std::string&)>& capacityQuery() {
  static std::function<uint64_t(const std::string&)> query;
  return query;
}

QString configFilePath() {
  return QString::fromStdString(ovrasupport::install_folder(ovrasupport::InstallFolder::Config)) +
         "/ovrad.conf";
}

// Runs `show` once no application-modal window other than `owner`'s own is open, so that a
// box never opens over a question the user is still answering.
class ModalWindowWatch : public QObject {
public:
  ModalWindowWatch(QWidget* modal, QWidget* owner, std::function<void()> show)
      : QObject(owner), modal(modal), owner(owner), show(std::move(show)) {
    modal->installEventFilter(this);
    connect(modal, &QObject::destroyed, this, &ModalWindowWatch::closed);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == modal && event->type() == QEvent::Hide) closed();
    return false;
  }

private:
  void closed();

  QPointer<QWidget> modal;
  QWidget* owner;
  std::function<void()> show;
  bool done = false;
};

void whenNoOtherModalWindow(QWidget* owner, std::function<void()> show) {
  AppSettings* hub = AppSettings::instance();
  if (hub->isServiceQuestionPending()) {
    // The question is not open yet (the services' states are still being read): wait for it
    // to be answered.
    auto link = std::make_shared<QMetaObject::Connection>();
    *link = QObject::connect(hub, &AppSettings::serviceQuestionSettled, owner, [owner, show, link]() {
      QObject::disconnect(*link);
      QTimer::singleShot(0, owner, [owner, show]() { whenNoOtherModalWindow(owner, show); });
    });
    return;
  }
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr || modal == owner->window()) {
    show();
    return;
  }
  new ModalWindowWatch(modal, owner, std::move(show));
}

void ModalWindowWatch::closed() {
  if (done) return;
  done = true;
  if (modal) modal->removeEventFilter(this);
  // Looked at again once the closing window's own code has run.
  QTimer::singleShot(0, owner, [owner = owner, show = show]() { whenNoOtherModalWindow(owner, show); });
  deleteLater();
}

QString defaultsFilePath() {
  return QString::fromStdString(ovrasupport::install_folder(ovrasupport::InstallFolder::Share)) +
         "/config/ovrad.defaults.conf";
}

}  // namespace

OvraSettings::OvraSettings(QWidget* parent)
    : QWidget(parent), ui(new Ui::OvraSettings), countries(new QMap<QString, QString>()) {
  ui->setupUi(this);
  loadCountries();
  ui->horizontalSliderCPUCores->setMaximum(cpuCoreCount());
  // Only what the user changes is written: a value shown as the controls can show it (the
  // "half" of analysis_threads as a number, a country not in the list) stays as stored.
  const auto edits = [this](bool& flag) {
    return [this, &flag]() {
      if (!loading) flag = true;
    };
  };
  connect(ui->comboBoxPlateStyle, QOverload<int>::of(&QComboBox::currentIndexChanged), this, edits(countryEdited));
  connect(ui->checkBoxMotion, &QCheckBox::toggled, this, edits(motionEdited));
  connect(ui->checkBoxVehicleClassification, &QCheckBox::toggled, this, edits(vehiclesEdited));
  // stateChanged: from "some services" (partly checked) a click checks it without toggling.
  connect(ui->checkBoxAutoStartOnBoot, &QCheckBox::stateChanged, this, [this]() {
    if (loading) return;
    autoStartEdited = true;
    ui->checkBoxAutoStartOnBoot->setTristate(false);
  });
}

OvraSettings::~OvraSettings() {
  delete ui;
  delete countries;
}

void OvraSettings::setCapacityQueryForTesting(std::function<uint64_t(const std::string&)> query) {
  capacityQuery() = std::move(query);
}

int OvraSettings::cpuCoreCount() {
  const int cores = QThread::idealThreadCount();
  if (cores == -1) {
    qDebug() << "Cannot determine CPU cores.";
    return 0;
  }
  return cores;
}

int64_t OvraSettings::storageCapacityGb(const DaemonConfig& config, QString* why) {
  return volumeCapacityGb(config.store_plates_location, why);
}

int64_t OvraSettings::volumeCapacityGb(const std::string& location, QString* why) {
  // The agent makes a store's folder when it first stores: until then the volume is that
  // of the folder it will be made in.
  QString folder = QDir::cleanPath(QDir(QDir::currentPath()).absoluteFilePath(QString::fromStdString(location)));
  // Bounded in time whatever the mount does, and run as root, the folders a member may
  // have named are looked at with the service account's rights.
  if (!capacityQuery()) {
    std::string failed;
    const std::optional<uint64_t> bytes = agentwork::volumeCapacity(QFile::encodeName(folder).toStdString(), &failed);
    if (!bytes && why != nullptr) *why = QString::fromStdString(failed);
    return bytes ? static_cast<int64_t>(*bytes >> 30) : -1;
  }
  while (!QFileInfo(folder).isDir()) {
    const QString parent = QFileInfo(folder).path();
    if (parent == folder) break;
    folder = parent;
  }
  const uint64_t bytes = QFileInfo(folder).isDir() ? capacityQuery()(QFile::encodeName(folder).toStdString()) : 0;
  // No volume has no bytes: 0 is one that could not be read.
  if (bytes == 0) {
    if (why != nullptr) {
      *why = QString::fromStdString("the size of the volume of " +
                                    ovrasupport::withoutControlCharacters(QFile::encodeName(folder).toStdString()) +
                                    " cannot be read");
    }
    return -1;
  }
  return static_cast<int64_t>(bytes >> 30);
}

void OvraSettings::readVolumes(const DaemonConfig& config) {
  if (volumesReading) {
    volumesAgain = true;
    return;
  }
  volumesReading = true;
  const std::string plates = config.store_plates_location;
  const std::string video = config.store_video_location;
  runInBackground<Volumes>(
      this,
      [plates, video]() {
        Volumes volumes;
        volumes.platesGb = volumeCapacityGb(plates, &volumes.platesWhy);
        volumes.videoGb = volumeCapacityGb(video, &volumes.videoWhy);
        return volumes;
      },
      [this, config](Volumes volumes) {
        volumesReading = false;
        if (volumesAgain) {
          // The page was filled again meanwhile: its stores may be others now.
          volumesAgain = false;
          readVolumes(AppSettings::instance()->getDaemonConfig());
          return;
        }
        boundSizes(config, volumes, false);
        emit volumesRead();
      });
}

void OvraSettings::boundSizes(const DaemonConfig& config, const Volumes& volumes, bool reading) {
  const struct {
    QSlider* slider;
    QLabel* total;
    QLabel* note;
    int64_t capacity;
    const QString& why;
    int64_t stored;
    bool edited;
  } sizes[] = {{ui->horizontalSliderMaxImageStorage, ui->labelTotalImageStorage, ui->labelImageVolumeNote,
                volumes.platesGb, volumes.platesWhy, config.store_plates_maxsize_gb, imageSizeEdited},
               {ui->horizontalSliderMaxVideoStorage, ui->labelTotalVideoStorage, ui->labelVideoVolumeNote,
                volumes.videoGb, volumes.videoWhy, config.store_video_maxsize_gb, videoSizeEdited}};
  const bool wasLoading = loading;
  loading = true;
  for (const auto& size : sizes) {
    // A maximum of 0 would read as storing off once saved: an unknown volume bounds nothing.
    const int64_t stored = std::max<int64_t>(size.stored, 0);
    const bool known = size.capacity > 0;
    const int64_t maximum = known ? size.capacity : stored;
    size.slider->setMinimum(0);
    size.slider->setMaximum(static_cast<int>(std::min<int64_t>(maximum, INT32_MAX)));
    // The sizes show as stored also while storing is off: the agent reads a size of 0 as
    // storing off, so a size shown as 0 for that reason must never come back as one.
    if (!size.edited) size.slider->setValue(static_cast<int>(std::min<int64_t>(stored, maximum)));
    size.slider->setEnabled(!reading);
    size.total->setText(QString::number(size.slider->value()));
    const QString words = reading ? "Volume size unknown: it is being read."
                          : known ? QString()
                                  : "Volume size unknown, so the size cannot be raised here" +
                                        (size.why.isEmpty() ? QString(".") : ": " + size.why);
    // Said beside the slider, where the eye and the keyboard are; why, in its tooltip.
    size.note->setText(reading ? "Reading the volume size..." : known ? QString() : "Volume size unknown");
    // The why names a folder from outside: never read as rich text. A screen reader gets
    // the words themselves, not the tooltip's markup.
    const QString tip = words.isEmpty() ? QString() : Qt::convertFromPlainText(words, Qt::WhiteSpaceNormal);
    for (QWidget* widget : {static_cast<QWidget*>(size.slider), static_cast<QWidget*>(size.total),
                            static_cast<QWidget*>(size.note)}) {
      widget->setToolTip(tip);
      widget->setAccessibleDescription(words);
    }
  }
  loading = wasLoading;
}

void OvraSettings::loadCountries() {
  *countries = AppSettings::instance()->getCountryList();
  if (countries->isEmpty()) return;
  QStringList descriptions = countries->values();
  descriptions.sort(Qt::CaseSensitive);
  for (const QString& description : descriptions) ui->comboBoxPlateStyle->addItem(description);
}

QString OvraSettings::countryCode(const QString& description) const {
  for (auto it = countries->constBegin(); it != countries->constEnd(); ++it) {
    if (it.value() == description) return it.key();
  }
  return QString();
}

void OvraSettings::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  AdvancedConfiguration::instance()->reset();
  // The file is read anew for each show, off the window's thread: the page waits for it,
  // disabled, and Finish with it.
  filled = false;
  setEnabled(false);
  setCursor(Qt::BusyCursor);
  emit AppSettings::instance()->enableConfigNextFinish(false);
  const int show = ++shows;
  AppSettings::instance()->reloadConfiguration();
  AppSettings::instance()->whenConfigurationLoaded(this, [this, show]() {
    if (show != shows || !isVisible()) return;
    setEnabled(true);
    unsetCursor();
    fill(AppSettings::instance()->getDaemonConfig());
    filled = true;
    emit AppSettings::instance()->enableConfigNextFinish(true);
    emit pageFilled();
  });
}

void OvraSettings::fill(const DaemonConfig& config) {
  loading = true;

  // Each size is bounded by the volume its own store is kept on, read on a worker (a store
  // on a hung mount never holds the window); until then the sizes show as stored.
  imageSizeEdited = false;
  videoSizeEdited = false;
  boundSizes(config, Volumes(), true);
  readVolumes(config);

  // A stored country the list does not name shows as no item, never as another country.
  const QString country = QString::fromStdString(config.country);
  int countryIndex = -1;
  for (int i = 0; i < ui->comboBoxPlateStyle->count() && countryIndex < 0; ++i) {
    if (countryCode(ui->comboBoxPlateStyle->itemText(i)) == country) countryIndex = i;
  }
  ui->comboBoxPlateStyle->setCurrentIndex(countryIndex);

  qDebug().noquote() << "Analysis threads: " + QString::number(config.analysis_threads);
  ui->horizontalSliderCPUCores->setValue(config.analysis_threads);
  ui->checkBoxVehicleClassification->setChecked(config.classify_vehicles);
  ui->checkBoxMotion->setChecked(config.motion_detection);

  ui->labelTotalCpuCores->setText(QString::number(ui->horizontalSliderCPUCores->value()));
  loading = false;
  imageSizeEdited = false;
  videoSizeEdited = false;
  threadsEdited = false;
  countryEdited = false;
  motionEdited = false;
  vehiclesEdited = false;
  autoStartEdited = false;
  readStartType(config.auto_start_on_boot);
}

void OvraSettings::readStartType(bool fileValue) {
  // What the box says is what the units do: an administrator's `systemctl disable` shows
  // here, and stays unless the person changes the box.
  QCheckBox* box = ui->checkBoxAutoStartOnBoot;
  box->setEnabled(false);
  const int read = ++startTypeReads;
  runInBackground<std::vector<ServiceStatus>>(
      this, []() { return ServiceManager().getStatuses(); },
      [this, box, read, fileValue](std::vector<ServiceStatus> statuses) {
        if (read != startTypeReads) return;
        const StartType type = startTypeOf(statuses);
        const bool wasLoading = loading;
        loading = true;
        box->setTristate(type == StartType::Mixed);
        box->setCheckState(type == StartType::Automatic  ? Qt::Checked
                           : type == StartType::OnDemand ? Qt::Unchecked
                           : type == StartType::Mixed    ? Qt::PartiallyChecked
                           : fileValue                   ? Qt::Checked
                                                         : Qt::Unchecked);
        box->setToolTip(type == StartType::Mixed ? "Some of the services start on boot, some do not" : QString());
        loading = wasLoading;
        autoStartEdited = false;
        box->setEnabled(true);
      });
}

void OvraSettings::save(std::function<void(bool)> done) {
  if (saving) return;
  QMap<QString, QString> values;
  const QList<AdvancedSetting> advanced = AdvancedConfiguration::instance()->settings();
  const QString path = configFilePath();

  if (threadsEdited) values.insert("analysis_threads", QString::number(ui->horizontalSliderCPUCores->value()));
  // A size the user did not move stays as stored (the slider may show it cut to the volume).
  if (imageSizeEdited) {
    values.insert("store_plates_maxsize_gb", QString::number(ui->horizontalSliderMaxImageStorage->value()));
  }
  if (videoSizeEdited) {
    values.insert("store_video_maxsize_gb", QString::number(ui->horizontalSliderMaxVideoStorage->value()));
  }
  // A description that names no country keeps the stored code.
  const QString country = countryCode(ui->comboBoxPlateStyle->currentText());
  if (countryEdited && !country.isEmpty()) values.insert("country", country);
  const std::pair<bool, QCheckBox*> boxes[] = {{motionEdited, ui->checkBoxMotion},
                                               {vehiclesEdited, ui->checkBoxVehicleClassification},
                                               {autoStartEdited, ui->checkBoxAutoStartOnBoot}};
  const char* const boxKeys[] = {"motion_detection", "classify_vehicles", "auto_start_on_boot"};
  for (int i = 0; i < 3; ++i) {
    if (boxes[i].first) values.insert(boxKeys[i], boxes[i].second->isChecked() ? "1" : "0");
  }
  const bool automatic = ui->checkBoxAutoStartOnBoot->checkState() == Qt::Checked;
  const bool startTypeEdited = autoStartEdited;

  // The file is the group's: read, compared and rewritten on a worker.
  struct Written {
    bool ok = false;
    bool written = false;
    bool onlyAutoStart = false;
    std::string why;
  };
  saving = true;
  setCursor(Qt::BusyCursor);
  runInBackground<Written>(
      this,
      [path, advanced, values, startTypeEdited]() {
        QMap<QString, QString> all = values;
        IniChanges changes;
        AgentIni current;
        current.loadFile(path.toStdString());
        for (const AdvancedSetting& s : advanced) {
          const QByteArray key = s.key.toUtf8();
          const char* stored = current.GetValue("daemon", key.constData(), nullptr);
          const bool storedSet = stored != nullptr && stored[0] != '\0';
          if (s.overridden) {
            // A value left as it was read keeps its bytes, which need not be UTF-8.
            if (storedSet && QString::fromUtf8(stored) == s.value) continue;
            if (!all.contains(s.key)) all.insert(s.key, s.value);
            continue;
          }
          // An override turned off goes back to the default.
          if (storedSet) changes.remove.push_back(key.toStdString());
        }
        for (auto it = all.constBegin(); it != all.constEnd(); ++it) {
          changes.set.emplace_back(it.key().toStdString(), it.value().toStdString());
        }
        Written out;
        // With nothing changed nothing is written, and the services need no restart.
        out.ok = editIniFile(path.toStdString(), changes, out.why, &out.written);
        if (!out.ok && startTypeEdited) out.onlyAutoStart = onlyAutoStartChanges(path.toStdString(), changes);
        return out;
      },
      [this, path, automatic, startTypeEdited, done](Written result) {
        saving = false;
        unsetCursor();
        if (result.written) AppSettings::instance()->setConfigurationChanged(true);
        const QString failure =
            "Failed to save the agent settings to " + path + ": " + QString::fromStdString(result.why);
        if (!result.ok) qWarning().noquote() << "Agent settings not saved to" << path << ":" << result.why.c_str();
        if (!result.ok && result.onlyAutoStart) {
          // The start type is the units'; the file only keeps a copy of it. A file that
          // cannot take the copy does not keep the units from following the choice, and as
          // nothing else is left unsaved the wizard closes as with nothing changed. One box
          // says what was done and what was not.
          applyStartType(automatic, failure);
          done(true);
          return;
        }
        if (!result.ok) {
          showPlainMessage(this, QMessageBox::Warning, window()->windowTitle(), failure);
          done(false);
          return;
        }
        // The units change only when the person changed the box, and with the settings saved.
        if (startTypeEdited) applyStartType(automatic);
        done(true);
      });
}

bool OvraSettings::onlyAutoStartChanges(const std::string& path, const IniChanges& changes) {
  IniChanges others = changes;
  others.set.erase(std::remove_if(others.set.begin(), others.set.end(),
                                  [](const std::pair<std::string, std::string>& kv) {
                                    return kv.first == "auto_start_on_boot";
                                  }),
                   others.set.end());
  // A file that cannot be read, or that the other changes would change, is not judged.
  std::string before;
  std::string after;
  std::string why;
  return readIniFileText(path, before, why) && editIniText(before, others, after, why) && after == before;
}

void OvraSettings::applyStartType(bool automatic, const QString& unsaved) {
  struct Outcome {
    ServiceReport report;
    StartType now = StartType::Unknown;
  };
  const bool readBack = !unsaved.isEmpty();
  // pkexec may wait for a person to authenticate: never on the window's thread.
  runInBackground<Outcome>(
      this,
      [automatic, readBack]() {
        Outcome outcome;
        outcome.report = AppSettings::instance()->setAutoStart(automatic);
        // What the units do now is what the page shows when opened again.
        if (readBack) outcome.now = startTypeOf(ServiceManager().getStatuses());
        return outcome;
      },
      [this, automatic, unsaved](Outcome outcome) {
        const ServiceReport& report = outcome.report;
        if (!report.ok()) {
          qWarning().noquote() << "Setting the services' start type failed:" << QString::fromStdString(report.text());
        }
        if (!unsaved.isEmpty()) {
          // The file was not written: the box tells the units' side too, either way.
          announceStartTypeFailure(unsaved + "\n" + startTypeOutcome(automatic, report, outcome.now));
          if (report.ok()) startTypeFailureShown = false;
          return;
        }
        if (report.ok()) {
          startTypeFailureShown = false;
          return;
        }
        if (automatic && !startTypeFailureShown) {
          startTypeFailureShown = true;
          announceStartTypeFailure("The services could not be set to start on boot.\n" +
                                   QString::fromStdString(report.text()));
        }
      });
}

QString OvraSettings::startTypeOutcome(bool automatic, const ServiceReport& report, StartType now) {
  const StartType wanted = automatic ? StartType::Automatic : StartType::OnDemand;
  if (report.ok() && now == wanted) {
    return automatic ? "The services' start type was set all the same: they now start on boot."
                     : "The services' start type was set all the same: they no longer start on boot.";
  }
  if (report.ok() && now == StartType::Unknown) {
    return "The services' start type was set all the same; whether they now start on boot could not be read.";
  }
  // What the units do now, whatever the commands said.
  const QString text = report.ok() ? "The services' start type did not take."
                                   : "The services' start type could not be set either:\n" +
                                         QString::fromStdString(report.text());
  switch (now) {
    case StartType::Automatic: return text + "\nThey start on boot.";
    case StartType::OnDemand: return text + "\nThey do not start on boot.";
    case StartType::Mixed: return text + "\nSome of them start on boot, some do not.";
    case StartType::Unknown: break;
  }
  return text + "\nWhether they start on boot could not be read.";
}

void OvraSettings::announceStartTypeFailure(const QString& text) {
  // The main window asks its own question after Finish: one box at a time, this one after.
  whenNoOtherModalWindow(this, [this, text]() {
    showPlainMessage(this, QMessageBox::Warning, window()->windowTitle(), text);
  });
}


void OvraSettings::on_horizontalSliderCPUCores_valueChanged(int position) {
  ui->labelTotalCpuCores->setText(QString::number(position));
  if (!loading) threadsEdited = true;
}

void OvraSettings::on_horizontalSliderMaxImageStorage_valueChanged(int position) {
  ui->labelTotalImageStorage->setText(QString::number(position));
  if (!loading) imageSizeEdited = true;
}

void OvraSettings::on_horizontalSliderMaxVideoStorage_valueChanged(int position) {
  ui->labelTotalVideoStorage->setText(QString::number(position));
  if (!loading) videoSizeEdited = true;
}

void OvraSettings::on_pushButtonAdvanced_clicked() {
  // Both files are read on a worker (ovrad.conf is the group's); the window opens with them.
  ui->pushButtonAdvanced->setEnabled(false);
  setCursor(Qt::BusyCursor);
  runInBackground<QList<AdvancedSetting>>(
      this, []() { return advancedSettings(defaultsFilePath().toStdString(), configFilePath().toStdString()); },
      [this](QList<AdvancedSetting> settings) {
        ui->pushButtonAdvanced->setEnabled(true);
        unsetCursor();
        AdvancedConfiguration::instance()->setSettings(settings);
        AdvancedConfiguration::instance()->show();
      });
}

QList<AdvancedSetting> OvraSettings::advancedSettings(const std::string& defaultsFile, const std::string& configFile) {
  AgentIni defaults;
  defaults.loadFile(defaultsFile);
  AgentIni current;
  current.loadFile(configFile);

  QList<AdvancedSetting> settings;
  CSimpleIniA::TNamesDepend keys;
  defaults.GetAllKeys("daemon", keys);
  keys.sort(CSimpleIniA::Entry::KeyOrder());
  keys.unique([](const CSimpleIniA::Entry& a, const CSimpleIniA::Entry& b) {
    return CSimpleIniA::Entry::KeyOrder()(a, b) == CSimpleIniA::Entry::KeyOrder()(b, a);
  });
  for (const CSimpleIniA::Entry& entry : keys) {
    const QString key = QString::fromUtf8(entry.pItem);
    if (std::find(std::begin(kOwnKeys), std::end(kOwnKeys), key.toStdString()) != std::end(kOwnKeys)) {
      continue;
    }
    AdvancedSetting s;
    s.key = key;
    s.helpText = QString::fromUtf8(entry.pComment ? entry.pComment : "").remove(';').trimmed();
    s.defaultValue = QString::fromUtf8(defaults.GetValue("daemon", entry.pItem, ""));
    const char* stored = current.GetValue("daemon", entry.pItem, nullptr);
    s.overridden = stored != nullptr && stored[0] != '\0';
    if (s.overridden) s.value = QString::fromUtf8(stored);
    settings.append(s);
  }
  return settings;
}
