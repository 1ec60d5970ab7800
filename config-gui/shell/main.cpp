// ovradconfig: the configuration program of the agent.
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QTimer>

#include <cstdio>

#include "appcontroller.h"
#include "appsettings.h"
#include "singleapplication.h"
#include "startup.h"

namespace {

QString productName() {
  return QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name);
}

// With KESTROVA_STARTUP_MARKER set, prints one line once the main window has been shown
// and painted (the start-up benchmark waits for it).
void announceWhenShown(QWidget* window, const QElapsedTimer& clock) {
  if (qEnvironmentVariableIsEmpty("KESTROVA_STARTUP_MARKER")) return;
  QTimer::singleShot(0, window, [window, clock]() {
    if (window->isVisible()) {
      std::printf("ovradconfig main window shown after %lld ms\n",
                  static_cast<long long>(clock.elapsed()));
      std::fflush(stdout);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer clock;
  clock.start();
  // What this program writes stays readable and writable for the service account and
  // the other members of its group, and closed to everyone else.
  ::umask(007);
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  SingleApplication app(argc, argv, true);
  QCoreApplication::setOrganizationName("Zandrel");
  QCoreApplication::setApplicationVersion("");
  const QString exeFolder = QCoreApplication::applicationDirPath();

  const bool useOpenGL = parseCommandLine(QCoreApplication::arguments());
  AppSettings::instance()->setUseOpenGL(useOpenGL);

  // Network start-up has nothing to do on this platform.
  QCoreApplication::addLibraryPath(exeFolder);

  MessageBoxPrompter prompter;
  const bool answered = app.sendMessage("activate", 5000);
  if (!continueStartup(answered, AppSettings::instance()->isWritable(),
                       answered || !AppSettings::instance()->isWritable() ? productName() : QString(),
                       prompter)) {
    return 0;
  }

  Q_INIT_RESOURCE(ovradconfig_shell);
  QFontDatabase::addApplicationFont(":/font/sansation-regular.ttf");
  QFont font = QApplication::font();
  font.setStyleStrategy(QFont::PreferAntialias);
  QApplication::setFont(font);

  AppController* controller = AppController::instance();
  announceWhenShown(controller->window(), clock);
  const int result = app.exec();
  delete AppController::existing();
  return result;
}
