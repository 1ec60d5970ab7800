#include "startup.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QMessageBox>

#include "plainmessage.h"

void MessageBoxPrompter::anotherInstance(const QString& text) {
  QMessageBox box(parent);
  setPlainMessageText(box, text);
  box.exec();
}

bool MessageBoxPrompter::continueReadOnly(const QString& title, const QString& text) {
  // The text names folders, which may hold anything.
  const auto answer = showPlainMessage(parent, QMessageBox::Warning, title, text,
                                       QMessageBox::Ok | QMessageBox::Close);
  return answer == QMessageBox::Ok;
}

namespace {
const QCommandLineOption& openGLOption() {
  static const QCommandLineOption option(QStringList{"o", "opengl"}, "Use OpenGL rendering");
  return option;
}

// Qt's own options, which the application object takes off the command line when it is
// made (QGuiApplication, QApplication, the X11 platform): each with the value it takes.
const QStringList kQtOptionsWithValue = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                         "qwindowgeometry", "geometry", "qwindowicon", "icon",
                                         "qwindowtitle", "title", "session", "display", "name",
                                         "visual", "style", "stylesheet"};
const QStringList kQtSwitches = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};
}  // namespace

QStringList withoutQtOptions(const QStringList& arguments) {
  QStringList out;
  bool options = true;
  for (int i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (i > 0 && options && argument == "--") options = false;
    if (i > 0 && options && argument.size() > 1 && argument.startsWith('-')) {
      const QString name = argument.mid(argument.startsWith("--") ? 2 : 1);
      if (kQtSwitches.contains(name)) continue;
      if (kQtOptionsWithValue.contains(name)) {
        ++i;   // and its value
        continue;
      }
      const int equals = name.indexOf('=');
      if (equals > 0 && kQtOptionsWithValue.contains(name.left(equals))) continue;
    }
    out << argument;
  }
  return out;
}

QString programVersion() { return QStringLiteral(KESTROVA_VERSION); }

bool parseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription("ovradconfig Utility");
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(openGLOption());
  parser.process(withoutQtOptions(arguments));
  return parser.isSet(openGLOption());
}

void answerCommandLineWithoutDisplay(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  QCommandLineParser parser;
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  parser.addOption(openGLOption());
  // addHelpOption also takes --help-all (Qt's own options too), which isSet(help) does not cover.
  if (parser.parse(withoutQtOptions(arguments)) && !parser.isSet(help) && !parser.isSet("help-all") &&
      !parser.isSet(version)) {
    return;
  }
  // The parser prints through the application object, which needs no display.
  QCoreApplication application(argc, argv);
  QCoreApplication::setApplicationVersion(programVersion());
  parseCommandLine(QCoreApplication::arguments());
}

bool asksForOpenGL(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(openGLOption());
  return parser.parse(withoutQtOptions(arguments)) && parser.isSet(openGLOption());
}

bool continueBesideOtherCopies(bool anotherCopyAnswered, const QString& productName, StartupPrompter& prompter) {
  if (!anotherCopyAnswered) return true;
  const QString text = "Another instance of the " + productName + " Config utility is already running.";
  qInfo().noquote() << text;
  prompter.anotherInstance(text);
  return false;
}

QString startupWarning(const StartupCheck& check) {
  if (!check.problem.isEmpty()) {
    // Whoever runs the program: what is wrong is said, with what to do; joining a group
    // mends none of it (root needs none).
    return check.problem +
           "\n\nUntil that is mended this program changes nothing. Click OK to continue in read-only mode, or "
           "Close to exit.";
  }
  if (check.writable) return QString();
  // Members of the group may write the configuration (the install makes it so): joining
  // it is the way, not running a desktop program as root.
  return "This program requires write access to modify Zandrel Vantor system configuration, which "
         "members of the group kestrova have. Exit the program and ask an administrator to add your "
         "account to the group kestrova (it applies from your next login).  Or click OK to continue "
         "in read-only mode.";
}

bool continueStartup(const StartupCheck& check, const QString& productName, StartupPrompter& prompter) {
  const QString text = startupWarning(check);
  if (text.isEmpty()) return true;
  qInfo().noquote() << (check.problem.isEmpty() ? QString("Configuration is read-only") : check.problem);
  return prompter.continueReadOnly(productName + " Agent Configuration", text);
}
