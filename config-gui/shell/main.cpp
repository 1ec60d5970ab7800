// ovradconfig: the configuration program of the agent.
#include <QMainWindow>

#include "appsettings.h"
#include "singleapplication.h"

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  SingleApplication app(argc, argv, true);
  Q_INIT_RESOURCE(ovradconfig_shell);
  AppSettings* settings = AppSettings::instance();
  if (app.sendMessage("activate", 5000)) return 0;
  QMainWindow window;
  window.setWindowTitle(QString::fromStdString(settings->getGuiConfig().product_name));
  window.show();
  return app.exec();
}
