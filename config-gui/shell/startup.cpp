#include "startup.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QMessageBox>

void MessageBoxPrompter::anotherInstance(const QString& text) {
  QMessageBox box;
  box.setText(text);
  box.exec();
}

bool MessageBoxPrompter::continueReadOnly(const QString& title, const QString& text) {
  const auto answer = QMessageBox::warning(nullptr, title, text, QMessageBox::Ok | QMessageBox::Close,
                                           QMessageBox::NoButton);
  return answer == QMessageBox::Ok;
}

bool parseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription("ovradconfig Utility");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption openGL(QStringList{"o", "opengl"}, "Use OpenGL rendering");
  parser.addOption(openGL);
  parser.process(arguments);
  return parser.isSet(openGL);
}

bool continueStartup(bool anotherCopyAnswered, bool writable, const QString& productName,
                     StartupPrompter& prompter) {
  if (anotherCopyAnswered) {
    const QString text =
        "Another instance of the " + productName + " Config utility is already running.";
    qInfo().noquote() << text;
    prompter.anotherInstance(text);
    return false;
  }
  if (!writable) {
    const QString text =
        "This program requires root access to modify Zandrel Vantor system configuration. Exit "
        "the program and rerun the program with sudo.  Or click OK to continue in read-only mode.";
    qInfo().noquote() << "Configuration is read-only";
    return prompter.continueReadOnly(productName + " Agent Configuration", text);
  }
  return true;
}
