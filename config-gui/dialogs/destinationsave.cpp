#include "destinationsave.h"

#include "agent/config/ovrad_conf.h"
#include "appsettings.h"
#include "plainmessage.h"

bool saveDestinationSettings(QWidget* page, const QString& title,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  AppSettings* settings = AppSettings::instance();
  for (const auto& kv : values) {
    const std::string why = iniEntryProblem(kv.first, kv.second);
    if (!why.empty()) {
      showPlainMessage(page, QMessageBox::Warning, title,
                       "Configuration failed.  Not saved: " + QString::fromStdString(why));
      emit settings->enableConfigNextFinish(false);
      return false;
    }
  }
  DaemonConfig config = settings->getDaemonConfig();
  if (!config.saveValues(values)) {
    showPlainMessage(page, QMessageBox::Warning, title,
                     "Configuration failed.  Unable to write " + AppSettings::configFile());
    emit settings->enableConfigNextFinish(false);
    return false;
  }
  settings->setConfigurationChanged(true);
  emit settings->enableConfigNextFinish(true);
  return true;
}
