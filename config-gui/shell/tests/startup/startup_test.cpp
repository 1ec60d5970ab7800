// Start-up decisions: the command line's OpenGL switch, a second copy, and the
// read-only warning with its two answers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "kestrova_testing/qtgui.h"
#include "startup.h"

namespace {

const QString kReadOnlyText =
    "This program requires write access to modify Zandrel Vantor system configuration, which members "
    "of the group kestrova have. Exit the program and ask an administrator to add your account to the "
    "group kestrova (it applies from your next login).  Or click OK to continue in read-only mode.";

class RecordingPrompter : public StartupPrompter {
public:
  explicit RecordingPrompter(bool goOn) : goOn(goOn) {}
  void anotherInstance(const QString& text) override { said << "another: " + text; }
  bool continueReadOnly(const QString& title, const QString& text) override {
    said << "read-only: " + title + " | " + text;
    return goOn;
  }
  bool goOn;
  QStringList said;
};

TEST(Startup, OpenGlSwitch) {
  kestrova_testing::qt_app();
  const struct {
    QStringList args;
    bool openGL;
  } cases[] = {{{"ovradconfig"}, false},
               {{"ovradconfig", "-o"}, true},
               {{"ovradconfig", "--opengl"}, true}};
  for (const auto& c : cases) EXPECT_EQ(parseCommandLine(c.args), c.openGL) << c.args.join(" ").toStdString();
}

// Qt's own options, which --help-all's Qt part stands for, are left to Qt: neither the
// early answer nor the OpenGL switch refuses or misreads them (a refusal ends the process).
TEST(Startup, QtsOwnOptionsAreLeftToQt) {
  kestrova_testing::qt_app();
  const struct {
    QStringList args;
    QStringList own;   // what the program's parser judges
    bool openGL;
  } cases[] = {
      {{"ovradconfig", "-platform", "offscreen"}, {"ovradconfig"}, false},
      {{"ovradconfig", "-display", ":9", "-o"}, {"ovradconfig", "-o"}, true},
      {{"ovradconfig", "--platform", "xcb", "--opengl"}, {"ovradconfig", "--opengl"}, true},
      {{"ovradconfig", "-style=fusion", "-reverse", "-stylesheet", "a.qss"}, {"ovradconfig"}, false},
      {{"ovradconfig", "-o", "-platform", "-o"}, {"ovradconfig", "-o"}, true},   // "-o" is the platform's name
      {{"ovradconfig", "--", "-platform", "x"}, {"ovradconfig", "--", "-platform", "x"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(" ").toStdString());
    EXPECT_EQ(withoutQtOptions(c.args), c.own);
    EXPECT_EQ(asksForOpenGL(c.args), c.openGL);
    if (!c.args.contains("--")) EXPECT_EQ(parseCommandLine(c.args), c.openGL);
  }
}

TEST(Startup, SecondCopyAndReadOnlyMode) {
  kestrova_testing::qt_app();
  // A member of the group may write the configuration: joining it is the advice.
  const QString readOnly = "read-only: Acme Agent Configuration | " + kReadOnlyText;
  const struct {
    bool answered, writable, okClicked;
    bool goesOn;
    QStringList said;
  } cases[] = {
      {true, true, true, false,
       {"another: Another instance of the Acme Config utility is already running."}},
      // A second copy stops before any read-only question.
      {true, false, true, false,
       {"another: Another instance of the Acme Config utility is already running."}},
      {false, false, true, true, {readOnly}},
      {false, false, false, false, {readOnly}},
      {false, true, false, true, {}},
  };
  for (const auto& c : cases) {
    RecordingPrompter prompter(c.okClicked);
    EXPECT_EQ(continueStartup(c.answered, c.writable, "Acme", prompter), c.goesOn);
    EXPECT_EQ(prompter.said, c.said);
  }
}

// The read-only warning as the program shows it, on the smallest screen (Qt's offscreen
// one, 800 x 600): its whole text, nothing cut, the box on the screen.
TEST(Startup, TheReadOnlyWarningShowsItsWholeText) {
  kestrova_testing::qt_app();
  QString shown, details;
  QRect frame;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    look.stop();
    shown = box->text();
    details = box->detailedText();
    frame = box->frameGeometry();
    kestrova_testing::save_screenshot(box, "read-only-warning");
    box->button(QMessageBox::Close)->click();
  });
  look.start(20);
  MessageBoxPrompter prompter;
  EXPECT_FALSE(prompter.continueReadOnly("Acme Agent Configuration", kReadOnlyText));
  EXPECT_EQ(shown, kReadOnlyText);
  EXPECT_EQ(details, "");
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.contains(frame)) << frame.width() << "x" << frame.height();
}

}  // namespace
