#include "destinationsave.h"

#include "appsettings.h"
#include "plainmessage.h"

bool saveDestinationSettings(QWidget* page, const QString& title,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  AppSettings* settings = AppSettings::instance();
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
