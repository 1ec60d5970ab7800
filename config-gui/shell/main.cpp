// ovradconfig: the configuration program of the agent.
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QLoggingCategory>
#include <QStringList>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "agent/work/agent_work.h"
#include "appcontroller.h"
#include "appsettings.h"
#include "engine/enginecalls.h"
#include "plainmessage.h"
#include "ovrasupport/ovrasupport.h"
#include "singleapplication.h"
#include "startup.h"

namespace {

QString productName() {
  return QString::fromStdString(AppSettings::instance()->getGuiConfig().product_name);
}

// With KESTROVA_STARTUP_MARKER set, prints one line once the main window has been shown
// and painted (the start-up benchmark waits for it), then, once the start-up check and the
// first load of the configuration came back and were answered, the names of the window's
// disabled buttons and actions and the read-only notice (the program tests read the
// read-only mode from it).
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

void announceWhenReady(QWidget* window) {
  if (qEnvironmentVariableIsEmpty("KESTROVA_STARTUP_MARKER")) return;
  QTimer::singleShot(0, window, [window]() {
    if (window->isVisible()) {
      QStringList disabled;
      for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        if (!button->isEnabled() && !button->objectName().isEmpty()) disabled << button->objectName();
      }
      for (const QAction* action : window->findChildren<QAction*>()) {
        if (!action->isEnabled() && !action->objectName().isEmpty()) disabled << action->objectName();
      }
      disabled.sort();
      std::printf("ovradconfig disabled controls: %s\n", qPrintable(disabled.join(' ')));
      if (const auto* notice = window->findChild<QLabel*>("labelReadOnly"); notice && notice->isVisible()) {
        std::printf("ovradconfig says: %s\n", qPrintable(notice->text()));
      }
      std::fflush(stdout);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer clock;
  clock.start();
  // Its debug lines are the developer's, not the person's: off unless asked for
  // (QT_LOGGING_RULES="default.debug=true" turns them on again).
  QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
  ovrasupport::use_group_umask();
  // A size limit on its files fails the write, which is said, instead of ending it.
  ovrasupport::failWritesBeyondFileSizeLimit();
  answerCommandLineWithoutDisplay(argc, argv);
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  // Icons (the recent plates' pictures among them) are drawn from pixmaps at the screen's
  // device pixels, not from their logical size enlarged.
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  // Windows draw in software unless OpenGL rendering is asked for: Qt then loads no OpenGL
  // driver for them, tens of milliseconds (a software driver's compiler) before the first
  // window is drawn.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (!asksForOpenGL(arguments) && qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
  }
  SingleApplication app(argc, argv, true);
  // The pool runs waiting work (pkexec at its password prompt, a registration, a camera
  // test, the services' state reads), not computing: on a two-core machine its default of
  // two threads would let one slow wait hold back everything else.
  QThreadPool::globalInstance()->setMaxThreadCount(std::max(QThread::idealThreadCount(), 8));
  QCoreApplication::setOrganizationName("Zandrel");
  QCoreApplication::setApplicationVersion(programVersion());
  const QString exeFolder = QCoreApplication::applicationDirPath();

  // Links whose opener finds no browser are said with their address.
  watchBrowserOpener();
  const bool useOpenGL = parseCommandLine(QCoreApplication::arguments());
  AppSettings::instance()->setUseOpenGL(useOpenGL);

  // Network start-up has nothing to do on this platform.
  QCoreApplication::addLibraryPath(exeFolder);

  // Nothing of the agent's files is read on this thread: the branding names the windows,
  // read on a worker and waited for within a bound; the start-up check and the
  // configuration load on a worker while the main window shows and says so.
  AppSettings::instance()->loadBrandingWithin(2000);
  const bool answered = app.sendMessage("activate", 5000);
  {
    MessageBoxPrompter prompter;
    if (!continueBesideOtherCopies(answered, productName(), prompter)) return 0;
  }
  AppSettings::instance()->reloadConfiguration();

  Q_INIT_RESOURCE(ovradconfig_base);
  QFontDatabase::addApplicationFont(":/font/sansation-regular.ttf");
  QFont font = QApplication::font();
  font.setStyleStrategy(QFont::PreferAntialias);
  QApplication::setFont(font);

  AppController* controller = AppController::instance();
  MainWindow* window = controller->window();
  announceWhenShown(window, clock);
  // What the start-up check found is said over the shown window, once: Close ends the
  // program, OK goes on read-only.
  window->whenStartupChecked([window]() {
    MessageBoxPrompter prompter(window);
    if (!continueStartup(AppSettings::instance()->startupCheck(), productName(), prompter)) {
      QCoreApplication::exit(0);
      return false;
    }
    announceWhenReady(window);
    return true;
  });
  // What only some windows need loads on a thread of its own once the main window is up,
  // after its first paint (which may itself load Qt plugins).
  QTimer::singleShot(300, &app, [] {
    preloadEngine();
    // Run as root, the agent's work waits in a helper of the service account's.
    agentwork::prepareHelper();
  });
  const int result = app.exec();
  delete AppController::existing();
  return result;
}
