// The wizard's agent settings page: analysis cores, storage sizes, plate style, motion
// detection, vehicle classification and auto-start, read afresh on every show and written
// to section "daemon" of ovrad.conf on save, with the accepted advanced overrides. The
// values are written only when the user changed their controls.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

#include "advancedconfiguration.h"

class DaemonConfig;
struct IniChanges;
struct ServiceReport;
enum class StartType;

namespace Ui {
class OvraSettings;
}

class OvraSettings : public QWidget {
  Q_OBJECT

public:
  explicit OvraSettings(QWidget* parent = nullptr);
  ~OvraSettings() override;

  // Writes the controls and the accepted advanced overrides in one rewrite of ovrad.conf
  // (on a worker: the file is the group's), then sets the services' start type; `done`
  // follows on the window's thread. False, having said why, when the settings were not
  // saved (the page keeps them); when only Auto-start was changed and the file cannot take
  // it, the start type is still set, a box says what was and was not done, and the result
  // is true.
  void save(std::function<void(bool saved)> done);
  // Whether the page shows the configuration as loaded for this show (it waits for the
  // load, disabled, until then).
  bool isFilled() const { return filled; }

  static int cpuCoreCount();
  // Whole GiB of the volume holding the plate store; -1 when it cannot be read (`why`). A
  // store's volume may be on a hung mount: never asked on a window's thread.
  static int64_t storageCapacityGb(const DaemonConfig& config, QString* why = nullptr);
  // Whole GiB of the volume that will hold `location`: that of its nearest folder that
  // exists, as the folder itself may not be made yet; -1 when it cannot be read (`why`).
  // As above.
  static int64_t volumeCapacityGb(const std::string& location, QString* why = nullptr);
  // Tests replace the volume size query (bytes of the volume holding a folder; an empty
  // function restores the real one). It runs on a worker.
  static void setCapacityQueryForTesting(std::function<uint64_t(const std::string&)> query);

signals:
  void closeConfigurationWidget();
  // The page was filled from the configuration, loaded anew for the show.
  void pageFilled();
  // The stores' volumes were read, and the size sliders show what they bound.
  void volumesRead();

protected:
  void showEvent(QShowEvent* event) override;

private slots:
  void on_horizontalSliderCPUCores_valueChanged(int position);
  void on_horizontalSliderMaxImageStorage_valueChanged(int position);
  void on_horizontalSliderMaxVideoStorage_valueChanged(int position);
  void on_pushButtonAdvanced_clicked();

private:
  void loadCountries();
  // Fills the controls from `config` (the configuration loaded for this show).
  void fill(const DaemonConfig& config);
  // Reads the volumes of both stores on a worker, one read at a time (one asked for
  // meanwhile follows it), and then bounds the size sliders with them.
  void readVolumes(const DaemonConfig& config);
  // The stores' volumes as read: GiB, <= 0 when unknown (`why` then says why, when known).
  struct Volumes {
    int64_t platesGb = -1;
    int64_t videoGb = -1;
    QString platesWhy;
    QString videoWhy;
  };
  // Bounds the size sliders: an unknown volume bounds nothing, and its slider keeps the
  // stored size, movable only down, saying why; while `reading` neither moves.
  void boundSizes(const DaemonConfig& config, const Volumes& volumes, bool reading);
  // Reads whether the services start with the system on a worker and shows it in the
  // auto-start box (the file's value when it cannot be read); the box waits for it.
  void readStartType(bool fileValue);
  // Sets the services' start type on a worker; says so when turning it on failed, once
  // until it succeeds, and not over another window's question. With `unsaved` (why the
  // file could not take the choice) it always says so, followed by what the units now do.
  void applyStartType(bool automatic, const QString& unsaved = QString());
  // Whether the start type was set, and what the units read back as doing.
  static QString startTypeOutcome(bool automatic, const ServiceReport& report, StartType now);
  // Whether `changes` alter ovrad.conf's text in auto_start_on_boot alone.
  static bool onlyAutoStartChanges(const std::string& path, const IniChanges& changes);
  bool filled = false;
  bool saving = false;
  int shows = 0;
  void announceStartTypeFailure(const QString& text);
  // The advanced table's rows from the defaults file and ovrad.conf (read here: on a worker).
  static QList<AdvancedSetting> advancedSettings(const std::string& defaultsFile, const std::string& configFile);
  QString countryCode(const QString& description) const;

  Ui::OvraSettings* ui;
  QMap<QString, QString>* countries;   // code -> description
  // Set while the page fills its controls, so that only the user's moves count as edits.
  bool loading = false;
  bool imageSizeEdited = false;
  bool videoSizeEdited = false;
  // The other controls the user changed since the page was filled.
  bool threadsEdited = false;
  bool countryEdited = false;
  bool motionEdited = false;
  bool vehiclesEdited = false;
  bool autoStartEdited = false;
  bool volumesReading = false;
  bool volumesAgain = false;
  // Counts the start-type reads: only the latest one's answer is shown.
  int startTypeReads = 0;
  // A failure to start the services on boot was shown; later saves failing alike only log.
  bool startTypeFailureShown = false;
};
