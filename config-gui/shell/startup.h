// The start-up decisions of the configuration program between its command line and its
// main window, apart from the widgets that show them, so they can be tested.
#pragma once

#include <QCoreApplication>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "appsettings.h"

// What start-up asks the user.
class StartupPrompter {
public:
  virtual ~StartupPrompter() = default;
  // Another copy runs: tell the user (the program then stops).
  virtual void anotherInstance(const QString& text) = 0;
  // Read-only configuration: true to go on read-only (OK), false to stop (Close).
  virtual bool continueReadOnly(const QString& title, const QString& text) = 0;
};

// Message boxes as the program shows them: over `parent` (the main window, once it is
// shown), or without one.
class MessageBoxPrompter : public StartupPrompter {
public:
  explicit MessageBoxPrompter(QWidget* parent = nullptr) : parent(parent) {}
  void anotherInstance(const QString& text) override;
  bool continueReadOnly(const QString& title, const QString& text) override;

private:
  QPointer<QWidget> parent;
};

// Parses the arguments ("ovradconfig Utility"; -h/--help, --help-all, -v/--version, -o/--opengl);
// help, version and unknown options end the process inside the parser. Returns whether
// OpenGL rendering was asked for.
bool parseCommandLine(const QStringList& arguments);

// Answers a command line that asks for the help text or the version, or that the parser
// refuses, before a display is opened (so it answers where there is none): prints, then
// ends the process (0 for help and version). Returns when the program is to start.
void answerCommandLineWithoutDisplay(int argc, char** argv);

// `arguments` without Qt's own options (-platform offscreen, -display :9, --style=fusion,
// -reverse, ...) and their values, which the application object takes itself: what the
// program's own parser is to judge. Nothing after "--" is taken.
QStringList withoutQtOptions(const QStringList& arguments);

// The program's version, the project's.
QString programVersion();

// Whether the arguments ask for OpenGL rendering (-o/--opengl): read before the
// application object exists, with nothing printed and nothing else judged (that is left
// to parseCommandLine).
bool asksForOpenGL(const QStringList& arguments);

// Whether start-up goes on when another copy answered or not: false after telling the
// user that another copy runs (the program then stops).
bool continueBesideOtherCopies(bool anotherCopyAnswered, const QString& productName, StartupPrompter& prompter);

// What the start-up warning says of `check` (the agent's files as the start-up check found
// them, off the window's thread): what is wrong there and what to do, or, where nothing
// is wrong but this account may not change them, to join the group. "" when the account
// may change them.
QString startupWarning(const StartupCheck& check);

// Whether the program goes on after its start-up check: at once when this account may
// change the configuration; otherwise after the person read the warning and chose OK (go
// on read-only), false for Close.
bool continueStartup(const StartupCheck& check, const QString& productName, StartupPrompter& prompter);
