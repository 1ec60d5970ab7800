#include "destinationsave.h"

#include <QDebug>
#include <QWidget>

#include "agent/config/ovrad_conf.h"
#include "appsettings.h"
#include "backgroundtask.h"
#include "plainmessage.h"

void saveDestinationSettings(QWidget* page, const QString& title,
                             const std::vector<std::pair<std::string, std::string>>& values,
                             std::function<void(bool)> done) {
  AppSettings* settings = AppSettings::instance();
  for (const auto& kv : values) {
    const std::string why = iniEntryProblem(kv.first, kv.second);
    if (!why.empty()) {
      showPlainMessage(page, QMessageBox::Warning, title,
                       "Configuration failed.  Not saved: " + QString::fromStdString(why));
      emit settings->enableConfigNextFinish(false);
      if (done) done(false);
      return;
    }
  }
  IniChanges changes;
  changes.set = values;
  const std::string file = AppSettings::configFile().toStdString();
  page->setCursor(Qt::BusyCursor);
  runInBackground<bool>(
      page,
      [file, changes]() {
        std::string why;
        const bool written = editIniFile(file, changes, why);
        if (!written) qWarning().noquote() << "Configuration not saved to" << QString::fromStdString(file) << ":"
                                           << QString::fromStdString(why);
        return written;
      },
      [page, title, done](bool written) {
        page->unsetCursor();
        AppSettings* hub = AppSettings::instance();
        if (!written) {
          showPlainMessage(page, QMessageBox::Warning, title,
                           "Configuration failed.  Unable to write " + AppSettings::configFile());
          emit hub->enableConfigNextFinish(false);
        } else {
          hub->setConfigurationChanged(true);
          hub->reloadConfiguration();
          emit hub->enableConfigNextFinish(true);
        }
        if (done) done(written);
      });
}
